/*
 * Writes small synthetic mosaics through the GeoTIFF writer and reads the files back with GDAL to
 * check pixels, georeferencing, overviews and layout. Pixel functions generate the mosaics, and
 * matching functions predict what the file must hold after alpha is reduced to drawn or not drawn,
 * or heights are decoded. A block's frame, the resolution and the origin offset together fix its
 * place in the world. Blocks are written first, and Finish then ties them into virtual mosaics, so
 * tests of those call it before opening them. GDAL's own command line tools confirm some results
 * independently.
 */
#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <osg/Image>
#include <string>
#include <vector>

#include "DataCompiler/Outputs/GeoTiffExport.h"
#include "Scene/HeightEncoding.h"
#include "support/TestSupport.h"

namespace {

using DataCompiler::BlockFrame;
using DataCompiler::GeoTiffWriter;
using Rgba = std::array<unsigned char, 4>;

// The pixel used where nothing was drawn: transparent in the orthophoto and without a height in
// the DSM.
constexpr Rgba kFill = {127, 127, 127, 0};

// Calls `pixel` once per position, with row 0 at the bottom of the picture as the writer expects.
// The packing of 1 keeps rows free of padding.
osg::ref_ptr<osg::Image> MakeMosaic(int width, int height,
                                    const std::function<Rgba(int column, int row)>& pixel)
{
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->allocateImage(width, height, 1, GL_RGBA, GL_UNSIGNED_BYTE, 1);
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            const Rgba value = pixel(column, row);
            std::copy(value.begin(), value.end(), image->data(column, row));
        }
    }
    return image;
}

// Encodes a height as the mosaics carry it, in three colour bytes, with alpha 255 for a drawn
// pixel. Precision may be lost on the way, so expected values are formed by packing and unpacking
// the same height, not from the original number.
Rgba HeightPixel(float height)
{
    const osg::Vec3f packed = Vantrel::PackFloatToVec3(height);
    return {static_cast<unsigned char>(packed.x()), static_cast<unsigned char>(packed.y()),
            static_cast<unsigned char>(packed.z()), 255};
}

// Lets a `unique_ptr` release a dataset through GDALClose; the pointer does not call it when it is
// null.
struct Closer {
    void operator()(GDALDataset* dataset) const { GDALClose(dataset); }
};
using Dataset = std::unique_ptr<GDALDataset, Closer>;

// Yields a null pointer when GDAL cannot open the file, so callers assert on the result before
// using it.
Dataset Open(const std::filesystem::path& path)
{
    return Dataset(GDALDataset::Open(path.string().c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
}

// The order is left edge, pixel width, row rotation, top edge, column rotation, pixel height. The
// height is negative when row 0 is the northern edge.
std::array<double, 6> Transform(GDALDataset& dataset)
{
    std::array<double, 6> transform{};
    EXPECT_EQ(dataset.GetGeoTransform(transform.data()), CE_None);
    return transform;
}

// `Sample` and `type` must describe the same format: the buffer is sized by the first and filled
// by the second, and the compiler does not check that they agree. Sizes come from the band, so it
// serves overviews as well as full bands. Samples are returned line by line, the top line first.
template <typename Sample>
std::vector<Sample> ReadBand(GDALRasterBand& band, GDALDataType type)
{
    // Widening before the multiplication keeps large bands from overflowing `int`.
    std::vector<Sample> samples(static_cast<std::size_t>(band.GetXSize()) * band.GetYSize());
    EXPECT_EQ(band.RasterIO(GF_Read, 0, 0, band.GetXSize(), band.GetYSize(), samples.data(), band.GetXSize(),
                            band.GetYSize(), type, 0, 0, nullptr),
              CE_None);
    return samples;
}

// Block -3..4 x 10..15 in grid units at 0.5, shifted by a projected origin.
const BlockFrame kFrame{-3, 10, 7, 5};
// World units per grid step; block frames count in grid steps.
constexpr double kResolution = 0.5;
// Both fractions are exact in binary, which allows the transforms to be compared for equality. The
// values need more digits than a float holds, so a detour through float would show.
constexpr double kOriginX = 38500000.5;
constexpr double kOriginY = 3300000.25;
// The left edge is -1.5 + 38500000.5 = 38499999, and the top edge, 15 steps up, is 7.5 +
// 3300000.25 = 3300007.75.
const std::array<double, 6> kExpectedTransform = {-3 * 0.5 + kOriginX,       0.5, 0.0,
                                                  (10 + 5) * 0.5 + kOriginY, 0.0, -0.5};

// Alpha 0 (nothing drew), 255, or a semi-transparent texture's 96.
Rgba PatternPixel(int column, int row)
{
    // The products wrap at 256 in wide mosaics: column 10 gives 300, stored as 44. The three
    // alphas alternate along rows and columns, so even a tiny mosaic contains each kind.
    const unsigned char alphas[] = {0, 255, 96};
    return {static_cast<unsigned char>(column * 30), static_cast<unsigned char>(row * 40), 200,
            alphas[(column + row) % 3]};
}

// The orthophoto's alpha says only whether anything drew.
Rgba WrittenPixel(int column, int row)
{
    // Alpha 96 becomes 255 while 0 stays 0. The colours are expected unchanged, even where alpha
    // is 0.
    Rgba pixel = PatternPixel(column, row);
    pixel[3] = pixel[3] == 0 ? 0 : 255;
    return pixel;
}

TEST(Orthophoto, IsAnRgbaGeoTiffNorthUpOnTheBlockGrid)
{
    TestSupport::TempDir out;
    // The blank after the comma is deliberate variety: other tests pass the offsets without one,
    // and both forms must be read.
    GeoTiffWriter writer(out.Prefix(), kResolution, "EPSG:4547", "38500000.5, 3300000.25");
    writer.WriteOrthophoto(3, *MakeMosaic(7, 5, PatternPixel), kFrame);

    Dataset dataset = Open(out.Path() / "3ortho.tif");
    ASSERT_TRUE(dataset);
    // Asserted, not merely expected, because the loop below fetches four bands.
    ASSERT_EQ(dataset->GetRasterCount(), 4);
    EXPECT_EQ(dataset->GetRasterXSize(), 7);
    EXPECT_EQ(dataset->GetRasterYSize(), 5);
    // The corner of the top-left pixel, not its centre: left edge X0, top edge Y0 + height.
    EXPECT_EQ(Transform(*dataset), kExpectedTransform);
    ASSERT_NE(dataset->GetSpatialRef(), nullptr);
    EXPECT_STREQ(dataset->GetSpatialRef()->GetAuthorityCode(nullptr), "4547");

    const GDALColorInterp interpretation[] = {GCI_RedBand, GCI_GreenBand, GCI_BlueBand, GCI_AlphaBand};
    // GDAL counts bands from 1, hence the `band - 1` when indexing the arrays.
    for (int band = 1; band <= 4; ++band) {
        SCOPED_TRACE(band);
        GDALRasterBand* raster = dataset->GetRasterBand(band);
        EXPECT_EQ(raster->GetRasterDataType(), GDT_Byte);
        EXPECT_EQ(raster->GetColorInterpretation(), interpretation[band - 1]);
        int blockWidth = 0, blockHeight = 0;
        raster->GetBlockSize(&blockWidth, &blockHeight);
        // The tile size is 512 even though the picture is just 7 x 5 pixels; the file is tiled
        // regardless of its size.
        EXPECT_EQ(blockWidth, 512);
        EXPECT_EQ(blockHeight, 512);
        const std::vector<unsigned char> samples = ReadBand<unsigned char>(*raster, GDT_Byte);
        // GeoTIFF row 0 is the top, the mosaic's row 0 the bottom.
        for (int line = 0; line < 5; ++line) {
            for (int column = 0; column < 7; ++column) {
                ASSERT_EQ(samples[line * 7 + column], WrittenPixel(column, 4 - line)[band - 1])
                    << "column " << column << " line " << line;
            }
        }
    }
    EXPECT_STREQ(dataset->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE"), "DEFLATE");
    // Predictor 2 stores differences between neighbouring integer samples; the float DSM uses 3
    // instead.
    EXPECT_STREQ(dataset->GetMetadataItem("PREDICTOR", "IMAGE_STRUCTURE"), "2");
    // Area means that coordinates refer to pixel corners, in line with the transform checked
    // above.
    EXPECT_STREQ(dataset->GetMetadataItem("AREA_OR_POINT"), "Area");
}

// A red opaque left part (heights 40 and 80 in alternate rows) meeting a transparent grey
// right part without heights inside one 2 x 2 overview cell.
TEST(Overviews, AverageOnlyPixelsWithData)
{
    TestSupport::TempDir out;
    GeoTiffWriter writer(out.Prefix(), 1.0, "EPSG:4547", "0,0");
    // An overview cell n covers columns 2n and 2n + 1. With column 300 as the last opaque one, the
    // edge falls inside cell 150; ending at 299 would put it between two cells and nothing would
    // be mixed. The 601 columns halve to 301, rounded up.
    const int width = 601;
    writer.WriteOrthophoto(0,
                           *MakeMosaic(width, 40,
                                       [](int column, int) {
                                           return column <= 300 ? Rgba{255, 0, 0, 255} : kFill;
                                       }),
                           BlockFrame{0, 0, width, 40});
    writer.WriteDsm(0,
                    *MakeMosaic(width, 40,
                                [](int column, int row) {
                                    // Alternating rows put one line of each height into every
                                    // overview cell, so a correct mean differs from both inputs
                                    // and plain subsampling would be noticed.
                                    return column <= 300 ? HeightPixel(row % 2 ? 80.0f : 40.0f) : kFill;
                                }),
                    BlockFrame{0, 0, width, 40});

    Dataset dataset = Open(out.Path() / "0ortho.tif");
    ASSERT_TRUE(dataset);
    GDALRasterBand* red = dataset->GetRasterBand(1);
    ASSERT_EQ(red->GetOverviewCount(), 2);
    GDALRasterBand* overview = red->GetOverview(0);
    ASSERT_EQ(overview->GetXSize(), 301);
    const std::vector<unsigned char> reds = ReadBand<unsigned char>(*overview, GDT_Byte);
    const std::vector<unsigned char> greens =
        ReadBand<unsigned char>(*dataset->GetRasterBand(2)->GetOverview(0), GDT_Byte);
    const std::vector<unsigned char> alphas =
        ReadBand<unsigned char>(*dataset->GetRasterBand(4)->GetOverview(0), GDT_Byte);
    // Cell 150 holds column 300 (red) and 301 (transparent grey).
    EXPECT_EQ(reds[150], 255);
    // A mean over all four pixels would mix in the grey 127 and give about 191 for red and 64 for
    // green.
    EXPECT_EQ(greens[150], 0);
    // Cell 100 covers columns 200 and 201, both opaque; cell 200 covers 400 and 401, both
    // transparent.
    EXPECT_EQ(alphas[100], 255);
    EXPECT_EQ(alphas[200], 0);

    Dataset dsm = Open(out.Path() / "0dsm.tif");
    ASSERT_TRUE(dsm);
    GDALRasterBand* heights = dsm->GetRasterBand(1);
    ASSERT_EQ(heights->GetOverviewCount(), 2);
    int hasNoData = 0;
    // The overview must carry the nodata value itself, or readers would take -9999 for a height.
    EXPECT_EQ(heights->GetOverview(0)->GetNoDataValue(&hasNoData), -9999.0);
    EXPECT_TRUE(hasNoData);
    const std::vector<float> averaged = ReadBand<float>(*heights->GetOverview(0), GDT_Float32);
    // The writer sees packed heights, so the expectation goes through the same encoding.
    const float forty = Vantrel::UnpackVec3ToFloat(Vantrel::PackFloatToVec3(40.0f));
    const float eighty = Vantrel::UnpackVec3ToFloat(Vantrel::PackFloatToVec3(80.0f));
    EXPECT_FLOAT_EQ(averaged[100], (forty + eighty) / 2);
    // Cell 150: two heights and two pixels without; nodata must not pull the mean down.
    EXPECT_FLOAT_EQ(averaged[150], (forty + eighty) / 2);
    EXPECT_EQ(averaged[200], -9999.0f);
}

// Feeds one pixel value per row to the DSM and checks whether it comes back as a height or as
// nodata. The table shows that alpha does not decide: one transparent pixel is kept, and two
// opaque ones are dropped for heights of 250000 and -250000, while 99990 passes.
TEST(Dsm, DecodesEveryPixelWithTheHeightSampleFilters)
{
    struct Sample {
        Rgba pixel;
        bool kept;
    };
    // One mosaic row per case, read back through the DSM.
    const std::vector<Sample> samples = {
        {HeightPixel(12.5f), true},    {HeightPixel(-3.25f), true},     {HeightPixel(123.456f), true},
        {HeightPixel(99990.0f), true}, {HeightPixel(250000.0f), false}, {HeightPixel(-250000.0f), false},
        {{127, 127, 127, 0}, false},   {{128, 128, 128, 0}, false},     {{127, 127, 78, 0}, true},
        {{200, 10, 80, 255}, true},  // a colour pixel that no height tile covered
        {{0, 0, 0, 255}, true},
    };
    const int width = 3;
    // The mosaic grows with the table, so a new case needs no other change.
    const int height = static_cast<int>(samples.size());
    TestSupport::TempDir out;
    // The optional third number is the origin's height, which is added to the decoded values.
    GeoTiffWriter writer(out.Prefix(), kResolution, "EPSG:4547", "38500000.5,3300000.25,50");
    writer.WriteDsm(0, *MakeMosaic(width, height, [&](int, int row) { return samples[row].pixel; }),
                    BlockFrame{kFrame.x0, kFrame.y0, width, height});

    Dataset dataset = Open(out.Path() / "0dsm.tif");
    ASSERT_TRUE(dataset);
    ASSERT_EQ(dataset->GetRasterCount(), 1);
    GDALRasterBand* band = dataset->GetRasterBand(1);
    EXPECT_EQ(band->GetRasterDataType(), GDT_Float32);
    int hasNoData = 0;
    EXPECT_EQ(band->GetNoDataValue(&hasNoData), -9999.0);
    EXPECT_TRUE(hasNoData);
    EXPECT_STREQ(dataset->GetMetadataItem("PREDICTOR", "IMAGE_STRUCTURE"), "3");
    const std::array<double, 6> transform = Transform(*dataset);
    EXPECT_EQ(transform[0], kExpectedTransform[0]);
    // The top edge depends on the number of cases: with 11 rows it is (10 + 11) * 0.5 + 3300000.25
    // = 3300010.75.
    EXPECT_EQ(transform[3], (kFrame.y0 + height) * kResolution + kOriginY);

    const std::vector<float> values = ReadBand<float>(*band, GDT_Float32);
    for (int row = 0; row < height; ++row) {
        const Rgba& pixel = samples[row].pixel;
        const float decoded = Vantrel::UnpackVec3ToFloat(osg::Vec3f(pixel[0], pixel[1], pixel[2]));
        // Heights in the reference system: local height plus the origin's z.
        const float expected = samples[row].kept ? static_cast<float>(decoded + 50.0) : -9999.0f;
        for (int column = 0; column < width; ++column) {
            EXPECT_FLOAT_EQ(values[(height - 1 - row) * width + column], expected) << "mosaic row " << row;
        }
    }
}

TEST(VirtualMosaic, CoversAllBlocksAndLetsOpaquePixelsWinOverlaps)
{
    TestSupport::TempDir out;
    std::vector<std::string> warnings;
    {
        // The inner scope ends the writer's life before the files are copied and opened.
        GeoTiffWriter writer(out.Prefix(), 1.0, "EPSG:4547", "1000,2000",
                             [&](const std::string& w) { warnings.push_back(w); });
        const DataCompiler::MosaicSink sink = writer.MakeSink();
        // A box of zero height is still valid, unlike a default-constructed one.
        const osg::BoundingBox box(0, 0, 0, 4, 4, 0);
        // Block 0 covers columns 0..3, block 1 columns 2..5 with a transparent left half.
        sink.colourMosaic(0,
                          *MakeMosaic(4, 4,
                                      [](int, int) {
                                          return Rgba{255, 0, 0, 255};
                                      }),
                          BlockFrame{0, 0, 4, 4}, box);
        sink.heightMosaic(0, *MakeMosaic(4, 4, [](int, int) { return HeightPixel(10.0f); }),
                          BlockFrame{0, 0, 4, 4}, box);
        sink.colourMosaic(1,
                          *MakeMosaic(4, 4,
                                      [](int c, int) {
                                          // `c` counts within the block, which starts at grid
                                          // column 2, so its transparent half lies on columns 2
                                          // and 3 of the mosaic. Block 1 comes later and would
                                          // blank out block 0 there if order alone decided.
                                          return c < 2 ? kFill : Rgba{0, 0, 255, 255};
                                      }),
                          BlockFrame{2, 0, 4, 4}, box);
        sink.heightMosaic(1, *MakeMosaic(4, 4, [](int c, int) { return c < 2 ? kFill : HeightPixel(20.0f); }),
                          BlockFrame{2, 0, 4, 4}, box);
        // Comes after the last block, because the mosaics have to span the union of the frames:
        // columns 0..3 and 2..5 make a width of 6.
        writer.Finish();
    }
    EXPECT_TRUE(warnings.empty());

    // Moved elsewhere, the virtual mosaics still find their blocks.
    TestSupport::TempDir moved;
    std::filesystem::copy(out.Path(), moved.Path() / "copy", std::filesystem::copy_options::recursive);
    const std::filesystem::path folder = moved.Path() / "copy";

    Dataset ortho = Open(folder / "ortho.vrt");
    ASSERT_TRUE(ortho);
    EXPECT_EQ(ortho->GetRasterXSize(), 6);
    EXPECT_EQ(ortho->GetRasterYSize(), 4);
    // The top edge is the offset 2000 plus 4 rows of size 1.
    EXPECT_EQ(Transform(*ortho), (std::array<double, 6>{1000, 1, 0, 2004, 0, -1}));
    ASSERT_EQ(ortho->GetRasterCount(), 4);
    EXPECT_EQ(ortho->GetRasterBand(4)->GetColorInterpretation(), GCI_AlphaBand);
    ASSERT_NE(ortho->GetSpatialRef(), nullptr);
    EXPECT_STREQ(ortho->GetSpatialRef()->GetAuthorityCode(nullptr), "4547");
    const std::vector<unsigned char> reds = ReadBand<unsigned char>(*ortho->GetRasterBand(1), GDT_Byte);
    const std::vector<unsigned char> blues = ReadBand<unsigned char>(*ortho->GetRasterBand(3), GDT_Byte);
    const std::vector<unsigned char> alphas = ReadBand<unsigned char>(*ortho->GetRasterBand(4), GDT_Byte);
    // Columns 0 to 3 come from the red block and 4 and 5 from the blue one.
    const unsigned char expectedRed[] = {255, 255, 255, 255, 0, 0};
    for (int column = 0; column < 6; ++column) {
        SCOPED_TRACE(column);
        // Indexing by column alone reads the top line, which is enough because no pixel function
        // here depends on the row.
        EXPECT_EQ(reds[column], expectedRed[column]);
        // Each pixel is pure red or pure blue, so the blue value is the complement of the red one.
        EXPECT_EQ(blues[column], 255 - expectedRed[column]);
        EXPECT_EQ(alphas[column], 255);
    }

    Dataset dsm = Open(folder / "dsm.vrt");
    ASSERT_TRUE(dsm);
    EXPECT_EQ(dsm->GetRasterXSize(), 6);
    const std::vector<float> heights = ReadBand<float>(*dsm->GetRasterBand(1), GDT_Float32);
    const float ten = Vantrel::UnpackVec3ToFloat(Vantrel::PackFloatToVec3(10.0f));
    const float twenty = Vantrel::UnpackVec3ToFloat(Vantrel::PackFloatToVec3(20.0f));
    // The transparent pixels of block 1 hold no height, so block 0's value of 10 must show through
    // in columns 2 and 3.
    const float expectedHeight[] = {ten, ten, ten, ten, twenty, twenty};
    for (int column = 0; column < 6; ++column) {
        EXPECT_FLOAT_EQ(heights[column], expectedHeight[column]) << column;
    }
}

TEST(GeoTiffWriter, UnreadableSrsStillWritesOffsetsAndWarnsOnce)
{
    TestSupport::TempDir out;
    // Declared before the writer because the callback refers to it and must not outlive it.
    std::vector<std::string> warnings;
    GeoTiffWriter writer(out.Prefix(), kResolution, "LOCAL_CS garbage", "38500000.5,3300000.25",
                         [&](const std::string& w) { warnings.push_back(w); });
    // Two blocks with two files apiece, followed by the virtual mosaics, give the same bad
    // reference system several chances to be reported; one warning is expected in total. Both
    // blocks use the same frame, so the mosaics share the transform of the single files.
    for (std::size_t block = 0; block < 2; ++block) {
        writer.WriteOrthophoto(block, *MakeMosaic(7, 5, PatternPixel), kFrame);
        writer.WriteDsm(block, *MakeMosaic(7, 5, [](int, int) { return HeightPixel(1.0f); }), kFrame);
    }
    writer.Finish();

    // Asserted because the next line reads the first element.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("LOCAL_CS garbage"), std::string::npos);
    for (const char* name : {"0ortho.tif", "1dsm.tif", "ortho.vrt", "dsm.vrt"}) {
        SCOPED_TRACE(name);
        Dataset dataset = Open(out.Path() / name);
        ASSERT_TRUE(dataset);
        // The file carries no reference system at all, but its position is kept.
        EXPECT_EQ(dataset->GetSpatialRef(), nullptr);
        EXPECT_EQ(Transform(*dataset), kExpectedTransform);
    }
}

TEST(GeoTiffWriter, EmptyBlocksAndUnwritableFoldersLeaveNoFiles)
{
    TestSupport::TempDir out;
    {
        GeoTiffWriter writer(out.Prefix(), 1.0, "EPSG:4547", "0,0");
        const DataCompiler::MosaicSink sink = writer.MakeSink();
        // Default-constructed, hence invalid: it marks a block that holds nothing.
        const osg::BoundingBox empty;
        osg::ref_ptr<osg::Image> image = MakeMosaic(2, 2, [](int, int) { return kFill; });
        sink.colourMosaic(0, *image, BlockFrame{0, 0, 2, 2}, empty);
        sink.heightMosaic(0, *image, BlockFrame{0, 0, 2, 2}, empty);
        // An image without allocated pixels is handed straight to the writer, past the sink and
        // its box.
        osg::ref_ptr<osg::Image> unallocated = new osg::Image;
        writer.WriteOrthophoto(1, *unallocated, BlockFrame{});
        // With no block written, Finish must not create a virtual mosaic either.
        writer.Finish();
    }
    EXPECT_TRUE(std::filesystem::is_empty(out.Path()));

    std::vector<std::string> warnings;
    GeoTiffWriter writer(out.Prefix() + "missing/", 1.0, "EPSG:4547", "0,0",
                         [&](const std::string& w) { warnings.push_back(w); });
    writer.WriteOrthophoto(0, *MakeMosaic(2, 2, PatternPixel), BlockFrame{0, 0, 2, 2});
    writer.Finish();
    // One warning, for the block that could not be written. Finish adds none, as no file is left
    // to refer to.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("0ortho.tif"), std::string::npos);
    // The writer reports a missing output folder and does not create it.
    EXPECT_FALSE(std::filesystem::exists(out.Path() / "missing"));
}

// Both files of a block with overviews and of one too small for any are Cloud-Optimized as GDAL's
// validator checks them (IFDs first behind the ghost header, overviews tiled and before the
// full-size tiles, smallest first), and no partial file is left behind.
TEST(GeoTiffWriter, WritesCloudOptimizedGeoTiffs)
{
    TestSupport::TempDir out;
    GeoTiffWriter writer(out.Prefix(), 1.0, "EPSG:4547", "500000,3000000");
    // Every seventh diagonal has no height, so gaps are spread over the tiles and overviews. The
    // other heights run from -174.75 to 324.75.
    const auto heights = [](int column, int row) {
        return (column + row) % 7 == 0 ? kFill : HeightPixel(static_cast<float>(column - row) * 0.25f);
    };
    writer.WriteOrthophoto(0, *MakeMosaic(1300, 700, PatternPixel), BlockFrame{0, 0, 1300, 700});
    writer.WriteDsm(0, *MakeMosaic(1300, 700, heights), BlockFrame{0, 0, 1300, 700});
    // Starts at grid column 1300, right where block 0 ends.
    writer.WriteOrthophoto(1, *MakeMosaic(40, 30, PatternPixel), BlockFrame{1300, 0, 40, 30});
    writer.WriteDsm(1, *MakeMosaic(40, 30, heights), BlockFrame{1300, 0, 40, 30});
    for (const char* name : {"0ortho.tif", "0dsm.tif", "1ortho.tif", "1dsm.tif"}) {
        SCOPED_TRACE(name);
        const TestSupport::ToolResult check = TestSupport::ValidateCloudOptimized(out.Path() / name);
        EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
        EXPECT_NE(check.out.find("is a valid cloud optimized GeoTIFF"), std::string::npos) << check.out;
        // The error output must be empty as well, so a warning from the validator also fails the
        // test.
        EXPECT_EQ(check.err, "");
    }
    Dataset block(Open(out.Path() / "0ortho.tif"));
    ASSERT_TRUE(block);
    // Three halvings of 1300 x 700 are expected; the 40 x 30 block serves as the case without
    // overviews.
    EXPECT_EQ(block->GetRasterBand(1)->GetOverviewCount(), 3);
    EXPECT_STREQ(block->GetMetadataItem("LAYOUT", "IMAGE_STRUCTURE"), "COG");
    EXPECT_STREQ(block->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE"), "DEFLATE");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(out.Path())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    // Finish is not called here, so the listing contains no virtual mosaic, and a leftover
    // temporary file would appear as an extra name.
    EXPECT_EQ(names, (std::vector<std::string>{"0dsm.tif", "0ortho.tif", "1dsm.tif", "1ortho.tif"}));
}

TEST(GeoTiffTools, GdalinfoDescribesTheOrthophoto)
{
    TestSupport::TempDir out;
    GeoTiffWriter writer(out.Prefix(), 1.0, "EPSG:4547", "500000,3000000");
    // The frame puts the left edge at 500000 + 100 and the bottom at 3000000 + 200. Adding 600
    // columns and 300 rows gives the right edge 500700 and the top 3000500 that gdalinfo must
    // print.
    writer.WriteOrthophoto(0, *MakeMosaic(600, 300, PatternPixel), BlockFrame{100, 200, 600, 300});

    const TestSupport::ToolResult info =
        TestSupport::RunProgram("gdalinfo", {(out.Path() / "0ortho.tif").string()});
    // Stops here if the tool fails, since its output would then be of no use for the text
    // searches.
    ASSERT_EQ(info.exitCode, 0) << info.err;
    EXPECT_NE(info.out.find("ID[\"EPSG\",4547]"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Pixel Size = (1.000000000000000,-1.000000000000000)"), std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("Upper Left  (  500100.000, 3000500.000)"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Lower Right (  500700.000, 3000200.000)"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("ColorInterp=Alpha"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Overviews: 300x150, 150x75"), std::string::npos) << info.out;

    // Pixel (10, 20) from the bottom: its centre in world coordinates.
    const TestSupport::ToolResult location = TestSupport::RunProgram(
        "gdallocationinfo",
        {"-valonly", "-geoloc", (out.Path() / "0ortho.tif").string(), "500110.5", "3000220.5"});
    ASSERT_EQ(location.exitCode, 0) << location.err;
    // The queried point is 500000 + 100 + 10.5 and 3000000 + 200 + 20.5. The pattern gives 44, 32,
    // 200 and alpha 0 there, after 300 and 800 wrap at 256, and the tool prints one band per line.
    const Rgba expected = WrittenPixel(10, 20);
    EXPECT_EQ(location.out, std::to_string(expected[0]) + "\n" + std::to_string(expected[1]) + "\n" +
                                std::to_string(expected[2]) + "\n" + std::to_string(expected[3]) + "\n");
}

}  // namespace
