#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/GdalDatasets.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

std::set<std::string> FileNames(const fs::path& folder)
{
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

}  // namespace

// `--oblique all` makes four maps of their own, one folder each beside the vertical map in the same
// output folder, which it leaves alone: each with its height raster, orthophoto GeoTIFF when asked
// for, no virtual mosaic, and its view and block footprints in report.txt and the JSON report.
TEST(OrthoOblique, EveryDirectionIsAMapOfItsOwnBesideTheVerticalOne)
{
    if (!TestSupport::HaveRendering()) {
        GTEST_SKIP() << "no rendering here";
    }
    TestSupport::TempDir dataset;
    TestSupport::TempDir output;
    const std::string ds = (dataset.Path() / "ds").string();
    const TestSupport::ToolResult made =
        TestSupport::RunTool({"make-sample", ds, "--tiles", "1", "1", "--levels", "1", "--texture", "64"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const TestSupport::ToolResult vertical =
        TestSupport::RunTool({"ortho", ds, output.Prefix(), "--resolution", "0.5"});
    ASSERT_EQ(vertical.exitCode, 0) << vertical.err;
    const std::set<std::string> verticalFiles = FileNames(output.Path());
    const std::string verticalReport = TestSupport::ReadFile(output.Path() / "report.txt");

    const std::string json = (output.Path() / "views.json").string();
    const TestSupport::ToolResult oblique = TestSupport::RunTool(
        {"ortho", ds, output.Prefix(), "--resolution", "0.5", "--oblique", "all", "--tilt", "40",
         "--reference-height", "1.5", "--geotiff", "--report-json", json});
    ASSERT_EQ(oblique.exitCode, 0) << oblique.err;
    EXPECT_EQ(TestSupport::ReadFile(output.Path() / "report.txt"), verticalReport);
    for (const char* direction : {"north", "east", "south", "west"}) {
        SCOPED_TRACE(direction);
        const fs::path folder = output.Path() / direction;
        const std::set<std::string> files = FileNames(folder);
        for (const char* name : {"0image.png", "0image.pnw", "0image.pgw", "0image.txt", "0height.tif",
                                 "0ortho.tif", "report.txt"}) {
            EXPECT_EQ(files.count(name), 1u) << name;
        }
        EXPECT_EQ(files.count("0dsm.tif"), 0u);
        EXPECT_EQ(files.count("dsm.vrt"), 0u);
        // GDAL's virtual mosaics take the north view's blocks only, which lie north up.
        const bool north = std::string(direction) == "north";
        EXPECT_EQ(files.count("height.vrt"), north ? 1u : 0u);
        EXPECT_EQ(files.count("ortho.vrt"), north ? 1u : 0u);
        EXPECT_EQ(files.count("temp"), 0u);
        const std::string report = TestSupport::ReadFile(folder / "report.txt");
        EXPECT_NE(report.find(std::string("View: ") + direction + "\nTilt: 40\nReferenceHeight: 1.5\n"),
                  std::string::npos)
            << report;
        EXPECT_NE(report.find("footprint: ["), std::string::npos) << report;
        const TestSupport::GdalDataset heights = TestSupport::OpenRaster(folder / "0height.tif");
        ASSERT_TRUE(heights);
        EXPECT_EQ(heights->GetRasterBand(1)->GetRasterDataType(), GDT_Float32);

        const nlohmann::json document = nlohmann::json::parse(
            TestSupport::ReadFile(output.Path() / ("views-" + std::string(direction) + ".json")));
        EXPECT_EQ(document["view"]["direction"], direction);
        EXPECT_EQ(document["view"]["tilt"], 40.0);
        EXPECT_EQ(document["view"]["referenceHeight"], 1.5);
        ASSERT_EQ(document["blocks"].size(), 1u);
        EXPECT_EQ(document["blocks"][0]["footprint"].size(), 4u);
    }
    // The vertical map's own files are all still there, and nothing of the views landed among them.
    std::set<std::string> now = FileNames(output.Path());
    for (const char* added : {"north", "east", "south", "west", "views-north.json", "views-east.json",
                              "views-south.json", "views-west.json"}) {
        now.erase(added);
    }
    EXPECT_EQ(now, verticalFiles);
}
