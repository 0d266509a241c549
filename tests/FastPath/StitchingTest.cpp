#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <osg/Image>
#include <osgDB/WriteFile>
#include <string>
#include <vector>

#include "DataCompiler/PipelinedStitching.h"
#include "OutputComparison.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

using DataCompiler::BlockBoxes;
using DataCompiler::BlockTiles;
using DataCompiler::TileIndex;
using DataCompiler::TileRect;

using Pixel = std::array<unsigned char, 4>;

void WriteTile(const std::string& path, int width, int height, const Pixel& fill, const Pixel& corner)
{
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->allocateImage(width, height, 1, GL_RGBA, GL_UNSIGNED_BYTE, 1);
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            const Pixel& pixel = (row == 0 && column == 0) ? corner : fill;
            std::memcpy(image->data(column, row), pixel.data(), pixel.size());
        }
    }
    ASSERT_TRUE(osgDB::writeImageFile(*image, path));
}

// What a mosaic sink saw: block number, pass and every pixel byte.
struct SSinkCall {
    std::size_t block;
    bool colour;
    std::vector<unsigned char> pixels;
    bool operator==(const SSinkCall& other) const
    {
        return block == other.block && colour == other.colour && pixels == other.pixels;
    }
};

struct SStitchRun {
    std::vector<SSinkCall> sinkCalls;
    std::vector<std::size_t> reportedDone;
};

// Overlapping tiles, a tile without a height image, a stem without files, a stem the index
// lacks, a block without a frame (its tiles are never read) and a tile shown in several blocks.
class StitchingFixture {
public:
    explicit StitchingFixture(const std::string& outputFolder) : m_outputFolder(outputFolder)
    {
        fs::create_directories(outputFolder + "temp");
        AddTile("temp/0_0_10_10", {0, 0, 10, 10}, {255, 0, 0, 255}, {32, 0, 80, 255}, true);
        AddTile("temp/5_5_10_10", {5, 5, 10, 10}, {0, 255, 0, 255}, {83, 51, 79, 255}, true);
        AddTile("temp/20_0_8_8", {20, 0, 8, 8}, {0, 0, 255, 255}, {0, 0, 0, 0}, false);
        index["temp/1_1_3_3"] = TileRect{1, 1, 3, 3};
        blockTiles = {{"temp/0_0_10_10", "temp/1_1_3_3", "temp/5_5_10_10", "temp/9_9_9_9"},
                      {"temp/20_0_8_8"},
                      {"temp/5_5_10_10", "temp/20_0_8_8"},
                      {"temp/0_0_10_10"}};
        blockBoxes = {osg::BoundingBox(0.0f, 0.0f, 0.0f, 15.0f, 15.0f, 0.0f),
                      osg::BoundingBox(20.0f, 0.0f, 0.0f, 27.5f, 8.0f, 0.0f), osg::BoundingBox(),
                      osg::BoundingBox(0.0f, 0.0f, 0.0f, 10.0f, 10.0f, 0.0f)};
    }

    SStitchRun Stitch(bool pipelined, const DataCompiler::StitchPipeline& pipeline) const
    {
        SStitchRun run;
        DataCompiler::MosaicSink sink;
        const auto record = [&run](std::size_t block, const osg::Image& image, bool colour) {
            const unsigned char* data = image.data();
            run.sinkCalls.push_back({block, colour, {data, data + image.getTotalSizeInBytes()}});
        };
        sink.colourMosaic = [&record](std::size_t block, const osg::Image& image,
                                      const DataCompiler::BlockFrame&,
                                      const osg::BoundingBox&) { record(block, image, true); };
        sink.heightMosaic = [&record](std::size_t block, const osg::Image& image,
                                      const DataCompiler::BlockFrame&,
                                      const osg::BoundingBox&) { record(block, image, false); };
        const DataCompiler::ProgressFn progress = [&run](const DataCompiler::SOrthophotoProgress& report) {
            run.reportedDone.push_back(report.done);
        };
        if (pipelined) {
            DataCompiler::StitchMosaicBlocksPipelined(index, blockTiles, blockBoxes, m_outputFolder, 1.0,
                                                      "png", "EPSG:4547", "0,0,0", progress, &sink, pipeline);
        } else {
            DataCompiler::StitchMosaicBlocks(index, blockTiles, blockBoxes, m_outputFolder, 1.0, "png",
                                             "EPSG:4547", "0,0,0", progress, &sink);
        }
        return run;
    }

    TileIndex index;
    BlockTiles blockTiles;
    BlockBoxes blockBoxes;

private:
    void AddTile(const std::string& stem, const TileRect& rect, const Pixel& colour, const Pixel& height,
                 bool withHeight)
    {
        index[stem] = rect;
        WriteTile(m_outputFolder + stem + "-image.png", rect.width, rect.height, colour, {1, 2, 3, 4});
        if (withHeight) {
            WriteTile(m_outputFolder + stem + "-height.png", rect.width, rect.height, height,
                      {128, 128, 128, 0});
        }
    }

    std::string m_outputFolder;
};

TEST(FastStitching, WritesTheSameFilesSinkMosaicsAndReportsAsThePlainStitching)
{
    DataCompiler::StitchPipeline narrow;
    narrow.decoders = 1;
    narrow.tilesAhead = 1;
    const struct {
        const char* what;
        DataCompiler::StitchPipeline pipeline;
    } cases[] = {{"default pipeline", DataCompiler::DefaultStitchPipeline()}, {"narrowest pipeline", narrow}};
    for (const auto& c : cases) {
        TestSupport::TempDir folder;
        const StitchingFixture plain(folder.Prefix() + "plain/");
        const StitchingFixture fast(folder.Prefix() + "fast/");
        const SStitchRun expected = plain.Stitch(false, c.pipeline);
        const SStitchRun actual = fast.Stitch(true, c.pipeline);
        EXPECT_EQ(expected.reportedDone, actual.reportedDone) << c.what;
        ASSERT_EQ(expected.sinkCalls.size(), 6u) << c.what;
        EXPECT_TRUE(expected.sinkCalls == actual.sinkCalls) << c.what;
        FastPathTesting::ExpectSameOutputs(folder.Path() / "plain", folder.Path() / "fast");
    }
}

}  // namespace
