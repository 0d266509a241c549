// Tiles seen in an oblique view: where they land on the view's grid, how they are framed, and what
// a rendered tile of a boxes sample shows, worked out by hand from v = d cos t + z sin t (d the
// distance along the view direction).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <osg/Image>
#include <osg/Node>
#include <string>
#include <utility>
#include <vector>

#include "DataCompiler/Common/ViewFrame.h"
#include "DataCompiler/Dataset/TileAdmission.h"
#include "DataCompiler/TilePass/TileRendering.h"
#include "OrthoTestSupport.h"
#include "Render/ContextRenderer.h"
#include "Scene/Bounds.h"
#include "Scene/HeightEncoding.h"
#include "Scene/SceneIO.h"
#include "support/TestSupport.h"

namespace {

using DataCompiler::EViewDirection;
using DataCompiler::TileRect;
using DataCompiler::TileView;

constexpr double kResolution = 0.25;
// cos 45° = sin 45°.
const double kHalfRoot2 = std::sqrt(0.5);

DataCompiler::ViewFrame Frame(EViewDirection direction)
{
    return DataCompiler::MakeViewFrame(DataCompiler::SOrthophotoView{direction, 45.0, false, 0.0});
}

// A 40 m tile from (0, 0), up to 20 m high.
const osg::BoundingBox kTileBox(0.0f, 0.0f, 0.0f, 40.0f, 40.0f, 20.0f);

void ExpectNear(const osg::Vec3f& found, const osg::Vec3d& expected, const char* what)
{
    EXPECT_NEAR(found.x(), expected.x(), 1e-4) << what;
    EXPECT_NEAR(found.y(), expected.y(), 1e-4) << what;
    EXPECT_NEAR(found.z(), expected.z(), 1e-4) << what;
}

// u spans 40 m in every view. v runs from 0 to 40 cos t + 20 sin t = 42.43 m in the north and
// east views; in the south and west views from -28.28 to 14.14 m, whose lower bound lies between
// grid lines: the rectangle starts on the line below (-28.5) and still reaches the top.
TEST(ObliqueTile, ATileIsPlacedByItsBoxInViewCoordinatesCoveringItWhole)
{
    struct SCase {
        EViewDirection direction;
        TileRect rect;
    };
    const SCase cases[] = {
        {EViewDirection::North, {0, 0, 160, 170}},
        {EViewDirection::East, {-160, 0, 160, 170}},
        {EViewDirection::South, {-160, -114, 160, 171}},
        {EViewDirection::West, {0, -114, 160, 171}},
    };
    for (const SCase& c : cases) {
        DataCompiler::TileAdmission admission;
        admission.frame = Frame(c.direction);
        TileRect rect;
        ASSERT_TRUE(DataCompiler::AdmitTile({"tile.osgb"}, true, kTileBox, kResolution, admission, rect));
        EXPECT_EQ(rect, c.rect) << DataCompiler::ViewDirectionName(c.direction);
    }
    // Straight down the box's own rectangle, as it always was.
    TileRect vertical;
    ASSERT_TRUE(DataCompiler::AdmitTile({"tile.osgb"}, true, kTileBox, kResolution, {}, vertical));
    EXPECT_EQ(vertical, (TileRect{0, 0, 160, 160}));
    // A box that is not finite is left out, never projected into a finite one.
    osg::BoundingBox endless = kTileBox;
    endless.yMax() = INFINITY;
    DataCompiler::TileAdmission north;
    north.frame = Frame(EViewDirection::North);
    EXPECT_FALSE(DataCompiler::AdmitTile({"tile.osgb"}, true, endless, kResolution, north, vertical));
}

// North view of the tile at {0, 0, 160, 170}: centre (u, v) = (20, 21.25), w from -40 sin t to
// 20 cos t, so its middle is -7.07; the world centre is u right + v up + w towardsCamera.
TEST(ObliqueTile, TheViewOfATileSpansItsRectangleFromTheCameraSide)
{
    const DataCompiler::ViewFrame frame = Frame(EViewDirection::North);
    const TileView view =
        DataCompiler::ComputeTileView(frame, kTileBox, TileRect{0, 0, 160, 170}, kResolution);
    const double h = kHalfRoot2;
    ExpectNear(view.center, {20.0, 21.25 * h + 7.0710678 * h, 21.25 * h - 7.0710678 * h}, "centre");
    ExpectNear(view.up, {0.0, h, h}, "up");
    EXPECT_FLOAT_EQ(view.extent.x(), 40.0f);
    EXPECT_FLOAT_EQ(view.extent.y(), 42.5f);
    // Twice the half diagonal of the view box (40, 42.43, 42.43) away, towards the camera.
    const double distance = std::sqrt(40.0 * 40.0 + 2 * 1800.0);
    ExpectNear(view.eye, osg::Vec3d(view.center) + osg::Vec3d(0.0, -h, h) * distance, "eye");

    // The box view of the tool spans the box's own outline in view coordinates.
    const TileView boxView = DataCompiler::ComputeBoxView(frame, kTileBox);
    EXPECT_FLOAT_EQ(boxView.extent.x(), 40.0f);
    EXPECT_NEAR(boxView.extent.y(), 60.0 * h, 1e-4);
    ExpectNear(boxView.center, {20.0, 30.0 * h * h + 7.0710678 * h, 30.0 * h * h - 7.0710678 * h}, "box");
    // Straight down both are the vertical view of the box.
    const TileView down = DataCompiler::ComputeBoxView({}, kTileBox);
    const TileView tileDown =
        DataCompiler::ComputeTileView({}, kTileBox, TileRect{0, 0, 160, 160}, kResolution);
    const TileView plain = DataCompiler::ComputeTileView(kTileBox);
    for (const TileView* same : {&down, &tileDown}) {
        EXPECT_EQ(same->eye, plain.eye);
        EXPECT_EQ(same->center, plain.center);
        EXPECT_EQ(same->up, plain.up);
        EXPECT_EQ(same->extent, plain.extent);
    }
}

// The east view's right is (0, -1, 0) and its up (cos t, 0, sin t): the lower-left quarter of a
// 160 x 170 tile of 40 x 42.5 m sits 10 m left and 10.625 m down of the tile's centre.
TEST(ObliqueTile, APieceShiftsAlongTheViewsRightAndUp)
{
    const DataCompiler::ViewFrame frame = Frame(EViewDirection::East);
    const TileView view =
        DataCompiler::ComputeTileView(frame, kTileBox, TileRect{-160, 0, 160, 170}, kResolution);
    const TileView piece = DataCompiler::PieceView(view, 160, 170, DataCompiler::TilePiece{0, 0, 80, 85});
    const double h = kHalfRoot2;
    const osg::Vec3d shift(-10.625 * h, 10.0, -10.625 * h);
    ExpectNear(piece.center, osg::Vec3d(view.center) + shift, "centre");
    ExpectNear(piece.eye, osg::Vec3d(view.eye) + shift, "eye");
    EXPECT_FLOAT_EQ(piece.extent.x(), 20.0f);
    EXPECT_FLOAT_EQ(piece.extent.y(), 21.25f);
}

class ObliqueTileOnScreen : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!TestSupport::HaveRendering()) {
            GTEST_SKIP() << "no rendering context (EGL or an X display)";
        }
    }
};

struct SRenderedTile {
    TileRect rect;
    osg::ref_ptr<osg::Image> colour;
    osg::ref_ptr<osg::Image> heights;
};

// Rendered as the default run renders: one renderer for every render, colour and heights from
// one draw.
SRenderedTile RenderInView(Vantrel::ContextRenderer& renderer, const std::string& leaf,
                           EViewDirection direction, Platform::ScreenSize screen)
{
    const osg::ref_ptr<osg::Node> node = Vantrel::ReadNodeFiles({leaf});
    SRenderedTile tile;
    if (!node.valid()) {
        return tile;
    }
    DataCompiler::TileAdmission admission;
    admission.frame = Frame(direction);
    DataCompiler::TileGroupIo io;
    io.addEntry = [&tile](const std::string&, const TileRect& rect) { tile.rect = rect; };
    io.leaveOut = [](const std::string&, const std::string& warning) { ADD_FAILURE() << warning; };
    io.writeImage = [&tile](osg::ref_ptr<osg::Image> image, const std::string&) {
        (tile.colour.valid() ? tile.heights : tile.colour) = image;
    };
    const osg::ref_ptr<osg::Program> program = Vantrel::GetHeightProgram();
    DataCompiler::RenderTileGroup({leaf}, node, Vantrel::ComputeBoundingBox(node), kResolution, "unused/",
                                  screen, program.get(), DataCompiler::ContextPieceRender(renderer),
                                  DataCompiler::ContextPieceOneDraw(renderer), admission, io);
    return tile;
}

// A boxes sample of one column of `tilesY` 40 m tiles from (0, 0), one level, textures and meshes
// as small as they go.
Tool::SSampleOptions BoxesFromTheOrigin(int tilesY)
{
    Tool::SSampleOptions sample;
    sample.tilesX = 1;
    sample.tilesY = tilesY;
    sample.tileSize = 40.0;
    sample.levels = 1;
    sample.textureSize = 8;
    sample.meshCells = 2;
    sample.originX = 0.0;
    sample.originY = 0.0;
    sample.boxes = true;
    return sample;
}

// One 40 m tile of a boxes sample from (0, 0). Its low box (15 to 25 m each way, 5 m high) stands
// in the middle, and the image column through its middle (u = +-20) meets no other box in any
// view. Along that column, with d the distance along the view and d0 where the tile begins (0
// looking north or east, -40 looking south or west), the box's near face is at dn = d0 + 15 and
// its far side at dn + 10: the near ground shows up to v = dn cos t, the face the camera looks
// at up to dn cos t + 5 sin t, the roof up to (dn + 10) cos t + 5 sin t, the ground behind up to
// (d0 + 40) cos t, and nothing above. The heights are the world heights of what shows.
TEST_F(ObliqueTileOnScreen, EachViewShowsTheFaceTowardsItsCameraAtItsRowsAndWorldHeights)
{
    TestSupport::TempDir dir;
    const Tool::SSampleOptions sample = BoxesFromTheOrigin(1);
    ASSERT_EQ(OrthoTest::MakeSample(dir.Path() / "boxes", sample).exitCode, 0);
    const std::string tileName = Tool::SampleTileName(sample, 0, 0);
    const std::string leaf = dir.Prefix() + "boxes/Data/" + tileName + "/" + tileName + "_L16_0.osgb";

    struct SCase {
        EViewDirection direction;
        double d0;
        Tool::SSampleColour face;
        int column;
    };
    const SCase cases[] = {
        {EViewDirection::North, 0.0, Tool::kBoxSouthColour, 80},
        {EViewDirection::East, 0.0, Tool::kBoxWestColour, 80},
        {EViewDirection::South, -40.0, Tool::kBoxNorthColour, 80},
        {EViewDirection::West, -40.0, Tool::kBoxEastColour, 80},
    };
    const double c = kHalfRoot2;
    const double s = kHalfRoot2;
    const Tool::SSampleColour clear{128, 128, 128};
    Vantrel::ContextRenderer renderer;
    for (const Platform::ScreenSize screen :
         {Platform::ScreenSize{1920, 1080}, Platform::ScreenSize{64, 48}}) {
        for (const SCase& k : cases) {
            const std::string what = std::string(DataCompiler::ViewDirectionName(k.direction)) +
                                     " on a screen " + std::to_string(screen.width);
            const SRenderedTile tile = RenderInView(renderer, leaf, k.direction, screen);
            ASSERT_TRUE(tile.colour.valid() && tile.heights.valid()) << what;
            ASSERT_EQ(tile.colour->s(), tile.rect.width) << what;
            ASSERT_EQ(tile.colour->t(), tile.rect.height) << what;
            const double dn = k.d0 + 15.0;
            struct SBand {
                double from;
                double to;
                Tool::SSampleColour colour;
                double lowest;
                double highest;
                int alpha;
            };
            const SBand bands[] = {
                {k.d0 * c, dn * c, Tool::kSampleGroundColour, 0.0, 0.0, 255},
                {dn * c, dn * c + 5.0 * s, k.face, 0.0, 5.0, 255},
                {dn * c + 5.0 * s, (dn + 10.0) * c + 5.0 * s, Tool::kBoxRoofColour, 5.0, 5.0, 255},
                {(dn + 10.0) * c + 5.0 * s, (k.d0 + 40.0) * c, Tool::kSampleGroundColour, 0.0, 0.0, 255},
                {(k.d0 + 40.0) * c, (tile.rect.y + tile.rect.height) * kResolution, clear, 0.0, 0.0, 0},
            };
            for (const SBand& band : bands) {
                // Every row whose pixel lies wholly inside the band, one row in from either edge.
                const int first = static_cast<int>(std::ceil(band.from / kResolution)) - tile.rect.y + 1;
                const int last = static_cast<int>(std::floor(band.to / kResolution)) - tile.rect.y - 2;
                ASSERT_LT(first, last) << what;
                int wrong = 0;
                for (int row = first; row <= last; ++row) {
                    const unsigned char* pixel = tile.colour->data(k.column, row);
                    const unsigned char* packed = tile.heights->data(k.column, row);
                    const bool colourRight = pixel[0] == band.colour.r && pixel[1] == band.colour.g &&
                                             pixel[2] == band.colour.b && pixel[3] == band.alpha;
                    bool heightRight = true;
                    if (band.alpha == 255) {
                        const float height =
                            Vantrel::UnpackVec3ToFloat(osg::Vec3f(packed[0], packed[1], packed[2]));
                        heightRight = height >= band.lowest - 1e-3 && height <= band.highest + 1e-3;
                    }
                    if ((!colourRight || !heightRight) && ++wrong <= 3) {
                        ADD_FAILURE()
                            << what << ": row " << row << " shows " << int(pixel[0]) << "," << int(pixel[1])
                            << "," << int(pixel[2]) << "," << int(pixel[3]) << " at height "
                            << Vantrel::UnpackVec3ToFloat(osg::Vec3f(packed[0], packed[1], packed[2]))
                            << ", expected " << int(band.colour.r) << "," << int(band.colour.g) << ","
                            << int(band.colour.b) << " from " << band.lowest << " to " << band.highest;
                    }
                }
            }
        }
    }
}

// A whole run in an oblique view: two 40 m tiles of a boxes sample from (0, 0), one north of the
// other, at 0.25. Looking north the first tile spans v from 0 to 42.43 (170 rows) and the second,
// whose box reaches 80 cos t + 20 sin t = 70.71, from the grid line at 28.25 (row 113): 170 rows,
// so the map is 283 rows high. Looking south the first spans rows -114 to 57 and the second
// rows -227 to -57 (v from -56.57 to 0): 284 rows. Every tile is rendered, none left out.
TEST_F(ObliqueTileOnScreen, AnObliqueRunPlacesEveryTileOnTheViewsGrid)
{
    TestSupport::TempDir dir;
    const Tool::SSampleOptions sample = BoxesFromTheOrigin(2);
    ASSERT_EQ(OrthoTest::MakeSample(dir.Path() / "boxes", sample).exitCode, 0);
    const std::pair<EViewDirection, int> views[] = {{EViewDirection::North, 283},
                                                    {EViewDirection::South, 284}};
    for (const auto& [direction, rows] : views) {
        DataCompiler::SOrthophotoOptions options;
        options.view.direction = direction;
        DataCompiler::SOrthophotoReport report;
        DataCompiler::ObliquePhotography2OrthophotoMap(dir.Prefix() + "boxes/", dir.Prefix() + "out/",
                                                       kResolution, 8000, "png", true, options, report);
        const char* name = DataCompiler::ViewDirectionName(direction);
        ASSERT_TRUE(report.started) << name << ": " << report.notStarted;
        EXPECT_EQ(report.tilesRendered, 2u) << name;
        EXPECT_TRUE(report.skippedTiles.empty()) << name;
        ASSERT_EQ(report.blocks.size(), 1u) << name;
        EXPECT_EQ(report.blocks[0].width, 160) << name;
        EXPECT_EQ(report.blocks[0].height, rows) << name;
        std::filesystem::remove_all(dir.Path() / "out");
    }
}

}  // namespace
