#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <optional>
#include <osg/Image>
#include <osgDB/ReadFile>
#include <sstream>
#include <string>
#include <vector>

#include "support/GdalDatasets.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

constexpr double kPi = 3.14159265358979323846;
constexpr double kResolution = 0.1;
constexpr double kTiltDegrees = 30.0;
// make-sample --boxes with one 40 m tile centred on the origin: the middle box spans -5 to 5 m
// both ways and is 5 m high, on flat ground at height 0.
constexpr double kBoxHalfSide = 5.0;
constexpr double kBoxHeight = 5.0;
using Rgb = std::array<int, 3>;
constexpr Rgb kRoof{255, 0, 255};

// A block image and its world file: which pixel shows a point of the plane.
struct PlacedImage {
    osg::ref_ptr<osg::Image> image;
    std::vector<double> world;  // A, D, B, E, C, F

    // The colour of the pixel that holds the plane point (x, y), or none outside the image.
    std::optional<Rgb> At(double x, double y) const
    {
        // x = C + col A + row B, y = F + col D + row E, with (col, row) pixel centres from the top left.
        const double a = world[0], d = world[1], b = world[2], e = world[3];
        const double dx = x - world[4], dy = y - world[5];
        const double det = a * e - b * d;
        const double column = (dx * e - b * dy) / det;
        const double row = (a * dy - d * dx) / det;
        const int c = static_cast<int>(std::lround(column));
        const int r = static_cast<int>(std::lround(row));
        if (c < 0 || r < 0 || c >= image->s() || r >= image->t()) {
            return std::nullopt;
        }
        const unsigned char* pixel = image->data(c, image->t() - 1 - r);
        return Rgb{pixel[0], pixel[1], pixel[2]};
    }
};

std::vector<double> NumbersOf(const std::string& text)
{
    std::istringstream lines(text);
    return {std::istream_iterator<double>(lines), std::istream_iterator<double>()};
}

// One oblique view of the sample `dataset` at 30 degrees, its blocks placed on the plane at height
// 0, into `output`: the folder of that view's files.
fs::path RunObliqueView(const std::string& dataset, const TestSupport::TempDir& output, const char* direction,
                        const char* resolution)
{
    const TestSupport::ToolResult run =
        TestSupport::RunTool({"ortho", dataset, output.Prefix(), "--resolution", resolution, "--oblique",
                              direction, "--tilt", "30", "--reference-height", "0"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return output.Path() / direction;
}

// The first block of a view's folder, placed by its world file.
PlacedImage FirstBlockOf(const fs::path& folder)
{
    return PlacedImage{osgDB::readImageFile((folder / "0image.png").string()),
                       NumbersOf(TestSupport::ReadFile(folder / "0image.pnw"))};
}

}  // namespace

// In each view at a tilt of 30 degrees, along the line through the middle box in the direction the
// camera looks: the ground gives way to the box's face towards the camera at the foot, where the
// world file (and the GeoTIFF, which agrees with it) puts ground points of the reference plane, and
// the face to the roof h tan t further along, each within half a pixel on the plane.
TEST(OrthoObliqueBoxes, FaceTowardsTheCameraShowsAndTheRoofEdgeIsHTanTPastTheFoot)
{
    if (!TestSupport::HaveRendering()) {
        GTEST_SKIP() << "no rendering here";
    }
    struct Case {
        const char* direction;
        double alongX;
        double alongY;
        Rgb nearFace;
    };
    const Case cases[] = {
        {"north", 0, 1, {255, 0, 0}},   // the south face, red
        {"east", 1, 0, {255, 255, 0}},  // the west face, yellow
        {"south", 0, -1, {0, 0, 255}},  // the north face, blue
        {"west", -1, 0, {0, 255, 0}},   // the east face, green
    };
    TestSupport::TempDir dataset;
    const std::string ds = (dataset.Path() / "ds").string();
    const TestSupport::ToolResult made =
        TestSupport::RunTool({"make-sample", ds, "--tiles", "1", "1", "--boxes"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const double tanTilt = std::tan(kTiltDegrees * kPi / 180.0);
    const double halfPixel = 0.5 * kResolution / std::cos(kTiltDegrees * kPi / 180.0);
    for (const Case& view : cases) {
        SCOPED_TRACE(view.direction);
        TestSupport::TempDir output;
        const fs::path folder = RunObliqueView(ds, output, view.direction, "0.1");
        const PlacedImage placed = FirstBlockOf(folder);
        ASSERT_TRUE(placed.image);
        ASSERT_EQ(placed.world.size(), 6u);

        // Walk from the camera's side through the box's middle, in steps of a twentieth of a pixel.
        std::optional<double> foot;
        std::optional<double> roofEdge;
        const double step = kResolution / 20.0;
        for (double s = -2.0 * kBoxHalfSide; s < kBoxHalfSide && !roofEdge; s += step) {
            const std::optional<Rgb> colour = placed.At(s * view.alongX, s * view.alongY);
            if (!colour) {
                continue;
            }
            if (!foot && *colour == view.nearFace) {
                foot = s;
            }
            if (*colour == kRoof) {
                roofEdge = s;
            }
        }
        ASSERT_TRUE(foot && roofEdge);
        const double footError = *foot - (-kBoxHalfSide);
        const double roofError = *roofEdge - (-kBoxHalfSide + kBoxHeight * tanTilt);
        std::cout << view.direction << ": foot " << footError << " m, roof edge " << roofError
                  << " m off, half a pixel " << halfPixel << " m\n";
        EXPECT_LE(std::abs(footError), halfPixel + step);
        EXPECT_LE(std::abs(roofError), halfPixel + step);
        // Between them, all the face towards the camera.
        for (double s = *foot + kResolution; s < *roofEdge - kResolution; s += kResolution) {
            EXPECT_EQ(placed.At(s * view.alongX, s * view.alongY), view.nearFace) << s;
        }

        const TestSupport::GdalDataset heights = TestSupport::OpenRaster(folder / "0height.tif");
        ASSERT_TRUE(heights);
        std::array<double, 6> gt{};
        ASSERT_EQ(heights->GetGeoTransform(gt.data()), CE_None);
        const std::vector<double> origin = {500000.0, 3320000.0};
        EXPECT_NEAR(gt[0] + 0.5 * gt[1] + 0.5 * gt[2], placed.world[4] + origin[0], 1e-6);
        EXPECT_NEAR(gt[3] + 0.5 * gt[4] + 0.5 * gt[5], placed.world[5] + origin[1], 1e-6);
    }
}

// A tall box near a tile's edge, seen towards that edge, stands over the next tile's ground: the
// map shows its roof there, with its height, whichever of the two tiles is stitched last (the north
// view looks from the first tile into the second, the south view the other way).
TEST(OrthoObliqueBoxes, ATallBoxHidesTheGroundOfTheTileBehindIt)
{
    if (!TestSupport::HaveRendering()) {
        GTEST_SKIP() << "no rendering here";
    }
    // Tiles of 40 m from (-20, -20); in tile (0, 0) a box 20 m high over x 8 to 16, y 10 to 18, and in
    // tile (0, 1) one over x -16 to -8, y 22 to 30. At 30 degrees a roof 20 m up shows 11.55 m further
    // along the view: past y = 20, into the other tile.
    struct Case {
        const char* direction;
        double roofX;
        double roofY;
    };
    const double shift = 20.0 * std::tan(kTiltDegrees * kPi / 180.0);
    const Case cases[] = {{"north", 12.0, 14.0 + shift}, {"south", -12.0, 26.0 - shift}};
    TestSupport::TempDir dataset;
    const std::string ds = (dataset.Path() / "ds").string();
    const TestSupport::ToolResult made =
        TestSupport::RunTool({"make-sample", ds, "--tiles", "1", "2", "--boxes"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    for (const Case& view : cases) {
        SCOPED_TRACE(view.direction);
        ASSERT_GT(std::abs(view.roofY - 20.0), 1.0);
        TestSupport::TempDir output;
        const fs::path folder = RunObliqueView(ds, output, view.direction, "0.2");
        const PlacedImage placed = FirstBlockOf(folder);
        ASSERT_TRUE(placed.image);
        ASSERT_EQ(placed.world.size(), 6u);
        EXPECT_EQ(placed.At(view.roofX, view.roofY), kRoof);

        // The height raster has the roof's height at the same pixel.
        const TestSupport::GdalDataset heights = TestSupport::OpenRaster(folder / "0height.tif");
        ASSERT_TRUE(heights);
        std::array<double, 6> gt{};
        ASSERT_EQ(heights->GetGeoTransform(gt.data()), CE_None);
        const double x = view.roofX + 500000.0 - gt[0];
        const double y = view.roofY + 3320000.0 - gt[3];
        const double det = gt[1] * gt[5] - gt[2] * gt[4];
        const int column = static_cast<int>(std::floor((x * gt[5] - gt[2] * y) / det));
        const int row = static_cast<int>(std::floor((gt[1] * y - gt[4] * x) / det));
        float height = 0.0f;
        ASSERT_EQ(
            heights->GetRasterBand(1)->RasterIO(GF_Read, column, row, 1, 1, &height, 1, 1, GDT_Float32, 0, 0),
            CE_None);
        EXPECT_NEAR(height, 20.0, 0.05);
    }
}
