// The sidecars that let GDAL place a block image in the dataset's reference system.
#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "DataCompiler/Common/OutputNames.h"
#include "DataCompiler/Common/RunRecorder.h"
#include "DataCompiler/Outputs/BlockSidecars.h"
#include "support/GdalDatasets.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

using Dataset = TestSupport::GdalDataset;

std::string Wkt(int epsg)
{
    OGRSpatialReference reference;
    EXPECT_EQ(reference.importFromEPSG(epsg), OGRERR_NONE);
    char* wkt = nullptr;
    const char* const options[] = {"FORMAT=WKT2_2019", nullptr};
    reference.exportToWkt(&wkt, options);
    const std::string text = wkt;
    CPLFree(wkt);
    return text;
}

// A 4 x 3 RGB image in the format of `extension`, without any georeferencing of its own. GDAL
// writes no TGA, whose uncompressed form is an 18-byte header and the pixels.
void WriteImage(const fs::path& path, const std::string& extension)
{
    if (extension == "tga") {
        std::string bytes = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 3, 0, 24, 0};
        bytes.append(4 * 3 * 3, '\x40');
        TestSupport::WriteFile(path, bytes);
        return;
    }
    GDALAllRegister();
    const char* driverName = extension == "png"   ? "PNG"
                             : extension == "jpg" ? "JPEG"
                             : extension == "bmp" ? "BMP"
                                                  : "GTiff";
    Dataset memory(GetGDALDriverManager()->GetDriverByName("MEM")->Create("", 4, 3, 3, GDT_Byte, nullptr));
    ASSERT_TRUE(memory);
    const char* const quiet[] = {"WORLDFILE=NO", nullptr};
    Dataset written(GetGDALDriverManager()
                        ->GetDriverByName(driverName)
                        ->CreateCopy(path.string().c_str(), memory.get(), FALSE, const_cast<char**>(quiet),
                                     nullptr, nullptr));
    ASSERT_TRUE(written);
    written.reset();
    // GDAL's own sidecar of the copy would hide whether ours is read.
    fs::remove(path.string() + ".aux.xml");
}

TEST(BlockSidecars, StandardWorldFileTakesTheFirstAndLastLettersOfTheExtension)
{
    const std::pair<const char*, const char*> cases[] = {
        {"png", "pgw"},
        {"PNG", "pgw"},
        {"jpg", "jgw"},
        {"jpeg", "jgw"},
        {"tif", "tfw"},
        {"tiff", "tfw"},
        {"bmp", "bpw"},
        {"tga", "taw"},
        // The run's own world file already has that name, or there is no such name.
        {"ab", ""},
        {"x", ""},
        {"", ""},
    };
    for (const auto& [extension, world] : cases) {
        EXPECT_EQ(DataCompiler::OutputNames::StandardWorldFileExtension(extension), world) << extension;
    }
}

TEST(BlockSidecars, WorldFileNamesTheCentreOfTheTopLeftPixelWithEveryDigit)
{
    EXPECT_EQ(DataCompiler::StandardWorldFileText({500123.5, 0.25, 0.0, 3320456.75, 0.0, -0.25}),
              "0.25\n0\n0\n-0.25\n500123.625\n3.320456625e+06\n");
}

struct SFormatCase {
    const char* extension;
    // GDAL reads a world file for this format; for TGA only the auxiliary file places the image.
    bool worldFileRead;
};

// Each format's image with its sidecars opens in GDAL at the frame's place (origin added) and in
// the system; the world file alone places it where GDAL reads one.
TEST(BlockSidecars, GdalPlacesEveryFormatInTheReferenceSystem)
{
    const DataCompiler::BlockFrame frame{-3, 5, 4, 3};
    const double resolution = 0.25;
    DataCompiler::Georeference reference;
    reference.origin = {500123.456, 3320456.789, 0.0};
    reference.wkt = Wkt(4547);
    const std::array<double, 6> expected =
        DataCompiler::BlockGeoTransform(-3, 5, 3, resolution, reference.origin);
    EXPECT_DOUBLE_EQ(expected[0], 500123.456 - 0.75);
    EXPECT_DOUBLE_EQ(expected[3], 3320456.789 + 2.0);

    const SFormatCase cases[] = {{"png", true}, {"jpg", true}, {"tif", true}, {"bmp", true}, {"tga", false}};
    for (const SFormatCase& c : cases) {
        SCOPED_TRACE(c.extension);
        TestSupport::TempDir out;
        const std::string image = out.Prefix() + "7image." + c.extension;
        WriteImage(image, c.extension);
        DataCompiler::CRunRecorder recorder;
        DataCompiler::WriteBlockSidecars(out.Prefix(), 7, c.extension, frame, resolution, reference,
                                         &recorder);
        const std::string sidecars[] = {
            "7image." + DataCompiler::OutputNames::StandardWorldFileExtension(c.extension),
            "7image." + std::string(c.extension) + DataCompiler::OutputNames::kAuxiliarySuffix, "7image.prj"};
        for (const std::string& name : sidecars) {
            EXPECT_TRUE(recorder.WasWritten(out.Prefix() + name)) << name;
            EXPECT_TRUE(fs::is_regular_file(out.Prefix() + name)) << name;
        }

        for (const bool withAuxiliary : {true, false}) {
            SCOPED_TRACE(withAuxiliary ? "with its .aux.xml" : "world file alone");
            if (!withAuxiliary) {
                if (!c.worldFileRead) {
                    continue;
                }
                fs::remove(image + DataCompiler::OutputNames::kAuxiliarySuffix);
            }
            Dataset opened = TestSupport::OpenRaster(image);
            ASSERT_TRUE(opened);
            std::array<double, 6> transform{};
            ASSERT_EQ(opened->GetGeoTransform(transform.data()), CE_None);
            for (int i = 0; i < 6; ++i) {
                EXPECT_NEAR(transform[i], expected[i], 1e-9) << i;
            }
            const OGRSpatialReference* system = opened->GetSpatialRef();
            if (withAuxiliary) {
                ASSERT_NE(system, nullptr);
                EXPECT_STREQ(system->GetAuthorityCode(nullptr), "4547");
            }
        }
    }
}

// The reference system's own text reaches GDAL whole, whatever it holds; without a system the
// auxiliary file still places the image, and a projection file of an earlier run is removed.
TEST(BlockSidecars, SystemTextSurvivesTheXmlAndNoSystemLeavesNoProjectionFile)
{
    TestSupport::TempDir out;
    const std::string image = out.Prefix() + "0image.png";
    WriteImage(image, "png");
    OGRSpatialReference named;
    ASSERT_EQ(named.importFromEPSG(32650), OGRERR_NONE);
    named.SetProjCS("Test & <TM> \"quoted\"");
    char* wkt = nullptr;
    named.exportToWkt(&wkt);
    DataCompiler::Georeference reference;
    reference.wkt = wkt;
    CPLFree(wkt);
    const DataCompiler::BlockFrame frame{0, 0, 4, 3};
    DataCompiler::WriteBlockSidecars(out.Prefix(), 0, "png", frame, 1.0, reference, nullptr);
    {
        Dataset opened = TestSupport::OpenRaster(image);
        ASSERT_TRUE(opened && opened->GetSpatialRef());
        EXPECT_STREQ(opened->GetSpatialRef()->GetName(), "Test & <TM> \"quoted\"");
    }
    EXPECT_TRUE(fs::is_regular_file(out.Prefix() + "0image.prj"));

    DataCompiler::WriteBlockSidecars(out.Prefix(), 0, "png", frame, 1.0, DataCompiler::Georeference{},
                                     nullptr);
    EXPECT_FALSE(fs::exists(out.Prefix() + "0image.prj"));
    Dataset opened = TestSupport::OpenRaster(image);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->GetSpatialRef(), nullptr);
    std::array<double, 6> transform{};
    ASSERT_EQ(opened->GetGeoTransform(transform.data()), CE_None);
    EXPECT_EQ(transform, (std::array<double, 6>{0.0, 1.0, 0.0, 3.0, 0.0, -1.0}));
}

}  // namespace
