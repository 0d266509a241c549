// End to end: `vantrel make-sample`, then `vantrel ortho`, checked against the sample's formulas.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <osg/PagedLOD>
#include <osgDB/ReadFile>
#include <osgDB/WriteFile>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DataCompiler/CompilerText.h"
#include "OrthoTestSupport.h"
#include "ToolText.h"
#include "support/PrivateDisplay.h"

namespace {

namespace fs = std::filesystem;
using OrthoTest::Contains;
using OrthoTest::SplitLines;

// Binary-exact, so tile edges fall on pixel edges and every pixel's ground point is exact.
constexpr double kResolution = 0.125;
// Grid-line pixels this close to a line's edge are left out: filtering blurs the edge.
constexpr double kLineMargin = 0.3;

// Four 20 m tiles from (-10, -10) to (30, 30), four leaves each: 160 x 160 pixels per tile.
Tool::SSampleOptions FourTiles()
{
    Tool::SSampleOptions options;
    options.tilesX = 2;
    options.tilesY = 2;
    options.tileSize = 20.0;
    options.levels = 2;
    options.textureSize = 128;
    options.meshCells = 16;
    options.seed = 3;
    options.originX = -10.0;
    options.originY = -10.0;
    return options;
}

std::vector<std::string> ProgressLines()
{
    return {ConsoleText::kCollectingLeaves, ConsoleText::kTakingPictures, ConsoleText::kStitchingImages,
            ConsoleText::kFinished};
}

class OrthophotoRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!TestSupport::HaveRendering()) {
            GTEST_SKIP() << "no rendering context (EGL or an X display)";
        }
    }
};

struct SBlockBox {
    float minX, minY, maxX, maxY;
};

struct SLayoutCase {
    const char* what;
    int tilesY;
    int maxSize;
    std::vector<std::string> flags;
    std::vector<SBlockBox> blocks;
};

std::string Text(float value)
{
    std::ostringstream text;
    text << value;
    return text.str();
}

TEST_F(OrthophotoRun, BlocksMatchTheGroundTruthPixelForPixel)
{
    const SLayoutCase cases[] = {
        // Four tiles in one mosaic: seams across x and y; the reference run of every stage in turn.
        {"one block", 2, 8000, {"--straightforward"}, {{-10, -10, 30, 30}}},
        // 200 pixels of 0.125 make 25 m: the 40 m wide union of two tiles splits across x.
        {"two blocks", 1, 200, {"--keep-temp", "--geotiff"}, {{-10, -10, 10, 10}, {10, -10, 30, 10}}},
    };
    for (const SLayoutCase& c : cases) {
        SCOPED_TRACE(c.what);
        Tool::SSampleOptions options = FourTiles();
        options.tilesY = c.tilesY;
        const Tool::SSampleField field(options.seed);
        const std::vector<OrthoTest::STruthTile> tiles = OrthoTest::TruthTiles(options, kResolution);
        TestSupport::TempDir dir;
        const fs::path dataset = dir.Path() / "sample";
        const fs::path output = dir.Path() / "out";
        ASSERT_EQ(OrthoTest::MakeSample(dataset, options).exitCode, 0);
        // Folders given without a trailing separator: the tool adds it.
        // Verbose: the log then holds each stage's counts.
        std::vector<std::string> args{"ortho", dataset.string(), output.string(),           "--resolution",
                                      "0.125", "--max-size",     std::to_string(c.maxSize), "--verbose"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        const bool keepTemporary = std::find(c.flags.begin(), c.flags.end(), "--keep-temp") != c.flags.end();
        const bool geoTiff = std::find(c.flags.begin(), c.flags.end(), "--geotiff") != c.flags.end();
        const TestSupport::ToolResult run = TestSupport::RunTool(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(SplitLines(run.out), ProgressLines());
        const std::string blocks = std::to_string(c.blocks.size());
        const std::string tileCount = std::to_string(tiles.size());
        EXPECT_TRUE(Contains(run.err, "tiles inspected: " + tileCount + " of " + tileCount + " (100%)"))
            << run.err;
        EXPECT_TRUE(Contains(run.err, "groups rendered: " + tileCount + " of " + tileCount + " (100%)"))
            << run.err;
        EXPECT_TRUE(Contains(run.err, "blocks stitched: " + blocks + " of " + blocks + " (100%)")) << run.err;
        // X errors the windowing system recovers from are not the user's business.
        EXPECT_FALSE(Contains(run.err, "X11ErrorHandling")) << run.err;

        std::vector<std::string> report{"SRS: EPSG:4547", "SRSOrigin: 500000,3320000,0"};
        for (std::size_t n = 0; n < c.blocks.size(); ++n) {
            const SBlockBox& box = c.blocks[n];
            report.push_back(std::to_string(n) + "image.png");
            report.push_back("lefttop: [" + Text(box.minX) + ", " + Text(box.maxY) + "]");
            report.push_back("leftbottom: [" + Text(box.minX) + ", " + Text(box.minY) + "]");
            report.push_back("width: " + Text(box.maxX - box.minX));
            report.push_back("height: " + Text(box.maxY - box.minY));
            report.push_back("");

            const OrthoTest::SBlockOutput block = OrthoTest::ReadBlock(output, static_cast<int>(n));
            EXPECT_EQ(block.worldFile, (std::vector<std::string>{"0.125", "0", "0", "-0.125", Text(box.minX),
                                                                 Text(box.maxY)}));
            const std::string worldText = TestSupport::ReadFile(output / (std::to_string(n) + "image.pnw"));
            EXPECT_NE(worldText.back(), '\n') << "the world file's last line has no line end";
            OrthoTest::ExpectBlockMatchesTruth(
                block, OrthoTest::FrameOf(box.minX, box.minY, box.maxX, box.maxY, kResolution), tiles, field,
                kResolution, kLineMargin, std::string(c.what) + ", block " + std::to_string(n));
        }
        EXPECT_EQ(SplitLines(TestSupport::ReadFile(output / "report.txt")), report);
        EXPECT_FALSE(fs::exists(output / (blocks + "image.png")));

        for (std::size_t n = 0; n < c.blocks.size(); ++n) {
            EXPECT_EQ(fs::exists(output / (std::to_string(n) + "ortho.tif")), geoTiff) << n;
            EXPECT_EQ(fs::exists(output / (std::to_string(n) + "dsm.tif")), geoTiff) << n;
        }
        EXPECT_EQ(fs::exists(output / "ortho.vrt"), geoTiff);
        EXPECT_EQ(fs::exists(output / "dsm.vrt"), geoTiff);
        if (keepTemporary) {
            std::set<std::string> kept;
            for (const fs::directory_entry& entry : fs::directory_iterator(output / "temp")) {
                kept.insert(entry.path().filename().string());
            }
            // The tile images, with the folder's mark and the plan of the run they belong to.
            std::set<std::string> expected{"vantrel-temp", "vantrel-plan.json"};
            for (const char* key : {"-80_-80_160_160", "80_-80_160_160"}) {
                expected.insert(std::string(key) + "-image.png");
                expected.insert(std::string(key) + "-height.png");
            }
            EXPECT_EQ(kept, expected);
        } else {
            EXPECT_FALSE(fs::exists(output / "temp"));
        }
    }
}

// A boxes sample straight down: the ground grey, each box's roof over its footprint. Four 20 m
// tiles from (-10, -10) with two leaves a side, so boxes stand across leaves; at 0.125 the tile
// edges fall on pixel edges and the one block starts at grid cell (-80, -80).
TEST_F(OrthophotoRun, ABoxesSampleMapsItsRoofsOverTheBoxesAndGroundElsewhere)
{
    Tool::SSampleOptions options = FourTiles();
    options.textureSize = 8;
    options.meshCells = 2;
    options.boxes = true;
    TestSupport::TempDir dir;
    const fs::path dataset = dir.Path() / "boxes";
    const fs::path output = dir.Path() / "out";
    ASSERT_EQ(OrthoTest::MakeSample(dataset, options).exitCode, 0);
    const TestSupport::ToolResult run =
        TestSupport::RunTool({"ortho", dataset.string(), output.string(), "--resolution", "0.125"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const OrthoTest::SBlockOutput block = OrthoTest::ReadBlock(output, 0);
    ASSERT_TRUE(block.image.valid());
    ASSERT_EQ(block.image->s(), 320);
    ASSERT_EQ(block.image->t(), 320);
    const auto colourAt = [&block](double x, double y) {
        const unsigned char* pixel = block.image->data(static_cast<int>(std::floor(x / kResolution)) + 80,
                                                       static_cast<int>(std::floor(y / kResolution)) + 80);
        return std::array<int, 4>{pixel[0], pixel[1], pixel[2], pixel[3]};
    };
    const std::array<int, 4> roof{Tool::kBoxRoofColour.r, Tool::kBoxRoofColour.g, Tool::kBoxRoofColour.b,
                                  255};
    const std::array<int, 4> ground{Tool::kSampleGroundColour.r, Tool::kSampleGroundColour.g,
                                    Tool::kSampleGroundColour.b, 255};
    int boxes = 0;
    for (int j = 0; j < options.tilesY; ++j) {
        for (int i = 0; i < options.tilesX; ++i) {
            for (const Tool::SSampleBox& box : Tool::SampleBoxesOfTile(options, i, j)) {
                ++boxes;
                // Inside the footprint, a pixel in from each corner and the middle.
                for (const double fx : {0.05, 0.5, 0.95}) {
                    for (const double fy : {0.05, 0.5, 0.95}) {
                        const double x = box.minX + fx * (box.maxX - box.minX);
                        const double y = box.minY + fy * (box.maxY - box.minY);
                        EXPECT_EQ(colourAt(x, y), roof)
                            << "box of tile " << i << "," << j << " at " << x << "," << y;
                    }
                }
                // Half a metre outside its west and south sides, where no other box stands.
                EXPECT_EQ(colourAt(box.minX - 0.5, 0.5 * (box.minY + box.maxY)), ground) << box.minX;
                EXPECT_EQ(colourAt(0.5 * (box.minX + box.maxX), box.minY - 0.5), ground) << box.minY;
            }
        }
    }
    EXPECT_EQ(boxes, 12);
}

TEST_F(OrthophotoRun, TileLargerThanTheScreenKeepsOnePixelPerGridCell)
{
    TestSupport::PrivateDisplay smallScreen(320, 240);
    ASSERT_FALSE(smallScreen.Name().empty()) << "Xvfb did not start";

    // One 50 m tile at 0.125: 400 x 400 pixels on a 320 x 240 screen.
    Tool::SSampleOptions options;
    options.tilesX = 1;
    options.tilesY = 1;
    options.tileSize = 50.0;
    options.levels = 1;
    options.textureSize = 512;
    options.meshCells = 64;
    options.seed = 11;
    options.originX = -20.0;
    options.originY = -15.0;
    TestSupport::TempDir dir;
    const fs::path dataset = dir.Path() / "sample";
    const fs::path output = dir.Path() / "out";
    ASSERT_EQ(OrthoTest::MakeSample(dataset, options).exitCode, 0);
    const TestSupport::ToolResult run = OrthoTest::RunToolOnDisplay(
        smallScreen.Name(),
        {"ortho", dataset.string(), output.string(), "--resolution", "0.125", "--keep-temp"});
    ASSERT_EQ(run.exitCode, 0) << run.err;

    for (const char* pass : {"image", "height"}) {
        osg::ref_ptr<osg::Image> tile = osgDB::readImageFile(
            (output / "temp" / ("-160_-120_400_400-" + std::string(pass) + ".png")).string());
        ASSERT_TRUE(tile.valid()) << pass;
        EXPECT_EQ(tile->s(), 400) << pass;
        EXPECT_EQ(tile->t(), 400) << pass;
    }
    // The mosaic is checked right across the piece seams at column 320 and rows 240.
    OrthoTest::ExpectBlockMatchesTruth(
        OrthoTest::ReadBlock(output, 0), OrthoTest::FrameOf(-20.0f, -15.0f, 30.0f, 35.0f, kResolution),
        OrthoTest::TruthTiles(options, kResolution), Tool::SSampleField(options.seed), kResolution,
        kLineMargin, "tile of 400 x 400 on a 320 x 240 screen");
}

TEST_F(OrthophotoRun, UnusableEntriesAndMetadataLoseNothingElse)
{
    // Three tiles in a row; 200 pixels of 0.125 (25 m) give one block per tile.
    Tool::SSampleOptions options = FourTiles();
    options.tilesX = 3;
    options.tilesY = 1;
    TestSupport::TempDir dir;
    const fs::path dataset = dir.Path() / "sample";
    const fs::path output = dir.Path() / "out";
    ASSERT_EQ(OrthoTest::MakeSample(dataset, options).exitCode, 0);
    TestSupport::WriteFile(dataset / "metadata.xml", "this is not XML <ModelMetadata><SRS>");
    TestSupport::WriteFile(dataset / "Data" / "readme.txt", "a plain file among the tiles");
    fs::create_directories(dataset / "Data" / "Tile_+005_+005");
    fs::create_directories(dataset / "Data" / "Tile_+006_+006");
    TestSupport::WriteFile(dataset / "Data" / "Tile_+006_+006" / "Tile_+006_+006.osgb", "not a scene file");
    // A leaf file cut off halfway: its tile falls back on the coarser level for that quarter.
    const std::string lastTile = Tool::SampleTileName(options, 2, 0);
    const fs::path cutLeaf = dataset / "Data" / lastTile / (lastTile + "_L17_01.osgb");
    fs::resize_file(cutLeaf, fs::file_size(cutLeaf) / 2);

    // Every block is written, but the run fails: one tile is drawn without its cut leaf.
    const TestSupport::ToolResult run =
        TestSupport::RunTool({"ortho", dataset.string(), output.string(), "--resolution", "0.125",
                              "--max-size", "200", "--verbose"});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_EQ(SplitLines(run.out), ProgressLines());
    EXPECT_TRUE(Contains(run.err, "tiles inspected: 6 of 6 (100%)")) << run.err;
    EXPECT_TRUE(Contains(run.err, cutLeaf.filename().string())) << "the reader names the cut file";
    EXPECT_TRUE(Contains(run.err, "tile drawn without " + cutLeaf.string())) << run.err;
    EXPECT_TRUE(Contains(run.err, "; 1 file skipped\n")) << run.err;

    const std::vector<std::string> report = SplitLines(TestSupport::ReadFile(output / "report.txt"));
    ASSERT_EQ(report.size(), 2u + 3 * 6);
    EXPECT_EQ(report[0], "SRS: ");
    EXPECT_EQ(report[1], "SRSOrigin: ");
    const std::vector<OrthoTest::STruthTile> tiles = OrthoTest::TruthTiles(options, kResolution);
    const Tool::SSampleField field(options.seed);
    for (int n = 0; n < 2; ++n) {
        EXPECT_EQ(report[2 + 6 * n + 1],
                  "lefttop: [" + Text(tiles[n].minX) + ", " + Text(tiles[n].maxY) + "]");
        OrthoTest::ExpectBlockMatchesTruth(
            OrthoTest::ReadBlock(output, n),
            OrthoTest::FrameOf(tiles[n].minX, tiles[n].minY, tiles[n].maxX, tiles[n].maxY, kResolution),
            tiles, field, kResolution, kLineMargin, "intact tile " + std::to_string(n));
    }

    // The tile with the cut leaf is drawn whole, its cut quarter from the coarse mesh, whose
    // heights stay close to the function.
    const OrthoTest::SBlockOutput last = OrthoTest::ReadBlock(output, 2);
    ASSERT_TRUE(last.image.valid());
    ASSERT_EQ(last.image->s(), tiles[2].rect.width);
    ASSERT_EQ(last.image->t(), tiles[2].rect.height);
    int holes = 0;
    for (int row = 0; row < last.image->t(); ++row) {
        for (int column = 0; column < last.image->s(); ++column) {
            holes += last.image->data(column, row)[3] == 255 ? 0 : 1;
        }
    }
    EXPECT_EQ(holes, 0);
    constexpr double kCoarseHeightTolerance = 0.5;
    std::istringstream samples(last.heightText);
    double x = 0.0;
    double y = 0.0;
    double h = 0.0;
    int count = 0;
    int far = 0;
    while (samples >> x >> y >> h) {
        ++count;
        far += std::fabs(h - field.Height(x + kResolution / 2, y + kResolution / 2)) > kCoarseHeightTolerance;
    }
    EXPECT_EQ(count, tiles[2].rect.width * tiles[2].rect.height);
    EXPECT_EQ(far, 0);
    EXPECT_FALSE(fs::exists(output / "3image.png"));
}

TEST_F(OrthophotoRun, FarApartTilesAtTheLargestSizeLimitGetABlockEach)
{
    // Two 20 m tiles 4 km apart: at 0.1 their union is 40200 pixels wide, more than one image holds.
    Tool::SSampleOptions options;
    options.tileSize = 20.0;
    options.levels = 1;
    options.textureSize = 16;
    options.meshCells = 4;
    options.originX = options.originY = -10.0;
    TestSupport::TempDir dir;
    const fs::path dataset = dir.Path() / "near";
    ASSERT_TRUE(OrthoTest::MakeFarApartSample(dataset, dir.Path() / "far", options, 4000.0, 4000.0));

    const fs::path output = dir.Path() / "out";
    const TestSupport::ToolResult run = TestSupport::RunTool(
        {"ortho", dataset.string(), output.string(), "--resolution", "0.1", "--max-size", "32767"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> report = SplitLines(TestSupport::ReadFile(output / "report.txt"));
    ASSERT_EQ(report.size(), 2u + 2 * 6);
    EXPECT_EQ(report[3], "lefttop: [-10, 10]");
    EXPECT_EQ(report[9], "lefttop: [4000, 4020]");
    for (const char* name : {"0image.png", "1image.png"}) {
        osg::ref_ptr<osg::Image> image = osgDB::readImageFile((output / name).string());
        ASSERT_TRUE(image.valid()) << name;
        EXPECT_EQ(image->s(), 200) << name;
        EXPECT_EQ(image->t(), 200) << name;
    }
}

TEST_F(OrthophotoRun, DatasetWithoutAUsableTileIsAnError)
{
    TestSupport::TempDir dir;
    const fs::path dataset = dir.Path() / "junk";
    fs::create_directories(dataset / "Data" / "Tile_+000_+000");
    TestSupport::WriteFile(dataset / "Data" / "notes.txt", "no tiles here");
    const fs::path output = dir.Path() / "out";
    const TestSupport::ToolResult run = TestSupport::RunTool({"ortho", dataset.string(), output.string()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(Contains(run.err, "no tile could be read in " + dataset.string())) << run.err;
    // The run itself went through: its lines and its report are there.
    EXPECT_EQ(SplitLines(run.out), ProgressLines());
    EXPECT_EQ(SplitLines(TestSupport::ReadFile(output / "report.txt")),
              (std::vector<std::string>{"SRS: ", "SRSOrigin: "}));
}

// Block boxes as report.txt gives them, six lines a block after the two header lines.
std::vector<SBlockBox> ReportedBlocks(const std::vector<std::string>& report)
{
    std::vector<SBlockBox> blocks;
    for (std::size_t first = 2; first + 4 < report.size(); first += 6) {
        SBlockBox box{};
        float width = 0.0f;
        float height = 0.0f;
        EXPECT_EQ(std::sscanf(report[first + 2].c_str(), "leftbottom: [%f, %f]", &box.minX, &box.minY), 2);
        EXPECT_EQ(std::sscanf(report[first + 3].c_str(), "width: %f", &width), 1);
        EXPECT_EQ(std::sscanf(report[first + 4].c_str(), "height: %f", &height), 1);
        box.maxX = box.minX + width;
        box.maxY = box.minY + height;
        blocks.push_back(box);
    }
    return blocks;
}

TEST_F(OrthophotoRun, GridWithAnOddSideKeepsEveryBlockBelowTheSizeLimit)
{
    // 5 x 5 tiles of 10 m from (-25, -25), 80 x 80 pixels each: the first split's centre lines cut
    // the middle row and column of tiles in half. 170 pixels hold two tiles, not three.
    Tool::SSampleOptions options;
    options.tilesX = 5;
    options.tilesY = 5;
    options.tileSize = 10.0;
    options.levels = 1;
    options.textureSize = 128;
    options.meshCells = 16;
    options.seed = 5;
    options.originX = -25.0;
    options.originY = -25.0;
    constexpr int kMaxSize = 170;
    TestSupport::TempDir dir;
    const fs::path dataset = dir.Path() / "sample";
    const fs::path output = dir.Path() / "out";
    ASSERT_EQ(OrthoTest::MakeSample(dataset, options).exitCode, 0);
    const TestSupport::ToolResult run =
        TestSupport::RunTool({"ortho", dataset.string(), output.string(), "--resolution", "0.125",
                              "--max-size", std::to_string(kMaxSize)});
    ASSERT_EQ(run.exitCode, 0) << run.err;

    const std::vector<SBlockBox> blocks =
        ReportedBlocks(SplitLines(TestSupport::ReadFile(output / "report.txt")));
    ASSERT_GT(blocks.size(), 4u);
    const std::vector<OrthoTest::STruthTile> tiles = OrthoTest::TruthTiles(options, kResolution);
    const Tool::SSampleField field(options.seed);
    long long blockPixels = 0;
    for (std::size_t n = 0; n < blocks.size(); ++n) {
        const SBlockBox& box = blocks[n];
        const OrthoTest::SFrame frame =
            OrthoTest::FrameOf(box.minX, box.minY, box.maxX, box.maxY, kResolution);
        EXPECT_LT(frame.width, kMaxSize) << "block " << n;
        EXPECT_LT(frame.height, kMaxSize) << "block " << n;
        blockPixels += static_cast<long long>(frame.width) * frame.height;
        OrthoTest::ExpectBlockMatchesTruth(OrthoTest::ReadBlock(output, static_cast<int>(n)), frame, tiles,
                                           field, kResolution, kLineMargin, "block " + std::to_string(n));
    }
    // The blocks cover the dataset once: no tile is drawn twice, none is left out.
    EXPECT_EQ(blockPixels, 400LL * 400LL);
}

// Mean and largest difference of the first `channels` channels of two images of the same size.
struct SColourDifference {
    double mean = 0.0;
    int largest = 0;
};

SColourDifference CompareColours(const osg::Image& a, const osg::Image& b, int channels)
{
    SColourDifference difference;
    double sum = 0.0;
    for (int row = 0; row < a.t(); ++row) {
        for (int column = 0; column < a.s(); ++column) {
            for (int channel = 0; channel < channels; ++channel) {
                const int d = std::abs(a.data(column, row)[channel] - b.data(column, row)[channel]);
                sum += d;
                difference.largest = std::max(difference.largest, d);
            }
        }
    }
    difference.mean = sum / (channels * static_cast<double>(a.s()) * a.t());
    return difference;
}

// Every format that the registry can write gives the PNG run's block: the same pixels where it is
// lossless (the alpha channel too where it keeps one), JPEG's small loss, and the same world file,
// heights and report. DDS keeps the top row first, as the format has it; its reader is asked to
// turn it back.
TEST_F(OrthophotoRun, EveryWritableFormatShowsThePngRunsBlock)
{
    const struct {
        const char* extension;
        GLenum pixelFormat;
        double meanTolerance;
        int largestTolerance;
        const char* readOptions;
    } cases[] = {
        {"rgb", GL_RGBA, 0.0, 0, ""},  {"sgi", GL_RGBA, 0.0, 0, ""},  {"dds", GL_RGBA, 0.0, 0, "dds_flip"},
        {"ktx", GL_RGBA, 0.0, 0, ""},  {"ppm", GL_RGB, 0.0, 0, ""},   {"tif", GL_RGBA, 0.0, 0, ""},
        {"tiff", GL_RGBA, 0.0, 0, ""}, {"bmp", GL_RGB, 0.0, 0, ""},   {"tga", GL_RGBA, 0.0, 0, ""},
        {"jpg", GL_RGB, 1.5, 40, ""},  {"jpeg", GL_RGB, 1.5, 40, ""},
    };
    Tool::SSampleOptions options = FourTiles();
    options.tilesX = 1;
    options.tilesY = 1;
    TestSupport::TempDir dir;
    const fs::path dataset = dir.Path() / "sample";
    ASSERT_EQ(OrthoTest::MakeSample(dataset, options).exitCode, 0);
    const auto runWith = [&](const std::string& extension) {
        return TestSupport::RunTool({"ortho", dataset.string(), (dir.Path() / extension).string(),
                                     "--resolution", "0.125", "--ext", extension});
    };
    const TestSupport::ToolResult pngRun = runWith("png");
    ASSERT_EQ(pngRun.exitCode, 0) << pngRun.err;
    const OrthoTest::SBlockOutput png = OrthoTest::ReadBlock(dir.Path() / "png", 0);
    ASSERT_TRUE(png.image.valid());
    const std::vector<std::string> pngReport =
        SplitLines(TestSupport::ReadFile(dir.Path() / "png" / "report.txt"));
    ASSERT_GT(pngReport.size(), 2u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extension);
        const TestSupport::ToolResult run = runWith(c.extension);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_TRUE(Contains(run.err, "1 block written (6 files)")) << run.err;
        const OrthoTest::SBlockOutput block = OrthoTest::ReadBlock(dir.Path() / c.extension, 0, c.extension);
        const osg::ref_ptr<osgDB::Options> read = new osgDB::Options(c.readOptions);
        const osg::ref_ptr<osg::Image> image = osgDB::readImageFile(
            (dir.Path() / c.extension / (std::string("0image.") + c.extension)).string(), read);
        ASSERT_TRUE(image.valid());
        ASSERT_EQ(image->s(), png.image->s());
        ASSERT_EQ(image->t(), png.image->t());
        ASSERT_EQ(image->getDataType(), static_cast<GLenum>(GL_UNSIGNED_BYTE));
        EXPECT_EQ(image->getPixelFormat(), c.pixelFormat);
        const int channels = c.pixelFormat == GL_RGBA ? 4 : 3;
        const SColourDifference difference = CompareColours(*png.image, *image, channels);
        EXPECT_LE(difference.mean, c.meanTolerance);
        EXPECT_LE(difference.largest, c.largestTolerance);
        EXPECT_EQ(block.worldFile, png.worldFile);
        EXPECT_EQ(block.heightText, png.heightText);
        std::vector<std::string> report = pngReport;
        report[2] = std::string("0image.") + c.extension;
        EXPECT_EQ(SplitLines(TestSupport::ReadFile(dir.Path() / c.extension / "report.txt")), report);
    }
}

TEST_F(OrthophotoRun, NeverReportsSuccessWithoutTheMosaic)
{
    Tool::SSampleOptions options = FourTiles();
    options.tilesX = 1;
    options.tilesY = 1;
    TestSupport::TempDir dir;
    const fs::path dataset = dir.Path() / "sample";
    const fs::path output = dir.Path() / "out";
    ASSERT_EQ(OrthoTest::MakeSample(dataset, options).exitCode, 0);
    // A folder in the way of the block image: the image cannot take its name.
    fs::create_directories(output / "0image.png");
    const TestSupport::ToolResult run =
        TestSupport::RunTool({"ortho", dataset.string(), output.string(), "--resolution", "0.5"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(Contains(run.err, (output / "0image.png").string() + ": not written")) << run.err;
    EXPECT_TRUE(fs::exists(output / "0image.pnw"));
}

// At a resolution coarser than the tiles (20 m tiles, 30 m pixels) their renders hold nothing: the
// run writes its files and then says that nothing was drawn and why, and fails.
TEST_F(OrthophotoRun, MapWithNothingDrawnSaysSoAndFails)
{
    TestSupport::TempDir dir;
    const fs::path dataset = dir.Path() / "sample";
    const fs::path output = dir.Path() / "out";
    ASSERT_EQ(OrthoTest::MakeSample(dataset, FourTiles()).exitCode, 0);
    const TestSupport::ToolResult run =
        TestSupport::RunTool({"ortho", dataset.string(), output.string(), "--resolution", "30"});
    EXPECT_EQ(run.exitCode, 1);
    const std::vector<std::string> errLines = SplitLines(run.err);
    ASSERT_FALSE(errLines.empty());
    EXPECT_EQ(errLines.back().rfind(std::string("vantrel: ") + ConsoleText::kToolNothingDrawn, 0), 0u)
        << run.err;
    EXPECT_TRUE(Contains(errLines.back(), " pixels at --resolution 30")) << run.err;
    EXPECT_TRUE(Contains(errLines.back(), "finer --resolution")) << run.err;
    EXPECT_EQ(SplitLines(run.out), ProgressLines());
    EXPECT_TRUE(fs::exists(output / "0image.png"));
    EXPECT_EQ(fs::file_size(output / "0image.txt"), 0u);
}

// A tile image cut short in temp/ between the shard and the stitch: the stitch ends at once,
// names the file, draws the other tiles and fails.
TEST_F(OrthophotoRun, StitchOverATileImageCutShortNamesItAndFails)
{
    TestSupport::TempDir dir;
    const fs::path dataset = dir.Path() / "sample";
    const fs::path output = dir.Path() / "out";
    ASSERT_EQ(OrthoTest::MakeSample(dataset, FourTiles()).exitCode, 0);
    const std::vector<std::string> run = {"ortho", dataset.string(), output.string(), "--resolution", "0.5"};
    std::vector<std::string> shard = run;
    shard.insert(shard.end(), {"--shard", "0/1"});
    ASSERT_EQ(TestSupport::RunTool(shard).exitCode, 0);
    fs::path cut;
    for (const fs::directory_entry& entry : fs::directory_iterator(output / "temp")) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 10 && name.compare(name.size() - 10, 10, "-image.png") == 0) {
            cut = entry.path();
        }
    }
    ASSERT_FALSE(cut.empty());
    fs::resize_file(cut, 60);
    std::vector<std::string> stitch = run;
    stitch.insert(stitch.end(), {"--stitch", "1"});
    const TestSupport::ToolResult stitched = TestSupport::RunTool(stitch);
    EXPECT_EQ(stitched.exitCode, 1);
    EXPECT_TRUE(Contains(stitched.err, std::string(ConsoleText::kTileImageUnreadable) + ": " +
                                           (output / "temp" / cut.filename()).string()))
        << stitched.err;
    EXPECT_TRUE(Contains(stitched.err, "1 output missing or partial")) << stitched.err;
    // Nothing from the image reader: the file was refused before it reached it.
    EXPECT_FALSE(Contains(stitched.err, "PNG lib")) << stitched.err;
    const OrthoTest::SBlockOutput block = OrthoTest::ReadBlock(output, 0);
    ASSERT_TRUE(block.image.valid());
    EXPECT_FALSE(block.heightText.empty());
}

TEST_F(OrthophotoRun, BlockTooLargeForItsFormatIsReportedAndTheRestWritten)
{
    // One thin tile of 32751 x 1 m: at 0.5 its block is 65502 x 2 pixels, past what JPEG takes.
    TestSupport::TempDir dir;
    const fs::path dataset = dir.Path() / "thin";
    const fs::path tileFolder = dataset / "Data" / "Tile_thin";
    fs::create_directories(tileFolder);
    const osg::ref_ptr<osg::Geode> strip = TestSupport::TriangleGeode({0, 0, 0}, {32751, 1, 1});
    ASSERT_TRUE(osgDB::writeNodeFile(*strip, (tileFolder / "Tile_thin_L1.osgb").string()));
    osg::ref_ptr<osg::PagedLOD> root = new osg::PagedLOD;
    root->addChild(strip.get(), 0, 100);
    root->setFileName(1, "Tile_thin_L1.osgb");
    root->setRange(1, 100, 1000);
    ASSERT_TRUE(osgDB::writeNodeFile(*root, (tileFolder / "Tile_thin.osgb").string()));
    const fs::path output = dir.Path() / "out";
    const TestSupport::ToolResult run = TestSupport::RunTool(
        {"ortho", dataset.string(), output.string(), "--resolution", "0.5", "--ext", "jpg"});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_TRUE(Contains(run.err, std::string(ConsoleText::kImageTooLarge) +
                                      "\"0image.jpg\" (65502 x 2 pixels, jpg takes at most 65500 a side)"))
        << run.err;
    EXPECT_TRUE(Contains(run.err, "1 image(s) too large for their format were left out")) << run.err;
    // The closing line counts the files that are on disk: the heights and the sidecars.
    EXPECT_TRUE(Contains(run.err, "vantrel: 0 blocks written, 1 in part (4 files) into " + output.string()))
        << run.err;
    EXPECT_EQ(SplitLines(run.out), ProgressLines());
    EXPECT_FALSE(fs::exists(output / "0image.jpg"));
    EXPECT_FALSE(fs::exists(output / "0image.partial.jpg"));
    for (const char* name : {"report.txt", "0image.jpgw", "0image.txt"}) {
        EXPECT_GT(fs::file_size(output / name), 0u) << name;
    }
}

}  // namespace
