// Where a GIS puts the outputs of `vantrel ortho`: every block image opens through GDAL in the
// dataset's reference system at its GeoTIFF's place, numbers keep every digit, and a dataset
// without a usable reference system is said to be one.
#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/GdalDatasets.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

using Dataset = TestSupport::GdalDataset;

void WriteMetadata(const fs::path& dataset, const std::string& srs, const std::string& origin)
{
    TestSupport::WriteFile(
        dataset / "metadata.xml",
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ModelMetadata version=\"1\">\n\t<SRS>" + srs +
            "</SRS>\n\t<SRSOrigin>" + origin + "</SRSOrigin>\n</ModelMetadata>\n");
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A 32-bit value as the outputs write it: the digits that give back the float.
float ReadFloat(const std::string& text)
{
    float value = 0.0f;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    EXPECT_TRUE(error == std::errc() && end == text.data() + text.size()) << text;
    return value;
}

double FloatStep(float value) { return std::nextafter(value, HUGE_VALF) - value; }

// Two 40 m tiles whose local coordinates are absolute (SRSOrigin 0,0,0), at 0.1 m in blocks of
// 400 pixels: the numbers are large, and six digits would move them by metres.
TEST(OrthoPlacement, AbsoluteCoordinatesKeepEveryDigitAndBlocksLandOnTheirGeoTiffs)
{
    if (!TestSupport::HaveRendering()) {
        GTEST_SKIP() << "no display";
    }
    TestSupport::TempDir dir;
    const fs::path dataset = dir.Path() / "ds";
    const fs::path output = dir.Path() / "out";
    ASSERT_EQ(TestSupport::RunTool({"make-sample", dataset.string(), "--tiles", "2", "1", "--origin",
                                    "500123.456", "3320456.789"})
                  .exitCode,
              0);
    WriteMetadata(dataset, "EPSG:4547", "0,0,0");
    const double resolution = 0.1;
    const TestSupport::ToolResult run =
        TestSupport::RunTool({"ortho", dataset.string(), output.string(), "--resolution", "0.1", "--max-size",
                              "500", "--geotiff"});
    ASSERT_EQ(run.exitCode, 0) << run.err;

    for (const std::string n : {"0", "1"}) {
        SCOPED_TRACE("block " + n);
        Dataset geoTiff = TestSupport::OpenRaster(output / (n + "ortho.tif"));
        Dataset png = TestSupport::OpenRaster(output / (n + "image.png"));
        ASSERT_TRUE(geoTiff && png);
        const std::array<double, 6> expected = TestSupport::GeoTransformOf(*geoTiff);
        const std::array<double, 6> placed = TestSupport::GeoTransformOf(*png);
        EXPECT_NEAR(placed[0], expected[0], 0.1 * resolution);
        EXPECT_NEAR(placed[3], expected[3], 0.1 * resolution);
        EXPECT_DOUBLE_EQ(placed[1], resolution);
        EXPECT_DOUBLE_EQ(placed[5], -resolution);
        EXPECT_EQ(placed[2], 0.0);
        EXPECT_EQ(placed[4], 0.0);
        ASSERT_NE(png->GetSpatialRef(), nullptr);
        EXPECT_TRUE(png->GetSpatialRef()->IsSame(geoTiff->GetSpatialRef()));

        // The run's own world file gives the block box's 32-bit corner, which lies less than a
        // pixel from the grid's and so from the GeoTIFF's (with one float step to spare, 1/32 m
        // and 1/4 m here): six digits put it 4 and 32 pixels away.
        const std::vector<std::string> world =
            TestSupport::Lines(TestSupport::ReadFile(output / (n + "image.pnw")));
        ASSERT_EQ(world.size(), 6u);
        const float left = ReadFloat(world[4]);
        const float top = ReadFloat(world[5]);
        EXPECT_NEAR(left, expected[0], resolution + FloatStep(left));
        EXPECT_NEAR(top, expected[3], resolution + FloatStep(top));

        // Every height sample names its own pixel, column x resolution + minX and row x
        // resolution + minY of the block box as report.txt gives it: positions are distinct and
        // each one's DSM pixel holds its height.
        const std::vector<std::string> report =
            TestSupport::Lines(TestSupport::ReadFile(output / "report.txt"));
        const std::size_t section = 2 + 6 * static_cast<std::size_t>(std::stoi(n));
        ASSERT_GT(report.size(), section + 2);
        ASSERT_EQ(report[section], n + "image.png");
        const std::string corner = report[section + 2];
        ASSERT_EQ(corner.rfind("leftbottom: [", 0), 0u) << corner;
        const std::size_t comma = corner.find(", ");
        const float minX = ReadFloat(corner.substr(13, comma - 13));
        const float minY = ReadFloat(corner.substr(comma + 2, corner.size() - comma - 3));
        Dataset dsm = TestSupport::OpenRaster(output / (n + "dsm.tif"));
        ASSERT_TRUE(dsm);
        const int width = dsm->GetRasterXSize();
        const int height = dsm->GetRasterYSize();
        std::vector<float> heights(static_cast<std::size_t>(width) * height);
        ASSERT_EQ(dsm->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, width, height, heights.data(), width, height,
                                                  GDT_Float32, 0, 0, nullptr),
                  CE_None);
        std::ifstream samples(output / (n + "image.txt"));
        std::set<std::pair<double, double>> positions;
        std::size_t count = 0;
        double x = 0.0, y = 0.0;
        float h = 0.0f;
        while (samples >> x >> y >> h) {
            ++count;
            positions.insert({x, y});
            const double column = (x - minX) / resolution;
            const double row = (y - minY) / resolution;
            ASSERT_NEAR(column, std::round(column), 1e-6) << x;
            ASSERT_NEAR(row, std::round(row), 1e-6) << y;
            const long pixel = std::lround(column);
            const long line = height - 1 - std::lround(row);
            ASSERT_TRUE(pixel >= 0 && pixel < width && line >= 0 && line < height) << x << " " << y;
            ASSERT_EQ(heights[static_cast<std::size_t>(line) * width + pixel], h) << x << " " << y;
        }
        EXPECT_GT(count, 100000u);
        EXPECT_EQ(positions.size(), count);
    }
}

struct SSrsProblem {
    const char* name;
    const char* srs;  // null: no metadata.xml at all
    std::vector<std::string> flags;
    int exitCode;
    std::string warning;
};

// A reference system that cannot be had is named in a warning with the file and the key; the
// files are written all the same, and a --geotiff run fails unless the user accepts it.
TEST(OrthoPlacement, MissingOrUnknownSystemIsSaidAndFailsGeoTiffRunsUnlessAccepted)
{
    if (!TestSupport::HaveRendering()) {
        GTEST_SKIP() << "no display";
    }
    const SSrsProblem cases[] = {
        {"no metadata.xml", nullptr, {"--geotiff"}, 1, "metadata.xml does not exist"},
        {"unknown code",
         "EPSG:999999",
         {"--geotiff"},
         1,
         "metadata.xml: SRS \"EPSG:999999\" names no reference system"},
        {"misspelt key",
         "EPGS:4547",
         {"--geotiff"},
         1,
         "metadata.xml: SRS \"EPGS:4547\" names no reference system"},
        {"empty element",
         "",
         {"--geotiff"},
         1,
         "metadata.xml: no SRS (the element ModelMetadata/SRS is missing"},
        {"accepted", "EPSG:999999", {"--geotiff", "--allow-no-srs"}, 0, "names no reference system"},
        {"plain run", nullptr, {}, 0, "metadata.xml does not exist"},
    };
    TestSupport::TempDir dir;
    const fs::path dataset = dir.Path() / "ds";
    ASSERT_EQ(TestSupport::RunTool({"make-sample", dataset.string(), "--tiles", "1", "1", "--levels", "1",
                                    "--texture", "16", "--mesh", "4"})
                  .exitCode,
              0);
    for (const SSrsProblem& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dataset / "metadata.xml");
        if (c.srs != nullptr) {
            WriteMetadata(dataset, c.srs, "500000,3320000,0");
        }
        const fs::path output = dir.Path() / (std::string("out-") + c.name);
        std::vector<std::string> args{"ortho", dataset.string(), output.string(), "--resolution", "1"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        const TestSupport::ToolResult run = TestSupport::RunTool(args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_TRUE(Contains(run.err, "vantrel: warning: ")) << run.err;
        EXPECT_TRUE(Contains(run.err, c.warning)) << run.err;
        EXPECT_EQ(Contains(run.err, "the GeoTIFFs carry no reference system"), c.exitCode == 1) << run.err;

        // What can be written is written: placed by the origin, without a system.
        const bool geoTiff = !c.flags.empty();
        EXPECT_EQ(fs::is_regular_file(output / "0ortho.tif"), geoTiff);
        Dataset png = TestSupport::OpenRaster(output / "0image.png");
        ASSERT_TRUE(png);
        EXPECT_EQ(png->GetSpatialRef(), nullptr);
        EXPECT_FALSE(fs::exists(output / "0image.prj"));
        // Without an SRS the metadata reader stops before SRSOrigin.
        const double originX = c.srs != nullptr && *c.srs != '\0' ? 500000.0 : 0.0;
        EXPECT_NEAR(TestSupport::GeoTransformOf(*png)[0], originX - 20.0, 1e-6);
        if (c.srs == nullptr) {
            EXPECT_EQ(TestSupport::ReadFile(output / "report.txt").rfind("SRS: \nSRSOrigin: \n", 0), 0u);
        }
    }
}

}  // namespace
