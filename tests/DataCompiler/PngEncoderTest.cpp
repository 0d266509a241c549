/*
 * Checks PNG output of the encoder by decoding it again and by comparing its size with libpng's.
 * Image builders make RGBA content with fixed seeds, and Encode feeds it to CPngStreamEncoder in
 * batches of rows. The resulting bytes are then walked chunk by chunk, read back through OSG and
 * GDAL, or only measured. OSG images keep row 0 at the bottom while PNG files and GDAL start at
 * the top, so the helpers flip rows wherever the two orders meet. The last two tests cover
 * refusals: sizes out of range, wrong row counts, other pixel formats and paths that cannot be
 * written.
 */
#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <osg/Geode>
#include <osg/NodeVisitor>
#include <osg/Texture>
#include <osgDB/ReadFile>
#include <osgDB/WriteFile>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "DataCompiler/Codecs/PngEncoder.h"
#include "DataCompiler/Outputs/GdalSupport.h"
#include "TestConfig.h"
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
    // A fixed seed gives the same noise on each run, so a failing case can be repeated.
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
                // The stripes are seven rows high: rows 0 to 6 are opaque, rows 7 to 13 fully
                // transparent, and so on. Colour still varies under zero alpha, so a coder that
                // dropped the colour of transparent pixels would fail the comparison.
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
            // Dividing makes each value last for several pixels, which gives the long matches. At
            // 700 by 1200 the sum reaches 1898, and 1898 / 6 = 316 wraps to 60, so the ramp also
            // has a few hard jumps.
            pixel[0] = static_cast<unsigned char>((column + row) / 6);
            pixel[1] = static_cast<unsigned char>(column / 10);
            pixel[2] = static_cast<unsigned char>(2 * row / 9);
            pixel[3] = 255;
        }
    }
    return image;
}

// PNG stores its integers most significant byte first. The bytes are widened to 32 bits before the
// shift, because shifting a promoted int by 24 could run into its sign bit.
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
    // The first 8 bytes are the PNG signature, which is skipped and not compared here. After it
    // each chunk takes 12 bytes besides its data: 4 for the length, 4 for the type and 4 for the
    // CRC.
    std::size_t at = 8;
    bool ended = false;
    while (at + 12 <= file.size()) {
        const std::uint32_t length = BigEndian(bytes + at);
        // A length that runs past the end of the file stops the walk before anything is read
        // there. No failure is recorded at this point; the empty result makes the caller's size
        // check fail.
        if (at + 12 + length > file.size()) {
            return {};
        }
        const std::string type(file.data() + at + 4, 4);
        // The CRC covers the type and the data but not the length field, hence the start at 4 and
        // the count of length + 4.
        const uLong crc = crc32(0, bytes + at + 4, length + 4);
        if (crc != BigEndian(bytes + at + 8 + length)) {
            ADD_FAILURE() << "bad CRC in chunk " << type;
            return {};
        }
        // The encoder may spread one zlib stream over several IDAT chunks, so their data is joined
        // in file order before inflating. Other chunk types only have their CRC checked.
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
    // Bytes left after IEND, or a last chunk cut short, leave the position different from the file
    // size.
    EXPECT_EQ(at, file.size());
    // uncompress needs room for the whole result up front. The largest image in the round-trip
    // test, 300000 by 3, inflates to 3 * 1200001 = 3600003 bytes, well within these 64 MiB. On
    // return size holds the number of bytes really written.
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
        // The batch sizes repeat until all rows are handed over, and the last one is cut to what
        // remains: 900 rows with {374, 123} go in as 374, 123, 374 and 29. The list must not be
        // empty and needs a size above zero, or the loop could not advance.
        const std::size_t count = std::min<std::size_t>(batches[b % batches.size()], height - done);
        std::vector<const unsigned char*> rows;
        for (std::size_t i = 0; i < count; ++i) {
            // PNG wants the top row first, which is the last row of an OSG image. With 3 rows the
            // order handed over is 2, 1, 0. Only pointers into the image are collected, so the
            // pixels are not copied here.
            rows.push_back(image.data(0, static_cast<unsigned int>(height - 1 - (done + i))));
        }
        EXPECT_TRUE(encoder.AddRows(rows.data(), rows.size()));
        done += count;
    }
    // The stream is read only after Finish, since the file is not complete before it. EXPECT is
    // used here because the ASSERT macros need a function that returns void.
    EXPECT_TRUE(encoder.Finish());
    return out.str();
}

// Both images are in OSG's row order, so equal row numbers are compared without a flip. Sizes and
// format are asserted first, which keeps memcmp inside both buffers. A failed ASSERT leaves only
// this helper; the calling test goes on.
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
    // GDAL can open a file only once its drivers are registered, so this has to come before
    // GDALOpen.
    DataCompiler::EnsureGdalDrivers();
    GDALDataset* dataset = static_cast<GDALDataset*>(GDALOpen(path.c_str(), GA_ReadOnly));
    ASSERT_NE(dataset, nullptr);
    const int width = expected.s();
    const int height = expected.t();
    ASSERT_EQ(dataset->GetRasterCount(), 4);
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 4);
    // The spacings make GDAL interleave its separate bands into RGBA: 4 bytes from pixel to pixel,
    // width * 4 from row to row and 1 from band to band. The null band list selects bands 1 to 4
    // in order.
    ASSERT_EQ(dataset->RasterIO(GF_Read, 0, 0, width, height, pixels.data(), width, height, GDT_Byte, 4,
                                nullptr, 4, static_cast<GSpacing>(width) * 4, 1, nullptr),
              CE_None);
    GDALClose(dataset);
    for (int row = 0; row < height; ++row) {
        // Row 0 from GDAL is the top one, so it is compared with OSG row height - 1.
        ASSERT_EQ(std::memcmp(pixels.data() + static_cast<std::size_t>(row) * width * 4,
                              expected.data(0, height - 1 - row), static_cast<std::size_t>(width) * 4),
                  0)
            << "row " << row;
    }
}

// One round trip. The batches are used in turn by Encode, so they need not add up to the height,
// and smooth selects SmoothImage in place of TestImage.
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
    // At 374 rows a piece, 1200 rows make three full pieces and one of 78 rows. The batch of 374
    // rows that opens one case ends exactly on a seam, while 100 or 500 end inside a piece. At
    // 300000 pixels a single row has 1200000 bytes of pixels, more than the 1 MiB piece size.
    const std::vector<EncodeCase> cases = {
        {"one pixel", 1, 1, EPngCompression::Balanced, 4, {1}},
        {"odd shape, one row at a time", 3, 7, EPngCompression::Fast, 2, {1}},
        {"pieces in one call", 700, 1200, EPngCompression::Balanced, 4, {1200}},
        {"libdeflate pieces in one call", 700, 1200, EPngCompression::Fast, 4, {1200}},
        {"quickest pieces in bands", 700, 1200, EPngCompression::Quickest, 4, {300, 1000}},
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
        // Each row inflates to one filter type byte followed by 4 bytes per pixel. The 3 by 7 case
        // must give 7 * (1 + 12) = 91 bytes. This also catches the empty result that
        // InflatedImageData returns on a fault.
        EXPECT_EQ(inflated.size(),
                  static_cast<std::size_t>(c.height) * (1 + static_cast<std::size_t>(c.width) * 4));
        const std::string path = (dir.Path() / "image.png").string();
        TestSupport::WriteFile(path, file);
        osg::ref_ptr<osg::Image> decoded = osgDB::readImageFile(path);
        // Without a decoded image the comparisons below would dereference null, so this ends the
        // test and the remaining cases are not run.
        ASSERT_TRUE(decoded);
        ExpectSamePixels(*image, *decoded);
        ExpectGdalReadsSamePixels(*image, path);
    }
}

// Contents of other kinds than the tile renders. Each is a few pieces of 1 MiB tall, so seams count.
constexpr int kContentWidth = 1024;
// 1100 rows of 1024 * 4 bytes are about 4.3 MiB, so each of these images crosses several seams.
constexpr int kContentHeight = 1100;

// Gives the builders below one common size and format. They overwrite every pixel, alpha included,
// so the zeros do not show in their results.
osg::ref_ptr<osg::Image> BlankContent()
{
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->allocateImage(kContentWidth, kContentHeight, 1, GL_RGBA, GL_UNSIGNED_BYTE, 1);
    std::memset(image->data(), 0, image->getTotalSizeInBytes());
    return image;
}

// Fields of a few flat colours inside a transparent grey margin, as a block with tiles missing.
osg::ref_ptr<osg::Image> FlatAreasWithMargins()
{
    osg::ref_ptr<osg::Image> image = BlankContent();
    for (int row = 0; row < kContentHeight; ++row) {
        for (int column = 0; column < kContentWidth; ++column) {
            unsigned char* pixel = image->data(column, row);
            // The margin is the left 150 columns, the rows above 900, and a corner at the lower
            // right, since row 0 is at the bottom.
            const bool margin = column < 150 || row > 900 || (column > 700 && row < 300);
            // Fields are 130 by 170 pixels and take the levels 40, 90, 140 or 190. At column 400,
            // row 500 the sum is 3 + 2 = 5, which leaves 1 modulo 4, so the level is 90 and the
            // pixel is (90, 45, 127, 255).
            const unsigned char field =
                static_cast<unsigned char>(40 + 50 * ((column / 130 + row / 170) % 4));
            const unsigned char grey = 127;
            const unsigned char rgba[4] = {margin ? grey : field,
                                           margin ? grey : static_cast<unsigned char>(field / 2), grey,
                                           static_cast<unsigned char>(margin ? 0 : 255)};
            std::memcpy(pixel, rgba, 4);
        }
    }
    return image;
}

// A smooth surface with grain of `spread` levels on every channel, as aerial photographs have.
osg::ref_ptr<osg::Image> PhotoLikeNoise(double spread)
{
    osg::ref_ptr<osg::Image> image = BlankContent();
    std::mt19937 random(11);
    // The generator's sequence is fixed by the C++ standard, but the way normal_distribution uses
    // it is not. The grain, and so the printed size ratios, can differ between standard libraries.
    std::normal_distribution<double> grain(0.0, spread);
    for (int row = 0; row < kContentHeight; ++row) {
        for (int column = 0; column < kContentWidth; ++column) {
            unsigned char* pixel = image->data(column, row);
            const double base = 110 + 50 * std::sin(column / 37.0) * std::cos(row / 53.0);
            for (int c = 0; c < 3; ++c) {
                // The base runs from 60 to 160 and the third channel adds 40, so strong grain can
                // leave the byte range. Clamping comes before the cast because converting an
                // out-of-range double to unsigned char is undefined. Each channel draws its own
                // grain.
                pixel[c] = static_cast<unsigned char>(std::clamp(base + 20 * c + grain(random), 0.0, 255.0));
            }
            pixel[3] = 255;
        }
    }
    return image;
}

// Gradients across the whole image, no noise.
osg::ref_ptr<osg::Image> SmoothGradients()
{
    osg::ref_ptr<osg::Image> image = BlankContent();
    for (int row = 0; row < kContentHeight; ++row) {
        for (int column = 0; column < kContentWidth; ++column) {
            unsigned char* pixel = image->data(column, row);
            // Multiplying before dividing keeps the steps in integer arithmetic; column /
            // kContentWidth alone would be 0 everywhere. The last column gives 1023 * 255 / 1024 =
            // 254.
            pixel[0] = static_cast<unsigned char>(column * 255 / kContentWidth);
            pixel[1] = static_cast<unsigned char>(row * 255 / kContentHeight);
            pixel[2] = static_cast<unsigned char>((column + row) * 255 / (kContentWidth + kContentHeight));
            pixel[3] = 255;
        }
    }
    return image;
}

// Thin lines and outlined boxes on white, as a map or a drawing: long runs broken by hard edges.
osg::ref_ptr<osg::Image> HardEdgedLineWork()
{
    osg::ref_ptr<osg::Image> image = BlankContent();
    for (int row = 0; row < kContentHeight; ++row) {
        for (int column = 0; column < kContentWidth; ++column) {
            unsigned char* pixel = image->data(column, row);
            const bool grid = column % 97 < 2 || row % 61 < 1;
            // Remainders 4, 5 and 6 pass, which draws slanted lines three steps wide in this sum.
            const bool diagonal = std::abs((column * 3 + row * 7) % 211 - 5) < 2;
            // In every fifth cell of the 97 by 61 grid, the box covers the first 8 columns and the
            // first 6 rows. Column 5, row 30 lies on it and on no line, which gives (200, 200, 40,
            // 255). Where a line crosses a box, blue stays 40 while red and green become 0.
            const bool box = (column / 97 + row / 61) % 5 == 0 && (column % 97 < 8 || row % 61 < 6);
            const unsigned char value = grid || diagonal ? 0 : (box ? 200 : 255);
            const unsigned char rgba[4] = {value, value, static_cast<unsigned char>(box ? 40 : value), 255};
            std::memcpy(pixel, rgba, 4);
        }
    }
    return image;
}

// The texture of a real tile (an embedded JPEG), made RGBA, magnified `scale` times with
// bilinear filtering (as a render that draws it at more pixels than texels) and repeated to the
// content size.
osg::ref_ptr<osg::Image> RealTileTexture(int scale)
{
    // A null result means that no usable texture was found; the size test reports it as a failure
    // and goes on with the other contents.
    if (!TestSupport::HaveRealTileFixtures()) {
        return nullptr;
    }
    // Walks the scene graph and keeps the first texture image it meets on texture unit 0. Ordinary
    // nodes are searched and then descended into; for a geode the state sets of its drawables are
    // searched.
    struct TextureFinder : osg::NodeVisitor {
        TextureFinder() : osg::NodeVisitor(TRAVERSE_ALL_CHILDREN) {}
        void apply(osg::Node& node) override
        {
            Look(node.getStateSet());
            traverse(node);
        }
        void apply(osg::Geode& geode) override
        {
            for (unsigned int i = 0; i < geode.getNumDrawables(); ++i) {
                Look(geode.getDrawable(i)->getStateSet());
            }
        }
        void Look(osg::StateSet* state)
        {
            const auto* texture =
                state != nullptr
                    ? dynamic_cast<osg::Texture*>(state->getTextureAttribute(0, osg::StateAttribute::TEXTURE))
                    : nullptr;
            if (texture != nullptr && texture->getImage(0) != nullptr && !found) {
                found = const_cast<osg::Image*>(texture->getImage(0));
            }
        }
        osg::ref_ptr<osg::Image> found;
    } finder;
    const osg::ref_ptr<osg::Node> node =
        osgDB::readNodeFile(std::string(VANTREL_SHARED_FIXTURES_DIR) + "/real-osgb/Tile_+000_+000.osgb");
    if (!node) {
        return nullptr;
    }
    node->accept(finder);
    const osg::Image* texture = finder.found.get();
    // The texel reader below takes one byte per component straight from the image, which
    // compressed or wider data would not allow.
    if (texture == nullptr || texture->isCompressed() || texture->getDataType() != GL_UNSIGNED_BYTE) {
        return nullptr;
    }
    const unsigned int components = osg::Image::computeNumComponents(texture->getPixelFormat());
    osg::ref_ptr<osg::Image> image = BlankContent();
    // The modulo repeats the texture and also wraps the right and upper neighbours that the filter
    // asks for at an edge. An image with fewer than three components supplies its last one for the
    // missing channels.
    const auto texel = [&](int column, int row, unsigned int c) {
        return static_cast<double>(
            texture->data(column % texture->s(), row % texture->t())[std::min(c, components - 1)]);
    };
    for (int row = 0; row < kContentHeight; ++row) {
        for (int column = 0; column < kContentWidth; ++column) {
            const int u = column / scale;
            const int v = row / scale;
            const double fu = static_cast<double>(column % scale) / scale;
            const double fv = static_cast<double>(row % scale) / scale;
            unsigned char* pixel = image->data(column, row);
            for (unsigned int c = 0; c < 3; ++c) {
                // Weights the four surrounding texels by the position inside the magnified texel.
                // With scale 3, column 4 lies at u = 1 and fu = 1/3, so it takes two thirds of
                // texel 1 and one third of texel 2. With scale 1 both fractions are 0 and the
                // texture is copied unchanged.
                const double value = (1 - fv) * ((1 - fu) * texel(u, v, c) + fu * texel(u + 1, v, c)) +
                                     fv * ((1 - fu) * texel(u, v + 1, c) + fu * texel(u + 1, v + 1, c));
                pixel[c] = static_cast<unsigned char>(std::lround(value));
            }
            pixel[3] = 255;
        }
    }
    return image;
}

// The reference: the image plug-in's writer, that is libpng's default filters and zlib's default level.
std::size_t LibpngSize(const osg::Image& image, const std::string& path)
{
    EXPECT_TRUE(osgDB::writeImageFile(image, path));
    std::error_code error;
    return static_cast<std::size_t>(std::filesystem::file_size(path, error));
}

// Every compression on every kind of content stays within 3% of the common PNG writers' file.
TEST(PngStreamEncoder, EveryCompressionStaysWithinThreePercentOfLibpngOnEveryContent)
{
    const struct {
        const char* name;
        osg::ref_ptr<osg::Image> image;
    } contents[] = {{"flat areas with transparent margins", FlatAreasWithMargins()},
                    {"photo-like noise", PhotoLikeNoise(6.0)},
                    {"heavy grain", PhotoLikeNoise(30.0)},
                    {"smooth gradients", SmoothGradients()},
                    {"hard-edged line work", HardEdgedLineWork()},
                    {"a real tile's texture", RealTileTexture(1)},
                    {"a real tile's texture magnified 3 times", RealTileTexture(3)},
                    {"half noise, half ramp", TestImage(800, 1400, 3)},
                    {"smooth ramp", SmoothImage(700, 1200)}};
    TestSupport::TempDir dir;
    for (const auto& c : contents) {
        if (!c.image) {
            ADD_FAILURE() << c.name << ": no image";
            continue;
        }
        const auto height = static_cast<std::size_t>(c.image->t());
        const double reference = static_cast<double>(LibpngSize(*c.image, dir.Prefix() + "reference.png"));
        // Balanced, Fast and OneCoreZlib are measured, each with all rows in one batch and 4 as
        // the thread count. For a reference of 1000000 bytes the limit is 1030000.
        for (const auto& [compression, label] :
             {std::pair{EPngCompression::Balanced, "balanced"}, std::pair{EPngCompression::Fast, "fast"},
              std::pair{EPngCompression::OneCoreZlib, "one-core zlib"}}) {
            const double size = static_cast<double>(Encode(*c.image, compression, 4, {height}).size());
            std::cout << c.name << ", " << label << ": " << size / reference << " of libpng's size\n";
            EXPECT_LE(size, 1.03 * reference) << c.name << ", " << label;
        }
    }
}

// Refusals are reported through return values. A side may be 1 to 1000000 pixels long, and a wrong
// row count shows in AddRows when there are too many rows and in Finish when there are too few.
TEST(PngStreamEncoder, RefusesSizesBeyondTheFormatAndRowCountsThatDoNotMatch)
{
    EXPECT_TRUE(DataCompiler::PngCanHold(1000000, 1000000));
    EXPECT_FALSE(DataCompiler::PngCanHold(1000001, 1));
    EXPECT_FALSE(DataCompiler::PngCanHold(1, 1000001));
    EXPECT_FALSE(DataCompiler::PngCanHold(0, 5));

    std::ostringstream tooWide;
    CPngStreamEncoder refused(tooWide, 1000001, 1, EPngCompression::Balanced, 1);
    // These 16 bytes are far fewer than a row of 1000001 pixels would need, so AddRows has to
    // refuse before it reads any pixels.
    const std::vector<unsigned char> row(16, 0);
    const unsigned char* rows[] = {row.data()};
    EXPECT_FALSE(refused.AddRows(rows, 1));
    EXPECT_FALSE(refused.Finish());

    // One row of 4 RGBA pixels, used for all three row pointers, as only the number of rows
    // matters here.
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

// Besides the round trip, this checks that a refused or failed write leaves nothing behind.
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
    // The parent directory does not exist, so the write must fail, and the listing below shows
    // that it was not created either.
    EXPECT_FALSE(DataCompiler::WritePngImageFile(*image, (dir.Path() / "missing" / "x.png").string(),
                                                 EPngCompression::Balanced));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        names.push_back(entry.path().filename().string());
    }
    // A partial or temporary file left by any of the three calls would appear as an extra name.
    // With a single name expected, the unspecified order of the directory listing does not matter.
    EXPECT_EQ(names, std::vector<std::string>{"0image.png"});
}

}  // namespace
