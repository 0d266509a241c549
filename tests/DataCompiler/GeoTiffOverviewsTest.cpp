/*
 * Checks overview pyramids against the ones GDAL builds with its AVERAGE resampling. Pseudo-random
 * rasters with gaps go into COverviewLevels in batches of rows, a callback collects the strips it
 * hands back for each level, and GDAL averages the same raster in an in-memory GeoTIFF for
 * comparison. The later tests go through GeoTiffWriter instead: they write orthophoto and DSM
 * files, read them back and rebuild the overviews from the full-size pixels found in the file.
 * Colour and height rasters share the float Raster type, so one set of helpers serves both.
 */
#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <numeric>
#include <osg/Image>
#include <string>
#include <vector>

#include "DataCompiler/Codecs/OutputFiles.h"
#include "DataCompiler/Concurrency/ThreadPool.h"
#include "DataCompiler/Outputs/GeoTiffExport.h"
#include "DataCompiler/Outputs/GeoTiffOverviews.h"
#include "Scene/HeightEncoding.h"
#include "support/TestSupport.h"

namespace {

using DataCompiler::COverviewLevels;
using DataCompiler::EOverviewPixels;

// The generator, the levels, GDAL's band and the comparison share this value. Float holds it
// exactly, so pixels without data can be found with ==.
constexpr float kNoData = -9999.0f;

// Samples of one raster level, row after row from the top: 4 bytes a pixel for RGBA (stored as
// floats so both kinds share the code), one float for heights.
struct Raster {
    int width = 0;
    int height = 0;
    int channels = 0;
    // Channels are interleaved. The collectors below start with this empty and append strips, so
    // its length also tells how many rows have arrived.
    std::vector<float> samples;
    // Does no bounds check, so callers compare sizes first. In a raster 5 wide with 4 channels,
    // pixel (2, 1) starts at sample (1 * 5 + 2) * 4 = 28.
    const float* Pixel(int x, int y) const
    {
        return samples.data() + (static_cast<std::size_t>(y) * width + x) * channels;
    }
};

// Lets unique_ptr close the dataset on every way out of a scope, early returns from failed
// assertions included.
struct Closer {
    void operator()(GDALDataset* dataset) const { GDALClose(dataset); }
};
using Dataset = std::unique_ptr<GDALDataset, Closer>;

// Every band of a GDAL raster (the file or one of its overviews) as a Raster.
Raster ReadRaster(GDALDataset& dataset, int overview)
{
    const int bands = dataset.GetRasterCount();
    GDALRasterBand* first = dataset.GetRasterBand(1);
    // Overview 0 means the full-size raster, while GDAL counts its overviews from 0, so level 1
    // here is GetOverview(0).
    GDALRasterBand* level = overview == 0 ? first : first->GetOverview(overview - 1);
    EXPECT_NE(level, nullptr);
    // EXPECT does not leave the function, so the missing level has to be caught here. The empty
    // raster then fails the size checks of the caller.
    if (level == nullptr) {
        return {};
    }
    Raster raster{level->GetXSize(), level->GetYSize(), bands, {}};
    raster.samples.resize(static_cast<std::size_t>(raster.width) * raster.height * bands);
    for (int band = 1; band <= bands; ++band) {
        GDALRasterBand* source = dataset.GetRasterBand(band);
        if (overview > 0) {
            source = source->GetOverview(overview - 1);
        }
        // GDAL converts to float and spreads each band over the interleaved layout. Band b starts
        // at sample b - 1; with 4 bands the next pixel is 16 bytes on, and the next row 16 * width
        // bytes on.
        EXPECT_EQ(source->RasterIO(GF_Read, 0, 0, raster.width, raster.height,
                                   raster.samples.data() + band - 1, raster.width, raster.height, GDT_Float32,
                                   static_cast<GSpacing>(sizeof(float)) * bands,
                                   static_cast<GSpacing>(sizeof(float)) * bands * raster.width, nullptr),
                  CE_None);
    }
    return raster;
}

// GDAL's own AVERAGE overviews (gdaladdo -r average) of the raster, levels 1 to `levels`: an
// RGBA GeoTIFF whose fourth band is alpha, or a float one with the nodata value.
std::vector<Raster> GdalAverageLevels(const Raster& full, EOverviewPixels kind, int levels)
{
    GDALAllRegister();
    const bool rgba = kind == EOverviewPixels::MaskedRgba;
    // The name holds only size and kind, so two rasters of the same size and kind share it. That
    // works because the file is unlinked before the function returns.
    const std::string path = "/vsimem/overviews-" + std::to_string(full.width) + "x" +
                             std::to_string(full.height) + (rgba ? "-rgba.tif" : "-dsm.tif");
    char** options = nullptr;
    if (rgba) {
        // The alpha band serves GDAL as the mask of the colour bands, so transparent pixels stay
        // out of its averages.
        options = CSLSetNameValue(options, "PHOTOMETRIC", "RGB");
        options = CSLSetNameValue(options, "ALPHA", "YES");
    }
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    Dataset dataset(driver->Create(path.c_str(), full.width, full.height, full.channels,
                                   rgba ? GDT_Byte : GDT_Float32, options));
    CSLDestroy(options);
    EXPECT_TRUE(dataset);
    std::vector<Raster> result;
    if (!dataset) {
        return result;
    }
    if (!rgba) {
        // This has to come before BuildOverviews; otherwise GDAL would average -9999 into the
        // neighbouring heights as if it were a real one.
        dataset->GetRasterBand(1)->SetNoDataValue(kNoData);
    }
    // RasterIO takes a pointer to non-const data even when writing, hence the copy of the const
    // raster.
    std::vector<float> samples = full.samples;
    // Writes all bands in one call. The null band list means bands 1 to the channel count, and the
    // band spacing of one float matches the interleaved samples.
    EXPECT_EQ(dataset->RasterIO(GF_Write, 0, 0, full.width, full.height, samples.data(), full.width,
                                full.height, GDT_Float32, full.channels, nullptr,
                                static_cast<GSpacing>(sizeof(float)) * full.channels,
                                static_cast<GSpacing>(sizeof(float)) * full.channels * full.width,
                                static_cast<GSpacing>(sizeof(float)), nullptr),
              CE_None);
    std::vector<int> factors;
    for (int level = 1; level <= levels; ++level) {
        // Level n shrinks the full size by 2 to the power n: three levels give the factors 2, 4
        // and 8.
        factors.push_back(1 << level);
    }
    // The 0 and the null list after the factors select all bands. With zero levels, as for a file
    // without overviews, the loop below adds nothing and the result is empty.
    EXPECT_EQ(dataset->BuildOverviews("AVERAGE", levels, factors.data(), 0, nullptr, nullptr, nullptr),
              CE_None);
    for (int level = 1; level <= levels; ++level) {
        result.push_back(ReadRaster(*dataset, level));
    }
    // The dataset must be closed before its in-memory file is removed, since closing may still
    // write to it.
    dataset.reset();
    VSIUnlink(path.c_str());
    return result;
}

// The level as GDAL makes it: the same pixels without data (alpha 0, or the nodata value), and
// values within GDAL's own rounding: 1 in 8 bits (ties), a float's last digits in heights.
void ExpectGdalsAverage(const Raster& actual, const Raster& gdal, EOverviewPixels kind,
                        const std::string& what, bool valuesToo = true)
{
    // Equal sizes are asserted first because the loops index both rasters with the bounds of
    // GDAL's. A failed ASSERT leaves this helper only; the calling test goes on.
    ASSERT_EQ(actual.width, gdal.width) << what;
    ASSERT_EQ(actual.height, gdal.height) << what;
    ASSERT_EQ(actual.samples.size(), gdal.samples.size()) << what;
    int mismatches = 0;
    // Both loops stop at five mismatches, so a wholly wrong level does not flood the log.
    for (int y = 0; y < gdal.height && mismatches < 5; ++y) {
        for (int x = 0; x < gdal.width && mismatches < 5; ++x) {
            const float* mine = actual.Pixel(x, y);
            const float* theirs = gdal.Pixel(x, y);
            bool same = true;
            if (kind == EOverviewPixels::MaskedRgba) {
                // Alpha must agree exactly. Colours are compared only where GDAL's alpha is not 0,
                // as the colour beneath a transparent pixel carries no data.
                same = mine[3] == theirs[3];
                for (int c = 0; c < 3 && same && valuesToo && theirs[3] != 0; ++c) {
                    same = std::fabs(mine[c] - theirs[c]) <= 1.0f;
                }
            } else {
                // Both must be nodata or neither. The tolerance is relative but never below 1e-5:
                // a height of 50 may differ by 0.0005, one of 0.1 by 0.00001.
                same = (mine[0] == kNoData) == (theirs[0] == kNoData) &&
                       (!valuesToo ||
                        std::fabs(mine[0] - theirs[0]) <= 1e-5f * std::max(1.0f, std::fabs(theirs[0])));
            }
            if (!same) {
                ++mismatches;
                ADD_FAILURE() << what << ": pixel " << x << ", " << y << " is " << mine[0] << " / "
                              << mine[3 % gdal.channels] << ", GDAL has " << theirs[0] << " / "
                              << theirs[3 % gdal.channels];
            }
        }
    }
}

// Compares two outputs of the code under test, so unlike the check against GDAL it allows no
// rounding beyond ASSERT_FLOAT_EQ's few units in the last place. It stops at the first difference.
void ExpectSameSamples(const Raster& actual, const Raster& expected, const std::string& what)
{
    ASSERT_EQ(actual.width, expected.width) << what;
    ASSERT_EQ(actual.height, expected.height) << what;
    ASSERT_EQ(actual.samples.size(), expected.samples.size()) << what;
    for (std::size_t i = 0; i < expected.samples.size(); ++i) {
        ASSERT_FLOAT_EQ(actual.samples[i], expected.samples[i])
            << what << " pixel " << i / expected.channels << " channel " << i % expected.channels;
    }
}

// Grainy pixels with an empty corner (whole level pixels without data) and scattered gaps.
Raster MakeFullSize(EOverviewPixels kind, int width, int height)
{
    const int channels = kind == EOverviewPixels::MaskedRgba ? 4 : 1;
    Raster full{width, height, channels,
                std::vector<float>(static_cast<std::size_t>(width) * height * channels)};
    // The fixed seed gives the same raster for the same kind and size on each run, so a failure
    // can be repeated.
    std::uint32_t state = 12345u;
    const auto next = [&state] {
        // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. The shift drops
        // the low bits, as these repeat after short periods in such a generator.
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            float* pixel = full.samples.data() + (static_cast<std::size_t>(y) * width + x) * channels;
            const bool edge = x == 0 || y == 0 || x == width - 1 || y == height - 1;
            // In a raster of 37 x 23 the empty corner is x < 12, y < 7. Two of three border pixels
            // are empty too, and a fifth or so of the rest. next() runs only when the first two
            // conditions fail, so reordering them would change every later pixel.
            const bool empty =
                (x < width / 3 && y < height / 3) || (edge && (x + y) % 3 != 0) || next() % 5 == 0;
            if (kind == EOverviewPixels::HeightsWithNoData) {
                // Heights run from -50 to about 50.3, so a generated one cannot be mistaken for
                // kNoData.
                pixel[0] = empty ? kNoData : static_cast<float>(next() % 100000) / 997.0f - 50.0f;
                continue;
            }
            for (int c = 0; c < 3; ++c) {
                // Colours are drawn for empty pixels as well. An average that wrongly took in
                // transparent pixels would therefore show up in the colours.
                pixel[c] = static_cast<float>(next() % 256);
            }
            pixel[3] = empty ? 0.0f : 255.0f;
        }
    }
    return full;
}

struct SLevelsCase {
    const char* name;
    int width;
    int height;
    int levels;
    // The entries must add up to the height; the test asserts this before it starts.
    std::vector<int> batches;  // full-size rows a call
    // Rows handed to the callback at a time. A level's last strip may be shorter, and a value
    // above the level's height gives a single strip.
    int stripRows;
};

class OverviewLevels : public ::testing::TestWithParam<SLevelsCase> {};

// Whatever the sizes, batches and strips, every level holds GDAL's AVERAGE overview of the same
// raster, its rows handed on in order, strip by strip.
TEST_P(OverviewLevels, EqualGdalsAverageOverviews)
{
    const SLevelsCase& c = GetParam();
    ASSERT_EQ(std::accumulate(c.batches.begin(), c.batches.end(), 0), c.height);
    DataCompiler::ThreadPool pool(3);
    for (const EOverviewPixels kind : {EOverviewPixels::MaskedRgba, EOverviewPixels::HeightsWithNoData}) {
        const bool rgba = kind == EOverviewPixels::MaskedRgba;
        SCOPED_TRACE(rgba ? "rgba" : "heights");
        const Raster full = MakeFullSize(kind, c.width, c.height);
        std::vector<Raster> written(static_cast<std::size_t>(c.levels));
        for (int level = 1; level <= c.levels; ++level) {
            // Each level starts with its final size but no samples. The callback appends to them,
            // so missing or surplus rows show up later as a wrong sample count.
            written[level - 1] = Raster{COverviewLevels::LevelSize(c.width, level),
                                        COverviewLevels::LevelSize(c.height, level),
                                        full.channels,
                                        {}};
        }
        // Called from within AddRows, with bytes for RGBA and floats for heights. Returning true
        // lets the levels go on; false would count as a failed write.
        const COverviewLevels::WriteRowsFn collect = [&](int level, int firstRow, int rows,
                                                         const void* pixels) {
            EXPECT_GE(level, 1);
            EXPECT_LE(level, c.levels);
            // The samples collected so far tell which row must come next. In a level 10 wide with
            // 4 channels, a strip with firstRow 4 needs 4 * 10 * 4 = 160 samples already there, so
            // a skipped, repeated or swapped strip fails.
            Raster& target = written[static_cast<std::size_t>(level - 1)];
            // In order, in strips, each but the level's last one whole.
            EXPECT_EQ(firstRow * target.width * target.channels, static_cast<int>(target.samples.size()));
            EXPECT_TRUE(rows == c.stripRows || firstRow + rows == target.height) << level << " " << firstRow;
            const std::size_t count = static_cast<std::size_t>(rows) * target.width * target.channels;
            if (rgba) {
                const auto* bytes = static_cast<const unsigned char*>(pixels);
                target.samples.insert(target.samples.end(), bytes, bytes + count);
            } else {
                const auto* floats = static_cast<const float*>(pixels);
                target.samples.insert(target.samples.end(), floats, floats + count);
            }
            return true;
        };

        // One object takes the whole raster: its state lasts across the batches, so a level row
        // may need full-size rows from two calls.
        COverviewLevels levels(kind, c.width, c.height, c.levels, kNoData, c.stripRows);
        int row = 0;
        for (const int rows : c.batches) {
            // Complete() must stay false until the last batch is in, so it is asked before each
            // one.
            EXPECT_FALSE(levels.Complete());
            // With batches of 1, 4, 7 and 11 rows, the third begins at row 5. At 37 pixels by 4
            // channels that is sample 740, and its end is 740 + 7 * 148 = 1776.
            const std::size_t begin = static_cast<std::size_t>(row) * c.width * full.channels;
            const std::size_t end = begin + static_cast<std::size_t>(rows) * c.width * full.channels;
            std::vector<unsigned char> bytes(full.samples.begin() + begin, full.samples.begin() + end);
            std::vector<float> floats(full.samples.begin() + begin, full.samples.begin() + end);
            // The cast gives both branches the common type const void*. The buffers last for this
            // pass only, so the levels must keep for themselves what they still need from these
            // rows.
            ASSERT_TRUE(levels.AddRows(rgba ? static_cast<const void*>(bytes.data()) : floats.data(), rows,
                                       pool, 3, collect));
            row += rows;
        }
        EXPECT_TRUE(levels.Complete());
        // For shapes outside the claim only the comparison is left out; the order, strip and
        // completeness checks above have already run.
        if (!COverviewLevels::MatchesGdalsAverage(c.width, c.height, c.levels)) {
            continue;
        }
        const std::vector<Raster> gdal = GdalAverageLevels(full, kind, c.levels);
        ASSERT_EQ(gdal.size(), written.size());
        for (int level = 1; level <= c.levels; ++level) {
            ExpectGdalsAverage(written[level - 1], gdal[level - 1], kind, "level " + std::to_string(level));
        }
    }
}

// The cases mix odd sizes, single rows and columns, batches that split level rows, and strips
// longer than a level: 512 rows for a raster of 9 make each level one short last strip.
INSTANTIATE_TEST_SUITE_P(Shapes, OverviewLevels,
                         ::testing::Values(SLevelsCase{"OnePixel", 1, 1, 1, {1}, 1},
                                           SLevelsCase{"TwoByOne", 2, 1, 1, {1}, 1},
                                           SLevelsCase{"ThreeByThree", 3, 3, 2, {2, 1}, 1},
                                           SLevelsCase{"OddSizesUnevenBatches", 37, 23, 3, {1, 4, 7, 11}, 4},
                                           SLevelsCase{"DownToOnePixel", 16, 9, 4, {9}, 512},
                                           SLevelsCase{"OneColumnOddStrips", 1, 13, 4, {2, 2, 2, 2, 5}, 3},
                                           SLevelsCase{"OneRowDownToOnePixel", 13, 1, 4, {1}, 3},
                                           SLevelsCase{"ThreeRowsTall", 1629, 3, 4, {2, 1}, 2},
                                           SLevelsCase{"RowsOneByOne", 5, 7, 2, {1, 1, 1, 1, 1, 1, 1}, 2},
                                           SLevelsCase{"LongerThanABatch", 300, 301, 2, {301}, 64},
                                           SLevelsCase{"LargeOddBlock", 1629, 1807, 4, {500, 1, 1306}, 128}),
                         [](const ::testing::TestParamInfo<SLevelsCase>& tested) {
                             // GoogleTest builds the test's name from this, so it must be unique
                             // within the list and hold only letters, digits or underscores.
                             return std::string(tested.param.name);
                         });

// Every raster up to 24 x 24, each down to one pixel or, for the tall and narrow shapes GDAL averages
// otherwise, down to the last level the levels claim: wherever they claim to be GDAL's, they are,
// pixels without data included.
TEST(OverviewLevels, EqualGdalsAverageOnEverySmallSizeTheyClaim)
{
    DataCompiler::ThreadPool pool(2);
    // Keeps the test from passing without testing. Of the 576 shapes more than 518 must be
    // claimed, so a MatchesGdalsAverage that refused most of them would fail at the end.
    int claimed = 0;
    for (int width = 1; width <= 24; ++width) {
        for (int height = 1; height <= 24; ++height) {
            int levels = 1;
            // Finds the first level whose longer side is one pixel. Counting starts at 1, so even
            // a 1 x 1 raster gets a level.
            while (COverviewLevels::LevelSize(std::max(width, height), levels) > 1) {
                ++levels;
            }
            // Steps back to the deepest level count that is claimed. Testing levels > 0 first ends
            // the search at 0 without asking about zero levels, and such shapes are skipped.
            while (levels > 0 && !COverviewLevels::MatchesGdalsAverage(width, height, levels)) {
                --levels;
            }
            if (levels == 0) {
                continue;
            }
            ++claimed;
            for (const EOverviewPixels kind :
                 {EOverviewPixels::MaskedRgba, EOverviewPixels::HeightsWithNoData}) {
                const bool rgba = kind == EOverviewPixels::MaskedRgba;
                const std::string what =
                    std::to_string(width) + "x" + std::to_string(height) + (rgba ? " rgba" : " heights");
                const Raster full = MakeFullSize(kind, width, height);
                std::vector<Raster> written;
                for (int level = 1; level <= levels; ++level) {
                    written.push_back(Raster{COverviewLevels::LevelSize(width, level),
                                             COverviewLevels::LevelSize(height, level),
                                             full.channels,
                                             {}});
                }
                // The first row is ignored here, but strips are still appended as they come, so a
                // wrong order would misplace pixels and a wrong number of rows would fail the size
                // check.
                const COverviewLevels::WriteRowsFn collect = [&](int level, int, int rows,
                                                                 const void* pixels) {
                    Raster& target = written[static_cast<std::size_t>(level - 1)];
                    const std::size_t count = static_cast<std::size_t>(rows) * target.width * target.channels;
                    if (rgba) {
                        const auto* bytes = static_cast<const unsigned char*>(pixels);
                        target.samples.insert(target.samples.end(), bytes, bytes + count);
                    } else {
                        const auto* floats = static_cast<const float*>(pixels);
                        target.samples.insert(target.samples.end(), floats, floats + count);
                    }
                    return true;
                };
                // The whole raster goes in with one call, while strips of 4 rows still split the
                // taller levels.
                COverviewLevels made(kind, width, height, levels, kNoData, 4);
                const std::vector<unsigned char> bytes(full.samples.begin(), full.samples.end());
                ASSERT_TRUE(made.AddRows(rgba ? static_cast<const void*>(bytes.data()) : full.samples.data(),
                                         height, pool, 2, collect))
                    << what;
                ASSERT_TRUE(made.Complete()) << what;
                const std::vector<Raster> gdal = GdalAverageLevels(full, kind, levels);
                ASSERT_EQ(gdal.size(), written.size()) << what;
                for (int level = 1; level <= levels; ++level) {
                    ExpectGdalsAverage(written[level - 1], gdal[level - 1], kind,
                                       what + " level " + std::to_string(level));
                }
            }
        }
    }
    // All but the shapes one or two pixels wide and taller than that.
    EXPECT_GT(claimed, 24 * 24 * 9 / 10);
}

TEST(OverviewLevels, RefuseRowsPastTheBottomAndStopAfterAFailedWrite)
{
    DataCompiler::ThreadPool pool(2);
    const std::vector<float> rows(8 * 4, 1.0f);
    const COverviewLevels::WriteRowsFn accept = [](int, int, int, const void*) { return true; };
    // Four rows are offered to a raster of three. The refusal is lasting: the next call brings
    // three rows, which would have fitted, and must fail too.
    COverviewLevels tooMany(EOverviewPixels::HeightsWithNoData, 8, 3, 1, kNoData, 512);
    EXPECT_FALSE(tooMany.AddRows(rows.data(), 4, pool, 2, accept));
    EXPECT_FALSE(tooMany.AddRows(rows.data(), 3, pool, 2, accept));
    EXPECT_FALSE(tooMany.Complete());

    int writes = 0;
    const COverviewLevels::WriteRowsFn refuse = [&writes](int, int, int, const void*) {
        ++writes;
        return false;
    };
    // With strips of one row, the first two full-size rows already fill a level row and cause a
    // write, which is refused. The second call must fail without trying again, so the count stays
    // at 1.
    COverviewLevels failing(EOverviewPixels::HeightsWithNoData, 8, 4, 1, kNoData, 1);
    EXPECT_FALSE(failing.AddRows(rows.data(), 2, pool, 2, refuse));
    EXPECT_FALSE(failing.AddRows(rows.data(), 2, pool, 2, refuse));
    EXPECT_EQ(writes, 1);
    EXPECT_FALSE(failing.Complete());
}

// ---- The GeoTIFFs' overviews ------------------------------------------------------------------

// A mosaic as the stitching hands it over: undrawn fill in the lower left, elsewhere grainy colour
// whose channels also decode as heights (those beyond the height limit left out of the DSM).
osg::ref_ptr<osg::Image> MakeMosaic(int width, int height)
{
    osg::ref_ptr<osg::Image> image = new osg::Image;
    // A packing of 1 leaves no padding between rows. The streamed test depends on it when it
    // copies several rows as one run of bytes.
    image->allocateImage(width, height, 1, GL_RGBA, GL_UNSIGNED_BYTE, 1);
    std::uint32_t state = 99u;
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            unsigned char* pixel = image->data(column, row);
            state = state * 1664525u + 1013904223u;
            // OSG images count rows from the bottom, so low rows and columns are the lower left.
            // Outside that corner about one pixel in 16 is undrawn too, where the top four bits of
            // the state are 0.
            const bool drawn = !(column < width / 2 && row < height / 3) && (state >> 28) != 0;
            // Gives heights from -1000 to about 1857 in steps of a seventh. Their packed bytes
            // serve as the colour, so one image can feed both the orthophoto and the DSM.
            const osg::Vec3f packed =
                Vantrel::PackFloatToVec3(static_cast<float>((state >> 8) % 20000) / 7.0f - 1000.0f);
            const unsigned char drawnPixel[4] = {static_cast<unsigned char>(packed.x()),
                                                 static_cast<unsigned char>(packed.y()),
                                                 static_cast<unsigned char>(packed.z()), 255};
            const unsigned char fill[4] = {127, 127, 127, 0};
            std::copy(drawn ? drawnPixel : fill, (drawn ? drawnPixel : fill) + 4, pixel);
        }
    }
    return image;
}

// The streamed block (bands of 300 rows, so the tile strips cross bands) and the whole mosaic give
// the same files at every level, and each overview is GDAL's AVERAGE overview of the file's own
// full-size pixels.
TEST(GeoTiffOverviews, StreamedAndWholeMosaicGiveTheSameAveragesAtEveryLevel)
{
    const int width = 700;
    const int height = 1300;
    const int bandRows = 300;
    const osg::ref_ptr<osg::Image> mosaic = MakeMosaic(width, height);
    const DataCompiler::BlockFrame frame{0, 0, width, height};
    TestSupport::TempDir wholeOut;
    TestSupport::TempDir streamedOut;
    std::vector<std::string> warnings;
    const auto warn = [&warnings](const std::string& w) { warnings.push_back(w); };
    {
        // The writers and the sink live in this inner scope, so they are destroyed before the
        // files are opened for reading.
        DataCompiler::GeoTiffWriter whole(wholeOut.Prefix(), 0.5, "EPSG:4547", "500000,3000000", warn);
        whole.WriteOrthophoto(0, *mosaic, frame);
        whole.WriteDsm(0, *mosaic, frame);
        DataCompiler::GeoTiffWriter streamed(streamedOut.Prefix(), 0.5, "EPSG:4547", "500000,3000000", warn);
        const std::unique_ptr<DataCompiler::MosaicBandSink> sink = streamed.MakeBandSink();
        // The box has to fit the frame at the pixel size of 0.5: 700 x 1300 pixels make 350 x 650
        // units.
        sink->BeginBlock(0, frame, osg::BoundingBox(0, 0, 0, width * 0.5f, height * 0.5f, 0));
        for (int fileBegin = 0; fileBegin < height; fileBegin += bandRows) {
            const int rows = std::min(bandRows, height - fileBegin);
            // Bands go from the top of the file down, while image rows count from the bottom. The
            // first band of 300 starts at image row 1000; the last has the remaining 100 rows and
            // starts at row 0.
            const int bottomRow = height - (fileBegin + rows);
            osg::ref_ptr<osg::Image> band = new osg::Image;
            band->allocateImage(width, rows, 1, GL_RGBA, GL_UNSIGNED_BYTE, 1);
            std::copy(mosaic->data(0, static_cast<unsigned int>(bottomRow)),
                      mosaic->data(0, static_cast<unsigned int>(bottomRow)) + band->getTotalSizeInBytes(),
                      band->data());
            // Colour and height get the same band and the same bottom row, and both are handed
            // over before the next band.
            sink->ColourBand(*band, bottomRow);
            sink->HeightBand(*band, bottomRow);
        }
        sink->EndBlock();
    }
    EXPECT_TRUE(warnings.empty());
    // Factors 2, 4 and 8: the smallest overview is the first no longer than 256 pixels.
    const int expectedLevels = 3;
    // The longer side of 1300 halves to 650 and 325, both still above 256, and the third halving
    // goes below it, hence three levels.
    for (const char* name : {"0ortho.tif", "0dsm.tif"}) {
        SCOPED_TRACE(name);
        const bool rgba = std::string(name) == "0ortho.tif";
        Dataset wholeFile(GDALDataset::Open((wholeOut.Path() / name).string().c_str(), GDAL_OF_RASTER));
        Dataset streamedFile(GDALDataset::Open((streamedOut.Path() / name).string().c_str(), GDAL_OF_RASTER));
        ASSERT_TRUE(wholeFile && streamedFile);
        // After EndBlock the result must stand under its final name, with no partial file left
        // beside it.
        EXPECT_FALSE(
            std::filesystem::exists(DataCompiler::PartialFileName((streamedOut.Path() / name).string())));
        for (int band = 1; band <= streamedFile->GetRasterCount(); ++band) {
            // Overviews belong to single bands in GDAL, so the count is asserted for each band
            // before any level is read.
            ASSERT_EQ(streamedFile->GetRasterBand(band)->GetOverviewCount(), expectedLevels);
        }
        const Raster full = ReadRaster(*streamedFile, 0);
        ExpectSameSamples(ReadRaster(*wholeFile, 0), full, "full size");
        for (int level = 1; level <= expectedLevels; ++level) {
            const Raster overview = ReadRaster(*streamedFile, level);
            ExpectSameSamples(overview, ReadRaster(*wholeFile, level),
                              "whole, level " + std::to_string(level));
            const EOverviewPixels kind =
                rgba ? EOverviewPixels::MaskedRgba : EOverviewPixels::HeightsWithNoData;
            ExpectGdalsAverage(overview, GdalAverageLevels(full, kind, expectedLevels)[level - 1], kind,
                               "GDAL, level " + std::to_string(level));
        }
    }
}

// Both files of blocks of every kind of shape, tall and narrow ones included, with undrawn pixels
// along every edge: each overview level is GDAL's AVERAGE overview of the file's own full-size
// pixels.
TEST(GeoTiffOverviews, EqualGdalsAverageOnEveryShapeOfBlock)
{
    struct SShape {
        int width;
        int height;
    };
    // The longer side decides whether a file gets overviews, so the list has shapes on both sides
    // of 256, some of them only 1 to 3 pixels across.
    const SShape shapes[] = {{1, 1},    {3, 2},     {1, 300},   {2, 600},    {3, 1807},
                             {1807, 3}, {90, 2000}, {513, 257}, {1629, 1807}};
    for (const SShape& shape : shapes) {
        const std::string what = std::to_string(shape.width) + "x" + std::to_string(shape.height);
        SCOPED_TRACE(what);
        const osg::ref_ptr<osg::Image> mosaic = MakeMosaic(shape.width, shape.height);
        for (int row = 0; row < shape.height; ++row) {
            for (int column = 0; column < shape.width; ++column) {
                const bool edge =
                    column == 0 || row == 0 || column == shape.width - 1 || row == shape.height - 1;
                // Leaves one border pixel in three drawn: columns 0, 3, 6 and so on in row 0. In
                // the 1 x 300 block every pixel lies on the border, so the pattern covers it all.
                if (edge && (column + row) % 3 != 0) {
                    unsigned char* pixel = mosaic->data(column, row);
                    // The same values as MakeMosaic's fill, so these pixels look like any other
                    // undrawn ones.
                    std::fill(pixel, pixel + 3, static_cast<unsigned char>(127));
                    pixel[3] = 0;
                }
            }
        }
        TestSupport::TempDir out;
        std::vector<std::string> warnings;
        DataCompiler::GeoTiffWriter writer(out.Prefix(), 0.5, "EPSG:4547", "500000,3000000",
                                           [&warnings](const std::string& w) { warnings.push_back(w); });
        const DataCompiler::BlockFrame frame{0, 0, shape.width, shape.height};
        // The writer is still alive when the files are opened below, so both calls must have
        // finished their files by the time they return.
        writer.WriteOrthophoto(0, *mosaic, frame);
        writer.WriteDsm(0, *mosaic, frame);
        EXPECT_TRUE(warnings.empty());
        for (const char* name : {"0ortho.tif", "0dsm.tif"}) {
            SCOPED_TRACE(name);
            const EOverviewPixels kind = std::string(name) == "0ortho.tif"
                                             ? EOverviewPixels::MaskedRgba
                                             : EOverviewPixels::HeightsWithNoData;
            Dataset file(GDALDataset::Open((out.Path() / name).string().c_str(), GDAL_OF_RASTER));
            ASSERT_TRUE(file);
            const int levels = file->GetRasterBand(1)->GetOverviewCount();
            // Overviews must exist exactly when the longer side exceeds 256: 1 x 300 needs them, 3
            // x 2 does not. Without any, the level loop below does not run.
            EXPECT_EQ(levels > 0, std::max(shape.width, shape.height) > 256);
            const Raster full = ReadRaster(*file, 0);
            const std::vector<Raster> gdal = GdalAverageLevels(full, kind, levels);
            for (int level = 1; level <= levels; ++level) {
                ExpectGdalsAverage(ReadRaster(*file, level), gdal[level - 1], kind,
                                   what + " level " + std::to_string(level));
            }
        }
    }
}

}  // namespace
