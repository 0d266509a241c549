// Memory that runs out while a tile renders, or while its images are made or encoded, costs that
// tile alone: it is left out and named, and the pass goes on with the groups after it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <osg/Group>
#include <osg/Image>
#include <string>
#include <vector>

#include "DataCompiler/Common/RunRecorder.h"
#include "DataCompiler/Dataset/TileAdmission.h"
#include "DataCompiler/TilePass/PipelinedTilePass.h"
#include "DataCompiler/TilePass/TileRendering.h"
#include "Scene/Bounds.h"
#include "Scene/HeightEncoding.h"
#include "Scene/SceneIO.h"
#include "Scene/TileInspection.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

using DataCompiler::LeafGroups;
using DataCompiler::TileView;

// One group per tile of a sample dataset of tiles x tiles tiles.
LeafGroups SampleGroups(const TestSupport::TempDir& folder, int tiles)
{
    const TestSupport::ToolResult made =
        TestSupport::RunTool({"make-sample", folder.Prefix() + "ds", "--tiles", std::to_string(tiles),
                              std::to_string(tiles), "--levels", "2", "--texture", "16", "--mesh", "4"});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    const std::string tilesFolder = folder.Prefix() + "ds/Data/";
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(tilesFolder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    LeafGroups groups;
    for (const std::string& name : names) {
        std::vector<std::string> group;
        for (const Vantrel::SGeodeInfo& leaf :
             Vantrel::GetGeodeFileInfo(tilesFolder + name + "/" + name + ".osgb", false)) {
            group.push_back(tilesFolder + name + "/" + leaf.fileName);
        }
        groups.push_back(group);
    }
    return groups;
}

// The stem a group's tile gets at `resolution`.
std::string StemOfGroup(const std::vector<std::string>& group, double resolution)
{
    const osg::ref_ptr<osg::Node> node = Vantrel::ReadNodeFiles(group);
    DataCompiler::TileRect rect;
    if (!node.valid() ||
        !DataCompiler::ComputeTileRect(Vantrel::ComputeBoundingBox(node), resolution, rect)) {
        return "no rectangle";
    }
    return std::string("temp/") + DataCompiler::FormatTileKey(rect);
}

bool Within(const TileView& view, const osg::BoundingBox& box)
{
    return view.center.x() > box.xMin() && view.center.x() < box.xMax() && view.center.y() > box.yMin() &&
           view.center.y() < box.yMax();
}

struct SPipelinedCase {
    const char* what;
    Platform::ScreenSize screen;
    bool stream;
    // Which render of the failing tile runs out of memory: 0 its first colour piece, 1 the heights
    // of its first piece, 3 the heights of its second piece.
    int failingRender;
};

class RenderOutOfMemory : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!TestSupport::HaveRendering()) {
            GTEST_SKIP() << "no display";
        }
    }
};

}  // namespace

// The pipelined pass, its renderer running out of memory inside a render of one tile: that tile
// is left out and named, the renderer is built anew, and every other tile gets both its images.
TEST_F(RenderOutOfMemory, PipelinedPassLeavesOutOnlyTheTileWhoseRenderRanOut)
{
    TestSupport::TempDir folder;
    const LeafGroups groups = SampleGroups(folder, 3);
    ASSERT_EQ(groups.size(), 9u);
    const double resolution = 0.05;
    const std::size_t failing = 4;
    const osg::BoundingBox failingBox =
        Vantrel::ComputeBoundingBox(osg::ref_ptr<osg::Node>(Vantrel::ReadNodeFiles(groups[failing])));
    const std::string failingStem = StemOfGroup(groups[failing], resolution);
    const SPipelinedCase cases[] = {
        {"whole tiles, the colour render", {1920, 1080}, true, 0},
        {"whole tiles, the height render", {1920, 1080}, true, 1},
        {"streamed pieces, the second piece", {64, 64}, true, 3},
        {"pieces assembled whole, the second piece", {64, 64}, false, 3},
    };
    for (const SPipelinedCase& c : cases) {
        const std::string out = folder.Prefix() + "out-" + std::to_string(&c - cases) + "/";
        fs::create_directories(out + "temp");
        std::atomic<int> builds{0};
        std::atomic<int> failingRenders{0};
        DataCompiler::TilePassPipeline pipeline = DataCompiler::DefaultTilePassPipeline();
        // One renderer, so the one that ran out has groups left to render with a new build.
        pipeline.renderers = 1;
        pipeline.oneDraw = false;
        pipeline.screen = c.screen;
        pipeline.streamLargeTiles = c.stream;
        pipeline.wrapPieceRender = [&](DataCompiler::PieceRenderFn render) -> DataCompiler::PieceRenderFn {
            ++builds;
            return [&, render](const TileView& view, const osg::ref_ptr<osg::Node>& node, int width,
                               int height) {
                if (Within(view, failingBox) && failingRenders++ == c.failingRender) {
                    throw std::bad_alloc();
                }
                return render(view, node, width, height);
            };
        };
        DataCompiler::TileIndex index;
        std::vector<std::string> warnings;
        DataCompiler::CRunRecorder recorder;
        DataCompiler::TileAdmission admission;
        admission.recorder = &recorder;
        DataCompiler::RenderTileImagesPipelined(
            index, groups, resolution, out, {}, pipeline,
            [&warnings](const std::string& line) { warnings.push_back(line); }, admission);

        EXPECT_EQ(builds.load(), 2) << c.what;
        EXPECT_EQ(index.size(), 9u) << c.what;
        for (const auto& entry : index) {
            const bool kept = entry.first != failingStem;
            EXPECT_EQ(fs::exists(out + entry.first + "-image.png"), kept) << c.what << " " << entry.first;
            EXPECT_EQ(fs::exists(out + entry.first + "-height.png"), kept) << c.what << " " << entry.first;
        }
        const std::vector<std::string> expectedWarnings = {DataCompiler::TileOutOfMemoryWarning(failingStem),
                                                           DataCompiler::TilesLeftOutWarning(1)};
        EXPECT_EQ(warnings, expectedWarnings) << c.what;
        const std::vector<DataCompiler::SSkippedTile> skipped = recorder.TakeReport().skippedTiles;
        ASSERT_EQ(skipped.size(), 1u) << c.what;
        EXPECT_EQ(skipped[0].tile, failingStem) << c.what;
        EXPECT_EQ(skipped[0].reason, DataCompiler::ETileSkip::RenderFailed) << c.what;
        // No partial file of the failed tile is left behind.
        for (const fs::directory_entry& file : fs::directory_iterator(out + "temp")) {
            EXPECT_EQ(file.path().string().find(failingStem.substr(5)), std::string::npos)
                << c.what << " " << file.path();
        }
    }
}

namespace {

// A piece render that needs no graphics: every piece fully drawn, colour and heights alike.
osg::ref_ptr<osg::Image> DrawnPiece(const TileView&, const osg::ref_ptr<osg::Node>&, int width, int height)
{
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->allocateImage(width, height, 1, GL_RGBA, GL_UNSIGNED_BYTE, 1);
    for (int row = 0; row < height; ++row) {
        unsigned char* pixel = image->data(0, row);
        for (int column = 0; column < width; ++column, pixel += 4) {
            const unsigned char drawn[4] = {10, 20, 30, 255};
            std::memcpy(pixel, drawn, 4);
        }
    }
    return image;
}

struct SGroupRun {
    std::vector<std::string> entries;
    std::vector<std::string> leftOut;
    std::vector<std::string> written;
};

// The group io of the plain schedule, recording what it is given.
DataCompiler::TileGroupIo RecordingIo(SGroupRun& run)
{
    DataCompiler::TileGroupIo io;
    io.addEntry = [&run](const std::string& stem, const DataCompiler::TileRect&) {
        run.entries.push_back(stem);
    };
    io.leaveOut = [&run](const std::string&, const std::string& warning) { run.leftOut.push_back(warning); };
    io.writeImage = [&run](osg::ref_ptr<osg::Image>, const std::string& path) {
        run.written.push_back(path);
    };
    return io;
}

osg::BoundingBox Box(float x0, float y0, float x1, float y1)
{
    return osg::BoundingBox(x0, y0, 0.0f, x1, y1, 1.0f);
}

// A small tile, a tile whose images cannot be had under the cap, and a small one after it,
// rendered under an address-space cap of what the process holds and 64 MB more. Exits 0 when the
// big tile alone is left out, with the warning that names it.
void RenderUnderCap(const std::vector<std::string>& files)
{
    const osg::ref_ptr<osg::Program> program = Vantrel::GetHeightProgram();
    const osg::ref_ptr<osg::Node> node = new osg::Group;
    DataCompiler::TileAdmission admission;
    SGroupRun run;
    const DataCompiler::TileGroupIo io = RecordingIo(run);
    rlimit cap{};
    getrlimit(RLIMIT_AS, &cap);
    cap.rlim_cur = TestSupport::AddressSpaceBytes() + (std::size_t{64} << 20);
    setrlimit(RLIMIT_AS, &cap);
    // 10 x 10, then 8000 x 8000 (256 MB an image) in screen-sized pieces, then 10 x 10 again.
    const osg::BoundingBox boxes[] = {Box(0, 0, 5, 5), Box(500, 0, 4500, 4000), Box(0, 50, 5, 55)};
    for (const osg::BoundingBox& box : boxes) {
        DataCompiler::RenderTileGroup(files, node, box, 0.5, "/nowhere/", {1920, 1080}, program.get(),
                                      DrawnPiece, admission, io);
    }
    const std::vector<std::string> left = {DataCompiler::TileOutOfMemoryWarning("temp/1000_0_8000_8000")};
    const bool sound = run.entries.size() == 3 && run.leftOut == left && run.written.size() == 4 &&
                       run.written[0] == "/nowhere/temp/0_0_10_10-image.png" &&
                       run.written[2] == "/nowhere/temp/0_100_10_10-image.png";
    std::_Exit(sound ? 0 : 3);
}

}  // namespace

// The tile pass's work on a group as both schedules do it, its renders throwing for want of memory
// at each step of a tile, or a colour render giving no image: the tile is left out with its
// warning, and the next group renders whole.
TEST(RenderOutOfMemoryGroups, ARenderThatRunsOutLeavesOutThatTileAlone)
{
    const osg::ref_ptr<osg::Program> program = Vantrel::GetHeightProgram();
    const osg::ref_ptr<osg::Node> node = new osg::Group;
    const std::vector<std::string> files = {"leaf.osgb"};
    // A 20 x 18 tile: whole on a large screen (2 renders), in 2 x 2 pieces on a 10 x 9 one (8),
    // colour then heights for each piece.
    for (const Platform::ScreenSize screen :
         {Platform::ScreenSize{1920, 1080}, Platform::ScreenSize{10, 9}}) {
        const int renders = screen.width == 10 ? 8 : 2;
        for (int failing = 0; failing < renders; ++failing) {
            // Every render throws in turn; a colour render (an even one) may give nothing instead.
            for (const bool throws : {true, false}) {
                if (!throws && failing % 2 != 0) {
                    continue;
                }
                const std::string what = std::to_string(screen.width) + " wide screen, render " +
                                         std::to_string(failing) + (throws ? " throws" : " gives nothing");
                int count = 0;
                const DataCompiler::PieceRenderFn render =
                    [&count, failing, throws](const TileView& view, const osg::ref_ptr<osg::Node>& n,
                                              int width, int height) -> osg::ref_ptr<osg::Image> {
                    if (count++ == failing) {
                        if (throws) {
                            throw std::bad_alloc();
                        }
                        return {};
                    }
                    return DrawnPiece(view, n, width, height);
                };
                DataCompiler::CRunRecorder recorder;
                DataCompiler::TileAdmission admission;
                admission.recorder = &recorder;
                SGroupRun run;
                const DataCompiler::TileGroupIo io = RecordingIo(run);
                DataCompiler::RenderTileGroup(files, node, Box(0, 0, 10, 9), 0.5, "/o/", screen,
                                              program.get(), render, admission, io);
                DataCompiler::RenderTileGroup(files, node, Box(0, 50, 10, 59), 0.5, "/o/", screen,
                                              program.get(), render, admission, io);
                const std::string stem = "temp/0_0_20_18";
                const std::vector<std::string> left = {throws ? DataCompiler::TileOutOfMemoryWarning(stem)
                                                              : DataCompiler::TileWithoutImageWarning(stem)};
                EXPECT_EQ(run.leftOut, left) << what;
                const std::vector<std::string> written = {"/o/temp/0_100_20_18-image.png",
                                                          "/o/temp/0_100_20_18-height.png"};
                EXPECT_EQ(run.written, written) << what;
                EXPECT_EQ(run.entries.size(), 2u) << what;
                const std::vector<DataCompiler::SSkippedTile> skipped = recorder.TakeReport().skippedTiles;
                ASSERT_EQ(skipped.size(), 1u) << what;
                EXPECT_EQ(skipped[0].tile, stem) << what;
            }
        }
    }
}

// Under a real address-space cap, the tile images that cannot be allocated cost their tile only.
TEST(RenderOutOfMemoryGroups, TileImagesThatCannotBeAllocatedLeaveOutTheirTile)
{
    if (TestSupport::kSanitized) {
        GTEST_SKIP() << "sanitizers reserve address space that the cap would break";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(120);
            RenderUnderCap({"leaf.osgb"});
        },
        ::testing::ExitedWithCode(0), "");
}
