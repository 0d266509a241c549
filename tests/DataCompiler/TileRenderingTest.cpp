#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <osg/AlphaFunc>
#include <osg/Camera>
#include <osg/Geode>
#include <osg/Geometry>
#include <osg/Program>
#include <osg/ShapeDrawable>
#include <osg/StateSet>
#include <osg/Texture2D>
#include <osgDB/ReadFile>
#include <osgDB/WriteFile>
#include <set>
#include <string>
#include <vector>

#include "DataCompiler/CompilerText.h"
#include "DataCompiler/TilePass/TileRendering.h"
#include "Render/ContextRenderer.h"
#include "Render/RendererTesting.h"
#include "Scene/Bounds.h"
#include "Scene/HeightEncoding.h"
#include "support/TestSupport.h"

namespace {

using DataCompiler::TilePiece;
using DataCompiler::TileRect;
using DataCompiler::TileView;

osg::BoundingBox Box(float minX, float minY, float minZ, float maxX, float maxY, float maxZ)
{
    return osg::BoundingBox(minX, minY, minZ, maxX, maxY, maxZ);
}

// A box with the rectangle and the key expected of it. The rectangle reads first column, first
// row, width, height, in pixels, and the key joins the same four numbers with underscores, minus
// signs included.
struct SRectCase {
    const char* what;
    osg::BoundingBox box;
    double resolution;
    TileRect rect;
    const char* key;
};

TEST(TileRendering, RectanglesAndKeysOfWorkedBoxes)
{
    // The origin is the box's minimum divided by the resolution and rounded down; the size is the
    // box's extent divided by the resolution and rounded up. The worked box shows that the two are
    // rounded separately: -0.25 / 0.5 = -0.5 gives column -1, while 25 / 0.5 gives 50 columns, not
    // the 51 that rounding both edges outwards would give. In the case with excess, 3.3 / 0.5 =
    // 6.6 gives 7 columns and -6.6 gives row -7. The largest image takes 32767 x 32767 x 4 =
    // 4294705156 bytes, just below 4 GiB.
    const SRectCase cases[] = {
        {"worked box", Box(-0.25f, 10.0f, 0.0f, 24.75f, 35.0f, 5.0f), 0.5, {-1, 20, 50, 50}, "-1_20_50_50"},
        {"negative bound rounds down",
         Box(-0.05f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f),
         0.1,
         {-1, 0, 11, 10},
         "-1_0_11_10"},
        {"exact multiple of the resolution",
         Box(0.0f, 0.0f, 0.0f, 25.0f, 25.0f, 0.0f),
         0.1,
         {0, 0, 250, 250},
         "0_0_250_250"},
        {"any excess adds a pixel", Box(0.0f, -3.3f, 0.0f, 3.3f, 0.0f, 0.0f), 0.5, {0, -7, 7, 7}, "0_-7_7_7"},
        {"large coordinates",
         Box(500000.0f, 3320000.0f, 0.0f, 500040.0f, 3320040.0f, 1.0f),
         0.5,
         {1000000, 6640000, 80, 80},
         "1000000_6640000_80_80"},
        {"largest image an osg::Image holds",
         Box(0.0f, 0.0f, 0.0f, 32767.0f, 32767.0f, 1.0f),
         1.0,
         {0, 0, 32767, 32767},
         "0_0_32767_32767"},
    };
    for (const SRectCase& c : cases) {
        TileRect rect;
        ASSERT_TRUE(DataCompiler::ComputeTileRect(c.box, c.resolution, rect)) << c.what;
        EXPECT_EQ(rect, c.rect) << c.what << ": " << DataCompiler::FormatTileKey(rect);
        EXPECT_EQ(DataCompiler::FormatTileKey(rect), c.key) << c.what;
    }
}

TEST(TileRendering, BoxesWithoutAUsableRectangleAreRejected)
{
    // Each box breaks one rule. The origin case has a width of about 1e24 / 1e20 = 10000 pixels,
    // which fits an int, but starts near column -1e10, which does not. The row case is likewise
    // only a few hundred rows high but starts at row 3000000000, above the int limit of
    // 2147483647. A width of 1e9 at 1e-3 would be 1e12 pixels.
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* what;
        osg::BoundingBox box;
        double resolution;
    } cases[] = {
        {"empty box", osg::BoundingBox(), 0.1},
        {"NaN bound", Box(nan, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f), 0.1},
        {"infinite bound", Box(0.0f, 0.0f, 0.0f, inf, 1.0f, 1.0f), 0.1},
        {"infinite height", Box(0.0f, 0.0f, -inf, 1.0f, 1.0f, 1.0f), 0.1},
        {"zero width", Box(2.0f, 0.0f, 0.0f, 2.0f, 1.0f, 1.0f), 0.1},
        {"width beyond int", Box(0.0f, 0.0f, 0.0f, 1e9f, 1.0f, 1.0f), 1e-3},
        {"origin beyond int", Box(-1e30f, 0.0f, 0.0f, -1e30f + 1e24f, 1.0f, 1.0f), 1e20},
        {"row beyond int", Box(0.0f, 3e9f, 0.0f, 1.0f, 3.0000003e9f, 1.0f), 1.0},
        // 32768 x 32768 RGBA pixels are 4 GiB: an osg::Image would be allocated short.
        {"image beyond 4 GiB", Box(0.0f, 0.0f, 0.0f, 32768.0f, 32768.0f, 1.0f), 1.0},
    };
    for (const auto& c : cases) {
        // Filled with recognisable values because a refusal must also leave the caller's rectangle
        // as it was, not half computed.
        TileRect rect{1, 2, 3, 4};
        EXPECT_FALSE(DataCompiler::ComputeTileRect(c.box, c.resolution, rect)) << c.what;
        EXPECT_EQ(rect, (TileRect{1, 2, 3, 4})) << c.what;
    }
}

TEST(TileRendering, ViewLooksStraightDownFromTwiceTheHalfDiagonal)
{
    // The eye stands above the middle of the box with the same x and y as the centre, so the view
    // has no tilt. The box measures 25 x 25 x 5, hence the squared diagonal 625 + 625 + 25 = 1275
    // used for the eye's height.
    const TileView view = DataCompiler::ComputeTileView(Box(-0.25f, 10.0f, 0.0f, 24.75f, 35.0f, 5.0f));
    EXPECT_FLOAT_EQ(view.center.x(), 12.25f);
    EXPECT_FLOAT_EQ(view.center.y(), 22.5f);
    EXPECT_FLOAT_EQ(view.center.z(), 2.5f);
    EXPECT_FLOAT_EQ(view.eye.x(), 12.25f);
    EXPECT_FLOAT_EQ(view.eye.y(), 22.5f);
    // 2.5 + 2 × sqrt(1275 / 4)
    EXPECT_NEAR(view.eye.z(), 38.2071, 1e-4);
    // With +y as up, image rows grow with y, which the pixel comparisons further down rely on.
    EXPECT_EQ(view.up, osg::Vec3f(0.0f, 1.0f, 0.0f));
    EXPECT_EQ(view.extent, osg::Vec2f(25.0f, 25.0f));

    const osg::Vec4f clear = DataCompiler::TileClearColor();
    const float red = clear[0];
    std::uint32_t bits = 0;
    // The bits are compared because EXPECT_FLOAT_EQ lets neighbouring floats pass. The expected
    // pattern is the float nearest 128 / 255, so the cleared colour channel comes out as byte 128.
    std::memcpy(&bits, &red, sizeof bits);
    EXPECT_EQ(bits, 0x3F008081u);
    // Alpha 0 is what tells a cleared pixel from a drawn one of the same grey.
    EXPECT_EQ(clear[3], 0.0f);
}

// A tile size and a screen size with the pieces expected, in order. A piece reads first column,
// first row, width, height within the tile.
struct SPieceCase {
    const char* what;
    int width;
    int height;
    Platform::ScreenSize screen;
    std::vector<TilePiece> pieces;
};

// Compares position by position, so the same pieces in another order count as different. The
// expected order runs along a row of pieces first and then up to the next row.
bool SamePieces(const std::vector<TilePiece>& a, const std::vector<TilePiece>& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].column != b[i].column || a[i].row != b[i].row || a[i].width != b[i].width ||
            a[i].height != b[i].height) {
            return false;
        }
    }
    return true;
}

// A tile whose image osg::Image cannot size (more bytes than an unsigned int holds) is left out
// before anything is allocated or rendered, not written past a wrapped-around buffer.
TEST(TileRendering, TileImagesBeyondWhatAnImageCanAddressAreLeftOut)
{
    // The limits are separate. 40000 x 40000 x 4 is 6.4e9 bytes, more than 32 bits can count. A
    // row of 200000000 pixels needs only 8e8 bytes, but at 32 bits a pixel that is 6.4e9 bits,
    // which is also too many for an unsigned int.
    const struct {
        const char* what;
        int width;
        int height;
        bool made;
    } cases[] = {
        {"small", 30, 20, true},
        {"bytes beyond unsigned", 40000, 40000, false},
        {"row bits beyond unsigned", 200000000, 1, false},
        {"not positive", 0, 10, false},
    };
    for (const auto& c : cases) {
        const osg::ref_ptr<osg::Image> image = DataCompiler::CreateClearTileImage(c.width, c.height);
        // Asserted rather than expected, since the lines after it dereference the image.
        ASSERT_EQ(image.valid(), c.made) << c.what;
        if (c.made) {
            EXPECT_EQ(image->s(), c.width);
            EXPECT_EQ(image->t(), c.height);
            // The last pixel is read so that a buffer allocated or cleared short of the full size
            // would show. The tolerance is one step of an 8-bit channel.
            const osg::Vec4 clear = image->getColor(c.width - 1, c.height - 1);
            EXPECT_NEAR(clear.a(), DataCompiler::TileClearColor().a(), 1.0 / 255) << c.what;
        }
    }
    const TileView view = DataCompiler::ComputeTileView(Box(0.0f, 0.0f, 0.0f, 40.0f, 40.0f, 1.0f));
    // This test does not use the on-screen fixture, so the refusal has to come without needing a
    // rendering context. The bare Geode is enough because nothing gets drawn.
    EXPECT_FALSE(DataCompiler::RenderTileView(view, new osg::Geode, 40000, 40000, {1920, 1080}).valid());
}

TEST(TileRendering, TilesLargerThanTheScreenSplitIntoScreenSizedPieces)
{
    // Pieces at the far edges take what is left over: 500 - 320 = 180 columns and 300 - 240 = 60
    // rows. An exact multiple leaves no empty piece behind. A screen of 0 x 0 gives the tile as
    // one piece. In the last case the screen's width of 8 does not divide the tile, whose pieces
    // keep all 50 columns, while its height of 20 still cuts 30 rows into 20 and 10.
    const SPieceCase cases[] = {
        {"fits", 320, 240, {320, 240}, {{0, 0, 320, 240}}},
        {"wider and taller",
         500,
         300,
         {320, 240},
         {{0, 0, 320, 240}, {320, 0, 180, 240}, {0, 240, 320, 60}, {320, 240, 180, 60}}},
        {"exact multiple", 640, 100, {320, 240}, {{0, 0, 320, 100}, {320, 0, 320, 100}}},
        {"no screen", 5000, 4000, {0, 0}, {{0, 0, 5000, 4000}}},
        {"tiny screen side is not clamped", 50, 30, {8, 20}, {{0, 0, 50, 20}, {0, 20, 50, 10}}},
    };
    for (const SPieceCase& c : cases) {
        EXPECT_TRUE(SamePieces(DataCompiler::SplitTileIntoPieces(c.width, c.height, c.screen), c.pieces))
            << c.what;
    }
}

TEST(TileRendering, PieceViewCoversItsShareOfTheTile)
{
    // The view is filled in by hand, so that the test depends on PieceView alone and not on how a
    // view is computed from a box.
    TileView view;
    view.eye = osg::Vec3f(10.0f, 20.0f, 90.0f);
    view.center = osg::Vec3f(10.0f, 20.0f, 5.0f);
    view.up = osg::Vec3f(0.0f, 1.0f, 0.0f);
    view.extent = osg::Vec2f(50.0f, 30.0f);
    // 500 x 300 pixels of 0.1: the piece from column 320, row 0, 180 x 240 pixels spans
    // x 17..35 (view left -15 + 32) and y 5..29 (bottom 5).
    const TileView piece = DataCompiler::PieceView(view, 500, 300, TilePiece{320, 0, 180, 240});
    // The centre is the middle of the piece's span: (17 + 35) / 2 = 26 and (5 + 29) / 2 = 17. The
    // eye must move sideways by the same amount, or the piece would be seen at a slant and its
    // seams would not meet its neighbours.
    EXPECT_NEAR(piece.center.x(), 26.0f, 1e-5);
    EXPECT_NEAR(piece.center.y(), 17.0f, 1e-5);
    EXPECT_NEAR(piece.eye.x(), 26.0f, 1e-5);
    EXPECT_NEAR(piece.eye.y(), 17.0f, 1e-5);
    // Both heights stay those of the whole tile, so the pieces share one viewing depth and differ
    // only in their sideways position and extent.
    EXPECT_EQ(piece.eye.z(), 90.0f);
    EXPECT_EQ(piece.center.z(), 5.0f);
    EXPECT_NEAR(piece.extent.x(), 18.0f, 1e-5);
    EXPECT_NEAR(piece.extent.y(), 24.0f, 1e-5);
}

// A flat-textured, tilted quad on the 0.1 grid: 500 x 300 pixels from (-12.5, 3) to (37.5, 33),
// one texel per pixel with its own colour, heights 5 + 0.05 x + 0.03 y.
constexpr double kPixel = 0.1;
// The counts are tied to the extent: 500 x 0.1 = 50 wide and 300 x 0.1 = 30 high. Changing a
// count, the pixel size or a minimum also changes the file names and the rectangle expected of the
// written tiles.
constexpr int kQuadColumns = 500;
constexpr int kQuadRows = 300;
constexpr float kQuadMinX = -12.5f;
constexpr float kQuadMinY = 3.0f;

// A plane, so the two triangles of the quad meet without a crease and one formula holds at each
// pixel. It rises with both x and y: the lowest corner (-12.5, 3) lies at 4.465 and the highest
// (37.5, 33) at 7.865.
double QuadHeight(double x, double y) { return 5.0 + 0.05 * x + 0.03 * y; }

// Red and green repeat after 251 columns and 241 rows; blue tells the repeats apart. Texel (300,
// 250) is 49, 9, 230, while texel (49, 9) is 49, 9, 204. A piece put in the wrong place therefore
// cannot match by chance. Writes three bytes and leaves a fourth alone, so it serves both RGB and
// RGBA images.
void TexelColour(int column, int row, unsigned char rgb[3])
{
    rgb[0] = static_cast<unsigned char>(column % 251);
    rgb[1] = static_cast<unsigned char>(row % 241);
    rgb[2] = static_cast<unsigned char>((column * 7 + row * 13) % 256);
}

osg::ref_ptr<osg::Geode> MakeQuad()
{
    const float maxX = kQuadMinX + static_cast<float>(kQuadColumns * kPixel);
    const float maxY = kQuadMinY + static_cast<float>(kQuadRows * kPixel);
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    osg::ref_ptr<osg::Vec2Array> texCoords = new osg::Vec2Array;
    const float corners[4][2] = {{kQuadMinX, kQuadMinY}, {maxX, kQuadMinY}, {maxX, maxY}, {kQuadMinX, maxY}};
    // Texture row 0 lies on the lowest y, which makes texel and pixel indices agree without a
    // flip.
    const float uv[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (int i = 0; i < 4; ++i) {
        vertices->push_back(osg::Vec3(corners[i][0], corners[i][1],
                                      static_cast<float>(QuadHeight(corners[i][0], corners[i][1]))));
        texCoords->push_back(osg::Vec2(uv[i][0], uv[i][1]));
    }
    osg::ref_ptr<osg::Geometry> geometry = new osg::Geometry;
    geometry->setVertexArray(vertices.get());
    geometry->setTexCoordArray(0, texCoords.get(), osg::Array::BIND_PER_VERTEX);
    geometry->addPrimitiveSet(new osg::DrawArrays(GL_TRIANGLE_FAN, 0, 4));

    osg::ref_ptr<osg::Image> image = new osg::Image;
    // A packing of 1 means rows follow each other without padding bytes.
    image->allocateImage(kQuadColumns, kQuadRows, 1, GL_RGB, GL_UNSIGNED_BYTE, 1);
    for (int row = 0; row < kQuadRows; ++row) {
        for (int column = 0; column < kQuadColumns; ++column) {
            TexelColour(column, row, image->data(column, row));
        }
    }
    osg::ref_ptr<osg::Texture2D> texture = new osg::Texture2D(image.get());
    // Nearest filtering returns a texel's bytes unmixed. The default filters would blend
    // neighbours and the exact comparison of colours would fail.
    texture->setFilter(osg::Texture::MIN_FILTER, osg::Texture::NEAREST);
    texture->setFilter(osg::Texture::MAG_FILTER, osg::Texture::NEAREST);
    // 500 x 300 is no power of two. With the hint left on, OpenSceneGraph may rescale the image to
    // one before upload, and the texels would no longer match the pixels one to one.
    texture->setResizeNonPowerOfTwoHint(false);
    geometry->getOrCreateStateSet()->setTextureAttributeAndModes(0, texture.get(), osg::StateAttribute::ON);
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    geode->addDrawable(geometry.get());
    return geode;
}

// Every pixel shows its own texel; heights decode to the plane at the pixel centre.
void ExpectQuadImages(const osg::Image& colour, const osg::Image& heights, const std::string& what)
{
    // A failed assertion returns from this helper only; the calling test carries on. The sizes
    // have to be settled first because the loops below read both images up to the full quad size.
    ASSERT_EQ(colour.s(), kQuadColumns) << what;
    ASSERT_EQ(colour.t(), kQuadRows) << what;
    ASSERT_EQ(heights.s(), kQuadColumns) << what;
    ASSERT_EQ(heights.t(), kQuadRows) << what;
    // Mistakes are counted in full but only the first five of each kind are printed, as one
    // shifted image could otherwise report 150000 pixels.
    int wrongColours = 0;
    int wrongHeights = 0;
    for (int row = 0; row < kQuadRows; ++row) {
        for (int column = 0; column < kQuadColumns; ++column) {
            unsigned char expected[3];
            TexelColour(column, row, expected);
            const unsigned char* pixel = colour.data(column, row);
            // Alpha is checked as well: the quad covers the whole tile, so a pixel that is not
            // opaque was left cleared at an edge or a seam.
            if (std::memcmp(pixel, expected, 3) != 0 || pixel[3] != 255) {
                if (++wrongColours <= 5) {
                    ADD_FAILURE() << what << ": colour at " << column << "," << row << " is " << int(pixel[0])
                                  << "," << int(pixel[1]) << "," << int(pixel[2]) << "," << int(pixel[3]);
                }
            }
            const unsigned char* encoded = heights.data(column, row);
            // The bytes go in as 0 to 255, not scaled to 0 to 1.
            const float height = Vantrel::UnpackVec3ToFloat(osg::Vec3f(encoded[0], encoded[1], encoded[2]));
            // The half pixel matters, as a pixel is sampled at its middle: column 0 stands for x =
            // -12.45, not -12.5.
            const double x = kQuadMinX + (column + 0.5) * kPixel;
            const double y = kQuadMinY + (row + 0.5) * kPixel;
            // The plane changes by 0.005 from one column to the next and by 0.003 from one row to
            // the next, so a tolerance of 0.0003 accepts rounding yet catches a shift of half a
            // pixel.
            if (std::fabs(height - QuadHeight(x, y)) > 3e-4 || encoded[3] != 255) {
                if (++wrongHeights <= 5) {
                    ADD_FAILURE() << what << ": height at " << column << "," << row << " is " << height
                                  << ", expected " << QuadHeight(x, y);
                }
            }
        }
    }
    EXPECT_EQ(wrongColours, 0) << what;
    EXPECT_EQ(wrongHeights, 0) << what;
}

class TileRenderingOnScreen : public ::testing::Test {
protected:
    // Skipping here keeps the test body from running at all, so the bodies may take a working
    // context for granted.
    void SetUp() override
    {
        if (!TestSupport::HaveRendering()) {
            GTEST_SKIP() << "no rendering context (EGL or an X display)";
        }
    }
};

TEST_F(TileRenderingOnScreen, PiecesAssembleIntoTheWholeTilePixelForPixel)
{
    // The plane rises in x and y, so its values at the two opposite corners are the lowest and
    // highest of the quad and the box encloses it exactly.
    const osg::BoundingBox box =
        Box(kQuadMinX, kQuadMinY, static_cast<float>(QuadHeight(kQuadMinX, kQuadMinY)), kQuadMinX + 50.0f,
            kQuadMinY + 30.0f, static_cast<float>(QuadHeight(kQuadMinX + 50.0, kQuadMinY + 30.0)));
    const TileView tileView = DataCompiler::ComputeTileView(box);
    osg::ref_ptr<osg::Program> program = Vantrel::GetHeightProgram();

    // A screen of 180 x 120 forces 3 x 3 pieces with seams at columns 180, 360 and rows 120, 240.
    for (const Platform::ScreenSize screen :
         {Platform::ScreenSize{1920, 1080}, Platform::ScreenSize{180, 120}}) {
        // A new quad for each screen, because the height program is put on the node below and
        // would still be there for the next colour render.
        osg::ref_ptr<osg::Node> node = MakeQuad();
        osg::ref_ptr<osg::Image> colour =
            DataCompiler::RenderTileView(tileView, node, kQuadColumns, kQuadRows, screen);
        ASSERT_TRUE(colour.valid());
        // Has to come after the colour render: with the program on the node, the same call yields
        // encoded heights instead of colours.
        node->getOrCreateStateSet()->setAttributeAndModes(program.get(), osg::StateAttribute::ON);
        osg::ref_ptr<osg::Image> heights =
            DataCompiler::RenderTileView(tileView, node, kQuadColumns, kQuadRows, screen);
        ASSERT_TRUE(heights.valid());
        ExpectQuadImages(*colour, *heights,
                         "screen " + std::to_string(screen.width) + "x" + std::to_string(screen.height));
    }
}

TEST_F(TileRenderingOnScreen, EachLoadedGroupGetsAnEntryAndTwoImagesOfItsRectangle)
{
    TestSupport::TempDir dir;
    // Both scene files are written by the test itself, so it needs no data from outside. The empty
    // one loads without error, which sets it apart from the missing file.
    const std::string quadFile = dir.Prefix() + "quad.osgb";
    const std::string emptyFile = dir.Prefix() + "empty.osgb";
    ASSERT_TRUE(osgDB::writeNodeFile(*MakeQuad(), quadFile));
    ASSERT_TRUE(osgDB::writeNodeFile(*osg::ref_ptr<osg::Geode>(new osg::Geode), emptyFile));
    const std::string output = dir.Prefix() + "out/";
    std::filesystem::create_directories(output + "temp");

    const DataCompiler::LeafGroups groups = {
        {dir.Prefix() + "missing.osgb"},  // loads to nothing
        {},                               // a folder entry without a root file
        {quadFile},
        {emptyFile},  // loads, but holds no geometry
    };
    std::vector<DataCompiler::SOrthophotoProgress> reports;
    DataCompiler::TileIndex index;
    // The output folder is passed with its trailing slash, and the keys of the index come back
    // relative to it, starting with "temp/".
    DataCompiler::RenderTileImages(index, groups, kPixel, output,
                                   [&](const DataCompiler::SOrthophotoProgress& p) { reports.push_back(p); });

    // Of four groups only the quad's leaves an entry. Its rectangle follows from the quad's
    // minimum: -12.5 / 0.1 = -125 and 3 / 0.1 = 30.
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(index.begin()->first, "temp/-125_30_500_300");
    EXPECT_EQ(index.begin()->second, (TileRect{-125, 30, 500, 300}));
    std::vector<std::string> written;
    for (const auto& entry : std::filesystem::directory_iterator(output + "temp")) {
        written.push_back(entry.path().filename().string());
    }
    // A directory iterator gives no particular order, so the names are sorted before they are
    // compared. The list also proves that the other groups wrote nothing.
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{"-125_30_500_300-height.png", "-125_30_500_300-image.png"}));

    osg::ref_ptr<osg::Image> colour = osgDB::readImageFile(output + "temp/-125_30_500_300-image.png");
    osg::ref_ptr<osg::Image> heights = osgDB::readImageFile(output + "temp/-125_30_500_300-height.png");
    ASSERT_TRUE(colour.valid());
    ASSERT_TRUE(heights.valid());
    // The comparison below reads a fourth byte per pixel, so the file must have kept its alpha
    // channel.
    ASSERT_EQ(colour->getPixelFormat(), static_cast<GLenum>(GL_RGBA));
    ExpectQuadImages(*colour, *heights, "written tiles");

    // One report before the first group and one after each of the four make five, with done going
    // from 0 to 4. Groups that load nothing are counted too, so the progress still reaches its
    // total.
    ASSERT_EQ(reports.size(), 5u);
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].stage, DataCompiler::EOrthophotoStage::RenderTiles);
        EXPECT_EQ(reports[i].done, i);
        EXPECT_EQ(reports[i].total, 4u);
    }
}

TEST(TileRendering, GroupsThatLoadNothingLeaveNoEntryAndNoFile)
{
    TestSupport::TempDir dir;
    // This file exists but cannot be read as a scene, a different failure from the missing one;
    // both have to end the same way.
    TestSupport::WriteFile(dir.Path() / "broken.osgb", "not a scene file");
    std::filesystem::create_directories(dir.Path() / "temp");
    DataCompiler::TileIndex index;
    // No progress function is passed, so rendering must also work without one.
    DataCompiler::RenderTileImages(index, {{dir.Prefix() + "missing.osgb"}, {dir.Prefix() + "broken.osgb"}},
                                   0.1, dir.Prefix());
    EXPECT_TRUE(index.empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path() / "temp"));
}

// ---- Checked renders -------------------------------------------------------------------

constexpr unsigned char kClear[4] = {128, 128, 128, 0};
// The background colour an OpenSceneGraph camera has unless told otherwise: 0.2, 0.2, 0.4 and
// alpha 1 as bytes. Being opaque, it cannot be told from drawn pixels by alpha alone, which is why
// the checks compare the colour itself.
constexpr unsigned char kViewerDefault[4] = {51, 51, 102, 255};
constexpr unsigned char kDrawnColour[4] = {200, 100, 50, 255};
constexpr unsigned char kDrawnHeight[4] = {10, 20, 30, 255};

// An RGBA image with the same four bytes in each pixel and no padding between rows, so that
// callers may compare whole rows or blocks with memcmp.
osg::ref_ptr<osg::Image> FilledImage(int width, int height, const unsigned char rgba[4])
{
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->allocateImage(width, height, 1, GL_RGBA, GL_UNSIGNED_BYTE, 1);
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            std::memcpy(image->data(column, row), rgba, 4);
        }
    }
    return image;
}

// Does no range check; the column and row must lie inside an image of four bytes a pixel.
void SetPixel(osg::Image& image, int column, int row, const unsigned char rgba[4])
{
    std::memcpy(image.data(column, row), rgba, 4);
}

struct SPieceCheckCase {
    const char* what;
    // Pixel (0, 0) of a 2 x 1 colour and height piece whose pixel (1, 0) is drawn normally.
    const unsigned char* colour;
    // The height image decides what counts as drawn: where it is clear, the colour image has to be
    // clear too.
    const unsigned char* height;
    // When set, pixel (1, 0) of the colour piece holds this instead.
    const unsigned char* secondColour;
    // Must agree with the fault below: true goes with an empty text, false with a message.
    bool rendered;
    // What PieceRenderFault says of the pair.
    std::string fault;
};

TEST(TileRendering, PieceCheckFindsTheViewersClearColourWhereNothingOrAllWasDrawn)
{
    // Neither clear nor opaque, a state the height image must not have in a drawn pixel.
    const unsigned char halfAlpha[4] = {10, 20, 30, 128};
    // Alpha 0 like the clear colour but with other colour bytes, so a check that looked at alpha
    // alone would miss it.
    const unsigned char colourOnClear[4] = {200, 100, 50, 0};
    // The fault text opens with the number of offending pixels. In these cases it is one, save for
    // the last, where both pixels are wrong.
    const std::string onePixel = "1";
    const SPieceCheckCase cases[] = {
        {"nothing drawn, clear in both", kClear, kClear, nullptr, true, ""},
        {"drawn in both", kDrawnColour, kDrawnHeight, nullptr, true, ""},
        {"the viewer's colour where nothing was drawn", kViewerDefault, kClear, nullptr, false,
         onePixel + ConsoleText::kPieceColourWithoutHeights},
        {"another colour where nothing was drawn", colourOnClear, kClear, nullptr, false,
         onePixel + ConsoleText::kPieceColourWithoutHeights},
        {"heights in the viewer's colour", kDrawnColour, kViewerDefault, nullptr, false,
         onePixel + ConsoleText::kPieceHeightsViewerDefault},
        {"heights not opaque", kDrawnColour, halfAlpha, nullptr, false,
         onePixel + ConsoleText::kPieceHeightsNotOpaque},
        {"the viewer's colour on part of the drawn area", kViewerDefault, kDrawnHeight, nullptr, true, ""},
        {"the viewer's colour on all of the drawn area", kViewerDefault, kDrawnHeight, kViewerDefault, false,
         "2" + std::string(ConsoleText::kPieceColourViewerDefault)},
    };
    for (const SPieceCheckCase& c : cases) {
        // Both images start as drawn throughout and then get their first pixel replaced, which
        // leaves a normally drawn pixel beside it. That neighbour is why a single pixel in the
        // viewer's colour passes: a surface may really have that colour, and only when the whole
        // drawn area has it is the piece refused.
        osg::ref_ptr<osg::Image> colour = FilledImage(2, 1, kDrawnColour);
        osg::ref_ptr<osg::Image> heights = FilledImage(2, 1, kDrawnHeight);
        SetPixel(*colour, 0, 0, c.colour);
        SetPixel(*heights, 0, 0, c.height);
        if (c.secondColour != nullptr) {
            SetPixel(*colour, 1, 0, c.secondColour);
        }
        EXPECT_EQ(DataCompiler::PiecesLookRendered(*colour, *heights), c.rendered) << c.what;
        EXPECT_EQ(DataCompiler::PieceRenderFault(*colour, *heights), c.fault) << c.what;
    }
    // Both images have two pixels, so comparing pixel counts would not do; width and height must
    // each match.
    EXPECT_FALSE(DataCompiler::PiecesLookRendered(*FilledImage(2, 1, kClear), *FilledImage(1, 2, kClear)));
    EXPECT_EQ(DataCompiler::PieceRenderFault(*FilledImage(2, 1, kClear), *FilledImage(1, 2, kClear)),
              ConsoleText::kPieceShapesDiffer);
}

// Renders whose left half is drawn and right half cleared, in colour or, with the height
// program on the node, in heights; the renders whose numbers are in `lost` clear to the
// viewer's colour instead.
struct SFakeRenderer {
    // Numbers count from 0 in the order of the calls, colour and heights together, so 0 is the
    // first colour render and 1 the first height render.
    std::set<int> lost;
    int renders = 0;

    // The returned function keeps a pointer to this object and updates its counter, so the object
    // must stay alive and in place while the function is used.
    DataCompiler::PieceRenderFn Function()
    {
        return [this](const TileView&, const osg::ref_ptr<osg::Node>& node, int width, int height) {
            const osg::StateSet* state = node->getStateSet();
            // Colour and height renders are told apart by the program on the node alone. Code that
            // left the program on during a colour render would get height bytes here and fail the
            // pixel comparison.
            const bool heights =
                state != nullptr && state->getAttribute(osg::StateAttribute::PROGRAM) != nullptr;
            // The number is raised on each call, lost or not, so a repeated render has a number of
            // its own and can be lost in its turn.
            const bool lostClear = lost.count(renders++) != 0;
            osg::ref_ptr<osg::Image> image = FilledImage(width, height, lostClear ? kViewerDefault : kClear);
            for (int row = 0; row < height; ++row) {
                // Only the left half is drawn because a lost clear colour shows just where
                // something was left undrawn.
                for (int column = 0; column < width / 2; ++column) {
                    SetPixel(*image, column, row, heights ? kDrawnHeight : kDrawnColour);
                }
            }
            return image;
        };
    }
};

// The expected number of renders pins the retry rule: a faulty piece has both its images rendered
// again, once. With the third piece's colour lost, renders 4 and 5 are repeated as 6 and 7 and the
// last piece takes 8 and 9, ten in all. A second fault in the same piece, as with 7 and 9 lost,
// gives up the tile.
struct SCheckedTileCase {
    const char* what;
    Platform::ScreenSize screen;
    std::set<int> lost;
    int renders;
    bool leftOut;
};

TEST(TileRendering, PiecesThatLoseTheirClearColourAreRenderedAgainOrTheTileIsLeftOut)
{
    // The box measures 20 x 18 units for 20 x 18 pixels, so one unit is one pixel.
    const TileView view = DataCompiler::ComputeTileView(Box(0, 0, 0, 20, 18, 1));
    const osg::ref_ptr<osg::Program> program = Vantrel::GetHeightProgram();
    // A 10 x 9 screen cuts the 20 x 18 tile into 2 x 2 pieces of 10 x 9.
    const SCheckedTileCase cases[] = {
        {"whole, no loss", {1920, 1080}, {}, 2, false},
        {"whole, colour lost once", {1920, 1080}, {0}, 4, false},
        {"whole, heights lost once", {1920, 1080}, {1}, 4, false},
        {"whole, colour lost twice", {1920, 1080}, {0, 2}, 4, true},
        {"pieces, no loss", {10, 9}, {}, 8, false},
        {"pieces, the third piece's colour lost once", {10, 9}, {4}, 10, false},
        {"pieces, the last piece's heights lost twice", {10, 9}, {7, 9}, 10, true},
    };
    for (const SCheckedTileCase& c : cases) {
        // A new renderer per case starts the numbering at 0 again, and a new node starts without
        // the height program.
        SFakeRenderer renderer;
        renderer.lost = c.lost;
        const osg::ref_ptr<osg::Node> node = new osg::Group;
        const DataCompiler::TileImages images = DataCompiler::RenderCheckedTileImages(
            view, node, 20, 18, c.screen, program.get(), renderer.Function());
        EXPECT_EQ(renderer.renders, c.renders) << c.what;
        EXPECT_EQ(images.failedCheck, c.leftOut) << c.what;
        // A tile that fails its check yields neither image, not even the one that came out well,
        // so no half pair can be written.
        if (c.leftOut) {
            EXPECT_FALSE(images.colour.valid()) << c.what;
            EXPECT_FALSE(images.heights.valid()) << c.what;
            continue;
        }
        ASSERT_TRUE(images.colour.valid()) << c.what;
        ASSERT_TRUE(images.heights.valid()) << c.what;
        ASSERT_EQ(images.colour->s(), 20) << c.what;
        ASSERT_EQ(images.colour->t(), 18) << c.what;
        // Every render is half drawn: the left half of each piece; the rest is clear.
        for (int row = 0; row < 18; ++row) {
            for (int column = 0; column < 20; ++column) {
                // In pieces the drawn half repeats every 10 columns: columns 0 to 4 and 10 to 14.
                // Rendered whole, it is columns 0 to 9.
                const bool drawn = c.screen.width == 10 ? column % 10 < 5 : column < 10;
                EXPECT_EQ(std::memcmp(images.colour->data(column, row), drawn ? kDrawnColour : kClear, 4), 0)
                    << c.what << " at " << column << "," << row;
                EXPECT_EQ(std::memcmp(images.heights->data(column, row), drawn ? kDrawnHeight : kClear, 4), 0)
                    << c.what << " at " << column << "," << row;
            }
        }
        // The height program is still on the node after the call. A caller that wants to use the
        // node for colours again has to allow for that.
        EXPECT_NE(node->getStateSet()->getAttribute(osg::StateAttribute::PROGRAM), nullptr) << c.what;
    }
}

// Renders each piece in a colour of its view's centre, heights and colour alike, so a piece put
// in the wrong place or band shows; the renders whose numbers are in `missing` give no image.
struct SPlacedRenderer {
    // Same numbering as the render counter below, from 0. An empty image stands for a render that
    // failed outright, not for one with the wrong background.
    std::set<int> missing;
    int renders = 0;

    DataCompiler::PieceRenderFn Function()
    {
        // The return type is spelled out because one path returns an empty brace and the other an
        // image, from which the compiler could not deduce a common type.
        return [this](const TileView& view, const osg::ref_ptr<osg::Node>&, int width,
                      int height) -> osg::ref_ptr<osg::Image> {
            if (missing.count(renders++) != 0) {
                return {};
            }
            // Doubling keeps the halves of odd-sized pieces: rows 0 to 8 have their centre at 4.5,
            // which gives 9. For the 20 x 22 tile the red values are 10 and 30 and the green ones
            // 9, 27 and 40. Larger tiles wrap around in the byte, which does no harm as long as
            // the pieces still differ.
            const unsigned char rgba[4] = {static_cast<unsigned char>(std::lround(view.center.x() * 2.0f)),
                                           static_cast<unsigned char>(std::lround(view.center.y() * 2.0f)),
                                           static_cast<unsigned char>(width), 255};
            return FilledImage(width, height, rgba);
        };
    }
};

// What is expected when some renders give no image. Missing heights still let the tile count as
// rendered; a missing colour fails it.
struct SBandCase {
    const char* what;
    std::set<int> missing;
    DataCompiler::ETileBands result;
    // Bands that come with heights.
    int bandsWithHeights;
};

// A 20 x 22 tile on a 10 x 9 screen: rows of pieces of 9, 9 and 4 pixels, handed on top row first,
// that stack into the very image the whole-tile render assembles.
TEST(TileRendering, BandsComeTopRowOfPiecesFirstAndStackIntoTheWholeTile)
{
    const TileView view = DataCompiler::ComputeTileView(Box(0, 0, 0, 20, 22, 1));
    const osg::ref_ptr<osg::Program> program = Vantrel::GetHeightProgram();
    const Platform::ScreenSize screen{10, 9};
    // The whole-tile render uses a renderer of its own, so that the bands' numbering starts at 0.
    // Its images are the reference the bands are compared with.
    SPlacedRenderer wholeRenderer;
    const osg::ref_ptr<osg::Node> node = new osg::Group;
    const DataCompiler::TileImages whole = DataCompiler::RenderCheckedTileImages(
        view, node, 20, 22, screen, program.get(), wholeRenderer.Function());
    ASSERT_TRUE(whole.colour.valid());
    ASSERT_TRUE(whole.heights.valid());
    // Renders go colour, heights for each piece: 4 is the third piece's colour, 7 the fourth's heights.
    const SBandCase cases[] = {
        {"every render", {}, DataCompiler::ETileBands::Rendered, 3},
        {"heights of the second row of pieces missing", {7}, DataCompiler::ETileBands::Rendered, 1},
        {"colour of the second row of pieces missing", {4}, DataCompiler::ETileBands::Failed, 1},
    };
    // Numbers 0 to 3 belong to the top row of pieces, 4 to 7 to the second. With 7 missing, the
    // second band comes without heights and so does the third, whose own renders succeed: once
    // heights fail, none follow. A missing image is not made good by a second render, unlike a
    // lost clear colour.
    for (const SBandCase& c : cases) {
        SPlacedRenderer renderer;
        renderer.missing = c.missing;
        std::vector<int> bandRows;
        int withHeights = 0;
        // The tile row where the last band handed over begins. It starts above the top row and
        // falls to 18, 9 and 0 as bands of 4, 9 and 9 rows arrive.
        int top = 22;
        const DataCompiler::ETileBands result = DataCompiler::RenderCheckedTileBands(
            view, node, 20, 22, screen, program.get(), renderer.Function(),
            [&](const osg::Image& colour, const osg::Image* heights) {
                bandRows.push_back(colour.t());
                EXPECT_EQ(colour.s(), 20) << c.what;
                // Lowered before the comparison, because rows inside a band count upwards from its
                // bottom while the bands arrive from the top down.
                top -= colour.t();
                for (int row = 0; row < colour.t(); ++row) {
                    EXPECT_EQ(std::memcmp(colour.data(0, row), whole.colour->data(0, top + row), 20 * 4), 0)
                        << c.what << " at tile row " << top + row;
                }
                if (heights != nullptr) {
                    ++withHeights;
                    // One comparison covers the whole band, which works since both images are as
                    // wide as the tile and have no padding between rows.
                    EXPECT_EQ(
                        std::memcmp(heights->data(0, 0), whole.heights->data(0, top), 20 * 4 * colour.t()), 0)
                        << c.what;
                }
                return true;
            });
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(withHeights, c.bandsWithHeights) << c.what;
        // On failure the top band has already been handed over, as it was complete before the
        // second row of pieces was tried. A receiver must be ready to discard what it got once the
        // result says Failed.
        if (c.result == DataCompiler::ETileBands::Rendered) {
            EXPECT_EQ(bandRows, (std::vector<int>{4, 9, 9})) << c.what;
        } else {
            EXPECT_EQ(bandRows, (std::vector<int>{4})) << c.what;
        }
    }
}

// A wide tile's row of pieces comes in slices of about 1 MiB, never a band of the tile's width
// and the pieces' height, and the slices still stack into the whole tile, heights included.
TEST(TileRendering, WideRowsOfPiecesComeInSlicesThatStackIntoTheWholeTile)
{
    const TileView view = DataCompiler::ComputeTileView(Box(0, 0, 0, 3000, 250, 1));
    const osg::ref_ptr<osg::Program> program = Vantrel::GetHeightProgram();
    // Two pieces across and three rows of pieces up. A row of the tile takes 3000 x 4 = 12000
    // bytes, so a band 100 rows high would need 1200000 bytes, above 1 MiB.
    const Platform::ScreenSize screen{1500, 100};
    const osg::ref_ptr<osg::Node> node = new osg::Group;
    SPlacedRenderer wholeRenderer;
    const DataCompiler::TileImages whole = DataCompiler::RenderCheckedTileImages(
        view, node, 3000, 250, screen, program.get(), wholeRenderer.Function());
    ASSERT_TRUE(whole.colour.valid() && whole.heights.valid());
    SPlacedRenderer renderer;
    int top = 250;
    std::vector<int> sliceRows;
    const DataCompiler::ETileBands result = DataCompiler::RenderCheckedTileBands(
        view, node, 3000, 250, screen, program.get(), renderer.Function(),
        [&](const osg::Image& colour, const osg::Image* heights) {
            sliceRows.push_back(colour.t());
            top -= colour.t();
            // The limit holds for the colour image of each slice: 1048576 / 12000 is 87.4, so 87
            // rows and 1044000 bytes are the most that fit.
            EXPECT_LE(colour.getTotalSizeInBytes(), std::size_t{1} << 20);
            EXPECT_NE(heights, nullptr);
            // The null check sits in the loop condition because the expectation above it does not
            // stop the function.
            for (int row = 0; row < colour.t() && heights != nullptr; ++row) {
                EXPECT_EQ(std::memcmp(colour.data(0, row), whole.colour->data(0, top + row), 3000 * 4), 0)
                    << "tile row " << top + row;
                EXPECT_EQ(std::memcmp(heights->data(0, row), whole.heights->data(0, top + row), 3000 * 4), 0)
                    << "tile row " << top + row;
            }
            return true;
        });
    EXPECT_EQ(result, DataCompiler::ETileBands::Rendered);
    // The slices must add up to the full height. Matching rows alone would not show that the
    // bottom ones were missing.
    EXPECT_EQ(top, 0);
    // Rows of pieces of 50, 100 and 100 rows (top first), the full ones cut at 87 rows.
    EXPECT_EQ(sliceRows, (std::vector<int>{50, 87, 13, 87, 13}));
}

}  // namespace

namespace {

// A quad from (x0, y0) to (x1, y1) whose corners lie at the heights z[0..3] (counter-clockwise from
// the bottom left).
osg::ref_ptr<osg::Geometry> SlopedQuad(float x0, float y0, float x1, float y1, const float z[4])
{
    // The corner order fixes which height goes where: z[0] bottom left, z[1] bottom right, z[2]
    // top right, z[3] top left.
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    vertices->push_back(osg::Vec3(x0, y0, z[0]));
    vertices->push_back(osg::Vec3(x1, y0, z[1]));
    vertices->push_back(osg::Vec3(x1, y1, z[2]));
    vertices->push_back(osg::Vec3(x0, y1, z[3]));
    osg::ref_ptr<osg::Vec2Array> texCoords = new osg::Vec2Array;
    for (const osg::Vec2 uv : {osg::Vec2(0, 0), osg::Vec2(1, 0), osg::Vec2(1, 1), osg::Vec2(0, 1)}) {
        texCoords->push_back(uv);
    }
    osg::ref_ptr<osg::Geometry> geometry = new osg::Geometry;
    geometry->setVertexArray(vertices.get());
    geometry->setTexCoordArray(0, texCoords.get(), osg::Array::BIND_PER_VERTEX);
    // The fan splits the quad along the line from the first corner to the third. The heights lie
    // in one plane only if z[0] + z[2] equals z[1] + z[3]; otherwise the surface has a crease
    // there, as the ground of the mixed scene does with 25 against 23.
    geometry->addPrimitiveSet(new osg::DrawArrays(GL_TRIANGLE_FAN, 0, 4));
    return geometry;
}

// A texture of varied colours whose alpha runs from opaque to fully transparent, filtered with
// mipmaps as real tiles are, so the lookup depends on the texture coordinates' derivatives.
osg::ref_ptr<osg::Texture2D> VariedTexture()
{
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->allocateImage(64, 64, 1, GL_RGBA, GL_UNSIGNED_BYTE, 1);
    for (int row = 0; row < 64; ++row) {
        for (int column = 0; column < 64; ++column) {
            unsigned char* texel = image->data(column, row);
            // Sets the first three bytes of the texel; alpha is written separately below, and must
            // be, since a new image's bytes are not set.
            TexelColour(column * 3, row * 5, texel);
            // Columns 0 to 15 are opaque and 16 to 31 fully transparent. From column 32 on, alpha
            // grows with the row from 0 to 252, so that part has no opaque texel.
            texel[3] = static_cast<unsigned char>(column < 16 ? 255 : column < 32 ? 0 : row * 4);
        }
    }
    // No filter is set, which leaves OpenSceneGraph's default of linear filtering with mipmaps.
    return new osg::Texture2D(image.get());
}

// Textured surfaces (one sloped, one above it overlapping it), an untextured one in vertex
// colours, and a strip with nothing in it between them.
osg::ref_ptr<osg::Group> MixedScene()
{
    osg::ref_ptr<osg::Group> scene = new osg::Group;
    // The ground ends at x = 20 and the coloured surface starts at x = 24, which leaves the gap.
    // The roof crosses it between y = 20 and 28, above both surfaces, so depth testing is
    // exercised as well.
    const float ground[4] = {10.0f, 12.0f, 15.0f, 11.0f};
    osg::ref_ptr<osg::Geode> textured = new osg::Geode;
    textured->addDrawable(SlopedQuad(0.0f, 0.0f, 20.0f, 30.0f, ground).get());
    const float roof[4] = {18.0f, 18.0f, 19.0f, 19.0f};
    textured->addDrawable(SlopedQuad(12.0f, 20.0f, 26.0f, 28.0f, roof).get());
    textured->getOrCreateStateSet()->setTextureAttributeAndModes(0, VariedTexture().get(),
                                                                 osg::StateAttribute::ON);
    scene->addChild(textured.get());

    const float flat[4] = {9.0f, 9.5f, 10.0f, 9.5f};
    osg::ref_ptr<osg::Geometry> coloured = SlopedQuad(24.0f, 0.0f, 40.0f, 30.0f, flat);
    osg::ref_ptr<osg::Vec4Array> colours = new osg::Vec4Array;
    // Corner alphas of 1, 0.5, 1 and 0 give partly transparent pixels that come from vertex
    // colours and not from a texture.
    for (const osg::Vec4 c :
         {osg::Vec4(1, 0, 0, 1), osg::Vec4(0, 1, 0, 0.5f), osg::Vec4(0, 0, 1, 1), osg::Vec4(1, 1, 0, 0)}) {
        colours->push_back(c);
    }
    coloured->setColorArray(colours.get(), osg::Array::BIND_PER_VERTEX);
    osg::ref_ptr<osg::Geode> untextured = new osg::Geode;
    untextured->addDrawable(coloured.get());
    scene->addChild(untextured.get());
    return scene;
}

// Empty when both images hold the same pixels; else how many differ, and the first of them.
std::string ImageDifference(const osg::Image& a, const osg::Image& b)
{
    // Has to come first: the loops run over the size of the first image and would read past the
    // end of a smaller second one.
    if (a.s() != b.s() || a.t() != b.t() || a.getPixelFormat() != b.getPixelFormat()) {
        return "sizes or formats differ";
    }
    std::size_t differing = 0;
    std::string first;
    for (int row = 0; row < a.t(); ++row) {
        for (int column = 0; column < a.s(); ++column) {
            // Four bytes are compared per pixel, so both images must hold 8-bit RGBA; the check
            // above only makes sure that the formats are equal.
            const unsigned char* p = a.data(column, row);
            const unsigned char* q = b.data(column, row);
            // The counter goes up at each difference, but the text is built only when it was still
            // 0, that is for the first.
            if (std::memcmp(p, q, 4) != 0 && differing++ == 0) {
                first = " first at " + std::to_string(column) + "," + std::to_string(row) + ": " +
                        std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + "," +
                        std::to_string(p[3]) + " against " + std::to_string(q[0]) + "," +
                        std::to_string(q[1]) + "," + std::to_string(q[2]) + "," + std::to_string(q[3]);
            }
        }
    }
    return differing == 0 ? std::string() : std::to_string(differing) + " pixels differ;" + first;
}

struct SPixelCounts {
    // Pixels that are clear in both images at once, the sign of a true gap in the scene.
    std::size_t clear = 0;
    // Pixels of the colour image with an alpha from 1 to 254.
    std::size_t translucent = 0;
    // The distinct values of the first two height bytes, joined into one number: bytes 10 and 20
    // give 10 x 256 + 20 = 2580. How many there are shows whether the heights vary at all.
    std::set<int> heightBytes;
};

SPixelCounts CountPixels(const osg::Image& colour, const osg::Image& heights)
{
    // Runs over the size of the colour image and reads the heights at the same places, so both
    // must have the same size.
    SPixelCounts counts;
    for (int row = 0; row < colour.t(); ++row) {
        for (int column = 0; column < colour.s(); ++column) {
            const unsigned char* pixel = colour.data(column, row);
            const unsigned char* height = heights.data(column, row);
            const bool clear = pixel[0] == 128 && pixel[1] == 128 && pixel[2] == 128 && pixel[3] == 0;
            const bool heightClear =
                height[0] == 128 && height[1] == 128 && height[2] == 128 && height[3] == 0;
            counts.clear += clear && heightClear ? 1 : 0;
            counts.translucent += !clear && pixel[3] > 0 && pixel[3] < 255 ? 1 : 0;
            if (!heightClear) {
                counts.heightBytes.insert(height[0] << 8 | height[1]);
            }
        }
    }
    return counts;
}

// The context kinds a ContextRenderer can have here.
std::vector<int> ContextKindsAtHand()
{
    // The numbers are those ForceContextKind takes. The kind that needs no display goes in first,
    // as the pixel comparison takes the first kind in the list as its reference. Without either
    // means of rendering the list is empty.
    std::vector<int> kinds;
    if (Platform::HeadlessRenderingAvailable()) {
        kinds.push_back(3);
    }
    if (Platform::DisplayAvailable()) {
        kinds.push_back(1);
        kinds.push_back(2);
    }
    return kinds;
}

}  // namespace

TEST(TileRendering, OneDrawIsRefusedForScenesWithStateOfTheirOwn)
{
    const osg::ref_ptr<osg::Program> heightProgram = Vantrel::GetHeightProgram();
    struct SCase {
        const char* what;
        // Alters a newly built mixed scene. Child 0 is the textured geode and child 1 the one in
        // vertex colours.
        std::function<void(osg::Group& scene)> change;
        // Whether one draw may replace the two: true only if the scene's own state cannot make the
        // colour and the height render cover different pixels or use another shader than expected.
        bool same;
    };
    const SCase cases[] = {
        {"textures, vertex colours and a gap", [](osg::Group&) {}, true},
        {"the height program on the top node",
         [&heightProgram](osg::Group& scene) {
             // The height program is accepted on the top node alone, where a height render puts
             // it. Found further down, the same program would also act during the colour render.
             scene.getOrCreateStateSet()->setAttributeAndModes(heightProgram.get(), osg::StateAttribute::ON);
         },
         true},
        {"blending switched on, which the renderer's override switches off",
         [](osg::Group& scene) {
             scene.getChild(0)->getOrCreateStateSet()->setMode(GL_BLEND, osg::StateAttribute::ON);
         },
         true},
        {"a program of its own on the top node",
         [](osg::Group& scene) {
             scene.getOrCreateStateSet()->setAttributeAndModes(new osg::Program, osg::StateAttribute::ON);
         },
         false},
        {"the height program below the top node",
         [&heightProgram](osg::Group& scene) {
             scene.getChild(1)->getOrCreateStateSet()->setAttributeAndModes(heightProgram.get(),
                                                                            osg::StateAttribute::ON);
         },
         false},
        {"a program of its own on a drawable",
         [](osg::Group& scene) {
             scene.getChild(1)->asGeode()->getDrawable(0)->getOrCreateStateSet()->setAttributeAndModes(
                 new osg::Program, osg::StateAttribute::ON);
         },
         false},
        {"alpha testing",
         [](osg::Group& scene) {
             // An alpha test drops pixels by their written alpha. Heights are written opaque while
             // colours may be transparent, so two draws would keep different pixels, which a
             // single draw cannot reproduce.
             scene.getChild(0)->getOrCreateStateSet()->setAttributeAndModes(
                 new osg::AlphaFunc(osg::AlphaFunc::GREATER, 0.5f), osg::StateAttribute::ON);
         },
         false},
        {"protected blending",
         [](osg::Group& scene) {
             // Protected state withstands an override from above, so unlike the plain blending
             // case this one stays switched on during the render.
             scene.getChild(0)->getOrCreateStateSet()->setMode(
                 GL_BLEND, osg::StateAttribute::ON | osg::StateAttribute::PROTECTED);
         },
         false},
        {"a camera of its own", [](osg::Group& scene) { scene.addChild(new osg::Camera); }, false},
        {"a drawable that is no plain geometry",
         [](osg::Group& scene) {
             // ShapeDrawable is a Geometry in OpenSceneGraph 3.6; a bare Drawable subclass is not.
             struct SCustom : osg::Drawable {
                 // The default and the copy constructor are there for META_Object, whose cloneType
                 // and clone use them.
                 SCustom() = default;
                 SCustom(const SCustom& other, const osg::CopyOp& op) : osg::Drawable(other, op) {}
                 META_Object(test, SCustom)
             };
             scene.getChild(1)->asGeode()->addDrawable(new SCustom);
         },
         false},
    };
    for (const SCase& c : cases) {
        // Built anew for each case, so that one case's changes do not carry over into the next.
        osg::ref_ptr<osg::Group> scene = MixedScene();
        c.change(*scene);
        EXPECT_EQ(DataCompiler::OneDrawGivesTheSamePixels(*scene, heightProgram.get()), c.same) << c.what;
    }
}

// One draw into two colour buffers against the colour render and the height render, through a
// renderer of its own (as the fast pass renders) and through the one-shot renderer (as the
// straightforward run does), whole and in pieces, in every kind of context at hand.
TEST_F(TileRenderingOnScreen, OneDrawGivesTheSamePixelsAsTwoDraws)
{
    const osg::ref_ptr<osg::Program> heightProgram = Vantrel::GetHeightProgram();
    const osg::BoundingBox box = Vantrel::ComputeBoundingBox(MixedScene());
    // The scene's box is 40 x 30 units, so 160 x 120 pixels make four pixels to a unit.
    const TileView view = DataCompiler::ComputeTileView(box);
    constexpr int kWidth = 160;
    constexpr int kHeight = 120;
    // Sets the context kind back to 0 on each way out of the test, including the early return of a
    // failed assertion, so that later tests do not inherit a forced kind.
    struct SUnforce {
        ~SUnforce() { Vantrel::Testing::ForceContextKind(0); }
    } unforce;
    // The first kind's images for each screen, found by the screen's width: 1920 or 70.
    std::map<int, DataCompiler::TileImages> firstKind;
    for (const int kind : ContextKindsAtHand()) {
        // Comes before any render and before the renderer is made, so that they work under the
        // forced kind.
        Vantrel::Testing::ForceContextKind(kind);
        for (const Platform::ScreenSize screen :
             {Platform::ScreenSize{1920, 1080}, Platform::ScreenSize{70, 45}}) {
            const std::string what = "context kind " + std::to_string(kind) + ", screen " +
                                     std::to_string(screen.width) + "x" + std::to_string(screen.height);
            SCOPED_TRACE(what);
            // Each run gets a newly built scene, because a checked render leaves the height
            // program on the node it was given.
            const DataCompiler::TileImages straightforward = DataCompiler::RenderCheckedTileImages(
                view, MixedScene(), kWidth, kHeight, screen, heightProgram.get(),
                DataCompiler::OneShotPieceRender());
            // Declared ahead of the functions made from it, so it outlives them. The same renderer
            // goes from two draws to one and back, which also tests that no state of one mode
            // leaks into the other.
            Vantrel::ContextRenderer renderer;
            const DataCompiler::PieceRenderFn render = DataCompiler::ContextPieceRender(renderer);
            const DataCompiler::TileImages twoDraws = DataCompiler::RenderCheckedTileImages(
                view, MixedScene(), kWidth, kHeight, screen, heightProgram.get(), render);
            std::size_t oneDraws = 0;
            const DataCompiler::PieceOneDrawFn oneDraw = DataCompiler::ContextPieceOneDraw(renderer);
            // Wraps the one-draw function to count the calls that gave both images. Equal pixels
            // alone would prove nothing if each piece had quietly fallen back to two draws.
            const DataCompiler::PieceOneDrawFn counted = [&](const TileView& v,
                                                             const osg::ref_ptr<osg::Node>& n, int w, int h) {
                DataCompiler::PiecePair pair = oneDraw(v, n, w, h);
                oneDraws += pair.colour.valid() && pair.heights.valid() ? 1 : 0;
                return pair;
            };
            const DataCompiler::TileImages fromOneDraw = DataCompiler::RenderCheckedTileImages(
                view, MixedScene(), kWidth, kHeight, screen, heightProgram.get(), render, counted);
            ASSERT_TRUE(straightforward.colour.valid() && straightforward.heights.valid());
            ASSERT_TRUE(twoDraws.colour.valid() && twoDraws.heights.valid());
            ASSERT_TRUE(fromOneDraw.colour.valid() && fromOneDraw.heights.valid());
            // One successful draw per piece and no repeats: 1 for the large screen, and 3 x 3 = 9
            // for 70 x 45, with columns of 70, 70 and 20 and rows of 45, 45 and 30.
            EXPECT_EQ(oneDraws, DataCompiler::SplitTileIntoPieces(kWidth, kHeight, screen).size());

            // The scene shows what could tell the renders apart: the gap in both images, colours
            // with alpha between 0 and 255, and heights that vary.
            const SPixelCounts counts = CountPixels(*fromOneDraw.colour, *fromOneDraw.heights);
            // These bounds keep the comparisons below from passing on images that are blank or
            // uniform.
            EXPECT_GT(counts.clear, 100u);
            EXPECT_GT(counts.translucent, 100u);
            EXPECT_GT(counts.heightBytes.size(), 50u);

            EXPECT_EQ(ImageDifference(*twoDraws.colour, *fromOneDraw.colour), "");
            EXPECT_EQ(ImageDifference(*twoDraws.heights, *fromOneDraw.heights), "");
            EXPECT_EQ(ImageDifference(*straightforward.colour, *twoDraws.colour), "");
            EXPECT_EQ(ImageDifference(*straightforward.colour, *fromOneDraw.colour), "");
            EXPECT_EQ(ImageDifference(*straightforward.heights, *fromOneDraw.heights), "");
            // Every kind of context gives the pixels of the first one (headless where it can be
            // had) on the same screen; pieces of another size may round their edges differently.
            DataCompiler::TileImages& first = firstKind[screen.width];
            // Looking up a new width creates an empty entry, so an image that is not valid means
            // this is the first kind to render for this screen.
            if (first.colour.valid()) {
                EXPECT_EQ(ImageDifference(*first.colour, *fromOneDraw.colour), "");
                EXPECT_EQ(ImageDifference(*first.heights, *fromOneDraw.heights), "");
            } else {
                first = fromOneDraw;
            }

            // A scene with a program of its own is drawn twice, and the renderer, having drawn
            // into two buffers, draws into one again.
            oneDraws = 0;
            osg::ref_ptr<osg::Group> ownProgram = MixedScene();
            // The program goes on the coloured surface only, below the top node, which is one of
            // the places where a single draw is refused.
            ownProgram->getChild(1)->getOrCreateStateSet()->setAttributeAndModes(heightProgram.get(),
                                                                                 osg::StateAttribute::ON);
            const DataCompiler::TileImages refused = DataCompiler::RenderCheckedTileImages(
                view, ownProgram, kWidth, kHeight, screen, heightProgram.get(), render, counted);
            EXPECT_EQ(oneDraws, 0u);
            ASSERT_TRUE(refused.colour.valid() && refused.heights.valid());
            // The colour image now shows encoded heights where the coloured surface lies, so it
            // must differ from the normal one. The height image stays the same, because that
            // surface is drawn with the height program in either case.
            EXPECT_NE(ImageDifference(*refused.colour, *twoDraws.colour), "");
            EXPECT_EQ(ImageDifference(*refused.heights, *twoDraws.heights), "");
        }
    }
}
