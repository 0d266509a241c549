#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <osg/Image>
#include <osgDB/WriteFile>
#include <sstream>
#include <string>
#include <vector>

#include "DataCompiler/Outputs/GeoTiffExport.h"
#include "DataCompiler/Stitching/MosaicStitching.h"
#include "Scene/HeightEncoding.h"
#include "support/GdalDatasets.h"
#include "support/TestSupport.h"

namespace {

using DataCompiler::GeoTiffWriter;

using Dataset = TestSupport::GdalDataset;
using TestSupport::OpenRaster;

std::vector<float> ReadHeights(GDALDataset& dataset)
{
    const int width = dataset.GetRasterXSize();
    const int height = dataset.GetRasterYSize();
    std::vector<float> values(static_cast<std::size_t>(width) * height);
    EXPECT_EQ(dataset.GetRasterBand(1)->RasterIO(GF_Read, 0, 0, width, height, values.data(), width, height,
                                                 GDT_Float32, 0, 0, nullptr),
              CE_None);
    return values;
}

// A tile's two images as the rendering pass leaves them: covered pixels opaque, the rest the
// clear colour; heights a ramp over the tile, with negative values and one 127-grey pixel.
void WriteTile(const std::string& outputFolder, const std::string& stem, int width, int height)
{
    osg::ref_ptr<osg::Image> colour = new osg::Image;
    osg::ref_ptr<osg::Image> heights = new osg::Image;
    colour->allocateImage(width, height, 1, GL_RGBA, GL_UNSIGNED_BYTE, 1);
    heights->allocateImage(width, height, 1, GL_RGBA, GL_UNSIGNED_BYTE, 1);
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            unsigned char* c = colour->data(column, row);
            unsigned char* h = heights->data(column, row);
            const bool covered = column + row > 2;
            const unsigned char clear[4] = {128, 128, 128, 0};
            const unsigned char drawn[4] = {static_cast<unsigned char>(10 * column),
                                            static_cast<unsigned char>(20 * row), 90, 255};
            std::copy(covered ? drawn : clear, (covered ? drawn : clear) + 4, c);
            const osg::Vec3f packed =
                Vantrel::PackFloatToVec3(static_cast<float>(column * 1.25 - row * 3.5 + 0.3));
            const unsigned char encoded[4] = {static_cast<unsigned char>(packed.x()),
                                              static_cast<unsigned char>(packed.y()),
                                              static_cast<unsigned char>(packed.z()), 255};
            const unsigned char grey[4] = {127, 127, 127, 255};
            std::copy(covered ? (column == 5 && row == 3 ? grey : encoded) : clear,
                      (covered ? (column == 5 && row == 3 ? grey : encoded) : clear) + 4, h);
        }
    }
    ASSERT_TRUE(osgDB::writeImageFile(*colour, outputFolder + stem + "-image.png"));
    ASSERT_TRUE(osgDB::writeImageFile(*heights, outputFolder + stem + "-height.png"));
}

struct SSample {
    double x, y;
    float h;
};

std::vector<SSample> ReadSamples(const std::filesystem::path& path)
{
    std::vector<SSample> samples;
    std::ifstream in(path);
    SSample sample{};
    while (in >> sample.x >> sample.y >> sample.h) {
        samples.push_back(sample);
    }
    return samples;
}

constexpr double kOriginX = 500000.0;
constexpr double kOriginY = 3320000.0;

// Stitches one tile into block 0 with both GeoTIFFs, in EPSG:4547 at the origin above; gives
// the block box.
osg::BoundingBox StitchSingleTile(const TestSupport::TempDir& out, double r,
                                  const DataCompiler::TileRect& tile)
{
    std::filesystem::create_directory(out.Path() / "temp");
    const std::string stem = "temp/" + DataCompiler::FormatTileKey(tile);
    WriteTile(out.Prefix(), stem, tile.width, tile.height);

    const DataCompiler::TileIndex index{{stem, tile}};
    const osg::BoundingBox box(static_cast<float>(tile.x * r), static_cast<float>(tile.y * r), 0.0f,
                               static_cast<float>((tile.x + tile.width) * r),
                               static_cast<float>((tile.y + tile.height) * r), 0.0f);
    GeoTiffWriter writer(out.Prefix(), r, "EPSG:4547", "500000,3320000");
    const DataCompiler::MosaicSink sink = writer.MakeSink();
    DataCompiler::StitchMosaicBlocks(index, {{stem}}, {box}, out.Prefix(), r, "png", "EPSG:4547",
                                     "500000,3320000", {}, &sink);
    writer.Finish();
    return box;
}

std::array<double, 6> Transform(GDALDataset& dataset)
{
    std::array<double, 6> transform{};
    EXPECT_EQ(dataset.GetGeoTransform(transform.data()), CE_None);
    return transform;
}

struct SStitchCase {
    const char* name;
    double resolution;
    DataCompiler::TileRect tile;
};

class StitchedDsm : public ::testing::TestWithParam<SStitchCase> {};

// The DSM holds the same decoded heights as the height samples, at every sampled pixel, and
// the GeoTIFF puts each pixel where the tile rectangle lies on the grid.
TEST_P(StitchedDsm, AgreesWithTheHeightSamplesAndThePixelGrid)
{
    const SStitchCase& c = GetParam();
    TestSupport::TempDir out;
    const double r = c.resolution;
    const osg::BoundingBox box = StitchSingleTile(out, r, c.tile);

    Dataset dsm = OpenRaster(out.Path() / "0dsm.tif");
    ASSERT_TRUE(dsm);
    const int width = dsm->GetRasterXSize();
    const int height = dsm->GetRasterYSize();
    const std::array<double, 6> transform = Transform(*dsm);
    const std::vector<float> values = ReadHeights(*dsm);

    // The mosaic is small, so the height file samples every pixel: its lines are exactly the
    // DSM's pixels with data.
    const std::vector<SSample> samples = ReadSamples(out.Path() / "0image.txt");
    std::size_t withData = 0;
    for (const float value : values) {
        withData += value != -9999.0f;
    }
    ASSERT_GT(samples.size(), 0u);
    EXPECT_EQ(samples.size(), withData);
    for (const SSample& sample : samples) {
        // Each line names its pixel's lower-left corner from the box's minimum.
        const int column = static_cast<int>(std::lround((sample.x - box.xMin()) / r));
        const int row = static_cast<int>(std::lround((sample.y - box.yMin()) / r));
        ASSERT_TRUE(column >= 0 && column < width && row >= 0 && row < height) << sample.x << " " << sample.y;
        const float value = values[static_cast<std::size_t>(height - 1 - row) * width + column];
        EXPECT_NEAR(value, sample.h, 1e-5 * std::max(1.0f, std::fabs(sample.h))) << column << ", " << row;
    }

    // Tile pixel (5, 4) lies in grid cell (tile.x + 5, tile.y + 4): look it up at that cell's
    // centre in world coordinates.
    const double worldX = (c.tile.x + 5 + 0.5) * r + kOriginX;
    const double worldY = (c.tile.y + 4 + 0.5) * r + kOriginY;
    const int pixel = static_cast<int>(std::floor((worldX - transform[0]) / transform[1]));
    const int line = static_cast<int>(std::floor((worldY - transform[3]) / transform[5]));
    ASSERT_TRUE(pixel >= 0 && pixel < width && line >= 0 && line < height);
    const float expected =
        Vantrel::UnpackVec3ToFloat(Vantrel::PackFloatToVec3(static_cast<float>(5 * 1.25 - 4 * 3.5 + 0.3)));
    EXPECT_FLOAT_EQ(values[static_cast<std::size_t>(line) * width + pixel], expected);
    // Outside the geometry (tile pixel (0, 0)) the DSM has no data.
    const int cornerLine =
        static_cast<int>(std::floor(((c.tile.y + 0.5) * r + kOriginY - transform[3]) / transform[5]));
    const int cornerPixel =
        static_cast<int>(std::floor(((c.tile.x + 0.5) * r + kOriginX - transform[0]) / transform[1]));
    EXPECT_EQ(values[static_cast<std::size_t>(cornerLine) * width + cornerPixel], -9999.0f);
}

// At 0.1 the box minimum of a tile at column 7 is the float just below 0.7, so the block frame
// starts one column early and the mosaic holds the tile from its column 1.
INSTANTIATE_TEST_SUITE_P(Frames, StitchedDsm,
                         ::testing::Values(SStitchCase{"ExactGrid", 0.5, {-4, 6, 12, 9}},
                                           SStitchCase{"BoxRoundedBelowTheGrid", 0.1, {7, 3, 12, 9}}),
                         [](const ::testing::TestParamInfo<SStitchCase>& tested) {
                             return std::string(tested.param.name);
                         });

// The world file's last two lines hold the block's corner point, while readers of world files
// take them for the centre of the top-left pixel; the GeoTIFF's geotransform is pixel-is-area
// and starts at the corner itself. Through the world file GDAL places the PNG half a pixel
// left of and above the GeoTIFF.
TEST(StitchedGeoTiff, CornerIsTheGridCornerWhereTheWorldFileIsReadHalfAPixelOff)
{
    TestSupport::TempDir out;
    // Box (-2, 3) to (4, 7.5) at 0.5: a block on the grid, top-left corner (-2, 7.5).
    StitchSingleTile(out, 0.5, {-4, 6, 12, 9});

    std::ifstream worldFile(out.Path() / "0image.pnw");
    double lines[6] = {};
    for (double& line : lines) {
        ASSERT_TRUE(worldFile >> line);
    }
    EXPECT_EQ(lines[4], -2.0);
    EXPECT_EQ(lines[5], 7.5);

    // GDAL reads the extension ".pgw" and the centre-of-pixel convention.
    std::filesystem::copy_file(out.Path() / "0image.pnw", out.Path() / "0image.pgw");
    Dataset png = OpenRaster(out.Path() / "0image.png");
    ASSERT_TRUE(png);
    const std::array<double, 6> fromWorldFile = Transform(*png);
    EXPECT_DOUBLE_EQ(fromWorldFile[0], -2.25);
    EXPECT_DOUBLE_EQ(fromWorldFile[3], 7.75);

    for (const char* name : {"0ortho.tif", "0dsm.tif"}) {
        SCOPED_TRACE(name);
        Dataset tif = OpenRaster(out.Path() / name);
        ASSERT_TRUE(tif);
        EXPECT_STREQ(tif->GetMetadataItem("AREA_OR_POINT"), "Area");
        const std::array<double, 6> transform = Transform(*tif);
        EXPECT_DOUBLE_EQ(transform[0], -2.0 + kOriginX);
        EXPECT_DOUBLE_EQ(transform[3], 7.5 + kOriginY);
        EXPECT_DOUBLE_EQ(transform[0] - kOriginX - fromWorldFile[0], 0.25);
        EXPECT_DOUBLE_EQ(fromWorldFile[3] - (transform[3] - kOriginY), 0.25);
    }
}

}  // namespace
