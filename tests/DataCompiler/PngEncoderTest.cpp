#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <osgDB/ReadFile>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "DataCompiler/GdalSupport.h"
#include "DataCompiler/PngEncoder.h"
#include "support/TestSupport.h"

namespace {

using DataCompiler::CPngStreamEncoder;
using DataCompiler::EPngCompression;

// Left half noise (several deflate blocks per piece), right half a smooth ramp with transparent
// stripes, so both literal-heavy and match-heavy data cross the piece seams.
osg::ref_ptr<osg::Image> TestImage(int width, int height, unsigned int seed)
{
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->allocateImage(width, height, 1, GL_RGBA, GL_UNSIGNED_BYTE, 1);
    std::mt19937 random(seed);
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            unsigned char* pixel = image->data(column, row);
            if (column < width / 2) {
                for (int channel = 0; channel < 4; ++channel) {
                    pixel[channel] = static_cast<unsigned char>(random());
                }
            } else {
                pixel[0] = static_cast<unsigned char>(column);
                pixel[1] = static_cast<unsigned char>(row);
                pixel[2] = static_cast<unsigned char>(column + row);
                pixel[3] = (row / 7) % 2 == 0 ? 255 : 0;
            }
        }
    }
    return image;
}

// A ramp magnified by steps of a few pixels, as a smooth texture seen close up renders: rows that
// compress to about 1% of their size, mostly in long matches.
osg::ref_ptr<osg::Image> SmoothImage(int width, int height)
{
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->allocateImage(width, height, 1, GL_RGBA, GL_UNSIGNED_BYTE, 1);
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            unsigned char* pixel = image->data(column, row);
            pixel[0] = static_cast<unsigned char>((column + row) / 6);
            pixel[1] = static_cast<unsigned char>(column / 10);
            pixel[2] = static_cast<unsigned char>(2 * row / 9);
            pixel[3] = 255;
        }
    }
    return image;
}

std::uint32_t BigEndian(const unsigned char* bytes)
{
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

// Walks the chunks, checking every CRC, and inflates the IDAT data as one zlib stream (which
// checks its Adler-32). Returns the inflated bytes, empty on any fault.
std::vector<unsigned char> InflatedImageData(const std::string& file)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
    std::vector<unsigned char> deflated;
    std::size_t at = 8;
    bool ended = false;
    while (at + 12 <= file.size()) {
        const std::uint32_t length = BigEndian(bytes + at);
        if (at + 12 + length > file.size()) {
            return {};
        }
        const std::string type(file.data() + at + 4, 4);
        const uLong crc = crc32(0, bytes + at + 4, length + 4);
        if (crc != BigEndian(bytes + at + 8 + length)) {
            ADD_FAILURE() << "bad CRC in chunk " << type;
            return {};
        }
        if (type == "IDAT") {
            deflated.insert(deflated.end(), bytes + at + 8, bytes + at + 8 + length);
        }
        at += 12 + length;
        if (type == "IEND") {
            ended = true;
            break;
        }
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(at, file.size());
    std::vector<unsigned char> inflated(64 << 20);
    uLongf size = static_cast<uLongf>(inflated.size());
    if (uncompress(inflated.data(), &size, deflated.data(), static_cast<uLong>(deflated.size())) != Z_OK) {
        ADD_FAILURE() << "the image data is not one valid zlib stream";
        return {};
    }
    inflated.resize(size);
    return inflated;
}

// Encodes the image with rows handed over in batches of the given sizes, in turn.
std::string Encode(const osg::Image& image, EPngCompression compression, unsigned int threads,
                   const std::vector<std::size_t>& batches)
{
    std::ostringstream out;
    const auto height = static_cast<std::uint32_t>(image.t());
    CPngStreamEncoder encoder(out, static_cast<std::uint32_t>(image.s()), height, compression, threads);
    std::size_t done = 0;
    for (std::size_t b = 0; done < height; ++b) {
        const std::size_t count = std::min<std::size_t>(batches[b % batches.size()], height - done);
        std::vector<const unsigned char*> rows;
        for (std::size_t i = 0; i < count; ++i) {
            rows.push_back(image.data(0, static_cast<unsigned int>(height - 1 - (done + i))));
        }
        EXPECT_TRUE(encoder.AddRows(rows.data(), rows.size()));
        done += count;
    }
    EXPECT_TRUE(encoder.Finish());
    return out.str();
}

void ExpectSamePixels(const osg::Image& expected, const osg::Image& actual)
{
    ASSERT_EQ(actual.s(), expected.s());
    ASSERT_EQ(actual.t(), expected.t());
    ASSERT_EQ(actual.getPixelFormat(), static_cast<GLenum>(GL_RGBA));
    const std::size_t rowBytes = static_cast<std::size_t>(expected.s()) * 4;
    for (int row = 0; row < expected.t(); ++row) {
        ASSERT_EQ(std::memcmp(actual.data(0, row), expected.data(0, row), rowBytes), 0) << "row " << row;
    }
}

// GDAL reads top-down, band by band.
void ExpectGdalReadsSamePixels(const osg::Image& expected, const std::string& path)
{
    DataCompiler::EnsureGdalDrivers();
    GDALDataset* dataset = static_cast<GDALDataset*>(GDALOpen(path.c_str(), GA_ReadOnly));
    ASSERT_NE(dataset, nullptr);
    const int width = expected.s();
    const int height = expected.t();
    ASSERT_EQ(dataset->GetRasterCount(), 4);
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 4);
    ASSERT_EQ(dataset->RasterIO(GF_Read, 0, 0, width, height, pixels.data(), width, height, GDT_Byte, 4,
                                nullptr, 4, static_cast<GSpacing>(width) * 4, 1, nullptr),
              CE_None);
    GDALClose(dataset);
    for (int row = 0; row < height; ++row) {
        ASSERT_EQ(std::memcmp(pixels.data() + static_cast<std::size_t>(row) * width * 4,
                              expected.data(0, height - 1 - row), static_cast<std::size_t>(width) * 4),
                  0)
            << "row " << row;
    }
}

struct EncodeCase {
    const char* name;
    int width;
    int height;
    EPngCompression compression;
    unsigned int threads;
    std::vector<std::size_t> batches;
    bool smooth = false;
};

// Shapes around the piece size (1 MiB of raw rows: 700 pixels wide gives 374 rows a piece), batches
// that end inside and on piece seams, one and several workers, every compression.
TEST(PngStreamEncoder, EveryCompressionDecodesToTheSamePixelsInLibpngAndGdal)
{
    const std::vector<EncodeCase> cases = {
        {"one pixel", 1, 1, EPngCompression::Balanced, 4, {1}},
        {"odd shape, one row at a time", 3, 7, EPngCompression::Fast, 2, {1}},
        {"pieces in one call", 700, 1200, EPngCompression::Balanced, 4, {1200}},
        {"libdeflate pieces in one call", 700, 1200, EPngCompression::Fast, 4, {1200}},
        {"uneven bands", 700, 1200, EPngCompression::Balanced, 3, {100, 374, 5, 1000}},
        {"uneven bands, one worker", 700, 900, EPngCompression::Fast, 1, {374, 123}},
        {"one core zlib in bands", 700, 900, EPngCompression::OneCoreZlib, 0, {50, 400}},
        {"wide single-row pieces", 300000, 3, EPngCompression::Balanced, 3, {2}},
        {"smooth pieces deflated twice", 700, 1200, EPngCompression::Balanced, 4, {500}, true},
    };
    TestSupport::TempDir dir;
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        osg::ref_ptr<osg::Image> image =
            c.smooth ? SmoothImage(c.width, c.height) : TestImage(c.width, c.height, 7);
        const std::string file = Encode(*image, c.compression, c.threads, c.batches);
        const std::vector<unsigned char> inflated = InflatedImageData(file);
        EXPECT_EQ(inflated.size(),
                  static_cast<std::size_t>(c.height) * (1 + static_cast<std::size_t>(c.width) * 4));
        const std::string path = (dir.Path() / "image.png").string();
        TestSupport::WriteFile(path, file);
        osg::ref_ptr<osg::Image> decoded = osgDB::readImageFile(path);
        ASSERT_TRUE(decoded);
        ExpectSamePixels(*image, *decoded);
        ExpectGdalReadsSamePixels(*image, path);
    }
}

// Noisy rows (literals and short matches) and smooth ones (long matches far back), against one
// zlib stream at its default level.
TEST(PngStreamEncoder, BalancedStaysWithinThreePercentOfOneCoreZlib)
{
    const struct {
        const char* name;
        osg::ref_ptr<osg::Image> image;
    } images[] = {{"half noise, half ramp", TestImage(800, 1400, 3)},
                  {"smooth ramp", SmoothImage(700, 1200)}};
    for (const auto& c : images) {
        SCOPED_TRACE(c.name);
        const auto height = static_cast<std::size_t>(c.image->t());
        const std::size_t reference = Encode(*c.image, EPngCompression::OneCoreZlib, 1, {height}).size();
        const std::size_t balanced = Encode(*c.image, EPngCompression::Balanced, 4, {height}).size();
        EXPECT_LE(static_cast<double>(balanced), 1.03 * static_cast<double>(reference));
    }
}

TEST(PngStreamEncoder, RefusesSizesBeyondTheFormatAndRowCountsThatDoNotMatch)
{
    EXPECT_TRUE(DataCompiler::PngCanHold(1000000, 1000000));
    EXPECT_FALSE(DataCompiler::PngCanHold(1000001, 1));
    EXPECT_FALSE(DataCompiler::PngCanHold(1, 1000001));
    EXPECT_FALSE(DataCompiler::PngCanHold(0, 5));

    std::ostringstream tooWide;
    CPngStreamEncoder refused(tooWide, 1000001, 1, EPngCompression::Balanced, 1);
    const std::vector<unsigned char> row(16, 0);
    const unsigned char* rows[] = {row.data()};
    EXPECT_FALSE(refused.AddRows(rows, 1));
    EXPECT_FALSE(refused.Finish());

    const std::vector<unsigned char> small(4 * 4, 9);
    const unsigned char* threeRows[] = {small.data(), small.data(), small.data()};
    std::ostringstream shortImage;
    CPngStreamEncoder missingRow(shortImage, 4, 3, EPngCompression::Fast, 1);
    EXPECT_TRUE(missingRow.AddRows(threeRows, 2));
    EXPECT_FALSE(missingRow.Finish());
    std::ostringstream longImage;
    CPngStreamEncoder extraRow(longImage, 4, 2, EPngCompression::Fast, 1);
    EXPECT_FALSE(extraRow.AddRows(threeRows, 3));
}

TEST(WritePngImageFile, WritesWholeFilesOnlyForRgbaImages)
{
    TestSupport::TempDir dir;
    const std::string path = (dir.Path() / "0image.png").string();
    osg::ref_ptr<osg::Image> image = TestImage(640, 480, 11);
    ASSERT_TRUE(DataCompiler::WritePngImageFile(*image, path, EPngCompression::Balanced));
    osg::ref_ptr<osg::Image> decoded = osgDB::readImageFile(path);
    ASSERT_TRUE(decoded);
    ExpectSamePixels(*image, *decoded);

    osg::ref_ptr<osg::Image> rgb = new osg::Image;
    rgb->allocateImage(4, 4, 1, GL_RGB, GL_UNSIGNED_BYTE, 1);
    const std::string rgbPath = (dir.Path() / "1image.png").string();
    EXPECT_FALSE(DataCompiler::WritePngImageFile(*rgb, rgbPath, EPngCompression::Balanced));
    EXPECT_FALSE(DataCompiler::WritePngImageFile(*image, (dir.Path() / "missing" / "x.png").string(),
                                                 EPngCompression::Balanced));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"0image.png"});
}

}  // namespace
