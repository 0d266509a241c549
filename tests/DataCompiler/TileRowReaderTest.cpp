#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <osg/Image>
#include <osgDB/Registry>
#include <osgDB/WriteFile>
#include <string>
#include <vector>

#include "DataCompiler/Stitching/StitchingIo.h"
#include "DataCompiler/Stitching/TileRowReader.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// Gradients and noise, so the PNG writer picks every row filter somewhere in the image.
void WriteNoisyImage(const std::string& path, int width, int height, GLenum pixelFormat)
{
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->allocateImage(width, height, 1, pixelFormat, GL_UNSIGNED_BYTE, 1);
    std::uint32_t state = 99;
    const unsigned int rowBytes = image->getRowSizeInBytes();
    for (int row = 0; row < height; ++row) {
        for (unsigned int i = 0; i < rowBytes; ++i) {
            state = state * 1664525u + 1013904223u;
            // Gradients with a little noise on some rows, plain noise on others.
            const unsigned int noise = state >> 24;
            image->data(0, row)[i] =
                static_cast<unsigned char>(row % 4 == 3 ? noise : i * 3 + row * (row % 3) * 7 + noise / 32);
        }
    }
    ASSERT_TRUE(osgDB::writeImageFile(*image, path));
}

// The rows low..high-1 of `image` as bytes, or empty for no image.
std::vector<unsigned char> RowBytes(const osg::Image* image, int low, int high)
{
    std::vector<unsigned char> bytes;
    if (image == nullptr) {
        return bytes;
    }
    for (int row = low; row < high; ++row) {
        bytes.insert(bytes.end(), image->data(0, row), image->data(0, row) + image->getRowSizeInBytes());
    }
    return bytes;
}

// Reads `ranges` in turn and checks each against the same rows of the stitching's whole read.
void ExpectRowsOfWholeRead(const std::string& path, const std::vector<std::pair<int, int>>& ranges,
                           const char* what)
{
    const osg::ref_ptr<osg::Image> whole = DataCompiler::ReadTileImageFile(path);
    DataCompiler::CTileRowReader reader(path);
    for (const auto& [low, high] : ranges) {
        const DataCompiler::TileRows rows = reader.Rows(low, high);
        if (!whole) {
            EXPECT_FALSE(rows.image) << what << " rows " << low << ".." << high;
            continue;
        }
        ASSERT_TRUE(rows.image) << what << " rows " << low << ".." << high;
        const int first = std::max(0, low);
        const int end = std::min(whole->t(), high);
        EXPECT_EQ(rows.firstRow, first) << what;
        if (first >= end) {
            EXPECT_EQ(rows.image->data(), nullptr) << what << " rows " << low << ".." << high;
            continue;
        }
        EXPECT_EQ(rows.image->s(), whole->s()) << what;
        EXPECT_EQ(rows.image->getPixelFormat(), whole->getPixelFormat()) << what;
        EXPECT_TRUE(RowBytes(rows.image.get(), 0, end - first) == RowBytes(whole.get(), first, end))
            << what << " rows " << low << ".." << high;
    }
}

TEST(StitchingTileRows, RowsMatchTheWholeReadWhateverTheFileAndTheOrderOfTheReads)
{
    TestSupport::TempDir folder;
    const std::string rgba = folder.Prefix() + "rgba.png";
    WriteNoisyImage(rgba, 37, 23, GL_RGBA);
    const std::string rgb = folder.Prefix() + "rgb.png";
    WriteNoisyImage(rgb, 11, 6, GL_RGB);
    const std::string cut = folder.Prefix() + "cut.png";
    fs::copy_file(rgba, cut);
    fs::resize_file(cut, fs::file_size(cut) - 20);
    // One byte of the image data changed: its chunk's checksum no longer holds.
    const std::string flipped = folder.Prefix() + "flipped.png";
    fs::copy_file(rgba, flipped);
    {
        std::fstream file(flipped, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(fs::file_size(flipped) / 2));
        file.put('\x5a');
    }
    const std::string trailing = folder.Prefix() + "trailing.png";
    fs::copy_file(rgba, trailing);
    std::ofstream(trailing, std::ios::app | std::ios::binary) << "more";
    const std::string missing = folder.Prefix() + "none.png";

    const std::vector<std::pair<int, int>> topDown = {{18, 23}, {13, 18}, {12, 13}, {0, 12}};
    // Past the top and bottom, an empty range, and a range above one read before (decoded again).
    const std::vector<std::pair<int, int>> outOfOrder = {{20, 40}, {9, 9}, {4, 12}, {10, 21}, {-5, 2}};
    const struct {
        const char* what;
        const std::string& path;
    } files[] = {{"RGBA, decoded by rows", rgba}, {"RGB, read whole", rgb},          {"cut short", cut},
                 {"checksum wrong", flipped},     {"bytes after the end", trailing}, {"missing", missing}};
    for (const auto& file : files) {
        ExpectRowsOfWholeRead(file.path, topDown, file.what);
        ExpectRowsOfWholeRead(file.path, outOfOrder, file.what);
    }
}

std::string BigEndianBytes(std::uint32_t value)
{
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

// The PNG chunk checksum (CRC-32 of the type and data), bit by bit.
std::uint32_t ChunkCrc(const std::string& bytes)
{
    std::uint32_t crc = 0xffffffffu;
    for (const char byte : bytes) {
        crc ^= static_cast<unsigned char>(byte);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// A PNG signature and header, then a colour chunk whose data is cut off after 19 of its 32 bytes
// (60 bytes in all): the image plug-in's reader, left to itself, rereads that chunk's header for ever.
std::string PngCutInAnAncillaryChunk()
{
    const std::string header =
        BigEndianBytes(400) + BigEndianBytes(400) + std::string("\x08\x06\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + BigEndianBytes(13) + "IHDR" + header +
           BigEndianBytes(ChunkCrc("IHDR" + header)) + BigEndianBytes(32) + "cHRM" + std::string(19, '\x07');
}

// Tile images cut short anywhere, or damaged so that they end early, give no image at once,
// read whole or by rows; the same bytes made whole again read as before.
TEST(StitchingTileRows, CutShortTileImagesFailAtOnce)
{
    TestSupport::TempDir folder;
    const std::string whole = folder.Prefix() + "whole.png";
    WriteNoisyImage(whole, 40, 30, GL_RGBA);
    const std::string rgb = folder.Prefix() + "rgb.png";
    WriteNoisyImage(rgb, 40, 30, GL_RGB);
    const std::string rgba = TestSupport::ReadFile(whole);
    const std::string rgbBytes = TestSupport::ReadFile(rgb);
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"within the signature", rgba.substr(0, 5)},
        {"signature only", rgba.substr(0, 8)},
        {"within the header", rgba.substr(0, 20)},
        {"after the header", rgba.substr(0, 33)},
        {"within the image data", rgba.substr(0, 60)},
        {"one byte short", rgba.substr(0, rgba.size() - 1)},
        {"without the end chunk", rgba.substr(0, rgba.size() - 12)},
        {"RGB cut in its image data", rgbBytes.substr(0, rgbBytes.size() / 2)},
        {"cut in a colour chunk", PngCutInAnAncillaryChunk()},
    };
    for (const auto& c : cases) {
        const std::string path = folder.Prefix() + "cut-image.png";
        TestSupport::WriteFile(path, c.bytes);
        EXPECT_FALSE(DataCompiler::ReadTileImageFile(path)) << c.what;
        EXPECT_FALSE(DataCompiler::CTileRowReader(path).Rows(0, 30).image) << c.what;
    }
    EXPECT_TRUE(DataCompiler::ReadTileImageFile(whole));
    EXPECT_TRUE(DataCompiler::ReadTileImageFile(rgb));
}

// Between reads a file decoded by rows is not held in memory: once it is gone, so are its rows.
// A file read whole keeps its image for every later read.
TEST(StitchingTileRows, OnlyFilesReadWholeAreKeptBetweenReads)
{
    TestSupport::TempDir folder;
    for (const GLenum format : {GL_RGBA, GL_RGB}) {
        const std::string path = folder.Prefix() + "tile.png";
        WriteNoisyImage(path, 9, 8, format);
        DataCompiler::CTileRowReader reader(path);
        ASSERT_TRUE(reader.Rows(4, 8).image);
        fs::remove(path);
        EXPECT_EQ(static_cast<bool>(reader.Rows(0, 4).image), format == GL_RGB);
    }
}

struct CountingImageReads : osgDB::ReadFileCallback {
    osgDB::ReaderWriter::ReadResult readImage(const std::string& file, const osgDB::Options* options) override
    {
        ++reads;
        return osgDB::ReadFileCallback::readImage(file, options);
    }
    int reads = 0;
};

// A host that watches image reads through the registry's callback sees every tile image read.
TEST(StitchingTileRows, ReadsGoThroughTheRegistryCallbackWhenThereIsOne)
{
    TestSupport::TempDir folder;
    const std::string path = folder.Prefix() + "tile.png";
    WriteNoisyImage(path, 9, 8, GL_RGBA);
    const osg::ref_ptr<CountingImageReads> counter = new CountingImageReads;
    osgDB::Registry::instance()->setReadFileCallback(counter.get());
    DataCompiler::CTileRowReader reader(path);
    const bool read = reader.Rows(0, 8).image.valid();
    osgDB::Registry::instance()->setReadFileCallback(nullptr);
    EXPECT_TRUE(read);
    EXPECT_EQ(counter->reads, 1);
}

}  // namespace
