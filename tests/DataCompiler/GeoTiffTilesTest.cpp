/*
 * Builds repeatable mosaics, has two GeoTiffWriters turn them into a colour and a height GeoTIFF,
 * and compares the results first as rasters, then as raw bytes. One writer is sent through GDAL's
 * drivers and serves as the reference; the other takes the tiled path, fed either whole images or
 * bands from the top down. The pixels derive from a hash of their position, so both writers and
 * repeated runs see the same input. Two smaller tests at the end cover refusals: TIFF data the tag
 * reader must turn away, and tile sets that must not become a file.
 */
#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <osg/Image>
#include <string>
#include <vector>

#include "DataCompiler/Concurrency/ThreadPool.h"
#include "DataCompiler/Outputs/GeoTiffExport.h"
#include "DataCompiler/Outputs/GeoTiffTiles.h"
#include "Scene/HeightEncoding.h"
#include "support/GdalDatasets.h"
#include "support/TestSupport.h"

namespace {

using DataCompiler::BlockFrame;
using DataCompiler::GeoTiffWriter;

using Dataset = TestSupport::GdalDataset;
using TestSupport::OpenRaster;

// Gives noise that depends on nothing but the position, in unsigned arithmetic so that overflow
// wraps instead of being undefined. Position 0,0 hashes to 0, which makes that pixel undrawn in
// the colour mosaic and fill in the height mosaic.
std::uint32_t Hash(int column, int row)
{
    std::uint32_t value =
        static_cast<std::uint32_t>(column) * 73856093u ^ static_cast<std::uint32_t>(row) * 19349663u;
    // The multiplication below carries differences upwards only, so the high bits are folded into
    // the low ones first; Mosaic uses both ends, % 16 as well as >> 24.
    value ^= value >> 13;
    return value * 2654435761u;
}

// Grainy colour with undrawn and semi-transparent pixels; as heights, a slope with noise, the
// fill and the clear colour (no data) and heights the filters drop.
osg::ref_ptr<osg::Image> Mosaic(int width, int height, bool heights)
{
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->allocateImage(width, height, 1, GL_RGBA, GL_UNSIGNED_BYTE, 1);
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            const std::uint32_t noise = Hash(column, row);
            unsigned char* pixel = image->data(column, row);
            if (!heights) {
                const unsigned char alphas[] = {0, 255, 255, 96};
                // The cast keeps the value modulo 256: at column 1200 the ramp alone is 400 and is
                // stored as 144, so wide mosaics get jumps as well as slopes.
                pixel[0] = static_cast<unsigned char>(column / 3 + noise % 16);
                pixel[1] = static_cast<unsigned char>(row / 5 + (noise >> 8) % 16);
                pixel[2] = static_cast<unsigned char>(noise >> 16);
                pixel[3] = alphas[(noise >> 24) % 4];
                continue;
            }
            const unsigned char fill[] = {127, 127, 127, 0};
            const unsigned char clear[] = {128, 128, 128, 0};
            // The order decides ties: a hash divisible by both 11 and 13, such as 143, becomes
            // fill, and the 97 test sees just what these two leave over.
            if (noise % 11 == 0) {
                std::copy(fill, fill + 4, pixel);
            } else if (noise % 13 == 0) {
                std::copy(clear, clear + 4, pixel);
            } else {
                // At column 300, row 100 the slope is 3 - 2 = 1, plus noise below 0.1. A hash
                // divisible by 97 gives 2,000,000 instead, the height to be dropped.
                const float h =
                    noise % 97 == 0 ? 2.0e6f : 0.01f * column - 0.02f * row + (noise % 100) * 1e-3f;
                const osg::Vec3f packed = Vantrel::PackFloatToVec3(h);
                pixel[0] = static_cast<unsigned char>(packed.x());
                pixel[1] = static_cast<unsigned char>(packed.y());
                pixel[2] = static_cast<unsigned char>(packed.z());
                pixel[3] = 255;
            }
        }
    }
    return image;
}

// Reads a band at its own size, so it serves full resolution and overviews alike. The GDAL type
// follows from the sample size alone: one byte reads as GDT_Byte, any other size as GDT_Float32,
// so Sample has to be unsigned char or float.
template <typename Sample>
std::vector<Sample> Pixels(GDALRasterBand& band)
{
    std::vector<Sample> samples(static_cast<std::size_t>(band.GetXSize()) * band.GetYSize());
    const GDALDataType type = sizeof(Sample) == 1 ? GDT_Byte : GDT_Float32;
    // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value. The
    // zero spacings ask GDAL for tightly packed samples.
    EXPECT_EQ(band.RasterIO(GF_Read, 0, 0, band.GetXSize(), band.GetYSize(), samples.data(), band.GetXSize(),
                            band.GetYSize(), type, 0, 0, nullptr),
              CE_None);
    return samples;
}

// Gives empty text both for a dataset without a reference system and for a failed export, so two
// such datasets compare equal. CPLFree accepts null, which covers the case where nothing was
// exported.
std::string Wkt(GDALDataset& dataset)
{
    const OGRSpatialReference* reference = dataset.GetSpatialRef();
    char* text = nullptr;
    if (reference == nullptr || reference->exportToWkt(&text) != OGRERR_NONE) {
        CPLFree(text);
        return std::string();
    }
    const std::string wkt = text;
    CPLFree(text);
    return wkt;
}

// What a reader sees of a GeoTIFF: placement, structure, and every pixel of every level.
void ExpectSameRaster(GDALDataset& written, GDALDataset& gdals)
{
    // Sizes and counts are asserted because the loops below index the second dataset by the counts
    // of the first. An ASSERT leaves just this function; the calling test carries on with its next
    // check.
    ASSERT_EQ(written.GetRasterXSize(), gdals.GetRasterXSize());
    ASSERT_EQ(written.GetRasterYSize(), gdals.GetRasterYSize());
    ASSERT_EQ(written.GetRasterCount(), gdals.GetRasterCount());
    std::array<double, 6> ourTransform{}, theirTransform{};
    EXPECT_EQ(written.GetGeoTransform(ourTransform.data()), CE_None);
    EXPECT_EQ(gdals.GetGeoTransform(theirTransform.data()), CE_None);
    EXPECT_EQ(ourTransform, theirTransform);
    EXPECT_EQ(Wkt(written), Wkt(gdals));
    for (const char* item : {"LAYOUT", "COMPRESSION", "INTERLEAVE", "PREDICTOR"}) {
        // A missing item comes back as null, from which no std::string may be built. The "-" takes
        // its place, so an item present on one side alone shows up as a difference.
        const char* ourValue = written.GetMetadataItem(item, "IMAGE_STRUCTURE");
        const char* theirValue = gdals.GetMetadataItem(item, "IMAGE_STRUCTURE");
        EXPECT_EQ(std::string(ourValue ? ourValue : "-"), std::string(theirValue ? theirValue : "-")) << item;
    }
    for (int index = 1; index <= written.GetRasterCount(); ++index) {
        SCOPED_TRACE(index);
        GDALRasterBand& ours = *written.GetRasterBand(index);
        GDALRasterBand& theirs = *gdals.GetRasterBand(index);
        EXPECT_EQ(ours.GetRasterDataType(), theirs.GetRasterDataType());
        EXPECT_EQ(ours.GetColorInterpretation(), theirs.GetColorInterpretation());
        int ourNoData = 0, theirNoData = 0;
        const double ourValue = ours.GetNoDataValue(&ourNoData);
        const double theirValue = theirs.GetNoDataValue(&theirNoData);
        EXPECT_EQ(ourNoData, theirNoData);
        // The comparison is exact, so a NaN no-data value would fail here even if both files had
        // it. The same holds for NaN among the float pixels below.
        EXPECT_EQ(ourValue, theirValue);
        int ourBlock[2] = {}, theirBlock[2] = {};
        ours.GetBlockSize(&ourBlock[0], &ourBlock[1]);
        theirs.GetBlockSize(&theirBlock[0], &theirBlock[1]);
        EXPECT_EQ(ourBlock[0], theirBlock[0]);
        EXPECT_EQ(ourBlock[1], theirBlock[1]);
        ASSERT_EQ(ours.GetOverviewCount(), theirs.GetOverviewCount());
        const bool bytes = ours.GetRasterDataType() == GDT_Byte;
        for (int level = 0; level <= ours.GetOverviewCount(); ++level) {
            SCOPED_TRACE(level);
            // Level 0 is the band itself and level n is overview n - 1; with two overviews the
            // loop runs over 0, 1 and 2.
            GDALRasterBand* our = level == 0 ? &ours : ours.GetOverview(level - 1);
            GDALRasterBand* their = level == 0 ? &theirs : theirs.GetOverview(level - 1);
            ASSERT_EQ(our->GetXSize(), their->GetXSize());
            ASSERT_EQ(our->GetYSize(), their->GetYSize());
            if (bytes) {
                // Comparing inside EXPECT_TRUE keeps a mismatch from printing the vectors; the
                // traces above name the band and the level.
                EXPECT_TRUE(Pixels<unsigned char>(*our) == Pixels<unsigned char>(*their));
            } else {
                EXPECT_TRUE(Pixels<float>(*our) == Pixels<float>(*their));
            }
        }
    }
}

struct Shape {
    int width;
    int height;
    // Rows a band of the streamed stitching holds; 0 writes the whole mosaic at once.
    int bandRows;
};

class TiledGeoTiffs : public testing::TestWithParam<Shape> {};

// The files written tile by tile against those GDAL's own drivers write from the same mosaic
// (a creation option that repeats the default sends the writer through them).
TEST_P(TiledGeoTiffs, AreGdalsFilesByteForByte)
{
    const Shape shape = GetParam();
    // Separate folders keep the equal file names apart and let the last check list the tiled
    // writer's output alone.
    TestSupport::TempDir ours;
    TestSupport::TempDir gdals;
    GeoTiffWriter tiled(ours.Prefix(), 0.25, "EPSG:4547", "500000,3000000,12.5");
    GeoTiffWriter reference(gdals.Prefix(), 0.25, "EPSG:4547", "500000,3000000,12.5");
    reference.SetCreationOptions({"BLOCKSIZE=512"});
    const BlockFrame frame{40, -7, shape.width, shape.height};
    const osg::ref_ptr<osg::Image> colour = Mosaic(shape.width, shape.height, false);
    const osg::ref_ptr<osg::Image> heights = Mosaic(shape.width, shape.height, true);
    reference.WriteOrthophoto(0, *colour, frame);
    reference.WriteDsm(0, *heights, frame);
    if (shape.bandRows == 0) {
        tiled.WriteOrthophoto(0, *colour, frame);
        tiled.WriteDsm(0, *heights, frame);
    } else {
        const std::unique_ptr<DataCompiler::MosaicBandSink> sink = tiled.MakeBandSink();
        sink->BeginBlock(0, frame, osg::BoundingBox(0, 0, 0, 1, 1, 0));
        // Bands come top down; row 0 of a band is its bottom row in the mosaic.
        for (int top = shape.height; top > 0; top -= shape.bandRows) {
            const int bottom = std::max(0, top - shape.bandRows);
            for (const osg::Image* image : {colour.get(), heights.get()}) {
                osg::ref_ptr<osg::Image> band = new osg::Image;
                // The band borrows the mosaic's memory: the rows lie back to back, so a pointer to
                // the bottom row is enough. NO_DELETE leaves the memory to the mosaic, which
                // outlives the band, and the cast is there because setImage takes a non-const
                // pointer.
                band->setImage(shape.width, top - bottom, 1, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE,
                               const_cast<unsigned char*>(image->data(0, static_cast<unsigned int>(bottom))),
                               osg::Image::NO_DELETE);
                image == colour.get() ? sink->ColourBand(*band, bottom) : sink->HeightBand(*band, bottom);
            }
        }
        sink->EndBlock();
    }
    for (const char* name : {"0ortho.tif", "0dsm.tif"}) {
        SCOPED_TRACE(name);
        Dataset written = OpenRaster(ours.Path() / name);
        Dataset gdal = OpenRaster(gdals.Path() / name);
        ASSERT_TRUE(written);
        ASSERT_TRUE(gdal);
        ExpectSameRaster(*written, *gdal);
        // The same tiles in the same places, IFDs and tags alike.
        EXPECT_TRUE(TestSupport::ReadFile(ours.Path() / name) == TestSupport::ReadFile(gdals.Path() / name));
        const TestSupport::ToolResult check = TestSupport::ValidateCloudOptimized(ours.Path() / name);
        EXPECT_NE(check.out.find("is a valid cloud optimized GeoTIFF"), std::string::npos)
            << check.out << check.err;
    }
    // Nothing but the two files is left behind.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(ours.Path())) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"0dsm.tif", "0ortho.tif"}));
}

// With 512-pixel tiles, 1300 x 700 halves to 650 x 350 and then to 325 x 175, which fits one tile,
// hence two overviews. The last shape arrives in bands of 512, 512 and 76 rows, which line up with
// the tile rows where the 300-row bands do not.
INSTANTIATE_TEST_SUITE_P(Shapes, TiledGeoTiffs,
                         testing::Values(Shape{1300, 700, 0},    // edge tiles on both axes, 2 overviews
                                         Shape{1024, 512, 0},    // whole tiles only
                                         Shape{40, 30, 0},       // one tile, no overviews
                                         Shape{700, 1300, 300},  // bands that end inside a strip
                                         Shape{1030, 1100, 512}));

// The first buffer has the big-endian mark "MM". The second puts its directory at offset 200 of an
// 8-byte file. The third has a readable directory, but its entry claims three doubles, 24 bytes,
// at offset 255 of a 26-byte file. Each must give an empty result without a read past the given
// size.
TEST(PrivateTiffTags, RefuseWhatIsNotALittleEndianClassicTiff)
{
    const unsigned char bigEndian[] = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0};
    const unsigned char cut[] = {'I', 'I', 42, 0, 200, 0, 0, 0};
    // One entry whose value would lie past the end of the file.
    const unsigned char pastTheEnd[] = {'I', 'I', 42, 0, 8, 0,    0, 0, 1, 0, 0x0e, 0x87, 12,
                                        0,   3,   0,  0, 0, 0xff, 0, 0, 0, 0, 0,    0,    0};
    EXPECT_TRUE(DataCompiler::PrivateTiffTags(bigEndian, sizeof bigEndian).empty());
    EXPECT_TRUE(DataCompiler::PrivateTiffTags(cut, sizeof cut).empty());
    EXPECT_TRUE(DataCompiler::PrivateTiffTags(pastTheEnd, sizeof pastTheEnd).empty());
}

TEST(GeoTiffTiles, RowsPastTheBottomOrAnUnfinishedLevelWriteNoFile)
{
    TestSupport::TempDir out;
    const std::shared_ptr<DataCompiler::ThreadPool> pool = DataCompiler::SharedThreadPool();
    // Ten rows of 600 RGBA pixels, 24,000 zero bytes: exactly what the 600 x 10 image takes at
    // level 0.
    const std::vector<unsigned char> rows(static_cast<std::size_t>(600) * 4 * 10);
    {
        // The scope destroys this object before the next one takes the same spill path, and both
        // are gone before the folder is checked for leftovers.
        DataCompiler::CGeoTiffTiles tiles(DataCompiler::ETileSamples::Rgba8, 600, 10, 1, 512, 1, {}, {},
                                          (out.Path() / "spill").string());
        EXPECT_TRUE(tiles.AddRows(0, rows.data(), 10, *pool, 2));
        EXPECT_FALSE(tiles.AddRows(0, rows.data(), 1, *pool, 2));
        EXPECT_FALSE(tiles.Finish((out.Path() / "a.tif").string()));
    }
    {
        DataCompiler::CGeoTiffTiles tiles(DataCompiler::ETileSamples::Rgba8, 600, 10, 1, 512, 1, {}, {},
                                          (out.Path() / "spill").string());
        EXPECT_TRUE(tiles.AddRows(0, rows.data(), 10, *pool, 2));
        // Level 0 has all its rows here, but no other level was given any, and that is enough to
        // keep the set incomplete and Finish from writing.
        EXPECT_FALSE(tiles.Complete());
        EXPECT_FALSE(tiles.Finish((out.Path() / "b.tif").string()));
    }
    EXPECT_TRUE(std::filesystem::is_empty(out.Path()));
}

}  // namespace
