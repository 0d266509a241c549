// End to end: two tiles whose rectangles overlap by 2 m, one of them drawing only a triangle of
// its rectangle, in either stem order and through every stitching schedule. Every pixel either
// tile drew is drawn in the colour image, the height samples and the GeoTIFFs; where both drew,
// the tile whose stem sorts later shows.
#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <osg/Geode>
#include <osg/Geometry>
#include <osg/PagedLOD>
#include <osgDB/WriteFile>
#include <sstream>
#include <string>
#include <vector>

#include "DataCompiler/CompilerText.h"
#include "OrthoTestSupport.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

constexpr double kResolution = 0.5;
constexpr float kSquareHeight = 5.0f;
constexpr float kTriangleHeight = 7.0f;

// A tile folder of a root file that pages in one leaf holding `corners`, taken three at a time
// as triangles at height `z`.
void WriteTile(const fs::path& dataset, const std::string& name, const std::vector<osg::Vec2f>& corners,
               float z)
{
    const fs::path folder = dataset / "Data" / name;
    fs::create_directories(folder);
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    for (const osg::Vec2f& corner : corners) {
        vertices->push_back(osg::Vec3f(corner.x(), corner.y(), z));
    }
    osg::ref_ptr<osg::Geometry> geometry = new osg::Geometry;
    geometry->setVertexArray(vertices.get());
    geometry->addPrimitiveSet(new osg::DrawArrays(osg::PrimitiveSet::TRIANGLES, 0, vertices->size()));
    osg::ref_ptr<osg::Geode> leaf = new osg::Geode;
    leaf->addDrawable(geometry.get());
    ASSERT_TRUE(osgDB::writeNodeFile(*leaf, (folder / (name + "_L1.osgb")).string()));
    osg::ref_ptr<osg::PagedLOD> root = new osg::PagedLOD;
    root->addChild(leaf.get(), 0, 100);
    root->setFileName(1, name + "_L1.osgb");
    root->setRange(1, 100, 1000);
    ASSERT_TRUE(osgDB::writeNodeFile(*root, (folder / (name + ".osgb")).string()));
}

// The triangle tile, and where it draws: below the line through two of its corners.
struct STriangle {
    std::vector<osg::Vec2f> corners;
    // Its long side as y = slope * x + offset; it draws where y lies below.
    float slope;
    float offset;
};

struct SOrderCase {
    const char* what;
    STriangle triangle;
    // True when the triangle tile's stem sorts after the square's.
    bool triangleLater;
};

// The height a ground point shows, or NAN where neither tile drew; false when it lies too near
// an edge of the triangle for the rasterizer's choice to be certain.
bool ExpectedHeight(const SOrderCase& order, double x, double y, float& height)
{
    const STriangle& triangle = order.triangle;
    double left = triangle.corners[0].x();
    double right = left;
    for (const osg::Vec2f& corner : triangle.corners) {
        left = std::min<double>(left, corner.x());
        right = std::max<double>(right, corner.x());
    }
    const double below = triangle.slope * x + triangle.offset - y;
    if (std::abs(below) < 0.6) {
        return false;
    }
    const bool inTriangle = x > left && x < right && y > 0.0 && below > 0.0;
    const bool inSquare = x > 0.0 && x < 10.0 && y > 0.0 && y < 10.0;
    if (inTriangle && inSquare) {
        height = order.triangleLater ? kTriangleHeight : kSquareHeight;
    } else if (inTriangle || inSquare) {
        height = inTriangle ? kTriangleHeight : kSquareHeight;
    } else {
        height = NAN;
    }
    return true;
}

struct Closer {
    void operator()(GDALDataset* dataset) const { GDALClose(dataset); }
};
using Dataset = std::unique_ptr<GDALDataset, Closer>;

// Band `band` of a GeoTIFF, top row first.
std::vector<float> ReadBand(const fs::path& path, int band, int& width, int& height)
{
    std::vector<float> values;
    Dataset dataset(GDALDataset::Open(path.string().c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    if (!dataset) {
        ADD_FAILURE() << "cannot open " << path;
        return values;
    }
    width = dataset->GetRasterXSize();
    height = dataset->GetRasterYSize();
    values.resize(static_cast<std::size_t>(width) * height);
    EXPECT_EQ(dataset->GetRasterBand(band)->RasterIO(GF_Read, 0, 0, width, height, values.data(), width,
                                                     height, GDT_Float32, 0, 0, nullptr),
              CE_None);
    return values;
}

class OverlappingTilesRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!TestSupport::HaveRendering()) {
            GTEST_SKIP() << "needs an X display";
        }
        GDALAllRegister();
    }
};

TEST_F(OverlappingTilesRun, EveryDrawnPixelShowsInEveryOutputInEitherOrder)
{
    // The square covers (0, 0) to (10, 10); the triangle's rectangle reaches 2 m into it from the
    // right (its stem sorts later) or from the left (earlier), where it draws only a sliver.
    const SOrderCase orders[] = {
        {"triangle to the right, later", {{{8, 0}, {18, 0}, {18, 10}}, 1.0f, -8.0f}, true},
        {"triangle to the left, earlier", {{{-8, 0}, {2, 0}, {-8, 10}}, -1.0f, 2.0f}, false},
    };
    const std::vector<std::vector<std::string>> schedules = {
        {"--geotiff"}, {"--straightforward", "--geotiff"}, {"--ext", "jpg"}};
    for (const SOrderCase& order : orders) {
        TestSupport::TempDir dir;
        const fs::path dataset = dir.Path() / "two";
        fs::create_directories(dataset);
        TestSupport::WriteFile(
            dataset / "metadata.xml",
            "<ModelMetadata><SRS>EPSG:4547</SRS><SRSOrigin>0,0,0</SRSOrigin></ModelMetadata>");
        WriteTile(dataset, "Tile_square", {{0, 0}, {10, 0}, {10, 10}, {0, 0}, {10, 10}, {0, 10}},
                  kSquareHeight);
        WriteTile(dataset, "Tile_triangle", order.triangle.corners, kTriangleHeight);
        for (const std::vector<std::string>& flags : schedules) {
            const std::string what = std::string(order.what) + ", " + flags.front();
            SCOPED_TRACE(what);
            const fs::path output = dir.Path() / ("out" + flags.front());
            std::vector<std::string> args = {"ortho", dataset.string(), output.string(), "--resolution",
                                             "0.5"};
            args.insert(args.end(), flags.begin(), flags.end());
            const TestSupport::ToolResult run = TestSupport::RunTool(args);
            ASSERT_EQ(run.exitCode, 0) << run.err;
            EXPECT_TRUE(OrthoTest::Contains(run.err, std::string("warning: ") + ConsoleText::kTilesOverlap))
                << run.err;

            const bool png = flags.front() != "--ext";
            const OrthoTest::SBlockOutput block = OrthoTest::ReadBlock(output, 0, png ? "png" : "jpg");
            ASSERT_TRUE(block.image.valid());
            const int width = block.image->s();
            const int height = block.image->t();
            const float minX = order.triangleLater ? 0.0f : -8.0f;
            ASSERT_EQ(width, 36);
            ASSERT_EQ(height, 20);
            std::vector<float> samples(static_cast<std::size_t>(width) * height, NAN);
            std::istringstream lines(block.heightText);
            double x = 0.0;
            double y = 0.0;
            float h = 0.0f;
            while (lines >> x >> y >> h) {
                const int column = static_cast<int>(std::lround((x - minX) / kResolution));
                const int row = static_cast<int>(std::lround(y / kResolution));
                ASSERT_TRUE(column >= 0 && column < width && row >= 0 && row < height) << x << " " << y;
                samples[static_cast<std::size_t>(row) * width + column] = h;
            }
            int geoWidth = 0;
            int geoHeight = 0;
            std::vector<float> dsm;
            std::vector<float> orthoAlpha;
            if (flags.back() == "--geotiff") {
                dsm = ReadBand(output / "0dsm.tif", 1, geoWidth, geoHeight);
                orthoAlpha = ReadBand(output / "0ortho.tif", 4, geoWidth, geoHeight);
                ASSERT_EQ(geoWidth, width);
                ASSERT_EQ(geoHeight, height);
            }
            int wrong = 0;
            int checked = 0;
            for (int row = 0; row < height; ++row) {
                for (int column = 0; column < width; ++column) {
                    float expected = 0.0f;
                    if (!ExpectedHeight(order, minX + (column + 0.5) * kResolution, (row + 0.5) * kResolution,
                                        expected)) {
                        continue;
                    }
                    ++checked;
                    const bool drawn = !std::isnan(expected);
                    const float sample = samples[static_cast<std::size_t>(row) * width + column];
                    const std::size_t top = static_cast<std::size_t>(height - 1 - row) * width + column;
                    const bool right = (drawn ? std::abs(sample - expected) < 0.01f : std::isnan(sample)) &&
                                       (!png || (block.image->data(column, row)[3] != 0) == drawn) &&
                                       (dsm.empty() || (drawn ? std::abs(dsm[top] - expected) < 0.01f
                                                              : dsm[top] == -9999.0f)) &&
                                       (orthoAlpha.empty() || (orthoAlpha[top] != 0.0f) == drawn);
                    if (!right && ++wrong <= 5) {
                        ADD_FAILURE() << "pixel " << column << ", " << row << ": expected " << expected
                                      << ", sample " << sample;
                    }
                }
            }
            EXPECT_EQ(wrong, 0);
            EXPECT_GT(checked, width * height / 2);
        }
    }
}

}  // namespace
