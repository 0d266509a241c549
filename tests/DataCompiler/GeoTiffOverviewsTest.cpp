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

#include "DataCompiler/GeoTiffExport.h"
#include "DataCompiler/GeoTiffOverviews.h"
#include "DataCompiler/OutputFiles.h"
#include "DataCompiler/ThreadPool.h"
#include "Scene/HeightEncoding.h"
#include "support/TestSupport.h"

namespace {

using DataCompiler::COverviewLevels;
using DataCompiler::EOverviewPixels;

constexpr float kNoData = -9999.0f;

// Samples of one raster level, row after row from the top: 4 bytes a pixel for RGBA (stored as
// floats so both kinds share the code), one float for heights.
struct Raster {
    int width = 0;
    int height = 0;
    int channels = 0;
    std::vector<float> samples;
    const float* Pixel(int x, int y) const
    {
        return samples.data() + (static_cast<std::size_t>(y) * width + x) * channels;
    }
};

// The average taken straight from the full-size pixels: each level pixel over the full-size
// pixels with data among those it covers.
Raster ReferenceLevel(const Raster& full, EOverviewPixels kind, int level)
{
    Raster out{COverviewLevels::LevelSize(full.width, level),
               COverviewLevels::LevelSize(full.height, level),
               full.channels,
               {}};
    out.samples.resize(static_cast<std::size_t>(out.width) * out.height * out.channels);
    const int side = 1 << level;
    for (int cy = 0; cy < out.height; ++cy) {
        for (int cx = 0; cx < out.width; ++cx) {
            double sums[3] = {0, 0, 0};
            std::uint64_t count = 0;
            for (int y = cy * side; y < std::min(full.height, (cy + 1) * side); ++y) {
                for (int x = cx * side; x < std::min(full.width, (cx + 1) * side); ++x) {
                    const float* pixel = full.Pixel(x, y);
                    const bool withData =
                        kind == EOverviewPixels::MaskedRgba ? pixel[3] != 0 : pixel[0] != kNoData;
                    if (!withData) {
                        continue;
                    }
                    ++count;
                    for (int c = 0; c < std::min(3, full.channels); ++c) {
                        sums[c] += pixel[c];
                    }
                }
            }
            float* target =
                out.samples.data() + (static_cast<std::size_t>(cy) * out.width + cx) * out.channels;
            if (kind == EOverviewPixels::HeightsWithNoData) {
                target[0] = count == 0 ? kNoData : static_cast<float>(sums[0] / static_cast<double>(count));
                continue;
            }
            for (int c = 0; c < 3; ++c) {
                // Rounded half up, as GDAL's own averaging rounds.
                target[c] = count == 0 ? 0.0f : std::floor(static_cast<float>(sums[c] / count) + 0.5f);
            }
            target[3] = count == 0 ? 0.0f : 255.0f;
        }
    }
    return out;
}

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
    std::uint32_t state = 12345u;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            float* pixel = full.samples.data() + (static_cast<std::size_t>(y) * width + x) * channels;
            const bool empty = (x < width / 3 && y < height / 3) || next() % 5 == 0;
            if (kind == EOverviewPixels::HeightsWithNoData) {
                pixel[0] = empty ? kNoData : static_cast<float>(next() % 100000) / 997.0f - 50.0f;
                continue;
            }
            for (int c = 0; c < 3; ++c) {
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
    std::vector<int> batches;  // full-size rows a call
    int stripRows;
};

class OverviewLevels : public ::testing::TestWithParam<SLevelsCase> {};

// Whatever the batches and strips, every level holds the straight average of the full-size pixels,
// its rows handed on in order, strip by strip.
TEST_P(OverviewLevels, AverageThePixelsWithDataOfEveryCoveredFullSizePixel)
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
            written[level - 1] = Raster{COverviewLevels::LevelSize(c.width, level),
                                        COverviewLevels::LevelSize(c.height, level),
                                        full.channels,
                                        {}};
        }
        const COverviewLevels::WriteRowsFn collect = [&](int level, int firstRow, int rows,
                                                         const void* pixels) {
            EXPECT_GE(level, 1);
            EXPECT_LE(level, c.levels);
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

        COverviewLevels levels(kind, c.width, c.height, c.levels, kNoData, c.stripRows);
        int row = 0;
        for (const int rows : c.batches) {
            EXPECT_FALSE(levels.Complete());
            const std::size_t begin = static_cast<std::size_t>(row) * c.width * full.channels;
            const std::size_t end = begin + static_cast<std::size_t>(rows) * c.width * full.channels;
            std::vector<unsigned char> bytes(full.samples.begin() + begin, full.samples.begin() + end);
            std::vector<float> floats(full.samples.begin() + begin, full.samples.begin() + end);
            ASSERT_TRUE(levels.AddRows(rgba ? static_cast<const void*>(bytes.data()) : floats.data(), rows,
                                       pool, 3, collect));
            row += rows;
        }
        EXPECT_TRUE(levels.Complete());
        for (int level = 1; level <= c.levels; ++level) {
            ExpectSameSamples(written[level - 1], ReferenceLevel(full, kind, level),
                              "level " + std::to_string(level));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, OverviewLevels,
                         ::testing::Values(SLevelsCase{"OddSizesUnevenBatches", 37, 23, 3, {1, 4, 7, 11}, 4},
                                           SLevelsCase{"DownToOnePixel", 16, 9, 5, {9}, 512},
                                           SLevelsCase{"OneColumnOddStrips", 1, 13, 4, {2, 2, 2, 2, 5}, 3},
                                           SLevelsCase{"RowsOneByOne", 5, 7, 2, {1, 1, 1, 1, 1, 1, 1}, 2},
                                           SLevelsCase{"LongerThanABatch", 300, 301, 2, {301}, 64}),
                         [](const ::testing::TestParamInfo<SLevelsCase>& tested) {
                             return std::string(tested.param.name);
                         });

TEST(OverviewLevels, RefuseRowsPastTheBottomAndStopAfterAFailedWrite)
{
    DataCompiler::ThreadPool pool(2);
    const std::vector<float> rows(8 * 4, 1.0f);
    const COverviewLevels::WriteRowsFn accept = [](int, int, int, const void*) { return true; };
    COverviewLevels tooMany(EOverviewPixels::HeightsWithNoData, 8, 3, 1, kNoData, 512);
    EXPECT_FALSE(tooMany.AddRows(rows.data(), 4, pool, 2, accept));
    EXPECT_FALSE(tooMany.AddRows(rows.data(), 3, pool, 2, accept));
    EXPECT_FALSE(tooMany.Complete());

    int writes = 0;
    const COverviewLevels::WriteRowsFn refuse = [&writes](int, int, int, const void*) {
        ++writes;
        return false;
    };
    COverviewLevels failing(EOverviewPixels::HeightsWithNoData, 8, 4, 1, kNoData, 1);
    EXPECT_FALSE(failing.AddRows(rows.data(), 2, pool, 2, refuse));
    EXPECT_FALSE(failing.AddRows(rows.data(), 2, pool, 2, refuse));
    EXPECT_EQ(writes, 1);
    EXPECT_FALSE(failing.Complete());
}

// ---- The GeoTIFFs' overviews ------------------------------------------------------------------

struct Closer {
    void operator()(GDALDataset* dataset) const { GDALClose(dataset); }
};
using Dataset = std::unique_ptr<GDALDataset, Closer>;

// Every band of a GDAL raster (the file or one of its overviews) as a Raster.
Raster ReadRaster(GDALDataset& dataset, int overview)
{
    const int bands = dataset.GetRasterCount();
    GDALRasterBand* first = dataset.GetRasterBand(1);
    GDALRasterBand* level = overview == 0 ? first : first->GetOverview(overview - 1);
    EXPECT_NE(level, nullptr);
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
        EXPECT_EQ(source->RasterIO(GF_Read, 0, 0, raster.width, raster.height,
                                   raster.samples.data() + band - 1, raster.width, raster.height, GDT_Float32,
                                   static_cast<GSpacing>(sizeof(float)) * bands,
                                   static_cast<GSpacing>(sizeof(float)) * bands * raster.width, nullptr),
                  CE_None);
    }
    return raster;
}

// A mosaic as the stitching hands it over: undrawn fill in the lower left, elsewhere grainy colour
// whose channels also decode as heights (those beyond the height limit left out of the DSM).
osg::ref_ptr<osg::Image> MakeMosaic(int width, int height)
{
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->allocateImage(width, height, 1, GL_RGBA, GL_UNSIGNED_BYTE, 1);
    std::uint32_t state = 99u;
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            unsigned char* pixel = image->data(column, row);
            state = state * 1664525u + 1013904223u;
            const bool drawn = !(column < width / 2 && row < height / 3) && (state >> 28) != 0;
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
// the same files at every level, and each overview is the straight average of the file's own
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
        DataCompiler::GeoTiffWriter whole(wholeOut.Prefix(), 0.5, "EPSG:4547", "500000,3000000", warn);
        whole.WriteOrthophoto(0, *mosaic, frame);
        whole.WriteDsm(0, *mosaic, frame);
        DataCompiler::GeoTiffWriter streamed(streamedOut.Prefix(), 0.5, "EPSG:4547", "500000,3000000", warn);
        const std::unique_ptr<DataCompiler::MosaicBandSink> sink = streamed.MakeBandSink();
        sink->BeginBlock(0, frame, osg::BoundingBox(0, 0, 0, width * 0.5f, height * 0.5f, 0));
        for (int fileBegin = 0; fileBegin < height; fileBegin += bandRows) {
            const int rows = std::min(bandRows, height - fileBegin);
            const int bottomRow = height - (fileBegin + rows);
            osg::ref_ptr<osg::Image> band = new osg::Image;
            band->allocateImage(width, rows, 1, GL_RGBA, GL_UNSIGNED_BYTE, 1);
            std::copy(mosaic->data(0, static_cast<unsigned int>(bottomRow)),
                      mosaic->data(0, static_cast<unsigned int>(bottomRow)) + band->getTotalSizeInBytes(),
                      band->data());
            sink->ColourBand(*band, bottomRow);
            sink->HeightBand(*band, bottomRow);
        }
        sink->EndBlock();
    }
    EXPECT_TRUE(warnings.empty());
    // Factors 2, 4 and 8: the smallest overview is the first no longer than 256 pixels.
    const int expectedLevels = 3;
    for (const char* name : {"0ortho.tif", "0dsm.tif"}) {
        SCOPED_TRACE(name);
        const bool rgba = std::string(name) == "0ortho.tif";
        Dataset wholeFile(GDALDataset::Open((wholeOut.Path() / name).string().c_str(), GDAL_OF_RASTER));
        Dataset streamedFile(GDALDataset::Open((streamedOut.Path() / name).string().c_str(), GDAL_OF_RASTER));
        ASSERT_TRUE(wholeFile && streamedFile);
        EXPECT_FALSE(
            std::filesystem::exists(DataCompiler::PartialFileName((streamedOut.Path() / name).string())));
        for (int band = 1; band <= streamedFile->GetRasterCount(); ++band) {
            ASSERT_EQ(streamedFile->GetRasterBand(band)->GetOverviewCount(), expectedLevels);
        }
        const Raster full = ReadRaster(*streamedFile, 0);
        ExpectSameSamples(ReadRaster(*wholeFile, 0), full, "full size");
        for (int level = 1; level <= expectedLevels; ++level) {
            const Raster overview = ReadRaster(*streamedFile, level);
            ExpectSameSamples(overview, ReadRaster(*wholeFile, level),
                              "whole, level " + std::to_string(level));
            ExpectSameSamples(
                overview,
                ReferenceLevel(full, rgba ? EOverviewPixels::MaskedRgba : EOverviewPixels::HeightsWithNoData,
                               level),
                "reference, level " + std::to_string(level));
        }
    }
}

}  // namespace
