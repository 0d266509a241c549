#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <osg/Image>
#include <osgDB/WriteFile>
#include <string>
#include <vector>

#include "DataCompiler/Stitching/MosaicStitching.h"
#include "DataCompiler/Stitching/PipelinedStitching.h"
#include "PixelImages.h"
#include "Scene/HeightEncoding.h"
#include "support/TestSupport.h"

using DataCompiler::BlockFrame;

namespace {

using PixelImages::Pixel;

constexpr Pixel kClear = {128, 128, 128, 0};
constexpr Pixel kRed = {255, 0, 0, 255};
constexpr Pixel kGreen = {0, 255, 0, 255};
constexpr Pixel kBlue = {0, 0, 255, 255};

Pixel HeightPixel(float height)
{
    const osg::Vec3f packed = Vantrel::PackFloatToVec3(height);
    return {static_cast<unsigned char>(packed.x()), static_cast<unsigned char>(packed.y()),
            static_cast<unsigned char>(packed.z()), 255};
}

using PixelImages::MakeImage;
using PixelImages::PixelOf;
using PixelImages::SetPixel;

// Puts a block's colour and height bands back together, as a GIS reader would see its files.
class CAssembledBlock : public DataCompiler::MosaicBandSink {
public:
    void BeginBlock(std::size_t, const BlockFrame& frame, const osg::BoundingBox&) override
    {
        colour = MakeImage(frame.width, frame.height, {0, 0, 0, 0});
        heights = MakeImage(frame.width, frame.height, {0, 0, 0, 0});
    }
    void ColourBand(const osg::Image& band, int bottomRow) override { Copy(band, bottomRow, *colour); }
    void HeightBand(const osg::Image& band, int bottomRow) override { Copy(band, bottomRow, *heights); }
    void EndBlock() override {}

    osg::ref_ptr<osg::Image> colour;
    osg::ref_ptr<osg::Image> heights;

private:
    static void Copy(const osg::Image& band, int bottomRow, osg::Image& target)
    {
        for (int row = 0; row < band.t(); ++row) {
            std::memcpy(target.data(0, bottomRow + row), band.data(0, row), band.getRowSizeInBytes());
        }
    }
};

// Two 4 x 4 tiles overlapping in mosaic columns 2 and 3 of a 6 x 4 block. The ground tile is flat
// green ground at height 1 with one pixel it did not draw; the tower tile holds a red tower 12.5
// high in the overlap's lower half, and blue ground at 0.5 elsewhere, lower than the ground tile's.
class ObliqueStitchingTest : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(m_dir.Path() / "temp"); }

    std::string Out() const { return m_dir.Prefix(); }

    void WriteTiles(const std::string& groundStem, const std::string& towerStem)
    {
        osg::ref_ptr<osg::Image> groundColour = MakeImage(4, 4, kGreen);
        osg::ref_ptr<osg::Image> groundHeights = MakeImage(4, 4, HeightPixel(1.0f));
        SetPixel(*groundColour, 3, 2, kClear);
        SetPixel(*groundHeights, 3, 2, kClear);
        osg::ref_ptr<osg::Image> towerColour = MakeImage(4, 4, kBlue);
        osg::ref_ptr<osg::Image> towerHeights = MakeImage(4, 4, HeightPixel(0.5f));
        for (int column = 0; column < 2; ++column) {
            for (int row = 0; row < 2; ++row) {
                SetPixel(*towerColour, column, row, kRed);
                SetPixel(*towerHeights, column, row, HeightPixel(12.5f));
            }
        }
        SetPixel(*towerColour, 3, 3, kClear);
        SetPixel(*towerHeights, 3, 3, kClear);
        ASSERT_TRUE(osgDB::writeImageFile(*groundColour, Out() + groundStem + "-image.png"));
        ASSERT_TRUE(osgDB::writeImageFile(*groundHeights, Out() + groundStem + "-height.png"));
        ASSERT_TRUE(osgDB::writeImageFile(*towerColour, Out() + towerStem + "-image.png"));
        ASSERT_TRUE(osgDB::writeImageFile(*towerHeights, Out() + towerStem + "-height.png"));
        m_index = {{groundStem, {0, 0, 4, 4}}, {towerStem, {2, 0, 4, 4}}};
    }

    DataCompiler::SStitchBlocks Blocks(bool mergeByHeight) const
    {
        DataCompiler::SStitchBlocks blocks{m_index, m_tiles, m_boxes, Out(), 1.0, "png"};
        blocks.mergeByHeight = mergeByHeight;
        return blocks;
    }

    DataCompiler::TileIndex m_index;
    const DataCompiler::BlockTiles m_tiles{{"temp/a", "temp/b"}};
    const DataCompiler::BlockBoxes m_boxes{osg::BoundingBox(0, 0, 0, 6, 4, 0)};

private:
    TestSupport::TempDir m_dir;
};

// What every schedule must give: the pixel of the higher drawn surface, its colour beside it.
struct Expected {
    Pixel colour;
    Pixel height;
};

Expected ExpectedAt(int column, int row)
{
    const Expected ground{kGreen, HeightPixel(1.0f)};
    const Expected tower{kRed, HeightPixel(12.5f)};
    const Expected low{kBlue, HeightPixel(0.5f)};
    if (column < 2) {
        return ground;
    }
    if (column < 4) {
        if (row < 2) {
            return tower;
        }
        // The ground tile did not draw (3, 2): the tower tile's lower ground shows there.
        return column == 3 && row == 2 ? low : ground;
    }
    return column == 5 && row == 3 ? Expected{kClear, kClear} : low;
}

void ExpectComposite(const CAssembledBlock& block)
{
    ASSERT_TRUE(block.colour && block.heights);
    for (int column = 0; column < 6; ++column) {
        for (int row = 0; row < 4; ++row) {
            SCOPED_TRACE(testing::Message() << "pixel " << column << ", " << row);
            EXPECT_EQ(PixelOf(*block.colour, column, row), ExpectedAt(column, row).colour);
            EXPECT_EQ(PixelOf(*block.heights, column, row), ExpectedAt(column, row).height);
        }
    }
}

}  // namespace

// A tall object in one tile hides the ground of the other wherever they overlap, whichever stem
// sorts first and however the block is cut into bands, read ahead or not.
TEST_F(ObliqueStitchingTest, HigherSurfaceWinsWhateverTheTileOrderAndSchedule)
{
    struct Order {
        const char* ground;
        const char* tower;
    };
    for (const Order order : {Order{"temp/a", "temp/b"}, Order{"temp/b", "temp/a"}}) {
        SCOPED_TRACE(order.ground);
        WriteTiles(order.ground, order.tower);
        const DataCompiler::SStitchBlocks blocks = Blocks(true);
        for (int bandRows : {0, 1, 3}) {
            SCOPED_TRACE(testing::Message() << "band rows " << bandRows);
            DataCompiler::SStitchSchedule schedule;
            schedule.banded = bandRows > 0;
            schedule.bandRows = bandRows;
            CAssembledBlock plain;
            const std::vector<DataCompiler::SBlockRecord> records =
                DataCompiler::StitchBlockRange(blocks, 0, 1, schedule, {&plain});
            ASSERT_EQ(records.size(), 1u);
            EXPECT_TRUE(records[0].complete);
            // Every pixel but the one neither tile drew.
            EXPECT_EQ(records[0].drawnPixels, 23u);
            ExpectComposite(plain);

            DataCompiler::StitchPipeline pipeline = DataCompiler::DefaultStitchPipeline();
            pipeline.bandRows = bandRows;
            CAssembledBlock readAhead;
            DataCompiler::StitchBlockRangePipelined(blocks, 0, 1, bandRows > 0, pipeline, {&readAhead});
            ExpectComposite(readAhead);
        }
    }
}

// The vertical rule stays: the later stem wins wherever both drew, so the ground tile covers
// the tower when it sorts last.
TEST_F(ObliqueStitchingTest, VerticalRunKeepsTheLaterStem)
{
    WriteTiles("temp/b", "temp/a");
    CAssembledBlock block;
    DataCompiler::StitchBlockRange(Blocks(false), 0, 1, {}, {&block});
    EXPECT_EQ(PixelOf(*block.colour, 2, 0), kGreen);
}

// Height rows come before colour rows in every band of a block merged by height, so the tiles
// read ahead arrive in the order the loop takes them.
TEST_F(ObliqueStitchingTest, ReadsHeightRowsBeforeColourRowsOfEachBand)
{
    WriteTiles("temp/a", "temp/b");
    DataCompiler::SStitchSchedule schedule;
    schedule.banded = true;
    schedule.bandRows = 2;
    for (bool merge : {false, true}) {
        const std::vector<DataCompiler::StreamedTileRead> reads =
            DataCompiler::StitchReadOrder(Blocks(merge), 0, 1, schedule);
        ASSERT_EQ(reads.size(), 8u);
        const std::string firstSuffix = merge ? "-height.png" : "-image.png";
        const std::string secondSuffix = merge ? "-image.png" : "-height.png";
        for (std::size_t i = 0; i < reads.size(); ++i) {
            const std::string& expected = (i % 4) < 2 ? firstSuffix : secondSuffix;
            EXPECT_NE(reads[i].path.find(expected), std::string::npos) << reads[i].path;
        }
    }
}
