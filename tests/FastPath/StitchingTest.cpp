/*
 * Runs the plain and the pipelined stitching over identical small tile folders and requires the
 * same files, the same mosaics handed to the sinks and the same progress reports. The fixture
 * writes the tiles when it is built, and its Stitch method runs one of the two schedules and
 * records what came out. Because the pipelined run delivers bands where the plain one delivers
 * whole mosaics, a band sink reassembles them so that both recordings have one form. Input tiles
 * lie in temp/ below the output folder, so the tests remove what cannot be compared there before
 * they compare the folders.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <osg/Image>
#include <osgDB/WriteFile>
#include <string>
#include <vector>

#include "DataCompiler/Codecs/TileRaster.h"
#include "DataCompiler/Stitching/PipelinedStitching.h"
#include "DataCompiler/Stitching/StitchingIo.h"
#include "OutputComparison.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

using DataCompiler::BlockBoxes;
using DataCompiler::BlockTiles;
using DataCompiler::TileIndex;
using DataCompiler::TileRect;

using Pixel = std::array<unsigned char, 4>;

// One pixel, at row 0 and column 0, differs from the rest, so a tile that is mirrored or placed a
// pixel off changes the mosaic although its fill is uniform.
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

// Bytes of a fixed pseudo-random sequence, so every row filter the PNG writer has gets chosen.
void WriteNoisyTile(const std::string& path, int width, int height, GLenum pixelFormat)
{
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->allocateImage(width, height, 1, pixelFormat, GL_UNSIGNED_BYTE, 1);
    // Each call restarts from this seed, so the two folders of a test get identical noise. The
    // unsigned arithmetic wraps modulo 2^32, and the top byte is taken because the low bits of
    // such a generator repeat quickly. The first step gives the state 87628868, whose top byte is
    // 5.
    std::uint32_t state = 12345;
    for (unsigned char* byte = image->data(); byte != image->data() + image->getTotalSizeInBytes(); ++byte) {
        state = state * 1664525u + 1013904223u;
        *byte = static_cast<unsigned char>(state >> 24);
    }
    ASSERT_TRUE(osgDB::writeImageFile(*image, path));
}

// What a mosaic sink saw: block number, pass and every pixel byte.
struct SSinkCall {
    std::size_t block;
    bool colour;
    std::vector<unsigned char> pixels;
    // Lets whole vectors of calls be compared, so that the number and order of the calls count as
    // well as their pixels.
    bool operator==(const SSinkCall& other) const
    {
        return block == other.block && colour == other.colour && pixels == other.pixels;
    }
};

// Puts a streamed block's bands back together and records the two whole mosaics as the
// whole-mosaic sink would see them.
class CAssemblingBandSink : public DataCompiler::MosaicBandSink {
public:
    // The sink keeps a reference to the caller's vector, which must outlive it.
    explicit CAssemblingBandSink(std::vector<SSinkCall>& calls) : m_calls(calls) {}
    void BeginBlock(std::size_t block, const DataCompiler::BlockFrame& frame,
                    const osg::BoundingBox&) override
    {
        // Both buffers are sized afresh for every block at four bytes per pixel and zeroed. Rows
        // that no band delivers stay zero and show up as a difference wherever the whole mosaic
        // has content.
        m_block = block;
        m_width = frame.width;
        m_colour.assign(static_cast<std::size_t>(frame.width) * frame.height * 4, 0);
        m_height = m_colour;
    }
    void ColourBand(const osg::Image& band, int bottomRow) override { Copy(band, bottomRow, m_colour); }
    void HeightBand(const osg::Image& band, int bottomRow) override { Copy(band, bottomRow, m_height); }
    void EndBlock() override
    {
        // Entries are added only once the block has ended, colour before height. The vectors
        // compare equal only if the other schedule calls its whole-mosaic sink in this same order.
        m_calls.push_back({m_block, true, m_colour});
        m_calls.push_back({m_block, false, m_height});
    }

private:
    void Copy(const osg::Image& band, int bottomRow, std::vector<unsigned char>& mosaic) const
    {
        // In a mosaic 15 pixels wide a row takes 60 bytes, so a band with bottomRow 4 is copied to
        // byte 240 onwards.
        const std::size_t rowBytes = static_cast<std::size_t>(m_width) * 4;
        // The copy takes full mosaic rows from the band, so a narrower band would be read past its
        // row ends.
        ASSERT_EQ(band.s(), m_width);
        // Keeps a band that reaches beyond the last mosaic row from writing outside the buffer.
        ASSERT_LE((static_cast<std::size_t>(bottomRow) + band.t()) * rowBytes, mosaic.size());
        for (int row = 0; row < band.t(); ++row) {
            std::memcpy(mosaic.data() + (static_cast<std::size_t>(bottomRow) + row) * rowBytes,
                        band.data(0, row), rowBytes);
        }
    }

    std::vector<SSinkCall>& m_calls;
    std::size_t m_block = 0;
    int m_width = 0;
    std::vector<unsigned char> m_colour;
    std::vector<unsigned char> m_height;
};

// What one stitching run handed out, in order: the mosaics its sinks received and the done count
// of each progress report.
struct SStitchRun {
    std::vector<SSinkCall> sinkCalls;
    std::vector<std::size_t> reportedDone;
};

// Overlapping tiles, a tile without a height image, a stem without files, a stem the index
// lacks, a block without a frame (its tiles are never read) and a tile shown in several blocks;
// tiles of noise (decoded row by row when streamed), an RGB tile (read whole) and a tile image cut
// short (unreadable). With `rasterTiles` the RGBA tile images are the run's own tile rasters.
class StitchingFixture {
public:
    explicit StitchingFixture(const std::string& outputFolder, bool rasterTiles = false)
        : m_outputFolder(outputFolder)
    {
        // All stems begin with "temp/", so this folder must exist before the first tile is
        // written.
        fs::create_directories(outputFolder + "temp");
        AddTile("temp/0_0_10_10", {0, 0, 10, 10}, {255, 0, 0, 255}, {32, 0, 80, 255}, true);
        AddTile("temp/5_5_10_10", {5, 5, 10, 10}, {0, 255, 0, 255}, {83, 51, 79, 255}, true);
        // The height colour is not used here, since no height image is written for this tile.
        AddTile("temp/20_0_8_8", {20, 0, 8, 8}, {0, 0, 255, 255}, {0, 0, 0, 0}, false);
        // Only the index knows this stem; no file is written for it.
        index["temp/1_1_3_3"] = TileRect{1, 1, 3, 3};
        index["temp/2_3_12_9"] = TileRect{2, 3, 12, 9};
        WriteNoisyTile(outputFolder + "temp/2_3_12_9-image.png", 12, 9, GL_RGBA);
        WriteNoisyTile(outputFolder + "temp/2_3_12_9-height.png", 12, 9, GL_RGBA);
        // An RGB image without a height image beside it.
        index["temp/21_1_4_5"] = TileRect{21, 1, 4, 5};
        WriteNoisyTile(outputFolder + "temp/21_1_4_5-image.png", 4, 5, GL_RGB);
        index["temp/22_4_3_3"] = TileRect{22, 4, 3, 3};
        const std::string cut = outputFolder + "temp/" + kCutTile;
        WriteNoisyTile(cut, 3, 3, GL_RGBA);
        // Rewriting has to come before the cut: it decodes each image first, and a PNG already cut
        // short would be passed over instead of becoming a damaged raster.
        if (rasterTiles) {
            RewriteAsRasters(outputFolder + "temp");
        }
        // Half of the current size, so the cut fits whichever format the file now has.
        fs::resize_file(cut, fs::file_size(cut) / 2);
        // The stem temp/9_9_9_9 is the one missing from the index. The third block repeats tiles
        // of the first two, but its box below is invalid.
        blockTiles = {{"temp/0_0_10_10", "temp/1_1_3_3", "temp/2_3_12_9", "temp/5_5_10_10", "temp/9_9_9_9"},
                      {"temp/20_0_8_8", "temp/21_1_4_5", "temp/22_4_3_3"},
                      {"temp/5_5_10_10", "temp/20_0_8_8"},
                      {"temp/0_0_10_10"}};
        // Boxes pair with the tile lists by position. The second is 7.5 units wide, not a whole
        // number of pixels at the resolution of 1.0 that Stitch uses. The default-constructed
        // third box is invalid and so gives its block no frame.
        blockBoxes = {osg::BoundingBox(0.0f, 0.0f, 0.0f, 15.0f, 15.0f, 0.0f),
                      osg::BoundingBox(20.0f, 0.0f, 0.0f, 27.5f, 8.0f, 0.0f), osg::BoundingBox(),
                      osg::BoundingBox(0.0f, 0.0f, 0.0f, 10.0f, 10.0f, 0.0f)};
    }

    static constexpr const char* kCutTile = "22_4_3_3-image.png";

    // Runs one schedule over the fixture's tiles and returns the recording. The pipeline settings
    // matter only to the pipelined schedule; the plain one is never given them.
    SStitchRun Stitch(bool pipelined, const DataCompiler::StitchPipeline& pipeline) const
    {
        SStitchRun run;
        DataCompiler::MosaicSink sink;
        // Copies the bytes, so that the recording stays valid after the image handed to the sink
        // is gone.
        const auto record = [&run](std::size_t block, const osg::Image& image, bool colour) {
            const unsigned char* data = image.data();
            run.sinkCalls.push_back({block, colour, {data, data + image.getTotalSizeInBytes()}});
        };
        // The sink callbacks hold references to locals of this method, so the sink must not be
        // used after it returns.
        sink.colourMosaic = [&record](std::size_t block, const osg::Image& image,
                                      const DataCompiler::BlockFrame&,
                                      const osg::BoundingBox&) { record(block, image, true); };
        sink.heightMosaic = [&record](std::size_t block, const osg::Image& image,
                                      const DataCompiler::BlockFrame&,
                                      const osg::BoundingBox&) { record(block, image, false); };
        const DataCompiler::ProgressFn progress = [&run](const DataCompiler::SOrthophotoProgress& report) {
            run.reportedDone.push_back(report.done);
        };
        // Writes into the same list as the whole-mosaic sink. If a pipelined run called both, the
        // extra entries would make the recordings unequal.
        CAssemblingBandSink bands(run.sinkCalls);
        if (pipelined) {
            // PNG blocks are streamed: the band sink sees them, the whole-mosaic sink must not.
            DataCompiler::StitchMosaicBlocksPipelined(index, blockTiles, blockBoxes, m_outputFolder, 1.0,
                                                      "png", "EPSG:4547", "0,0,0", progress, &sink, pipeline,
                                                      nullptr, &bands);
        } else {
            DataCompiler::StitchMosaicBlocks(index, blockTiles, blockBoxes, m_outputFolder, 1.0, "png",
                                             "EPSG:4547", "0,0,0", progress, &sink);
        }
        return run;
    }

    // The stitching input: tile rectangles by stem, then the stems and the box of each block. The
    // two block lists must stay equally long and in the same order.
    TileIndex index;
    BlockTiles blockTiles;
    BlockBoxes blockBoxes;

private:
    // Replaces the RGBA images under their old names, so a raster still ends in ".png" and has to
    // be recognised by its content. The RGB tile fails the format check and stays a PNG.
    static void RewriteAsRasters(const std::string& folder)
    {
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            const std::string path = entry.path().string();
            const osg::ref_ptr<osg::Image> image = DataCompiler::ReadTileImageFile(path);
            if (image && image->getPixelFormat() == GL_RGBA) {
                ASSERT_TRUE(DataCompiler::WriteTileRasterFile(*image, path)) << path;
            }
        }
    }

    // Registers the rectangle and writes files of exactly its size, so index and images agree. The
    // odd corner pixel has alpha 4 in the colour image and 0 in the height image, which puts a
    // pixel that is not opaque into each.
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
    // One decoder with one tile of lead leaves the schedule the least room to work ahead.
    DataCompiler::StitchPipeline narrow;
    narrow.decoders = 1;
    narrow.tilesAhead = 1;
    // Bands of one row, and of four rows (tiles reaching over band seams, a last band cut short).
    DataCompiler::StitchPipeline rowByRow = narrow;
    rowByRow.bandRows = 1;
    rowByRow.pngCompression = DataCompiler::EPngCompression::Fast;
    DataCompiler::StitchPipeline fourRows = DataCompiler::DefaultStitchPipeline();
    // A mosaic of 15 rows, for example, splits into bands of 4, 4, 4 and 3.
    fourRows.bandRows = 4;
    fourRows.pngCompression = DataCompiler::EPngCompression::OneCoreZlib;
    const struct {
        const char* what;
        DataCompiler::StitchPipeline pipeline;
    } cases[] = {{"default pipeline", DataCompiler::DefaultStitchPipeline()},
                 {"narrowest pipeline", narrow},
                 {"bands of one row", rowByRow},
                 {"bands of four rows", fourRows}};
    for (const auto& c : cases) {
        // Every case starts from fresh folders, since stitching writes its results beside the
        // tiles.
        TestSupport::TempDir folder;
        const StitchingFixture plain(folder.Prefix() + "plain/");
        const StitchingFixture fast(folder.Prefix() + "fast/");
        const SStitchRun expected = plain.Stitch(false, c.pipeline);
        const SStitchRun actual = fast.Stitch(true, c.pipeline);
        EXPECT_EQ(expected.reportedDone, actual.reportedDone) << c.what;
        // Three of the four blocks have a frame, and each yields a colour and a height mosaic: 3 *
        // 2 = 6. The fixed count also keeps two empty recordings from passing as equal.
        ASSERT_EQ(expected.sinkCalls.size(), 6u) << c.what;
        EXPECT_TRUE(expected.sinkCalls == actual.sinkCalls) << c.what;
        // The tile cut short decodes in neither folder; everything else is compared.
        for (const char* side : {"plain", "fast"}) {
            // ComparePixels reports a file it cannot decode even when both copies are identical.
            // The tile may go only now, because both runs above needed it as input.
            fs::remove(folder.Path() / side / "temp" / StitchingFixture::kCutTile);
        }
        FastPathTesting::ExpectSameOutputs(folder.Path() / "plain", folder.Path() / "fast");
    }
}

// Tile rasters, a cut-short one among them, stitch to the same pixels as the PNGs they were made
// from, on both schedules: the damaged one is left out as the damaged PNG is.
TEST(FastStitching, TileRastersStitchAsThePngsTheyHoldWouldOnBothSchedules)
{
    DataCompiler::StitchPipeline rowByRow = DataCompiler::DefaultStitchPipeline();
    rowByRow.bandRows = 1;
    for (const bool pipelined : {false, true}) {
        TestSupport::TempDir folder;
        // The reference is the plain schedule over PNGs in both rounds; only the raster side
        // changes its schedule.
        const StitchingFixture png(folder.Prefix() + "png/");
        const StitchingFixture raster(folder.Prefix() + "raster/", true);
        // Proves that the rewriting took effect; otherwise the test would compare PNG input with
        // PNG input and show nothing about rasters.
        ASSERT_TRUE(DataCompiler::IsTileRasterFile(folder.Prefix() + "raster/temp/0_0_10_10-image.png"));
        const SStitchRun expected = png.Stitch(false, rowByRow);
        const SStitchRun actual = raster.Stitch(pipelined, rowByRow);
        EXPECT_EQ(expected.reportedDone, actual.reportedDone) << pipelined;
        EXPECT_TRUE(expected.sinkCalls == actual.sinkCalls) << pipelined;
        for (const char* side : {"png", "raster"}) {
            // The inputs differ in format on purpose, so they are removed and only the stitched
            // results are compared. ExpectSameOutputs fails if nothing is left.
            fs::remove_all(folder.Path() / side / "temp");
        }
        FastPathTesting::ExpectSameOutputs(folder.Path() / "png", folder.Path() / "raster");
    }
}

}  // namespace
