/*
 * Tests mosaic stitching end to end: small tile images go to a scratch folder, the stitcher runs
 * over them, and the mosaic, world file, height samples and report it leaves there are read back
 * and compared. Tiles are named by stem, placed by integer pixel rectangles and grouped into
 * blocks, and a block's number leads its output file names. The expected values pin down which
 * tile wins a shared pixel, which height pixels become samples, and how numbers are printed. Tests
 * outside the fixture call the sample filter, the sample line writer and the band size function
 * directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <locale>
#include <osg/Image>
#include <osgDB/ReadFile>
#include <osgDB/WriteFile>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "DataCompiler/Codecs/OutputFiles.h"
#include "DataCompiler/Common/RunRecorder.h"
#include "DataCompiler/CompilerText.h"
#include "DataCompiler/Stitching/MosaicStitching.h"
#include "PixelImages.h"
#include "support/TestSupport.h"

using DataCompiler::BlockBoxes;
using DataCompiler::BlockFrame;
using DataCompiler::BlockTiles;
using DataCompiler::TileIndex;
using DataCompiler::TileRect;

namespace {

using PixelImages::Pixel;

// The greys of kClear and kFill differ by one step so that a check can tell a pixel an empty tile
// covered (128) from one no tile reached (127). Both have alpha 0, and both count as background
// when heights are sampled.
constexpr Pixel kClear = {128, 128, 128, 0};
constexpr Pixel kFill = {127, 127, 127, 0};
constexpr Pixel kRed = {255, 0, 0, 255};
constexpr Pixel kGreen = {0, 255, 0, 255};
constexpr Pixel kBlue = {0, 0, 255, 255};
// Height encodings: 12.5 and -3.24997.
constexpr Pixel kHeight12_5 = {32, 0, 80, 255};
constexpr Pixel kHeightMinus3_25 = {83, 51, 79, 255};

// The block of the single tile (-1, 20, 50, 50) at resolution 0.5.
const osg::BoundingBox kWorkedBox(-0.5f, 10.0f, 0.0f, 24.5f, 35.0f, 0.0f);
// The box's lower left corner divided by the resolution gives the origin, -0.5 / 0.5 = -1 and 10 /
// 0.5 = 20, and its 25 unit sides give 25 / 0.5 = 50 pixels.
const TileRect kWorkedRect{-1, 20, 50, 50};
constexpr double kWorkedResolution = 0.5;

using PixelImages::MakeImage;
using PixelImages::PixelOf;
using PixelImages::SetPixel;

// Counts newline characters, so a last line without one is not counted.
std::size_t CountLines(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The index starts at 0. Past the end the result is empty if the text ends in a newline; otherwise
// the last line is returned again, because a read at end of file leaves the string untouched.
std::string LineAt(const std::string& text, std::size_t index)
{
    std::istringstream lines(text);
    std::string line;
    for (std::size_t i = 0; i <= index && std::getline(lines, line); ++i) {
    }
    return line;
}

// Gives a test its own scratch folder and wraps the stitcher call with a fixed spatial reference.
// Tiles must be written before Stitch runs, and the outputs are read after it returns. A test that
// stitches several times reuses the same folder, so later runs overwrite the earlier files.
class StitchingTest : public ::testing::Test {
protected:
    // The tile stems start with "temp/", so that subfolder has to exist before an image is written
    // there.
    void SetUp() override { std::filesystem::create_directories(m_dir.Path() / "temp"); }

    std::string Out() const { return m_dir.Prefix(); }
    bool Exists(const std::string& name) const { return std::filesystem::exists(m_dir.Path() / name); }
    std::string Read(const std::string& name) const { return TestSupport::ReadFile(m_dir.Path() / name); }

    void WriteTile(const std::string& stem, const char* suffix, const osg::Image& image)
    {
        // A failed ASSERT returns from this helper only; the calling test goes on, though it is
        // marked as failed.
        ASSERT_TRUE(osgDB::writeImageFile(image, Out() + stem + suffix));
    }

    // The result is null when the image can't be read, so callers assert on it before looking at
    // pixels.
    osg::ref_ptr<osg::Image> ReadMosaic(const std::string& name) const
    {
        return osgDB::readImageFile(Out() + name);
    }

    // The defaults leave out the progress callback and the sink, so most tests need only the
    // index, the tile lists, the boxes and the resolution. Tile lists and boxes are matched by
    // position, one of each per block.
    void Stitch(const TileIndex& index, const BlockTiles& tiles, const BlockBoxes& boxes, double resolution,
                const std::string& extension = "png", const DataCompiler::ProgressFn& progress = {},
                const DataCompiler::MosaicSink* sink = nullptr)
    {
        DataCompiler::StitchMosaicBlocks(index, tiles, boxes, Out(), resolution, extension, "EPSG:4547",
                                         "500000,3000000,0", progress, sink);
    }

private:
    TestSupport::TempDir m_dir;
};

TEST_F(StitchingTest, WritesReportSectionAndWorldFileOfBlock)
{
    Stitch({{"temp/-1_20_50_50", kWorkedRect}}, {{"temp/-1_20_50_50"}}, {kWorkedBox}, kWorkedResolution);

    // Width and height are in world units, 24.5 - (-0.5) = 25, not the 50 pixels of the image. The
    // section ends with a blank line.
    EXPECT_EQ(Read("report.txt"),
              "SRS: EPSG:4547\nSRSOrigin: 500000,3000000,0\n"
              "0image.png\nlefttop: [-0.5, 35]\nleftbottom: [-0.5, 10]\nwidth: 25\nheight: 25\n\n");
    // The lines are the pixel width, two zero rotation terms, the negated pixel height, and then x
    // and y of the box's upper left corner. The last line has no newline.
    EXPECT_EQ(Read("0image.pnw"), "0.5\n0\n0\n-0.5\n-0.5\n35");
    EXPECT_TRUE(Exists("0image.txt"));
    osg::ref_ptr<osg::Image> mosaic = ReadMosaic("0image.png");
    ASSERT_TRUE(mosaic);
    EXPECT_EQ(mosaic->s(), 50);
    EXPECT_EQ(mosaic->t(), 50);
    // No tile image was written, so the mosaic is the fill throughout.
    EXPECT_EQ(PixelOf(*mosaic, 0, 0), kFill);
    EXPECT_EQ(PixelOf(*mosaic, 49, 49), kFill);
}

TEST_F(StitchingTest, EmptySpatialReferenceLeavesHeaderValuesBlank)
{
    // The default bounding box is invalid, so its block adds no section and the report is the
    // header alone. The labels keep their trailing space when the values are empty.
    DataCompiler::StitchMosaicBlocks({}, {{}}, {osg::BoundingBox()}, Out(), 0.5, "png", "", "");
    EXPECT_EQ(Read("report.txt"), "SRS: \nSRSOrigin: \n");
}

struct FormattingCase {
    float minX;
    const char* lefttop;
    const char* worldCorner;
};

// The stream's layout, with every digit the 32-bit corner needs to read back.
TEST_F(StitchingTest, FormatsNumbersInTheStreamLayoutWithTheDigitsThatReadBack)
{
    // 1500000 and 0.00005 switch to exponent form as a default stream would, while the other two
    // need eight digits: six would cut 123456.789f to 123457, which reads back as another float.
    const FormattingCase cases[] = {
        {1500000.0f, "lefttop: [1.5e+06, 10]", "1.5e+06"},
        {0.00005f, "lefttop: [5e-05, 10]", "5e-05"},
        {-123.456789f, "lefttop: [-123.45679, 10]", "-123.45679"},
        {123456.789f, "lefttop: [123456.79, 10]", "123456.79"},
    };
    for (const FormattingCase& formatting : cases) {
        SCOPED_TRACE(formatting.lefttop);
        const osg::BoundingBox box(formatting.minX, 0.0f, 0.0f, formatting.minX + 4.0f, 10.0f, 0.0f);
        Stitch({}, {{}}, {box}, 1.0);
        EXPECT_EQ(LineAt(Read("report.txt"), 3), formatting.lefttop);
        EXPECT_EQ(LineAt(Read("0image.pnw"), 4), formatting.worldCorner);
    }
}

TEST_F(StitchingTest, WorldFileExtensionFollowsImageExtension)
{
    // Only the lower case "png" gets the short form "pnw"; other spellings, "PNG" among them, take
    // the image extension with a "w" added.
    const std::pair<const char*, const char*> cases[] = {{"png", "pnw"}, {"jpg", "jpgw"}, {"PNG", "PNGw"}};
    for (const auto& [extension, worldExtension] : cases) {
        SCOPED_TRACE(extension);
        Stitch({}, {{}}, {kWorkedBox}, kWorkedResolution, extension);
        EXPECT_TRUE(Exists(std::string("0image.") + worldExtension));
        EXPECT_EQ(LineAt(Read("report.txt"), 2), std::string("0image.") + extension);
    }
    EXPECT_TRUE(Exists("0image.png"));
    EXPECT_TRUE(Exists("0image.txt"));
}

TEST_F(StitchingTest, WritesDecodedHeightSamplesAtPixelCorners)
{
    osg::ref_ptr<osg::Image> heights = MakeImage(50, 50, kClear);
    SetPixel(*heights, 3, 4, kHeight12_5);
    SetPixel(*heights, 5, 6, kHeightMinus3_25);
    WriteTile("temp/-1_20_50_50", "-image.png", *MakeImage(50, 50, kRed));
    WriteTile("temp/-1_20_50_50", "-height.png", *heights);

    Stitch({{"temp/-1_20_50_50", kWorkedRect}}, {{"temp/-1_20_50_50"}}, {kWorkedBox}, kWorkedResolution);

    // The second pixel decodes to the float -3.2499695, which six digits would round to -3.24997.
    EXPECT_EQ(Read("0image.txt"), "1 12 12.5\n2 13 -3.2499695\n");
    osg::ref_ptr<osg::Image> colour = ReadMosaic("0image.png");
    ASSERT_TRUE(colour);
    // The height pass must not reach the saved image: this pixel has a height sample, yet the file
    // still shows the tile's colour.
    EXPECT_EQ(PixelOf(*colour, 3, 4), kRed);
}

TEST(HeightSampleFilterTest, DropsFarHeightsAndBackgroundColours)
{
    struct Case {
        float red, green, blue, height;
        bool kept;
    };
    // The next float above the limit, about 100000.0078, shows that the limit itself is still
    // kept, on the positive and the negative side.
    const float above = std::nextafter(100000.0f, 200000.0f);
    // A colour is background only if all three channels, cut to whole numbers, are 127 or all are
    // 128: 127.5, 127.2, 127.9 is dropped, while 127, 127, 128 is kept. Black with height 0 is an
    // ordinary sample.
    const Case cases[] = {
        {32, 0, 80, 100000.0f, true},          {32, 0, 80, above, false},
        {32, 0, 80, -100000.0f, true},         {32, 0, 80, -above, false},
        {127, 127, 127, 1.0f, false},          {128, 128, 128, 1.0f, false},
        {127.5f, 127.2f, 127.9f, 1.0f, false}, {127, 127, 128, 1.0f, true},
        {128, 128, 129, 1.0f, true},           {0, 0, 0, 0.0f, true},
    };
    for (const Case& sample : cases) {
        SCOPED_TRACE(::testing::Message()
                     << sample.red << " " << sample.green << " " << sample.blue << " " << sample.height);
        EXPECT_EQ(DataCompiler::KeepHeightSample(sample.red, sample.green, sample.blue, sample.height),
                  sample.kept);
    }
}

TEST_F(StitchingTest, SkipsBackgroundAndHugeHeightPixels)
{
    osg::ref_ptr<osg::Image> heights = MakeImage(4, 1, kClear);
    // This pixel is opaque, so alpha is not what drops it.
    SetPixel(*heights, 1, 0, {127, 127, 127, 255});
    // Decodes to about 1e6.
    SetPixel(*heights, 2, 0, {25, 153, 90, 255});
    SetPixel(*heights, 3, 0, kHeight12_5);
    WriteTile("temp/t", "-height.png", *heights);

    Stitch({{"temp/t", {0, 0, 4, 1}}}, {{"temp/t"}}, {osg::BoundingBox(0, 0, 0, 4, 1, 0)}, 1.0);

    EXPECT_EQ(Read("0image.txt"), "3 0 12.5\n");
}

TEST_F(StitchingTest, SamplesEveryStepthPixelOfLongerSide)
{
    struct Case {
        int width, height;
        std::size_t lines;
        const char* secondLine;
    };
    // At 1200 x 300 the step is 2 along both sides, giving 600 columns of 150 samples; at 499 x 10
    // it is 1 and every pixel is sampled. The second line shows that y runs fastest: after "0 0"
    // comes the next sample up the same column, "0 2" or "0 1".
    const Case cases[] = {{1200, 300, 600 * 150, "0 2 12.5"}, {499, 10, 499 * 10, "0 1 12.5"}};
    for (const Case& size : cases) {
        SCOPED_TRACE(::testing::Message() << size.width << "x" << size.height);
        WriteTile("temp/t", "-height.png", *MakeImage(size.width, size.height, kHeight12_5));
        const osg::BoundingBox box(0, 0, 0, static_cast<float>(size.width), static_cast<float>(size.height),
                                   0);
        Stitch({{"temp/t", {0, 0, size.width, size.height}}}, {{"temp/t"}}, {box}, 1.0);

        const std::string samples = Read("0image.txt");
        EXPECT_EQ(CountLines(samples), size.lines);
        EXPECT_EQ(LineAt(samples, 0), "0 0 12.5");
        EXPECT_EQ(LineAt(samples, 1), size.secondLine);
    }
}

// Tile "drawn" is red with height 12.5 everywhere; tile "holed" lies two columns over it and drew
// only its top row (blue, -3.25), its other pixels the clear colour. In either stem order what
// either drew stays, and where both drew the later stem wins.
TEST_F(StitchingTest, DrawnPixelsOutlastALaterTilesEmptyOnesInEitherOrder)
{
    struct Case {
        const char* drawnStem;
        const char* holedStem;
        Pixel topOfOverlap;
        const char* samplesOfColumn2;
    };
    // The mosaic is 6 x 4: "drawn" covers columns 0 to 3, "holed" columns 2 to 5, so they share
    // columns 2 and 3. Both drew only in row 3 of those columns. There temp/b wins, which gives
    // blue and -3.25 when it is the holed tile, red and 12.5 when it is the drawn one.
    const Case cases[] = {
        {"temp/a", "temp/b", kBlue, "2 0 12.5\n2 1 12.5\n2 2 12.5\n2 3 -3.2499695\n"},
        {"temp/b", "temp/a", kRed, "2 0 12.5\n2 1 12.5\n2 2 12.5\n2 3 12.5\n"},
    };
    for (const Case& order : cases) {
        SCOPED_TRACE(order.drawnStem);
        osg::ref_ptr<osg::Image> holedColour = MakeImage(4, 4, kClear);
        osg::ref_ptr<osg::Image> holedHeights = MakeImage(4, 4, kClear);
        for (int column = 0; column < 4; ++column) {
            SetPixel(*holedColour, column, 3, kBlue);
            SetPixel(*holedHeights, column, 3, kHeightMinus3_25);
        }
        WriteTile(order.drawnStem, "-image.png", *MakeImage(4, 4, kRed));
        WriteTile(order.drawnStem, "-height.png", *MakeImage(4, 4, kHeight12_5));
        WriteTile(order.holedStem, "-image.png", *holedColour);
        // Counting the calls matters because the expectations inside the callback would pass
        // unnoticed if it never ran.
        WriteTile(order.holedStem, "-height.png", *holedHeights);
        // The GeoTIFF writer's view of the height mosaic.
        int heightPasses = 0;
        DataCompiler::MosaicSink sink;
        sink.heightMosaic = [&heightPasses](std::size_t, const osg::Image& mosaic, const BlockFrame&,
                                            const osg::BoundingBox&) {
            ++heightPasses;
            EXPECT_EQ(PixelOf(mosaic, 3, 1), kHeight12_5);
            EXPECT_EQ(PixelOf(mosaic, 5, 1), kClear);
        };

        // The block lists its tiles as a, b in both cases, whichever of them is the drawn one.
        // With the origin at 0 and a resolution of 1, sample coordinates equal mosaic pixel
        // indices.
        Stitch({{order.drawnStem, {0, 0, 4, 4}}, {order.holedStem, {2, 0, 4, 4}}}, {{"temp/a", "temp/b"}},
               {osg::BoundingBox(0, 0, 0, 6, 4, 0)}, 1.0, "png", {}, &sink);

        osg::ref_ptr<osg::Image> mosaic = ReadMosaic("0image.png");
        ASSERT_TRUE(mosaic);
        EXPECT_EQ(PixelOf(*mosaic, 1, 1), kRed);
        EXPECT_EQ(PixelOf(*mosaic, 2, 1), kRed);
        EXPECT_EQ(PixelOf(*mosaic, 3, 0), kRed);
        EXPECT_EQ(PixelOf(*mosaic, 3, 3), order.topOfOverlap);
        // An empty pixel gives way only to a drawn one. Where nothing was drawn it still replaces
        // the mosaic's fill, so this is kClear and not kFill.
        EXPECT_EQ(PixelOf(*mosaic, 5, 1), kClear);
        EXPECT_EQ(PixelOf(*mosaic, 5, 3), kBlue);
        EXPECT_EQ(heightPasses, 1);
        const std::string samples = Read("0image.txt");
        // Samples are written column by column, so the four lines of column 2 stand together and
        // can be compared as one piece of text.
        EXPECT_EQ(samples.substr(samples.find("2 0 "), std::string(order.samplesOfColumn2).size()),
                  order.samplesOfColumn2);
        EXPECT_EQ(samples.find("5 1 "), std::string::npos) << samples;
    }
}

// A tile without a height image leaves its colour pixels in the height mosaic; a later tile's
// empty height pixels still cover them there, as no height tile drew under them.
TEST_F(StitchingTest, EmptyHeightPixelsCoverColourPixelsThatNoHeightTileDrew)
{
    // The colour tile uses a height encoding as its colour, so wherever its pixels survive into
    // the height mosaic they show up as 12.5 samples.
    WriteTile("temp/a", "-image.png", *MakeImage(4, 1, kHeight12_5));
    WriteTile("temp/b", "-image.png", *MakeImage(4, 1, kClear));
    WriteTile("temp/b", "-height.png", *MakeImage(4, 1, kClear));

    Stitch({{"temp/a", {0, 0, 4, 1}}, {"temp/b", {2, 0, 4, 1}}}, {{"temp/a", "temp/b"}},
           {osg::BoundingBox(0, 0, 0, 6, 1, 0)}, 1.0);

    // Tile a covers columns 0 to 3 and tile b columns 2 to 5. The empty height pixels of b hide
    // columns 2 and 3 of a, leaving samples in columns 0 and 1 only.
    EXPECT_EQ(Read("0image.txt"), "0 0 12.5\n1 0 12.5\n");
    osg::ref_ptr<osg::Image> mosaic = ReadMosaic("0image.png");
    ASSERT_TRUE(mosaic);
    // In the colour mosaic the same column keeps the pixel of a, since there a did draw under the
    // empty pixel of b.
    EXPECT_EQ(PixelOf(*mosaic, 3, 0), kHeight12_5);
}

TEST_F(StitchingTest, ColourPixelsStandWhereHeightImageIsMissing)
{
    osg::ref_ptr<osg::Image> colour = MakeImage(2, 1, kClear);
    SetPixel(*colour, 1, 0, kHeight12_5);
    WriteTile("temp/t", "-image.png", *colour);

    Stitch({{"temp/t", {0, 0, 2, 1}}}, {{"temp/t"}}, {osg::BoundingBox(0, 0, 0, 2, 1, 0)}, 1.0);

    // Pixel 1 is read as a height straight from the colour mosaic; pixel 0 is background and gives
    // no line.
    EXPECT_EQ(Read("0image.txt"), "1 0 12.5\n");
}

// Tiles whose rectangles share more than the one row or column that rounding to the grid gives
// are warned about once a run, naming the first two found.
TEST_F(StitchingTest, WarnsOnceWhenTileRectanglesOverlap)
{
    struct Case {
        const char* what;
        TileIndex index;
        const char* named;  // empty: no warning
    };
    // In "two by two" the tiles share columns 2 and 3 and rows 2 and 3; b lies further left, yet
    // the names come in stem order. In the last case a and c overlap as well, in columns 11 and
    // 12, but the pair further left, b and d, is the one named.
    const Case cases[] = {
        {"a shared column", {{"temp/a", {0, 0, 4, 4}}, {"temp/b", {3, 0, 4, 4}}}, ""},
        {"a shared row", {{"temp/a", {0, 0, 4, 4}}, {"temp/b", {1, 3, 4, 4}}}, ""},
        {"apart", {{"temp/a", {0, 0, 4, 4}}, {"temp/b", {9, 0, 4, 4}}}, ""},
        {"two by two", {{"temp/a", {2, 2, 4, 4}}, {"temp/b", {0, 0, 4, 4}}}, "temp/a and temp/b"},
        {"three, two pairs",
         {{"temp/a", {9, 0, 4, 4}},
          {"temp/b", {0, 0, 4, 4}},
          {"temp/c", {11, 1, 4, 4}},
          {"temp/d", {1, 1, 2, 2}}},
         "temp/b and temp/d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> stems;
        for (const auto& entry : c.index) {
            stems.push_back(entry.first);
        }
        std::vector<std::string> overlaps;
        // Keeps only warnings that start with the overlap text and stores what follows it, the two
        // stems. The warnings are checked after DeliverWarnings has been called.
        DataCompiler::CRunRecorder recorder([&overlaps](const std::string& warning) {
            if (warning.rfind(ConsoleText::kTilesOverlap, 0) == 0) {
                overlaps.push_back(warning.substr(std::string(ConsoleText::kTilesOverlap).size()));
            }
        });
        // Both blocks hold the same tiles, so a check made per block would warn twice; the single
        // expected entry shows that it is made once per run.
        DataCompiler::StitchMosaicBlocks(
            c.index, {stems, stems},
            {osg::BoundingBox(0, 0, 0, 16, 6, 0), osg::BoundingBox(0, 0, 0, 16, 6, 0)}, Out(), 1.0, "png", "",
            "", {}, nullptr, nullptr, &recorder);
        recorder.DeliverWarnings();
        if (*c.named == '\0') {
            // The message after << is evaluated only when the expectation fails, so front() is not
            // called on an empty list.
            EXPECT_TRUE(overlaps.empty()) << overlaps.front();
        } else {
            EXPECT_EQ(overlaps, std::vector<std::string>{c.named});
        }
    }
}

TEST_F(StitchingTest, ClipsTilesToMosaicOnEverySide)
{
    WriteTile("temp/a", "-image.png", *MakeImage(4, 4, kGreen));
    WriteTile("temp/b", "-image.png", *MakeImage(4, 4, kRed));
    // A tile image larger than its rectangle reaches further still.
    WriteTile("temp/c", "-image.png", *MakeImage(50, 50, kBlue));

    // On the 4 x 4 mosaic, a keeps only its upper right 2 x 2 pixels and b its lower left 2 x 2.
    // The rectangle of c is one pixel far below the mosaic, but its 50 rows run from -40 to 9, so
    // it fills column 3 from bottom to top.
    Stitch({{"temp/a", {-2, -2, 4, 4}}, {"temp/b", {2, 2, 4, 4}}, {"temp/c", {3, -40, 1, 1}}},
           {{"temp/a", "temp/b", "temp/c"}}, {osg::BoundingBox(0, 0, 0, 4, 4, 0)}, 1.0);

    osg::ref_ptr<osg::Image> mosaic = ReadMosaic("0image.png");
    ASSERT_TRUE(mosaic);
    ASSERT_EQ(mosaic->s(), 4);
    ASSERT_EQ(mosaic->t(), 4);
    EXPECT_EQ(PixelOf(*mosaic, 0, 0), kGreen);
    EXPECT_EQ(PixelOf(*mosaic, 1, 1), kGreen);
    EXPECT_EQ(PixelOf(*mosaic, 2, 2), kRed);
    EXPECT_EQ(PixelOf(*mosaic, 2, 3), kRed);
    EXPECT_EQ(PixelOf(*mosaic, 0, 3), kFill);
    EXPECT_EQ(PixelOf(*mosaic, 2, 0), kFill);
    EXPECT_EQ(PixelOf(*mosaic, 3, 0), kBlue);
    // Tile b covers this pixel too; c comes later in the list and wins.
    EXPECT_EQ(PixelOf(*mosaic, 3, 3), kBlue);
}

TEST_F(StitchingTest, ConvertsTileImagesThatAreNotRgba)
{
    osg::ref_ptr<osg::Image> rgb = new osg::Image;
    // A packing of 1 leaves no padding after the row, so the six bytes below fill the image
    // exactly. Without an alpha channel, the first pixel is background by its grey alone.
    rgb->allocateImage(2, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, 1);
    const unsigned char bytes[] = {128, 128, 128, 32, 0, 80};
    std::copy(std::begin(bytes), std::end(bytes), rgb->data());
    WriteTile("temp/t", "-height.png", *rgb);

    Stitch({{"temp/t", {0, 0, 2, 1}}}, {{"temp/t"}}, {osg::BoundingBox(0, 0, 0, 2, 1, 0)}, 1.0);

    EXPECT_EQ(Read("0image.txt"), "1 0 12.5\n");
}

TEST_F(StitchingTest, LeavesOutBlocksWithoutUsableFrame)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // In order: an unset box, a width too large for a pixel count, a NaN corner, a zero width, and
    // a box whose sides are reasonable numbers but whose area is not, 70000 / 0.5 = 140000 pixels
    // a side or 19.6 billion in all. Only the last box can be stitched.
    const BlockBoxes boxes = {osg::BoundingBox(),
                              osg::BoundingBox(0, 0, 0, 1e30f, 1, 0),
                              osg::BoundingBox(nan, 0, 0, 1, 1, 0),
                              osg::BoundingBox(0, 0, 0, 0, 1, 0),
                              osg::BoundingBox(0, 0, 0, 70000, 70000, 0),
                              kWorkedBox};
    std::vector<std::pair<std::size_t, std::size_t>> reported;
    Stitch({}, BlockTiles(boxes.size()), boxes, kWorkedResolution, "png",
           [&reported](const DataCompiler::SOrthophotoProgress& progress) {
               EXPECT_EQ(progress.stage, DataCompiler::EOrthophotoStage::StitchBlocks);
               reported.emplace_back(progress.done, progress.total);
           });

    const std::string report = Read("report.txt");
    // Two header lines plus the six lines of one section, its blank line included.
    EXPECT_EQ(CountLines(report), 2u + 6u);
    // Skipped blocks keep their numbers, so the sixth box still writes files that start with 5.
    EXPECT_EQ(LineAt(report, 2), "5image.png");
    for (int n = 0; n < 5; ++n) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(Exists(std::to_string(n) + "image.png"));
        EXPECT_FALSE(Exists(std::to_string(n) + "image.pnw"));
        EXPECT_FALSE(Exists(std::to_string(n) + "image.txt"));
    }
    EXPECT_TRUE(Exists("5image.png"));
    // Skipped blocks count as done too, so progress reaches the total in order and without gaps.
    const std::vector<std::pair<std::size_t, std::size_t>> expected = {{1, 6}, {2, 6}, {3, 6},
                                                                       {4, 6}, {5, 6}, {6, 6}};
    EXPECT_EQ(reported, expected);
}

TEST_F(StitchingTest, SinkSeesColourMosaicBeforeHeightPass)
{
    WriteTile("temp/-1_20_50_50", "-image.png", *MakeImage(50, 50, kRed));
    WriteTile("temp/-1_20_50_50", "-height.png", *MakeImage(50, 50, kHeight12_5));
    std::vector<std::string> calls;
    DataCompiler::MosaicSink sink;
    auto record = [&calls](const char* pass) {
        // The returned callback outlives the call to record, so it copies the pass name; the list
        // of calls lives in the test and is captured by reference.
        return [&calls, pass](std::size_t block, const osg::Image& mosaic, const BlockFrame& frame,
                              const osg::BoundingBox& box) {
            std::ostringstream call;
            const Pixel pixel = PixelOf(mosaic, 10, 10);
            call << pass << " " << block << " " << int(pixel[0]) << "," << int(pixel[1]) << ","
                 << int(pixel[2]) << " " << frame.x0 << " " << frame.y0 << " " << frame.width << " "
                 << frame.height << " " << box.xMin();
            calls.push_back(call.str());
        };
    };
    sink.colourMosaic = record("colour");
    sink.heightMosaic = record("height");

    Stitch({{"temp/-1_20_50_50", kWorkedRect}}, {{"temp/-1_20_50_50"}}, {kWorkedBox}, kWorkedResolution,
           "png", {}, &sink);

    // Both passes get the same block, frame and box. Only the pixel differs: red in the first call
    // and the encoded height in the second.
    EXPECT_EQ(calls, (std::vector<std::string>{"colour 0 255,0,0 -1 20 50 50 -0.5",
                                               "height 0 32,0,80 -1 20 50 50 -0.5"}));
}

}  // namespace

// The sample lines keep the stream's default layout with the digits that read back to each value,
// whatever its magnitude, sign or rounding (a float's own digits for the height), and keep the point
// under a locale with a decimal comma.
TEST(HeightSampleLines, KeepTheStreamsLayoutWithTheDigitsThatReadBack)
{
    // Heights are stored here as doubles and cast back below, which gives the original float
    // exactly. 999999.5 would turn into 1e+06 at six digits, and 1234.5678f prints as 1234.5677,
    // the short form that reads back to that float.
    const std::vector<std::array<double, 3>> samples = {
        {0.0, -0.0, 12.5f},
        {1.0, 13.0, -3.24997f},
        {123456.0, 1234567.0, 99999.9f},
        {0.000123456789, -1e-7, 1e-5f},
        {512345.125, 3412345.875, -99999.99f},
        {0.1, 0.2, 0.3f},
        {999999.5, 9999995.0, 1234.5678f},
        {-5e-5, 1e20, std::numeric_limits<float>::denorm_min()},
        {std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(), -0.0f},
    };
    const std::string expected =
        "0 -0 12.5\n"
        "1 13 -3.24997\n"
        "123456 1.234567e+06 99999.9\n"
        "0.000123456789 -1e-07 1e-05\n"
        "512345.125 3.412345875e+06 -99999.99\n"
        "0.1 0.2 0.3\n"
        "999999.5 9.999995e+06 1234.5677\n"
        "-5e-05 1e+20 1e-45\n"
        "1.7976931348623157e+308 -1.7976931348623157e+308 -0\n";
    struct CommaPoint : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
    };
    // A stream takes the global locale when it is created, so this has to come before the streams
    // under test. The locale object owns the facet and deletes it.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaPoint));
    std::ostringstream written;
    {
        DataCompiler::CHeightSampleLines lines(written);
        for (const auto& [x, y, height] : samples) {
            lines.Add(x, y, static_cast<float>(height));
        }
        // The text is compared only after this flush, so lines still held by the writer are not
        // missed.
        lines.Flush();
    }
    // The whole text files (world files, the report) keep the point too.
    TestSupport::TempDir folder;
    const std::string path = folder.Prefix() + "numbers.txt";
    {
        DataCompiler::CWholeTextFile file(path);
        file.Stream() << 0.5 << ' ' << -1234.25;
        // EXPECT rather than ASSERT, because returning here would leave the comma locale in force
        // for the tests that follow.
        EXPECT_TRUE(file.Commit());
    }
    std::locale::global(previous);
    EXPECT_EQ(written.str(), expected);
    EXPECT_EQ(TestSupport::ReadFile(path), "0.5 -1234.25");
}

// Bands come in whole 512-row strips, but a wide block's band stays within the byte budget it is
// given (one strip when a strip alone is over it) whatever the processor count asks for.
TEST(StreamBandRows, WholeStripsWithinTheBandBudget)
{
    constexpr std::int64_t kBudget = std::int64_t{24} << 20;
    // The widths fall on both sides of the budget of 25,165,824 bytes. At 5000 pixels two strips
    // fit, 1024 * 20000 = 20,480,000 bytes; at 16384 a single strip already takes 33,554,432, and
    // one strip is still returned.
    for (const int width : {1, 1000, 5000, 10000, 16384, 40000}) {
        SCOPED_TRACE(width);
        const int rows = DataCompiler::StreamBandRows(width, 0, kBudget);
        const std::int64_t rowBytes = std::int64_t{width} * 4;
        EXPECT_EQ(rows % 512, 0);
        EXPECT_GE(rows, 512);
        EXPECT_TRUE(rows == 512 || rows * rowBytes <= kBudget) << rows;
        EXPECT_LE(rows, DataCompiler::StreamBandRows(width));
    }
    // One strip of 512 * 40000 = 20,480,000 bytes fits and a second would not. A nonzero second
    // argument is returned as it is, even when it is no multiple of 512.
    EXPECT_EQ(DataCompiler::StreamBandRows(10000, 0, kBudget), 512);
    EXPECT_EQ(DataCompiler::StreamBandRows(10000, 7, kBudget), 7);
}
