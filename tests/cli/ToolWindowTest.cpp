#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <osg/BoundingBox>
#include <osgDB/ReadFile>
#include <osgDB/Registry>
#include <sstream>
#include <string>
#include <vector>

#include "DataCompiler/Dataset/MetadataReader.h"
#include "DataCompiler/Extraction/Extraction.h"
#include "Scene/Bounds.h"
#include "WindowSession.h"
#include "support/PrivateDisplay.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using WindowSession::Pause;
using WindowSession::Xdotool;

namespace {

constexpr int kScreenWidth = 1024;
constexpr int kScreenHeight = 768;

std::map<std::string, std::string> TreeOf(const fs::path& folder)
{
    std::map<std::string, std::string> tree;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        tree[fs::relative(entry.path(), folder).string()] =
            entry.is_directory() ? "<folder>" : TestSupport::ReadFile(entry.path());
    }
    return tree;
}

std::vector<std::string> FoldersIn(const fs::path& folder)
{
    std::vector<std::string> names;
    if (fs::is_directory(folder)) {
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool ParseBox(const std::string& line, osg::BoundingBox& box)
{
    std::istringstream in(line);
    in >> box._min.x() >> box._min.y() >> box._min.z() >> box._max.x() >> box._max.y() >> box._max.z();
    return !in.fail() && box.valid();
}

// Closed intervals on every axis.
bool Meets(const osg::BoundingBox& a, const osg::BoundingBox& b)
{
    for (int axis = 0; axis < 3; ++axis) {
        if (std::max(a._min[axis], b._min[axis]) > std::min(a._max[axis], b._max[axis])) {
            return false;
        }
    }
    return true;
}

osg::BoundingBox TileBounds(const fs::path& tileFolder)
{
    const std::string tile = tileFolder.filename().string();
    osg::ref_ptr<osg::Node> root = osgDB::readNodeFile((tileFolder / (tile + ".osgb")).string(),
                                                       osgDB::Registry::instance()->getOptions());
    return Vantrel::ComputeBoundingBox(root);
}

// The view opens from the side; a drag down tilts it so the ground faces the camera. The test
// goes on once the window shows the tilted view standing still: on a loaded machine its frames
// come late, and a pick against a view not yet drawn misses the ground. Should the trackball
// have been thrown (the release seen as part of the motion), a click stops it.
void TiltTowardsTopView(const fs::path& folder)
{
    Xdotool({"mousemove", "512", "250"});
    Xdotool({"mousedown", "1"});
    for (int y = 280; y <= 480; y += 40) {
        Xdotool({"mousemove", "512", std::to_string(y)});
        Pause(0.05);
    }
    Pause(0.5);
    Xdotool({"mouseup", "1"});
    if (!WindowSession::WaitForStillScreen(folder, 30.0)) {
        Xdotool({"click", "1"});
        ASSERT_TRUE(WindowSession::WaitForStillScreen(folder, 60.0)) << "the view never stood still";
    }
}

void SaveForInspection(const fs::path& shot, const char* name)
{
    if (const char* folder = std::getenv("VANTREL_SCREENSHOT_DIR")) {
        std::error_code ignored;
        fs::copy_file(shot, fs::path(folder) / name, fs::copy_options::overwrite_existing, ignored);
    }
}

// Block corners as report.txt gives them: "lefttop: [minX, maxY]", "leftbottom: [minX, minY]",
// "width: W", "height: H", in ground units. Returns the union of every block in x and y.
osg::BoundingBox BlocksOfReport(const std::string& report)
{
    osg::BoundingBox blocks;
    float left = 0, bottom = 0, width = 0;
    for (const std::string& line : TestSupport::Lines(report)) {
        float top = 0;
        if (std::sscanf(line.c_str(), "leftbottom: [%f, %f]", &left, &bottom) == 2 ||
            std::sscanf(line.c_str(), "lefttop: [%f, %f]", &left, &top) == 2) {
            continue;
        }
        float height = 0;
        if (std::sscanf(line.c_str(), "width: %f", &width) == 1) {
            continue;
        }
        if (std::sscanf(line.c_str(), "height: %f", &height) == 1) {
            blocks.expandBy(osg::Vec3f(left, bottom, 0));
            blocks.expandBy(osg::Vec3f(left + width, bottom + height, 0));
        }
    }
    return blocks;
}

// `vantrel ortho` takes the extracted dataset: it reads its description and maps exactly the
// ground of the copied tiles.
void ExpectOrthophotoOfTiles(const std::string& dataset, const fs::path& output, const std::string& source,
                             const std::vector<std::string>& tiles)
{
    const TestSupport::ToolResult run =
        TestSupport::RunTool({"ortho", dataset, output.string(), "--resolution", "0.5"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string report = TestSupport::ReadFile(output / "report.txt");
    const std::vector<std::string> lines = TestSupport::Lines(report);
    ASSERT_GE(lines.size(), 2u) << report;
    std::string srs, srsOrigin;
    ASSERT_TRUE(DataCompiler::ReadModelMetadata(srs, srsOrigin, source + "/metadata.xml"));
    EXPECT_EQ(lines[0], "SRS: " + srs);
    EXPECT_EQ(lines[1], "SRSOrigin: " + srsOrigin);
    EXPECT_TRUE(fs::is_regular_file(output / "0image.png"));

    osg::BoundingBox ground;
    for (const std::string& tile : tiles) {
        ground.expandBy(TileBounds(fs::path(dataset) / "Data" / tile));
    }
    const osg::BoundingBox blocks = BlocksOfReport(report);
    ASSERT_TRUE(blocks.valid()) << report;
    // One pixel of slack: block frames are whole pixels of the grid.
    EXPECT_NEAR(blocks.xMin(), ground.xMin(), 0.5);
    EXPECT_NEAR(blocks.yMin(), ground.yMin(), 0.5);
    EXPECT_NEAR(blocks.xMax(), ground.xMax(), 0.5);
    EXPECT_NEAR(blocks.yMax(), ground.yMax(), 0.5);
}

TEST(ExtractWindow, DrawnBoxCopiesTheTilesItMeets)
{
    TestSupport::TempDir root;
    const std::string source = root.Prefix() + "sample set";
    const std::string target = root.Prefix() + "extracted set";
    ASSERT_EQ(TestSupport::RunTool({"make-sample", source, "--tiles", "3", "3"}).exitCode, 0);

    TestSupport::PrivateDisplay display(kScreenWidth, kScreenHeight);
    ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start";
    TestSupport::ScopedDisplayVariable displayVariable(display.Name());
    WindowSession::ToolProcess tool({"extract", source, target}, root.Path());
    ASSERT_TRUE(WindowSession::WaitForPreviewWindow(60.0)) << tool.Err();

    ASSERT_NO_FATAL_FAILURE(TiltTowardsTopView(root.Path()));
    const fs::path before = root.Path() / "before.png";
    ASSERT_TRUE(WindowSession::Screenshot(before));

    // X delivers the events in order, and the window handles them against the view it shows.
    Xdotool({"mousemove", "430", "390"});
    Xdotool({"key", "p"});
    Xdotool({"click", "1"});
    for (int x = 460; x <= 620; x += 40) {
        Xdotool({"mousemove", std::to_string(x), "420"});
    }
    const fs::path drawn = root.Path() / "drawn.png";
    const int yellowAdded = WindowSession::WaitForYellowPixelsAdded(before, drawn, 100, 60.0);
    SaveForInspection(drawn, "extract-drawn.png");
    Xdotool({"click", "3"});
    Xdotool({"key", "Escape"});
    ASSERT_EQ(tool.Wait(60.0), 0) << tool.Err();

    // The label is on screen from the start; the outline adds yellow once the box is drawn.
    EXPECT_GT(WindowSession::BrightYellowPixels(before), 200);
    EXPECT_GT(yellowAdded, 100);

    const std::vector<std::string> lines = TestSupport::Lines(tool.Out());
    ASSERT_GE(lines.size(), 2u) << tool.Out();
    osg::BoundingBox box;
    ASSERT_TRUE(ParseBox(lines[0], box)) << lines[0];

    std::vector<std::string> expected;
    std::size_t tiles = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(source) / "Data")) {
        ++tiles;
        if (Meets(TileBounds(entry.path()), box)) {
            expected.push_back(entry.path().filename().string());
        }
    }
    std::sort(expected.begin(), expected.end());
    // The drawing must have chosen some tiles but not all, or the check below proves little.
    ASSERT_FALSE(expected.empty());
    ASSERT_LT(expected.size(), tiles);

    EXPECT_EQ(lines[1], std::to_string(expected.size()) + " tiles copied");
    std::vector<std::string> printed(lines.begin() + 2, lines.end());
    std::sort(printed.begin(), printed.end());
    EXPECT_EQ(printed, expected);
    EXPECT_EQ(FoldersIn(fs::path(target) / "Data"), expected);
    for (const std::string& tile : expected) {
        EXPECT_EQ(TreeOf(fs::path(target) / "Data" / tile), TreeOf(fs::path(source) / "Data" / tile)) << tile;
    }
    EXPECT_EQ(TestSupport::ReadFile(fs::path(target) / "metadata.xml"),
              TestSupport::ReadFile(fs::path(source) / "metadata.xml"));

    // The result is a dataset again: the orthophoto run takes it, and extracting from it with
    // the same box finds the same tiles.
    ExpectOrthophotoOfTiles(target, root.Path() / "ortho", source, expected);
    const DataCompiler::SExtractionReport again = DataCompiler::ExtractTiles(
        target + "/", root.Prefix() + "again/", [box](std::vector<std::string>) { return box; });
    std::vector<std::string> copiedAgain = again.copiedTiles;
    std::sort(copiedAgain.begin(), copiedAgain.end());
    EXPECT_EQ(copiedAgain, expected);
}

TEST(PreviewWindow, EscapeRightAwayGivesNoBox)
{
    TestSupport::TempDir root;
    const std::string source = root.Prefix() + "sample";
    ASSERT_EQ(TestSupport::RunTool({"make-sample", source, "--tiles", "1", "1"}).exitCode, 0);
    const std::string tile = FoldersIn(fs::path(source) / "Data").at(0);

    TestSupport::PrivateDisplay display(kScreenWidth, kScreenHeight);
    ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start";
    TestSupport::ScopedDisplayVariable displayVariable(display.Name());
    WindowSession::ToolProcess tool({"preview", source + "/Data/" + tile + "/" + tile + ".osgb"},
                                    root.Path());
    ASSERT_TRUE(WindowSession::WaitForPreviewWindow(60.0)) << tool.Err();
    Xdotool({"mousemove", "512", "384"});
    Xdotool({"key", "Escape"});
    ASSERT_EQ(tool.Wait(60.0), 0) << tool.Err();
    EXPECT_EQ(tool.Out(), "no box\n");
}

TEST(ToolWithoutDisplay, ExtractAndPreviewSayTheyNeedOne)
{
    TestSupport::TempDir root;
    unsetenv("DISPLAY");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"extract", root.Prefix(), root.Prefix() + "out"},
          std::vector<std::string>{"preview", root.Prefix() + "x.osgb"}}) {
        const TestSupport::ToolResult result = TestSupport::RunTool(args);
        EXPECT_EQ(result.exitCode, 1);
        // The line names the fixes: a display to give, and the virtual one with its package.
        for (const char* words : {"X display", "--display NAME", "xvfb-run -a"}) {
            EXPECT_NE(result.err.find(words), std::string::npos) << words << " in " << result.err;
        }
        EXPECT_FALSE(fs::exists(root.Path() / "out"));

        // Without xvfb-run on PATH the package to install is named; a display given that does not
        // answer is named too.
        std::vector<std::string> bare = {"PATH=/nonexistent", "DISPLAY=", VANTREL_TOOL_PATH};
        bare.insert(bare.end(), args.begin(), args.end());
        bare.insert(bare.end(), {"--display", ":65533"});
        const TestSupport::ToolResult withoutXvfb = TestSupport::RunProgram("env", bare);
        EXPECT_EQ(withoutXvfb.exitCode, 1);
        for (const char* words : {"display :65533 cannot be opened", "Debian's xvfb package"}) {
            EXPECT_NE(withoutXvfb.err.find(words), std::string::npos) << words << " in " << withoutXvfb.err;
        }
    }
}

}  // namespace
