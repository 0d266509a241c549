/*
 * Checks the map made from orthophoto blocks: the tile pyramid, the height scripts and the page
 * that shows them. The MapTilesRun tests run the tool once on a sample dataset and compare its
 * files with the block images and height models; they are skipped without a rendering context. The
 * MapTileSink tests need no rendering: they feed bands from memory in the order BeginBlock, bands
 * from the top down, EndBlock, Drain, and then read the files. ReadTile and ReadHeightTile decode
 * what a browser would. Image rows are stored bottom first while tiles and height models count
 * from the top, so rows are turned around when the two meet.
 */
#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <osg/Image>
#include <osgDB/ReadFile>
#include <string>
#include <vector>

#include "DataCompiler/MapPage/MapTiles.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using DataCompiler::MapTileLayout::kTileSize;

// Independent of the library: levels until both sides fit one tile, halving and rounding up.
std::vector<std::pair<int, int>> LevelSizes(int width, int height)
{
    // The full size comes first and the size that fits one tile last, the reverse of the zoom
    // numbers. With 256-pixel tiles, 601 x 517 gives 301 x 259 and then 151 x 130.
    std::vector<std::pair<int, int>> sizes{{width, height}};
    while (sizes.back().first > kTileSize || sizes.back().second > kTileSize) {
        sizes.emplace_back((sizes.back().first + 1) / 2, (sizes.back().second + 1) / 2);
    }
    return sizes;
}

// Division rounded up, so a partly filled last tile counts: for 601 pixels, (601 + 255) / 256 is
// 3.
int TilesAlong(int side) { return (side + kTileSize - 1) / kTileSize; }

nlohmann::json ReadJson(const fs::path& path) { return nlohmann::json::parse(TestSupport::ReadFile(path)); }

osg::ref_ptr<osg::Image> ReadImage(const fs::path& path)
{
    osg::ref_ptr<osg::Image> image = osgDB::readImageFile(path.string());
    return image;
}

// A map tile as the page's browser decodes it: RGBA, an RGB tile's pixels opaque.
osg::ref_ptr<osg::Image> ReadTile(const fs::path& path)
{
    osg::ref_ptr<osg::Image> image = ReadImage(path);
    // A missing image or one in another format is handed back as it is, so callers must check for
    // null and for the pixel format themselves.
    if (!image || image->getPixelFormat() != GL_RGB || image->getDataType() != GL_UNSIGNED_BYTE) {
        return image;
    }
    osg::ref_ptr<osg::Image> rgba = new osg::Image;
    rgba->allocateImage(image->s(), image->t(), 1, GL_RGBA, GL_UNSIGNED_BYTE, 1);
    for (int row = 0; row < image->t(); ++row) {
        for (int column = 0; column < image->s(); ++column) {
            std::memcpy(rgba->data(column, row), image->data(column, row), 3);
            rgba->data(column, row)[3] = 255;
        }
    }
    return rgba;
}

// Pixel (column, row counted from the top) of an image whose row 0 is its bottom.
const unsigned char* TopDownPixel(const osg::Image& image, int column, int rowFromTop)
{
    // Row 0 from the top of a 256-row image is stored row 255.
    return image.data(column, image.t() - 1 - rowFromTop);
}

// Collects six bits a character and gives out a byte as soon as eight are held. For "TQ==", T is
// 19 and Q is 16: the bits make 1232 with a count of 12, then 1232 >> 4 gives the byte 77, and the
// padding ends the loop. Bits already given out stay above the count and are dropped by the cast
// to a byte.
std::vector<unsigned char> FromBase64(const std::string& text)
{
    std::vector<unsigned char> bytes;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char* at = std::strchr(alphabet, c);
        if (c == '=' || at == nullptr) {
            break;
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(at - alphabet);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<unsigned char>(bits >> count));
        }
    }
    return bytes;
}

// One decoded height script. Values are whole height steps, width times height of them; INT32_MIN
// marks a pixel without a height.
struct HeightTile {
    std::string key;
    int width = 0;
    int height = 0;
    std::vector<std::int32_t> values;  // rows top first
};

// Reads a height script as a page would: the call's key, size and deflated row differences,
// zigzag-mapped varints; every byte must be used.
HeightTile ReadHeightTile(const fs::path& path)
{
    const std::string text = TestSupport::ReadFile(path);
    // VantrelMap.heightVarints("key",width,height,"base64");  (std::regex recurses per character)
    const std::string start = "VantrelMap.heightVarints(\"";
    // The first quote after the opening text ends the key. The base64 text is then found by its
    // comma and quote, a pair that the two plain numbers in between cannot contain.
    const std::size_t keyEnd = text.find('"', start.size());
    const std::size_t dataStart = text.find(",\"", keyEnd + 1);
    HeightTile tile;
    // The order of these checks matters: sscanf reads from keyEnd only once it is known to be a
    // real position, and the ending is compared only once the text is known to be long enough. The
    // ending is four characters: quote, bracket, semicolon and line break.
    if (text.rfind(start, 0) != 0 || keyEnd == std::string::npos || dataStart == std::string::npos ||
        text.size() < 5 || text.compare(text.size() - 4, 4, "\");\n") != 0 ||
        std::sscanf(text.c_str() + keyEnd + 1, ",%d,%d", &tile.width, &tile.height) != 2) {
        ADD_FAILURE() << path << " is not one heights call: " << text.substr(0, 80);
        return tile;
    }
    tile.key = text.substr(start.size(), keyEnd - start.size());
    // Skips the comma and the opening quote, and leaves out the four closing characters.
    const std::string data = text.substr(dataStart + 2, text.size() - 4 - dataStart - 2);
    const std::vector<unsigned char> compressed = FromBase64(data);
    // At most five bytes a value, and one more to show nothing follows.
    std::vector<unsigned char> raw(static_cast<std::size_t>(tile.width) * tile.height * 5 + 1);
    // uncompress takes the buffer's capacity in this variable and writes back the number of bytes
    // it produced, which then bounds the reading below.
    uLongf size = raw.size();
    EXPECT_EQ(uncompress(raw.data(), &size, compressed.data(), compressed.size()), Z_OK) << path;
    std::size_t at = 0;
    for (int row = 0; row < tile.height; ++row) {
        // Differences start again from 0 in each row, so the first one in a row is the height
        // itself. The sum is unsigned because going to and from INT32_MIN wraps around, which
        // signed arithmetic does not allow.
        std::uint32_t value = 0;
        for (int column = 0; column < tile.width; ++column) {
            std::uint32_t zigzag = 0;
            // Seven bits a byte, lowest first, and a byte below 0x80 ends the value. The bytes
            // 0xAC 0x02 give 44 + 2 * 128 = 300. Shift 28 is the fifth and last byte that a 32-bit
            // value can need.
            for (int shift = 0; at < size && shift <= 28; shift += 7) {
                const unsigned char byte = raw[at++];
                zigzag |= static_cast<std::uint32_t>(byte & 0x7f) << shift;
                if (byte < 0x80) {
                    break;
                }
            }
            // Undoes the zigzag mapping, which gives small differences of either sign small codes:
            // 0, 1, 2, 3 become 0, -1, 1, -2. For 3, the half is 1, and flipping all its bits
            // gives -2 modulo 2^32.
            const std::uint32_t delta = (zigzag >> 1) ^ (0U - (zigzag & 1));
            value += delta;
            tile.values.push_back(static_cast<std::int32_t>(value));
        }
    }
    EXPECT_EQ(at, size) << path << ": bytes left after the last height";
    return tile;
}

// Counts regular files directly in the folder, without going into subfolders. A missing folder
// makes the iterator throw, which fails the test.
std::size_t FilesIn(const fs::path& folder)
{
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        count += entry.is_regular_file() ? 1 : 0;
    }
    return count;
}

// GDAL datasets must be released with GDALClose, so unique_ptr needs this in place of its usual
// delete.
struct DsmCloser {
    void operator()(GDALDataset* dataset) const { GDALClose(dataset); }
};

// When the file cannot be opened, the list is empty and width and height stay untouched; the
// caller's zeros then fail its own size checks before any value is read.
std::vector<float> ReadDsm(const fs::path& path, int& width, int& height)
{
    // Open finds no format until the drivers are registered. Registering them again on a later
    // call does no harm.
    GDALAllRegister();
    std::unique_ptr<GDALDataset, DsmCloser> dataset(
        GDALDataset::Open(path.string().c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    if (!dataset) {
        ADD_FAILURE() << "cannot open " << path;
        return {};
    }
    width = dataset->GetRasterXSize();
    height = dataset->GetRasterYSize();
    std::vector<float> values(static_cast<std::size_t>(width) * height);
    // The window and the buffer have the same size, so nothing is resampled, and zero spacings
    // mean tightly packed rows, the top row first.
    EXPECT_EQ(dataset->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, width, height, values.data(), width, height,
                                                  GDT_Float32, 0, 0, nullptr),
              CE_None);
    return values;
}

// Checks one block's pyramid and heights against its block image and height model.
void ExpectBlockMatchesItsOutputs(const fs::path& out, int block, double heightStep)
{
    // An ASSERT in here leaves only this function, so the caller goes on to the next block; the
    // trace tells which block a failure belongs to.
    SCOPED_TRACE("block " + std::to_string(block));
    const fs::path folder = out / "map" / std::to_string(block);
    const nlohmann::json description = ReadJson(folder / "block.json");
    const osg::ref_ptr<osg::Image> image = ReadImage(out / (std::to_string(block) + "image.png"));
    ASSERT_TRUE(image);
    const int width = description["width"];
    const int height = description["height"];
    ASSERT_EQ(width, image->s());
    ASSERT_EQ(height, image->t());
    // Worked out by the test itself from the block's size, so a wrong level count in the library
    // cannot confirm itself.
    const auto sizes = LevelSizes(width, height);
    ASSERT_EQ(description["levels"].get<std::size_t>(), sizes.size());
    // Zoom 0 is the top of the pyramid (one tile), the last zoom the block's own pixels.
    for (std::size_t level = 0; level < sizes.size(); ++level) {
        // Levels count from the full size down and folders the other way: with three levels, level
        // 0 is in folder 2 and level 2 in folder 0.
        const fs::path zoom = folder / std::to_string(sizes.size() - 1 - level);
        EXPECT_EQ(FilesIn(zoom), static_cast<std::size_t>(TilesAlong(sizes[level].first)) *
                                     static_cast<std::size_t>(TilesAlong(sizes[level].second)))
            << zoom;
    }
    EXPECT_EQ(FilesIn(folder / "0"), 1U);

    // Every base tile holds the block image's pixels, and nothing drawn past its edges.
    const fs::path base = folder / std::to_string(sizes.size() - 1);
    std::map<GLenum, int> tilesOfFormat;
    // Mismatches are counted and reported once after the loops, rather than one failure for each
    // pixel.
    int wrong = 0;
    for (int ty = 0; ty < TilesAlong(height); ++ty) {
        for (int tx = 0; tx < TilesAlong(width); ++tx) {
            const fs::path path = base / (std::to_string(tx) + "_" + std::to_string(ty) + ".png");
            // Read twice on purpose: here as stored, to count the file's own pixel format, and
            // below through ReadTile, which gives every tile four channels to compare.
            const osg::ref_ptr<osg::Image> file = ReadImage(path);
            ASSERT_TRUE(file);
            ++tilesOfFormat[file->getPixelFormat()];
            const osg::ref_ptr<osg::Image> tile = ReadTile(path);
            // Image tiles are always full size; at the right and bottom edges of the block the
            // rest is padding.
            ASSERT_TRUE(tile && tile->s() == kTileSize && tile->t() == kTileSize);
            ASSERT_EQ(tile->getPixelFormat(), static_cast<GLenum>(GL_RGBA));
            for (int j = 0; j < kTileSize; ++j) {
                for (int i = 0; i < kTileSize; ++i) {
                    const int column = tx * kTileSize + i;
                    const int row = ty * kTileSize + j;
                    const unsigned char* got = TopDownPixel(*tile, i, j);
                    // Past the edge only the alpha is checked, since the colour under a fully
                    // transparent pixel is never seen.
                    const bool inside = column < width && row < height;
                    const bool same =
                        inside ? std::memcmp(got, TopDownPixel(*image, column, row), 4) == 0 : got[3] == 0;
                    wrong += same ? 0 : 1;
                }
            }
        }
    }
    EXPECT_EQ(wrong, 0) << "base tile pixels differ from the block image";
    // Wholly opaque tiles are RGB, the rest (the padded edge tiles at least) RGBA.
    EXPECT_GT(tilesOfFormat[GL_RGBA], 0);
    // A tile in any third format would make this sum fall short.
    EXPECT_EQ(tilesOfFormat[GL_RGBA] + tilesOfFormat[GL_RGB], TilesAlong(width) * TilesAlong(height));

    // Heights: the height model's values within half a step, nodata where it has none.
    int dsmWidth = 0;
    int dsmHeight = 0;
    const std::vector<float> dsm = ReadDsm(out / (std::to_string(block) + "dsm.tif"), dsmWidth, dsmHeight);
    ASSERT_EQ(dsmWidth, width);
    ASSERT_EQ(dsmHeight, height);
    int drawn = 0;
    wrong = 0;
    for (int ty = 0; ty < TilesAlong(height); ++ty) {
        for (int tx = 0; tx < TilesAlong(width); ++tx) {
            const std::string name = std::to_string(tx) + "_" + std::to_string(ty);
            const HeightTile tile = ReadHeightTile(folder / "h" / (name + ".js"));
            EXPECT_EQ(tile.key, "map/" + std::to_string(block) + "/h/" + name);
            // Height tiles are cut at the block's edge instead of padded. A block 601 pixels wide
            // has a third tile of 601 - 512 = 89 columns.
            ASSERT_EQ(tile.width, std::min(kTileSize, width - tx * kTileSize));
            ASSERT_EQ(tile.height, std::min(kTileSize, height - ty * kTileSize));
            for (int j = 0; j < tile.height; ++j) {
                for (int i = 0; i < tile.width; ++i) {
                    const float expected =
                        dsm[static_cast<std::size_t>(ty * kTileSize + j) * width + tx * kTileSize + i];
                    const std::int32_t steps = tile.values[static_cast<std::size_t>(j) * tile.width + i];
                    const bool none = steps == INT32_MIN;
                    // The two sides must agree on where there is no height, -9999 in the model and
                    // INT32_MIN in the script. Such pixels are left out of the numeric check,
                    // where either mark would be taken for a height.
                    if (expected == -9999.0f || none) {
                        wrong += (expected == -9999.0f) == none ? 0 : 1;
                        continue;
                    }
                    ++drawn;
                    // Rounding to whole steps may be off by half a step; the extra thousandth
                    // leaves room for the float precision of the height model.
                    wrong += std::fabs(steps * heightStep - expected) <= heightStep / 2 + 1e-3 ? 0 : 1;
                }
            }
        }
    }
    EXPECT_EQ(wrong, 0) << "heights differ from the height model";
    // Keeps the test from passing on a model that holds almost no heights, where the loop above
    // would compare next to nothing.
    EXPECT_GT(drawn, width * height / 2);
}

// A sample dataset turned into a map by the tool, as a user runs it, with the height model to
// check the heights against.
class MapTilesRun : public ::testing::Test {
protected:
    // Runs once for the suite, so all its tests share one output folder and what one of them
    // changes there stays for those that follow. Without rendering s_folder stays null, and SetUp
    // skips each test before Out() would use it.
    static void SetUpTestSuite()
    {
        if (!TestSupport::HaveRendering()) {
            return;
        }
        s_folder = std::make_unique<TestSupport::TempDir>();
        const fs::path dataset = s_folder->Path() / "ds";
        const TestSupport::ToolResult sample =
            TestSupport::RunTool({"make-sample", dataset.string(), "--tiles", "3", "2", "--tile-size", "30",
                                  "--levels", "1", "--texture", "64", "--srs-origin", "500000,3320000,250"});
        ASSERT_EQ(sample.exitCode, 0) << sample.err;
        // Blocks under 700 pixels: the 90 m of the map split into two, each with three levels.
        const TestSupport::ToolResult run =
            TestSupport::RunTool({"ortho", dataset.string(), (s_folder->Path() / "out").string(),
                                  "--resolution", "0.1", "--max-size", "700", "--geotiff"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
    }
    // Lets go of the folder when the suite ends, rather than leaving it to the destruction of
    // static objects at exit.
    static void TearDownTestSuite() { s_folder.reset(); }

    void SetUp() override
    {
        if (!TestSupport::HaveRendering()) {
            GTEST_SKIP() << "no rendering context (EGL or an X display)";
        }
        ASSERT_TRUE(s_folder);
    }

    static fs::path Out() { return s_folder->Path() / "out"; }

    static std::unique_ptr<TestSupport::TempDir> s_folder;
};

std::unique_ptr<TestSupport::TempDir> MapTilesRun::s_folder;

TEST_F(MapTilesRun, TilesAndHeightsOfEveryBlockMatchItsImageAndHeightModel)
{
    const nlohmann::json view = ReadJson(Out() / "map" / "view.json");
    EXPECT_EQ(view["direction"], "vertical");
    EXPECT_DOUBLE_EQ(view["resolution"].get<double>(), 0.1);
    EXPECT_EQ(view["origin"], nlohmann::json::array({500000.0, 3320000.0, 250.0}));
    const double step = view["heightStep"];
    EXPECT_GT(step, 0.0);
    // With a resolution of 0.1 a step is at most 0.0125, so a rounded height is at most 0.00625
    // away from the real one.
    EXPECT_LE(step, 0.1 / 8);
    int blocks = 0;
    // Blocks are numbered from 0 without gaps, so the first missing image ends the loop.
    for (int block = 0; fs::exists(Out() / (std::to_string(block) + "image.png")); ++block) {
        ExpectBlockMatchesItsOutputs(Out(), block, step);
        ++blocks;
    }
    // Without this the test would pass with no block at all, and block numbers above 0 would go
    // untested.
    EXPECT_GE(blocks, 2);
}

TEST_F(MapTilesRun, UpperLevelsAverageTheDrawnPixelsBelow)
{
    const fs::path folder = Out() / "map" / "0";
    const nlohmann::json description = ReadJson(folder / "block.json");
    const int levels = description["levels"];
    ASSERT_GE(levels, 2);
    const int width = description["width"];
    const int height = description["height"];
    const osg::ref_ptr<osg::Image> image = ReadImage(Out() / "0image.png");
    // The level just above the base, which the last zoom folder holds. Its first tile covers
    // columns and rows 0 to 511 of the block image, two by two.
    const osg::ref_ptr<osg::Image> tile = ReadTile(folder / std::to_string(levels - 2) / "0_0.png");
    ASSERT_TRUE(image && tile);
    int wrong = 0;
    for (int j = 0; j < kTileSize; ++j) {
        for (int i = 0; i < kTileSize; ++i) {
            // The four pixels below, alpha-weighted; those past the block's edge count as transparent.
            double sum[3] = {0, 0, 0};
            double alpha = 0;
            for (int k = 0; k < 4; ++k) {
                // k runs over the 2 x 2 group: its lowest bit picks the column, the next one the
                // row.
                const int column = 2 * i + k % 2;
                const int row = 2 * j + k / 2;
                if (column < width && row < height) {
                    const unsigned char* p = TopDownPixel(*image, column, row);
                    for (int c = 0; c < 3; ++c) {
                        sum[c] += p[c] * static_cast<double>(p[3]);
                    }
                    alpha += p[3];
                }
            }
            const unsigned char* got = TopDownPixel(*tile, i, j);
            // Alpha is averaged over all four pixels but colour only by the weight that was drawn.
            // One opaque pixel of value 200 beside three transparent ones gives alpha 255 / 4,
            // about 64, and still the colour 200, so edges do not darken. A difference of 1 is
            // allowed for rounding.
            bool same = std::abs(got[3] - alpha / 4) <= 1;
            // With no alpha at all there is no colour to compare, and the condition also avoids
            // dividing by zero.
            for (int c = 0; c < 3 && alpha > 0; ++c) {
                same = same && std::abs(got[c] - sum[c] / alpha) <= 1;
            }
            wrong += same ? 0 : 1;
        }
    }
    EXPECT_EQ(wrong, 0);
}

TEST_F(MapTilesRun, PageListsEveryBlockAndCarriesItsScripts)
{
    for (const char* file : {"index.html", "map-data.js", "map-page/vantrel-map.js", "map-page/lib/ol.js",
                             "map-page/lib/ol.css", "map-page/lib/pako_inflate.min.js"}) {
        EXPECT_TRUE(fs::is_regular_file(Out() / file)) << file;
    }
    const std::string data = TestSupport::ReadFile(Out() / "map-data.js");
    const std::string prefix = "var VANTREL_MAP_VIEWS = ";
    ASSERT_EQ(data.rfind(prefix, 0), 0U);
    // The file is a script that assigns one variable. What stands between the prefix and the last
    // semicolon must be plain JSON.
    const nlohmann::json views =
        nlohmann::json::parse(data.substr(prefix.size(), data.rfind(';') - prefix.size()));
    ASSERT_EQ(views.size(), 1U);
    EXPECT_EQ(views[0]["direction"], "vertical");
    std::size_t images = 0;
    while (fs::exists(Out() / (std::to_string(images) + "image.png"))) {
        ++images;
    }
    // Has to stop the test on a mismatch, because the loop below indexes the blocks by image
    // number.
    ASSERT_EQ(views[0]["blocks"].size(), images);
    for (std::size_t i = 0; i < images; ++i) {
        EXPECT_EQ(views[0]["blocks"][i]["path"], "map/" + std::to_string(i) + "/");
    }
}

TEST_F(MapTilesRun, PageLeavesOutBlocksTheReportDoesNotName)
{
    // What an earlier run with more blocks leaves behind.
    fs::copy(Out() / "map" / "0", Out() / "map" / "9", fs::copy_options::recursive);
    // The copied description gets the number 9 to match its folder. The block is then complete in
    // itself, and an inconsistent number cannot be the reason it is left out.
    nlohmann::json stale = ReadJson(Out() / "map" / "9" / "block.json");
    stale["block"] = 9;
    TestSupport::WriteFile(Out() / "map" / "9" / "block.json", stale.dump());
    ASSERT_TRUE(DataCompiler::WriteMapPage(Out().string() + "/"));
    const std::string data = TestSupport::ReadFile(Out() / "map-data.js");
    EXPECT_EQ(data.find("map/9/"), std::string::npos);
    // Block 0 must still be listed; an empty page would pass the check above just as well.
    EXPECT_NE(data.find("map/0/"), std::string::npos);
    // With no map data at all there is no page to write.
    const TestSupport::TempDir empty;
    EXPECT_FALSE(DataCompiler::WriteMapPage(empty.Prefix()));
    EXPECT_FALSE(fs::exists(empty.Path() / "index.html"));
}

// The sink fed directly: a block in uneven bands gives the same files as the same block in one band.
class BandFeeder {
public:
    // Draws a test block from formulas, so any number of feeds can repeat it exactly. The frame
    // starts at 3 and -7, and yet the tiles are expected to be numbered from 0_0.
    BandFeeder(int width, int height) : m_frame{3, -7, width, height}
    {
        m_colour = new osg::Image;
        m_colour->allocateImage(width, height, 1, GL_RGBA, GL_UNSIGNED_BYTE, 1);
        m_heights = new osg::Image;
        m_heights->allocateImage(width, height, 1, GL_RGBA, GL_UNSIGNED_BYTE, 1);
        for (int row = 0; row < height; ++row) {
            for (int column = 0; column < width; ++column) {
                unsigned char* c = m_colour->data(column, row);
                // Patches of 37 x 23 pixels, one in three left undrawn. Neither number divides
                // 256, so patch borders run across the edges of tiles and bands.
                const bool drawn = (column / 37 + row / 23) % 3 != 0;
                const unsigned char value[4] = {
                    static_cast<unsigned char>(column), static_cast<unsigned char>(row),
                    static_cast<unsigned char>(column ^ row), static_cast<unsigned char>(drawn ? 255 : 0)};
                std::memcpy(c, value, 4);
                // Heights: red, green, blue as the three-channel encoding holds them; the fill where not
                // drawn.
                unsigned char* h = m_heights->data(column, row);
                const unsigned char encoded[4] = {static_cast<unsigned char>(32 + column % 50), 0, 80, 255};
                const unsigned char fill[4] = {127, 127, 127, 0};
                std::memcpy(h, drawn ? encoded : fill, 4);
            }
        }
    }

    // Hands the block over from the top down, each band with the stored row its lower edge has in
    // the whole image: for 517 rows, bands of 1 and 255 have their bottoms at 516 and 261. The
    // heights must add up to the block's height for a complete block; fewer rows make the short
    // block that another test wants.
    void Feed(DataCompiler::MosaicBandSink& sink, const std::vector<int>& bandHeights) const
    {
        // The block number is fixed at 5, so the tests look for its files under map/5.
        sink.BeginBlock(5, m_frame, osg::BoundingBox());
        int top = m_frame.height;
        for (const int bandHeight : bandHeights) {
            const int bottom = top - bandHeight;
            // The band image lives only until this call returns, unless the sink takes a reference
            // of its own.
            sink.ColourBand(*Band(*m_colour, bottom, bandHeight), bottom);
            sink.HeightBand(*Band(*m_heights, bottom, bandHeight), bottom);
            top = bottom;
        }
        sink.EndBlock();
        // The sink is given several threads to work with, so it is drained before the caller looks
        // at the files.
        sink.Drain();
    }

private:
    static osg::ref_ptr<osg::Image> Band(const osg::Image& whole, int bottom, int rows)
    {
        osg::ref_ptr<osg::Image> band = new osg::Image;
        band->allocateImage(whole.s(), rows, 1, GL_RGBA, GL_UNSIGNED_BYTE, 1);
        // One copy is enough for all the rows because four-byte pixels with a packing of 1 leave
        // no gaps between them.
        std::memcpy(band->data(), whole.data(0, bottom), static_cast<std::size_t>(whole.s()) * 4 * rows);
        return band;
    }

    DataCompiler::BlockFrame m_frame;
    osg::ref_ptr<osg::Image> m_colour;
    osg::ref_ptr<osg::Image> m_heights;
};

// Keys are paths relative to the folder, so maps read from two different temporary folders can be
// compared directly.
std::map<std::string, std::string> FilesUnder(const fs::path& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files[fs::relative(entry.path(), folder).string()] = TestSupport::ReadFile(entry.path());
        }
    }
    return files;
}

TEST(MapTileSink, BandsOfAnyHeightGiveTheFilesOfOneWholeBand)
{
    const BandFeeder feeder(601, 517);
    std::map<std::string, std::string> whole;
    struct SBanding {
        const char* name;
        std::vector<int> bands;
    };
    // The whole band has to come first, since its files become the reference for the others. The
    // uneven bands, 1 + 255 + 256 + 3 + 2 = 517, cut at rows 1, 256, 512 and 515: at tile borders
    // and just beside them.
    for (const SBanding& banding :
         {SBanding{"whole", {517}}, SBanding{"uneven", {1, 255, 256, 3, 2}},
          SBanding{"tile rows", {256, 256, 5}}, SBanding{"single rows", std::vector<int>(517, 1)}}) {
        SCOPED_TRACE(banding.name);
        const TestSupport::TempDir out;
        DataCompiler::SMapTileSettings settings;
        settings.outputFolder = out.Prefix();
        settings.resolution = 0.5;
        settings.origin = {100.0, 200.0, 10.0};
        settings.threads = 3;
        {
            // The sink is gone at the end of this scope, before the files are read, so nothing
            // that it writes on closing can be missed.
            const auto sink = DataCompiler::MakeMapTileSink(settings);
            feeder.Feed(*sink, banding.bands);
        }
        const std::map<std::string, std::string> files = FilesUnder(out.Path() / "map");
        // 601 x 517 has three levels: 3 x 3 tiles, 2 x 2, 1; heights for the base tiles.
        EXPECT_EQ(files.size(), 9U + 4U + 1U + 9U + 2U);
        EXPECT_EQ(files.count("5/block.json"), 1U);
        if (whole.empty()) {
            whole = files;
        } else {
            // A plain true or false check, because EXPECT_EQ would print the contents of both maps
            // when they differ.
            EXPECT_TRUE(files == whole) << "the files differ from those of one whole band";
        }
    }
    // The decoded heights: red 32, green 0, blue 80 is 12.5, plus the origin's 10.
    const TestSupport::TempDir out;
    // ReadHeightTile takes a path, so the script kept in memory is written out again; its
    // temporary folder may already be gone.
    TestSupport::WriteFile(out.Path() / "h.js", whole.at("5/h/0_0.js"));
    const HeightTile tile = ReadHeightTile(out.Path() / "h.js");
    ASSERT_EQ(tile.width, kTileSize);
    const double step = DataCompiler::MapTileLayout::HeightStep(0.5);
    // Row 0 from the top is mosaic row 516; its column 0 is drawn ((0 + 22) % 3 != 0).
    EXPECT_NEAR(tile.values[0] * step, 22.5, step / 2);
}

// PNG colour type of a file: byte 25, in its header chunk.
int PngColourType(const std::string& bytes)
{
    // Byte 25 follows the 8-byte signature, the chunk's length and type of 4 bytes each, width and
    // height of 4 each, and the bit depth. Type 2 is RGB and 6 is RGBA; -1 stands for a file too
    // short to have one.
    return bytes.size() > 25 ? static_cast<unsigned char>(bytes[25]) : -1;
}

TEST(MapTileSink, OpaqueTilesAreRgbAndDecodeToTheSamePixels)
{
    // Two base tiles across, one row: the left wholly opaque, the right with one pixel half drawn
    // and one transparent, both with colours that make every byte value appear.
    const int width = 2 * kTileSize;
    const int height = kTileSize;
    osg::ref_ptr<osg::Image> colour = new osg::Image;
    colour->allocateImage(width, height, 1, GL_RGBA, GL_UNSIGNED_BYTE, 1);
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            unsigned char* p = colour->data(column, row);
            p[0] = static_cast<unsigned char>(column * 7 + row);
            p[1] = static_cast<unsigned char>(row * 13 - column);
            p[2] = static_cast<unsigned char>(column ^ (row * 3));
            p[3] = 255;
        }
    }
    // Both changed pixels lie in the right half, so the left tile stays wholly opaque. A single
    // pixel below 255 is enough to make a tile need its alpha channel.
    colour->data(kTileSize + 10, 20)[3] = 128;
    colour->data(width - 1, 0)[3] = 0;
    osg::ref_ptr<osg::Image> heights = new osg::Image;
    heights->allocateImage(width, height, 1, GL_RGBA, GL_UNSIGNED_BYTE, 1);
    // The heights play no part in what is checked here, but the sink still gets a height band
    // along with the colours.
    std::memset(heights->data(), 0, heights->getTotalSizeInBytes());

    const TestSupport::TempDir out;
    DataCompiler::SMapTileSettings settings;
    settings.outputFolder = out.Prefix();
    settings.resolution = 1.0;
    settings.threads = 2;
    {
        const auto sink = DataCompiler::MakeMapTileSink(settings);
        sink->BeginBlock(0, {0, 0, width, height}, osg::BoundingBox());
        sink->ColourBand(*colour, 0);
        sink->HeightBand(*heights, 0);
        sink->EndBlock();
        sink->Drain();
    }
    // 512 x 256 pixels halve once to 256 x 128, so there are two levels and the base tiles are in
    // folder 1.
    const fs::path base = out.Path() / "map" / "0" / "1";
    EXPECT_EQ(PngColourType(TestSupport::ReadFile(base / "0_0.png")), 2);
    EXPECT_EQ(PngColourType(TestSupport::ReadFile(base / "1_0.png")), 6);
    // The level above is padded below its 128 rows: RGBA.
    EXPECT_EQ(PngColourType(TestSupport::ReadFile(out.Path() / "map" / "0" / "0" / "0_0.png")), 6);
    int wrong = 0;
    for (int tx = 0; tx < 2; ++tx) {
        const osg::ref_ptr<osg::Image> tile = ReadTile(base / (std::to_string(tx) + "_0.png"));
        ASSERT_TRUE(tile && tile->getPixelFormat() == GL_RGBA);
        for (int j = 0; j < kTileSize; ++j) {
            for (int i = 0; i < kTileSize; ++i) {
                // The colour image has its bottom row first, so row j of the tile is stored row
                // height - 1 - j.
                const unsigned char* expected = colour->data(tx * kTileSize + i, height - 1 - j);
                // All four bytes are compared, even for the pixel with alpha 0, so its colour has
                // to survive the encoding too.
                wrong += std::memcmp(TopDownPixel(*tile, i, j), expected, 4) == 0 ? 0 : 1;
            }
        }
    }
    EXPECT_EQ(wrong, 0);
}

TEST(MapTileSink, AbandonedOrShortBlockGetsNoDescription)
{
    const BandFeeder feeder(300, 300);
    const TestSupport::TempDir out;
    DataCompiler::SMapTileSettings settings;
    settings.outputFolder = out.Prefix();
    settings.resolution = 1.0;
    const auto sink = DataCompiler::MakeMapTileSink(settings);
    // The bands stop short of the block's bottom: no description, so no page shows the block.
    feeder.Feed(*sink, {100, 100});
    EXPECT_FALSE(fs::exists(out.Path() / "map" / "5" / "block.json"));
    // The same number may be begun again on the same sink after a short block.
    sink->BeginBlock(5, {0, 0, 300, 300}, osg::BoundingBox());
    sink->AbandonBlock();
    sink->EndBlock();
    EXPECT_FALSE(fs::exists(out.Path() / "map" / "5" / "block.json"));
    // Neither the short block nor the abandoned one may spoil the sink: a complete feed under the
    // same number now gets its description.
    feeder.Feed(*sink, {300});
    EXPECT_TRUE(fs::exists(out.Path() / "map" / "5" / "block.json"));
}

}  // namespace

namespace {

TEST(MapPageFolder, AnObliqueRunInItsDirectionsFolderHasThePageAboveIt)
{
    const TestSupport::TempDir out;
    struct SCase {
        const char* folder;     // the run's output folder, inside `out`
        const char* direction;  // what its view.json says; null for no map data
        const char* page;       // where the page goes, inside `out`
    };
    // The page goes one folder up only when the run's folder bears the name of the direction in
    // its view.json. So north with north moves up, east with north stays, and south without map
    // data stays too. The case west lacks its slash to show that the folder is matched by name.
    for (const SCase& c : {SCase{"north/", "north", ""}, SCase{"west", "west", ""}, SCase{"", "vertical", ""},
                           SCase{"elsewhere/", "north", "elsewhere/"}, SCase{"east/", "north", "east/"},
                           SCase{"south/", nullptr, "south/"}}) {
        SCOPED_TRACE(c.folder);
        const fs::path folder = out.Path() / c.folder;
        fs::create_directories(folder / "map");
        fs::remove(folder / "map" / "view.json");
        if (c.direction != nullptr) {
            TestSupport::WriteFile(folder / "map" / "view.json",
                                   nlohmann::json{{"direction", c.direction}}.dump());
        }
        // A slash is added where the case has none, so MapPageFolderOf is called with a folder
        // ending in a separator each time. An empty folder needs none, because the prefix already
        // ends in one.
        const std::string run =
            out.Prefix() + c.folder +
            (std::string(c.folder).empty() || std::string(c.folder).back() == '/' ? "" : "/");
        // Normalising removes dots and doubled slashes but keeps a final slash, so the result must
        // end in a separator as the expected path does.
        EXPECT_EQ(fs::path(DataCompiler::MapPageFolderOf(run)).lexically_normal(),
                  fs::path(out.Prefix() + c.page).lexically_normal());
    }
}

}  // namespace
