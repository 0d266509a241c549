/*
 * Checks that a pixel of an oblique map leads back to the ground point it shows. For each of four
 * view directions, one test projects a known point onto the view's grid, writes a colour and a
 * height tile with that single pixel drawn, and stitches them into a block with its side files.
 * The results are then compared as a chain: world file against the point, GeoTIFF against world
 * file, report footprint against GeoTIFF. The other test works on bare boxes, without files, and
 * covers the median used as a reference height.
 */
#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <osg/Image>
#include <osgDB/WriteFile>
#include <sstream>
#include <string>
#include <vector>

#include "DataCompiler/Common/OutputNames.h"
#include "DataCompiler/Common/ViewFrame.h"
#include "DataCompiler/Outputs/BlockOutputs.h"
#include "DataCompiler/Outputs/GeoTiffExport.h"
#include "DataCompiler/Outputs/Georeference.h"
#include "DataCompiler/Stitching/MosaicStitching.h"
#include "Scene/HeightEncoding.h"
#include "support/TestSupport.h"

using DataCompiler::EViewDirection;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Reading stops at the first token that is not a number, so brackets and commas must be blanked
// beforehand; callers check the count to notice a short read.
std::vector<double> NumbersOf(const std::string& text)
{
    std::istringstream lines(text);
    return {std::istream_iterator<double>(lines), std::istream_iterator<double>()};
}

void SetPixel(osg::Image& image, int column, int row, const osg::Vec4ub& pixel)
{
    // Copies four bytes, so the image must be RGBA with one byte per channel. Row 0 is the bottom
    // row in OSG.
    std::copy(pixel.ptr(), pixel.ptr() + 4, image.data(column, row));
}

osg::ref_ptr<osg::Image> ClearTile(int size)
{
    osg::ref_ptr<osg::Image> image = new osg::Image;
    // allocateImage leaves the pixels uninitialised, which is why the loops below write every one.
    image->allocateImage(size, size, 1, GL_RGBA, GL_UNSIGNED_BYTE, 1);
    for (int row = 0; row < size; ++row) {
        for (int column = 0; column < size; ++column) {
            // Alpha 0 is what marks a pixel as not drawn; the grey alone does not.
            SetPixel(*image, column, row, osg::Vec4ub(128, 128, 128, 0));
        }
    }
    return image;
}

}  // namespace

// A ground point on the reference plane, drawn in one pixel of an oblique block, is where the
// block's world file, its height GeoTIFF and the report's footprint say, within half a pixel; the
// height raster gives its height in the reference system and nodata where nothing was drawn.
TEST(ObliquePlacementTest, GroundOnThePlaneLandsWhereWorldFileAndGeoTiffSay)
{
    constexpr double kResolution = 0.5;
    constexpr double kTilt = 30.0;
    constexpr float kPlaneHeight = 2.5f;  // encodes exactly
    const DataCompiler::SrsOrigin origin{1000.0, 2000.0, 50.0};
    const osg::Vec3d ground(3.2, 7.7, kPlaneHeight);
    const osg::Vec3f packed = Vantrel::PackFloatToVec3(kPlaneHeight);
    const osg::Vec4ub heightPixel(static_cast<unsigned char>(packed.x()),
                                  static_cast<unsigned char>(packed.y()),
                                  static_cast<unsigned char>(packed.z()), 255);
    for (EViewDirection direction :
         {EViewDirection::North, EViewDirection::East, EViewDirection::South, EViewDirection::West}) {
        SCOPED_TRACE(DataCompiler::ViewDirectionName(direction));
        // A fresh folder for each view, because all four rounds write the same file names.
        TestSupport::TempDir dir;
        std::filesystem::create_directories(dir.Path() / "temp");
        const std::string out = dir.Prefix();
        DataCompiler::SOrthophotoView view;
        view.direction = direction;
        view.tiltDegrees = kTilt;
        DataCompiler::Georeference reference;
        reference.origin = origin;
        reference.onPlane = true;
        reference.view = DataCompiler::MakeViewFrame(view);
        // Must equal the point's own z, since a pixel alone does not fix a depth. Looking north
        // with a plane at 0, the point would come out 2.5 tan 30° = 1.44 m too far along the view,
        // well past the tolerance of 0.29 m.
        reference.planeHeight = kPlaneHeight;

        // The point's pixel on the view's grid, in the middle of a 5 x 5 tile.
        const osg::Vec3d seen = DataCompiler::ToViewCoordinates(reference.view, ground);
        // Looking north, u = 3.2 and v = 7.7 cos 30° + 2.5 sin 30° = 7.92, giving column 6 and row
        // 15. Looking south, u = -3.2 gives -6.4, which floor takes to column -7; a plain cast
        // would give -6, the wrong pixel.
        const int gridColumn = static_cast<int>(std::floor(seen.x() / kResolution));
        const int gridRow = static_cast<int>(std::floor(seen.y() / kResolution));
        const DataCompiler::TileRect rect{gridColumn - 2, gridRow - 2, 5, 5};
        osg::ref_ptr<osg::Image> colour = ClearTile(5);
        osg::ref_ptr<osg::Image> heights = ClearTile(5);
        SetPixel(*colour, 2, 2, osg::Vec4ub(255, 0, 0, 255));
        SetPixel(*heights, 2, 2, heightPixel);
        // The stitcher finds both files by the stem in the index, so "temp/t" and the two suffixes
        // must match it.
        ASSERT_TRUE(osgDB::writeImageFile(*colour, out + "temp/t-image.png"));
        ASSERT_TRUE(osgDB::writeImageFile(*heights, out + "temp/t-height.png"));
        const DataCompiler::TileIndex index{{"temp/t", rect}};
        const DataCompiler::BlockTiles tiles{{"temp/t"}};
        // The block's box in view coordinates, in metres, matches the tile's rectangle exactly, so
        // the block is 5 x 5 and its pixels are the tile's. Looking north it runs from (2, 6.5) to
        // (4.5, 9).
        const DataCompiler::BlockBoxes boxes{osg::BoundingBox(
            static_cast<float>(rect.x * kResolution), static_cast<float>(rect.y * kResolution), 0.0f,
            static_cast<float>((rect.x + 5) * kResolution), static_cast<float>((rect.y + 5) * kResolution),
            0.0f)};
        DataCompiler::SStitchBlocks blocks{index, tiles, boxes, out, kResolution, "png"};
        blocks.mergeByHeight = true;

        DataCompiler::SBlockOutputSettings settings;
        settings.outputFolder = out;
        settings.imageExtension = "png";
        settings.resolution = kResolution;
        settings.reference = &reference;
        DataCompiler::GeoTiffWriter geoTiff(out, kResolution, reference);
        geoTiff.SetOutputs(false, DataCompiler::OutputNames::kObliqueHeightGeoTiffSuffix);
        // Owned here and lent to the outputs as a raw pointer, so it has to outlive the scope
        // below.
        std::unique_ptr<DataCompiler::MosaicBandSink> heightRaster = geoTiff.MakeBandSink();
        std::vector<DataCompiler::SBlockRecord> records;
        {
            const DataCompiler::CBlockOutputs outputs(settings, {heightRaster.get()});
            records = DataCompiler::StitchBlockRange(blocks, 0, 1, {}, outputs.Sinks());
        }
        DataCompiler::SReportedView reported;
        reported.direction = DataCompiler::ViewDirectionName(direction);
        reported.tiltDegrees = kTilt;
        reported.resolution = kResolution;
        reported.reference = &reference;
        ASSERT_TRUE(DataCompiler::WriteMapReport(out, "png", "EPSG:4547", "1000,2000,50", records, nullptr,
                                                 &reported));
        EXPECT_FALSE(std::filesystem::exists(out + "0ortho.tif"));

        // The drawn pixel, counted from the image's top-left.
        const double column = 2.0;
        // Row 2 from the bottom of five rows is also row 2 from the top, so the tile needs no
        // flipping here.
        const double row = 2.0;
        // Half a pixel is 0.25 m in the view, but the tilt stretches it along the view direction
        // to 0.25 / cos 30° = 0.289 m on the ground.
        const double halfPixelOnGround = 0.5 * kResolution / std::cos(kTilt * kPi / 180.0);
        const std::string worldText = TestSupport::ReadFile(dir.Path() / "0image.pnw");
        const std::vector<double> world = NumbersOf(worldText);
        ASSERT_EQ(world.size(), 6u);
        // Terms along no axis read 0, not -0.
        EXPECT_EQ(("\n" + worldText + "\n").find("\n-0\n"), std::string::npos) << worldText;
        // A, D, B, E, C, F; C and F the centre of the top-left pixel.
        const double worldX = world[4] + column * world[0] + row * world[2];
        const double worldY = world[5] + column * world[1] + row * world[3];
        EXPECT_LE(std::abs(worldX - ground.x()), halfPixelOnGround);
        EXPECT_LE(std::abs(worldY - ground.y()), halfPixelOnGround);

        GDALAllRegister();
        GDALDataset* raster = static_cast<GDALDataset*>(GDALOpen((out + "0height.tif").c_str(), GA_ReadOnly));
        ASSERT_NE(raster, nullptr);
        std::array<double, 6> gt{};
        ASSERT_EQ(raster->GetGeoTransform(gt.data()), CE_None);
        // A geotransform starts at the outer corner of the top-left pixel, hence the added halves
        // that the world file does not need.
        const double tiffX = gt[0] + (column + 0.5) * gt[1] + (row + 0.5) * gt[2];
        const double tiffY = gt[3] + (column + 0.5) * gt[4] + (row + 0.5) * gt[5];
        EXPECT_NEAR(tiffX, worldX + origin.x, 1e-6);
        EXPECT_NEAR(tiffY, worldY + origin.y, 1e-6);
        // Looking east or west, image columns run along world y and rows along x, so the two
        // diagonal terms vanish.
        const bool sideways = direction == EViewDirection::East || direction == EViewDirection::West;
        EXPECT_EQ(gt[1] == 0.0 && gt[5] == 0.0, sideways);
        std::array<float, 2> values{};
        ASSERT_EQ(
            raster->GetRasterBand(1)->RasterIO(GF_Read, 2, 2, 1, 1, &values[0], 1, 1, GDT_Float32, 0, 0),
            CE_None);
        ASSERT_EQ(
            raster->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, 1, 1, &values[1], 1, 1, GDT_Float32, 0, 0),
            CE_None);
        EXPECT_NEAR(values[0], kPlaneHeight + origin.z, 1e-3);
        EXPECT_EQ(values[1], static_cast<float>(DataCompiler::kDsmNoData));
        GDALClose(raster);

        const std::string report = TestSupport::ReadFile(dir.Path() / "report.txt");
        EXPECT_NE(report.find(std::string("View: ") + DataCompiler::ViewDirectionName(direction) +
                              "\nTilt: 30\nReferenceHeight: 52.5\n"),
                  std::string::npos)
            << report;
        const std::size_t footprint = report.find("footprint: [");
        ASSERT_NE(footprint, std::string::npos) << report;
        // Skips the 11 characters of "footprint: " and keeps the rest of the line from its first
        // bracket.
        std::string corners = report.substr(footprint + 11, report.find('\n', footprint) - footprint - 11);
        std::replace_if(
            corners.begin(), corners.end(), [](char c) { return c == '[' || c == ']' || c == ','; }, ' ');
        const std::vector<double> values8 = NumbersOf(corners);
        ASSERT_EQ(values8.size(), 8u);
        // Values 0 and 1 are the image's top-left corner, 4 and 5 the opposite one, five pixels
        // along both axes.
        EXPECT_NEAR(values8[0], gt[0], 1e-6);
        EXPECT_NEAR(values8[1], gt[3], 1e-6);
        EXPECT_NEAR(values8[4], gt[0] + 5 * gt[1] + 5 * gt[2], 1e-6);
        EXPECT_NEAR(values8[5], gt[3] + 5 * gt[4] + 5 * gt[5], 1e-6);
    }
}

TEST(ObliquePlacementTest, ReferenceHeightIsTheMedianOfMidHeights)
{
    const auto box = [](float low, float high) { return osg::BoundingBox(0, 0, low, 1, 1, high); };
    struct Case {
        std::vector<osg::BoundingBox> boxes;
        double median;
    };
    // The mid heights of the first case are 5, 110 and -2: the median is 5, where a mean would
    // give 37.7. With 3 added, the middle pair 3 and 5 averages to 4. A default box is invalid and
    // does not count, and an empty list gives 0.
    const Case cases[] = {
        {{box(0, 10), box(100, 120), box(-4, 0)}, 5.0},
        {{box(0, 10), box(100, 120), box(-4, 0), box(2, 4)}, 4.0},
        {{osg::BoundingBox(), box(6, 8)}, 7.0},
        {{}, 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(DataCompiler::MedianMidHeight(c.boxes), c.median);
    }
}
