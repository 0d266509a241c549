#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <osg/Image>
#include <string>
#include <vector>

#include "DataCompiler/Codecs/TileRaster.h"
#include "DataCompiler/Stitching/StitchingIo.h"
#include "DataCompiler/Stitching/TileRowReader.h"
#include "support/TestSupport.h"

namespace {

// Noise on some rows (blocks the compressor cannot shrink are stored raw), flat grey with a
// transparent margin on others (blocks it packs tightly).
osg::ref_ptr<osg::Image> MixedImage(int width, int height)
{
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->allocateImage(width, height, 1, GL_RGBA, GL_UNSIGNED_BYTE, 1);
    std::uint32_t state = 7;
    for (int row = 0; row < height; ++row) {
        unsigned char* pixel = image->data(0, row);
        for (int i = 0; i < width * 4; ++i) {
            state = state * 1664525u + 1013904223u;
            pixel[i] = row < height / 2 ? static_cast<unsigned char>(state >> 24)
                                        : static_cast<unsigned char>(i % 4 == 3 ? (i < 40 ? 0 : 255) : 128);
        }
    }
    return image;
}

std::vector<unsigned char> Rows(const osg::Image& image, int low, int high)
{
    std::vector<unsigned char> bytes;
    for (int row = low; row < high; ++row) {
        bytes.insert(bytes.end(), image.data(0, row), image.data(0, row) + image.getRowSizeInBytes());
    }
    return bytes;
}

// Wide enough that a block holds a few rows, so band edges fall inside blocks.
constexpr int kWidth = 5000;
constexpr int kHeight = 37;

// Read whole, and by rows in bands from the top down whose edges fall inside blocks, the file
// gives back every pixel written, through both of the stitching's readers.
TEST(TileRaster, RowsAndWholeReadsGiveBackEveryPixel)
{
    TestSupport::TempDir folder;
    const std::string path = folder.Prefix() + "tile-image.png";
    const osg::ref_ptr<osg::Image> image = MixedImage(kWidth, kHeight);
    ASSERT_TRUE(DataCompiler::WriteTileRasterFile(*image, path));
    EXPECT_FALSE(std::filesystem::exists(folder.Prefix() + "tile-image.partial.png"));
    ASSERT_TRUE(DataCompiler::IsTileRasterFile(path));

    const osg::ref_ptr<osg::Image> whole = DataCompiler::ReadTileImageFile(path);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->s(), kWidth);
    EXPECT_EQ(whole->t(), kHeight);
    EXPECT_TRUE(Rows(*whole, 0, kHeight) == Rows(*image, 0, kHeight));

    DataCompiler::CTileRowReader reader(path);
    for (const auto& [low, high] : std::vector<std::pair<int, int>>{{30, 40}, {17, 30}, {5, 17}, {-3, 5}}) {
        const DataCompiler::TileRows rows = reader.Rows(low, high);
        ASSERT_TRUE(rows.image) << low << ".." << high;
        const int first = std::max(0, low);
        const int end = std::min(kHeight, high);
        EXPECT_EQ(rows.firstRow, first);
        EXPECT_TRUE(Rows(*rows.image, 0, end - first) == Rows(*image, first, end)) << low << ".." << high;
    }
}

// Rows of every few pixels, up to and past the widths the codec takes a run of pixels at a time,
// give back every pixel, whole and by rows.
TEST(TileRaster, NarrowAndOddWidthsGiveBackEveryPixel)
{
    for (const int width : {1, 2, 3, 4, 5, 6, 9, 17}) {
        SCOPED_TRACE(width);
        TestSupport::TempDir folder;
        const std::string path = folder.Prefix() + "tile-image.png";
        const osg::ref_ptr<osg::Image> image = MixedImage(width, 6);
        ASSERT_TRUE(DataCompiler::WriteTileRasterFile(*image, path));
        const osg::ref_ptr<osg::Image> whole = DataCompiler::ReadTileImageFile(path);
        ASSERT_TRUE(whole);
        EXPECT_TRUE(Rows(*whole, 0, 6) == Rows(*image, 0, 6));
        DataCompiler::CTileRowReader reader(path);
        const DataCompiler::TileRows rows = reader.Rows(1, 4);
        ASSERT_TRUE(rows.image);
        EXPECT_TRUE(Rows(*rows.image, 0, 3) == Rows(*image, 1, 4));
    }
}

// A file cut short anywhere, or with any part damaged, gives no image read whole and no rows
// read by rows, at once or at the first damaged block: never wrong pixels.
TEST(TileRaster, CutShortOrDamagedFilesGiveNoPixels)
{
    TestSupport::TempDir folder;
    const std::string good = folder.Prefix() + "good.png";
    ASSERT_TRUE(DataCompiler::WriteTileRasterFile(*MixedImage(kWidth, kHeight), good));
    const std::string bytes = TestSupport::ReadFile(good);
    const auto flipped = [&bytes](std::size_t at) {
        std::string damaged = bytes;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
        return damaged;
    };
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"signature only", bytes.substr(0, 8)},
        {"within the header", bytes.substr(0, 20)},
        {"header only", bytes.substr(0, 24)},
        {"within the first block", bytes.substr(0, 100)},
        {"half", bytes.substr(0, bytes.size() / 2)},
        {"without the end", bytes.substr(0, bytes.size() - 4)},
        {"one byte short", bytes.substr(0, bytes.size() - 1)},
        {"one byte more", bytes + '\0'},
        {"width damaged", flipped(9)},
        {"first block's size damaged", flipped(25)},
        {"first block's checksum damaged", flipped(29)},
        {"first block's rows damaged", flipped(40)},
        {"last block's rows damaged", flipped(bytes.size() - 10)},
        {"end damaged", flipped(bytes.size() - 2)},
    };
    for (const auto& c : cases) {
        const std::string path = folder.Prefix() + "damaged-image.png";
        TestSupport::WriteFile(path, c.bytes);
        EXPECT_FALSE(DataCompiler::ReadTileImageFile(path)) << c.what;
        DataCompiler::CTileRowReader reader(path);
        // Read from the top down as the stitching does; the damaged block stops the reads.
        bool allRows = true;
        for (int high = kHeight; high > 0; high -= 10) {
            allRows = allRows && reader.Rows(std::max(0, high - 10), high).image.valid();
        }
        EXPECT_FALSE(allRows) << c.what;
    }
    EXPECT_TRUE(DataCompiler::ReadTileImageFile(good));
}

}  // namespace
