/*
 * Runs the command-line tool's `ortho` on generated sample datasets and checks the GeoTIFFs,
 * virtual mosaics, sidecars and height text it writes. Each test makes its dataset in a temporary
 * folder, may alter it there, then renders into another folder and reads the results back through
 * GDAL or its command-line programs. Expected positions follow from the sample's tile corners and
 * the dataset's origin; expected colours and heights are computed from the shared constant field.
 * The tests share no files, but within one the order is fixed: make the sample, change it, render,
 * read.
 */
#include <gdal_alg.h>
#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/SampleDataset.h"
#include "support/GdalDatasets.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

using Dataset = TestSupport::GdalDataset;

// Sample has to be the C++ type that the GDAL type describes, such as float with GDT_Float32:
// RasterIO writes elements of the GDAL type into a buffer sized for Sample. The result is row by
// row, so pixel (x, y) is at y * width + x. A failed read is recorded by EXPECT_EQ, since
// ASSERT_EQ cannot be used in a function that returns a value.
template <typename Sample>
std::vector<Sample> ReadBand(GDALDataset& dataset, int band, GDALDataType type)
{
    const int width = dataset.GetRasterXSize();
    const int height = dataset.GetRasterYSize();
    std::vector<Sample> samples(static_cast<std::size_t>(width) * height);
    EXPECT_EQ(dataset.GetRasterBand(band)->RasterIO(GF_Read, 0, 0, width, height, samples.data(), width,
                                                    height, type, 0, 0, nullptr),
              CE_None);
    return samples;
}

// The sample generator's frame: EPSG:4547 with the local origin at (500000, 3320000).
constexpr double kOriginX = 500000.0;
// Offsets are added to go from the terrain's local coordinates to the files' world coordinates,
// and taken off to go back: local (5.05, 7.05) is world (500005.05, 3320007.05).
constexpr double kOriginY = 3320000.0;
// The tests that use this constant pass "0.1" to the tool as text, so the two have to change
// together.
constexpr double kResolution = 0.1;
// The expected terrain: heights and colours are computed from it at local coordinates, not read
// from the dataset. The comparisons hold only while it describes the same surface as the one
// make-sample writes.
const Tool::SSampleField kField(1);

struct SRun {
    TestSupport::TempDir dataset;
    TestSupport::TempDir output;
    TestSupport::ToolResult result;
};

// Writes the dataset into the folder's "ds", the place where Ortho and SetMetadata look for it.
// Without extra arguments the tests count on two by two tiles of 40 m. A failed ASSERT_EQ here
// leaves only this helper, so the calling test runs on, already marked as failed.
void MakeSample(const TestSupport::TempDir& folder, const std::vector<std::string>& extra = {})
{
    std::vector<std::string> args = {"make-sample", (folder.Path() / "ds").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const TestSupport::ToolResult made = TestSupport::RunTool(args);
    ASSERT_EQ(made.exitCode, 0) << made.err;
}

// Returns the tool's result unchecked, because some cases expect exit status 1. The resolution is
// in metres per pixel. maxSize is in pixels and decides the split: 80 m at 0.1 m is 800 pixels,
// which gives one block with "1000" and two per axis with "500".
TestSupport::ToolResult Ortho(const TestSupport::TempDir& dataset, const TestSupport::TempDir& output,
                              const std::string& resolution, const std::string& maxSize, bool geoTiff)
{
    std::vector<std::string> args = {
        "ortho", (dataset.Path() / "ds").string(), output.Prefix(), "--resolution", resolution, "--max-size",
        maxSize};
    if (geoTiff) {
        args.push_back("--geotiff");
    }
    return TestSupport::RunTool(args);
}

// Call it between MakeSample and Ortho, so that this is the metadata the run reads. The texts go
// into the XML unescaped: quotes, as in WKT, are fine inside an element, but a '<' or '&' would
// break the document.
void SetMetadata(const TestSupport::TempDir& dataset, const std::string& srs, const std::string& origin)
{
    TestSupport::WriteFile(
        dataset.Path() / "ds" / "metadata.xml",
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ModelMetadata version=\"1\">\n\t<SRS>" + srs +
            "</SRS>\n\t<SRSOrigin>" + origin + "</SRSOrigin>\n</ModelMetadata>\n");
}

std::size_t Count(const std::string& text, const std::string& word)
{
    std::size_t count = 0;
    // The search resumes one character after each match, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        ++count;
    }
    return count;
}

// Takes the folder's direct entries, subfolders included by name but not their contents. Comparing
// the whole set makes a test fail on a surplus file as well as on a missing one.
std::set<std::string> FileNames(const fs::path& folder)
{
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Four 40 m tiles at 0.1 m with blocks below 500 pixels: one block per tile.
TEST(OrthoGeoTiff, BlocksAreGeoTiffsInTheDatasetsSystemAndTheVirtualMosaicCoversThem)
{
    // GTEST_SKIP returns from the function it stands in, so the check has to be in each test's own
    // body, ahead of any run of the tool.
    if (!TestSupport::HaveRendering()) {
        GTEST_SKIP() << "no display";
    }
    TestSupport::TempDir dataset, output;
    MakeSample(dataset);
    const TestSupport::ToolResult run = Ortho(dataset, output, "0.1", "500", true);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The exit status alone would not show a complaint printed by a run that still ended with 0.
    EXPECT_EQ(run.err.find("cannot"), std::string::npos) << run.err;

    // The normal files, the sidecars that place the images and the GeoTIFF deliverables; the
    // overviews are inside the GeoTIFFs.
    std::set<std::string> expectedFiles = {"report.txt",  "ortho.vrt", "dsm.vrt", "index.html",
                                           "map-data.js", "map",       "map-page"};
    // Each suffix is joined to a block's number, as in "0image.png" or "3dsm.tif".
    for (const char* suffix : {"image.png", "image.pnw", "image.txt", "image.pgw", "image.png.aux.xml",
                               "image.prj", "ortho.tif", "dsm.tif"}) {
        for (int block = 0; block < 4; ++block) {
            expectedFiles.insert(std::to_string(block) + suffix);
        }
    }
    EXPECT_EQ(FileNames(output.Path()), expectedFiles);

    // Tile corners of the generator: -20 and 20 on both axes, 40 m wide.
    std::set<std::pair<double, double>> corners;
    // A block's place in the mosaic is not assumed from its number: the upper-left corners are
    // collected in a set and compared as a whole afterwards.
    for (int block = 0; block < 4; ++block) {
        SCOPED_TRACE(block);
        Dataset ortho = TestSupport::OpenRaster(output.Path() / (std::to_string(block) + "ortho.tif"));
        ASSERT_TRUE(ortho);
        EXPECT_EQ(ortho->GetRasterXSize(), 400);
        EXPECT_EQ(ortho->GetRasterYSize(), 400);
        const std::array<double, 6> transform = TestSupport::GeoTransformOf(*ortho);
        // Element 1 is the pixel width and element 5 the pixel height, negative because lines run
        // from north to south. Elements 0 and 3 are the west and north edges.
        EXPECT_EQ(transform[1], kResolution);
        EXPECT_EQ(transform[5], -kResolution);
        corners.insert({transform[0], transform[3]});

        Dataset dsm = TestSupport::OpenRaster(output.Path() / (std::to_string(block) + "dsm.tif"));
        ASSERT_TRUE(dsm);
        // Exact equality on purpose: both files of a block have to lie on the same pixel grid,
        // with no tolerance.
        EXPECT_EQ(TestSupport::GeoTransformOf(*dsm), transform);
    }
    // Upper-left corners, so north is each tile's upper edge: the tile over local -20..20 on both
    // axes gives (499980, 3320020), and the one over 20..60 gives (500020, 3320060).
    const std::set<std::pair<double, double>> expectedCorners = {
        {499980, 3320020}, {499980, 3320060}, {500020, 3320020}, {500020, 3320060}};
    // The loop below steps through both sets together, so a smaller set of corners would carry its
    // iterator past the end. Both sort by west and then north, which pairs the entries.
    ASSERT_EQ(corners.size(), 4u);
    auto corner = corners.begin();
    for (const auto& expected : expectedCorners) {
        EXPECT_NEAR(corner->first, expected.first, 1e-6);
        EXPECT_NEAR(corner->second, expected.second, 1e-6);
        ++corner;
    }

    // What a GIS user's gdalinfo shows of every block file.
    struct SDescription {
        const char* suffix;
        std::size_t bands;
        std::vector<std::string> lines;
    };
    // These lines hold for both kinds of file. The overview of 200 by 200 is the block's 400
    // pixels halved once.
    const std::vector<std::string> common = {
        "ID[\"EPSG\",4547]", "Pixel Size = (0.100000000000000,-0.100000000000000)", "AREA_OR_POINT=Area",
        "COMPRESSION=DEFLATE", "Overviews: 200x200"};
    const SDescription descriptions[] = {
        {"ortho.tif", 4u, {"Block=512x512 Type=Byte", "ColorInterp=Alpha", "PREDICTOR=2"}},
        {"dsm.tif", 1u, {"Block=512x512 Type=Float32", "NoData Value=-9999", "PREDICTOR=3"}},
    };
    for (int block = 0; block < 4; ++block) {
        for (const SDescription& description : descriptions) {
            const fs::path file = output.Path() / (std::to_string(block) + description.suffix);
            SCOPED_TRACE(file.filename().string());
            const TestSupport::ToolResult info = TestSupport::RunProgram("gdalinfo", {file.string()});
            ASSERT_EQ(info.exitCode, 0) << info.err;
            // gdalinfo heads each band's section with "Band " and its number, so the matches give
            // the number of bands.
            EXPECT_EQ(Count(info.out, "Band "), description.bands) << info.out;
            for (const std::vector<std::string>* lines : {&common, &description.lines}) {
                for (const std::string& line : *lines) {
                    EXPECT_NE(info.out.find(line), std::string::npos) << line << " in\n" << info.out;
                }
            }
        }
    }

    for (const char* name : {"ortho.vrt", "dsm.vrt"}) {
        SCOPED_TRACE(name);
        Dataset vrt = TestSupport::OpenRaster(output.Path() / name);
        ASSERT_TRUE(vrt);
        // Two blocks of 400 pixels on each axis. The upper-left corner checked below is that of
        // the north-west block: west 499980, north 3320060.
        EXPECT_EQ(vrt->GetRasterXSize(), 800);
        EXPECT_EQ(vrt->GetRasterYSize(), 800);
        const std::array<double, 6> transform = TestSupport::GeoTransformOf(*vrt);
        EXPECT_NEAR(transform[0], 499980, 1e-6);
        EXPECT_NEAR(transform[3], 3320060, 1e-6);
        ASSERT_NE(vrt->GetSpatialRef(), nullptr);
        EXPECT_STREQ(vrt->GetSpatialRef()->GetAuthorityCode(nullptr), "4547");
    }

    // A point of the terrain, away from the grid lines, at the centre of its pixel.
    const double x = 5.05, y = 7.05;
    const std::string worldX = std::to_string(x + kOriginX), worldY = std::to_string(y + kOriginY);
    const TestSupport::ToolResult colour = TestSupport::RunProgram(
        "gdallocationinfo", {"-valonly", "-geoloc", (output.Path() / "ortho.vrt").string(), worldX, worldY});
    ASSERT_EQ(colour.exitCode, 0) << colour.err;
    double rgb[3];
    kField.TextureColour(x, y, rgb);
    std::istringstream values(colour.out);
    for (int channel = 0; channel < 3; ++channel) {
        int value = -1;
        values >> value;
        // The field's colours run from 0 to 1 and the file's from 0 to 255. The tolerance of 4
        // steps leaves room for texture sampling and rounding.
        EXPECT_NEAR(value, rgb[channel] * 255.0, 4.0) << "channel " << channel << ": " << colour.out;
    }
    // The alpha is the fourth value in the same stream, so it has to be read after the three
    // colours. If the output ends early this stays -1 and the check fails.
    int alpha = -1;
    values >> alpha;
    EXPECT_EQ(alpha, 255);

    const TestSupport::ToolResult height = TestSupport::RunProgram(
        "gdallocationinfo", {"-valonly", "-geoloc", (output.Path() / "dsm.vrt").string(), worldX, worldY});
    ASSERT_EQ(height.exitCode, 0) << height.err;
    EXPECT_NEAR(std::stod(height.out), kField.Height(x, y), 0.02) << height.out;
}

// One line of the height text file: the local x and y of a pixel's lower-left corner, then its
// height.
struct SHeightSample {
    double x, y;
    float h;
};

// Three of the four tiles in one block: the DSM follows the generator's terrain, has no data
// where the fourth tile is missing, and holds the height file's value at every sample.
TEST(OrthoGeoTiff, DsmFollowsTheTerrainAndAgreesWithTheHeightSamples)
{
    if (!TestSupport::HaveRendering()) {
        GTEST_SKIP() << "no display";
    }
    TestSupport::TempDir dataset, output;
    MakeSample(dataset);
    // Takes away the tile over local x and y above 20, the north-east quarter. The other three
    // still span the full 80 m on both axes, so the block stays 800 by 800 with an empty corner.
    fs::remove_all(dataset.Path() / "ds" / "Data" / "Tile_+000_+000");
    const TestSupport::ToolResult run = Ortho(dataset, output, "0.1", "1000", true);
    ASSERT_EQ(run.exitCode, 0) << run.err;

    Dataset dsm = TestSupport::OpenRaster(output.Path() / "0dsm.tif");
    Dataset ortho = TestSupport::OpenRaster(output.Path() / "0ortho.tif");
    ASSERT_TRUE(dsm && ortho);
    const int width = dsm->GetRasterXSize();
    const int height = dsm->GetRasterYSize();
    ASSERT_EQ(width, 800);
    ASSERT_EQ(height, 800);
    const std::array<double, 6> transform = TestSupport::GeoTransformOf(*dsm);
    const std::vector<float> heights = ReadBand<float>(*dsm, 1, GDT_Float32);
    const std::vector<unsigned char> alphas = ReadBand<unsigned char>(*ortho, 4, GDT_Byte);

    // Every seventh line and pixel gives 115 by 115 checks. Seven does not divide the tile's 400
    // pixels, so the samples fall at differing places within the tiles.
    for (int line = 0; line < height; line += 7) {
        for (int pixel = 0; pixel < width; pixel += 7) {
            // The half pixel moves from the edge to the centre, where the height is sampled.
            // Centres never fall on the tile border at 20: pixel 399 lies at 19.95 and pixel 400
            // at 20.05, so the test below puts each one clearly on one side.
            const double x = transform[0] + (pixel + 0.5) * kResolution - kOriginX;
            const double y = transform[3] - (line + 0.5) * kResolution - kOriginY;
            const float value = heights[static_cast<std::size_t>(line) * width + pixel];
            const unsigned char alpha = alphas[static_cast<std::size_t>(line) * width + pixel];
            // A missing surface has to show in both files at once: the no-data value in the DSM
            // and a fully transparent pixel in the orthophoto.
            if (x > 20.0 && y > 20.0) {
                ASSERT_EQ(value, -9999.0f) << x << ", " << y;
                ASSERT_EQ(alpha, 0) << x << ", " << y;
            } else {
                ASSERT_NEAR(value, kField.Height(x, y), 0.02) << x << ", " << y;
                ASSERT_EQ(alpha, 255) << x << ", " << y;
            }
        }
    }

    // Every line of the height file names its pixel's lower-left corner in local coordinates.
    std::ifstream samples(output.Path() / "0image.txt");
    SHeightSample sample{};
    std::size_t count = 0;
    while (samples >> sample.x >> sample.y >> sample.h) {
        // Rounding, not truncation: the quotient of two decimal values may come out just below the
        // whole number, and a cast alone would then pick the pixel before.
        const int pixel = static_cast<int>(std::lround((sample.x + kOriginX - transform[0]) / kResolution));
        const int line =
            static_cast<int>(std::lround((transform[3] - sample.y - kOriginY) / kResolution)) - 1;
        // Stops the test before an index outside the raster is used to read the heights.
        ASSERT_TRUE(pixel >= 0 && pixel < width && line >= 0 && line < height) << sample.x << " " << sample.y;
        // The tolerance grows with the height, since the text holds a limited number of digits:
        // 1e-5 up to a height of 1, and 0.0005 at a height of 50.
        EXPECT_NEAR(heights[static_cast<std::size_t>(line) * width + pixel], sample.h,
                    1e-5 * std::max(1.0f, std::fabs(sample.h)));
        ++count;
    }
    // The loop ends at the first line that does not parse, so an empty or broken file would
    // otherwise pass unchecked. The three tiles cover 3 * 400 * 400 = 480000 pixels.
    EXPECT_GT(count, 100000u);
}

// One reference system text with what the files should carry for it. The expected values are
// written by hand, so a change to a text or an origin needs the matching change to its numbers.
struct SSrsCase {
    const char* name;
    const char* srs;
    // Goes into the metadata as it stands. Its first two numbers have to be 100 and 200, which the
    // test's expected corners build on.
    const char* origin;
    // The origin's third number, or 0 where the text leaves it out; the DSM's heights are raised
    // by it.
    double originZ;
    // The projection the files carry; unreadable texts give none and one warning.
    bool readable;
    // Null where the text names no EPSG code; the code is then not compared, and the projection's
    // parameters alone identify the system.
    const char* epsgCode;
    double latitudeOfOrigin;
    double centralMeridian;
};

class OrthoGeoTiffSrs : public ::testing::TestWithParam<SSrsCase> {};

// Two tiles side by side at 0.5 m, split into two blocks: both blocks and the virtual mosaics
// carry the system the text names and the origin's offsets, heights included.
TEST_P(OrthoGeoTiffSrs, FilesAreWrittenWithTheSystemTheTextNames)
{
    if (!TestSupport::HaveRendering()) {
        GTEST_SKIP() << "no display";
    }
    const SSrsCase& c = GetParam();
    TestSupport::TempDir dataset, output;
    // The two tiles cover 80 by 40 m, which is 160 by 80 pixels at 0.5 m. The limit of 100
    // therefore splits the width only, into two blocks of 80 pixels.
    MakeSample(dataset, {"--tiles", "2", "1"});
    SetMetadata(dataset, c.srs, c.origin);
    const TestSupport::ToolResult run = Ortho(dataset, output, "0.5", "100", true);
    // Without a reference system the files are written, and the run fails: they do not land in place.
    ASSERT_EQ(run.exitCode, c.readable ? 0 : 1) << run.err;
    EXPECT_EQ(Count(run.err, "metadata.xml: SRS \"" + std::string(c.srs) + "\" names no reference system"),
              c.readable ? 0u : 1u)
        << run.err;
    // Counts warnings of any kind, so a readable text has to pass without one and an unreadable
    // text must not bring a second.
    EXPECT_EQ(Count(run.err, "warning:"), c.readable ? 0u : 1u) << run.err;

    // Tiles span x -20..60 and y -20..20 locally.
    std::set<double> blockLefts;
    for (const char* name : {"0ortho.tif", "1ortho.tif", "0dsm.tif", "1dsm.tif", "ortho.vrt", "dsm.vrt"}) {
        SCOPED_TRACE(name);
        Dataset file = TestSupport::OpenRaster(output.Path() / name);
        ASSERT_TRUE(file);
        const std::array<double, 6> transform = TestSupport::GeoTransformOf(*file);
        // The local north edge plus the origin's y. It is checked before the reference system, so
        // the unreadable text has to give the same placement.
        EXPECT_NEAR(transform[3], 20.0 + 200.0, 1e-9);
        if (std::string(name).find(".vrt") != std::string::npos) {
            EXPECT_NEAR(transform[0], -20.0 + 100.0, 1e-9);
            EXPECT_EQ(file->GetRasterXSize(), 160);
            EXPECT_EQ(file->GetRasterYSize(), 80);
        } else {
            // The ortho and the DSM of a block share their left edge. Rounding to a millionth
            // merges the two into one entry and lets the set be compared exactly: -20 + 100 = 80
            // and 20 + 100 = 120.
            blockLefts.insert(std::round(transform[0] * 1e6) / 1e6);
        }
        const OGRSpatialReference* reference = file->GetSpatialRef();
        if (!c.readable) {
            EXPECT_EQ(reference, nullptr);
            continue;
        }
        ASSERT_NE(reference, nullptr);
        EXPECT_TRUE(reference->IsProjected());
        if (c.epsgCode != nullptr) {
            EXPECT_STREQ(reference->GetAuthorityCode(nullptr), c.epsgCode);
        }
        // For the ENU text these two are its own latitude and longitude: "ENU:30.25,114.5" becomes
        // a projection centred on 30.25 north, 114.5 east.
        EXPECT_DOUBLE_EQ(reference->GetProjParm(SRS_PP_LATITUDE_OF_ORIGIN), c.latitudeOfOrigin);
        EXPECT_DOUBLE_EQ(reference->GetProjParm(SRS_PP_CENTRAL_MERIDIAN), c.centralMeridian);
    }
    EXPECT_EQ(blockLefts, (std::set<double>{80.0, 120.0}));

    // The DSM holds heights in the system: the terrain plus the origin's z.
    Dataset dsm = TestSupport::OpenRaster(output.Path() / "dsm.vrt");
    ASSERT_TRUE(dsm);
    const std::vector<float> heights = ReadBand<float>(*dsm, 1, GDT_Float32);
    for (const double x : {-12.25, 3.75, 41.25}) {
        const double y = 6.25;
        const std::size_t pixel = static_cast<std::size_t>((x + 20.0) / 0.5);
        const std::size_t line = static_cast<std::size_t>((20.0 - y) / 0.5);
        // The 160 is the mosaic's width, checked above. The unreadable case is held to its z of 30
        // as well: the offset applies even without a reference system.
        EXPECT_NEAR(heights[line * 160 + pixel], kField.Height(x, y) + c.originZ, 0.02) << x;
    }
}

// A transverse Mercator written as WKT and as a PROJ string, with central meridians 117 and 120.
constexpr const char* kTransverseMercatorWkt =
    "PROJCS[\"Test TM\",GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563]],"
    "PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]],PROJECTION[\"Transverse_Mercator\"],"
    "PARAMETER[\"latitude_of_origin\",0],PARAMETER[\"central_meridian\",117],PARAMETER[\"scale_factor\",0."
    "9996],"
    "PARAMETER[\"false_easting\",500000],PARAMETER[\"false_northing\",0],UNIT[\"metre\",1]]";

// The cases also vary how the origin is written: with spaces, with a negative height and without a
// height. The names become part of the test names, where GoogleTest takes only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Texts, OrthoGeoTiffSrs,
    ::testing::Values(SSrsCase{"Epsg", "EPSG:4547", "100,200", 0.0, true, "4547", 0.0, 114.0},
                      SSrsCase{"Enu", "ENU:30.25,114.5", "100, 200, 30", 30.0, true, nullptr, 30.25, 114.5},
                      SSrsCase{"Wkt", kTransverseMercatorWkt, "100,200,-5.5", -5.5, true, nullptr, 0.0,
                               117.0},
                      SSrsCase{"Proj", "+proj=tmerc +lat_0=0 +lon_0=120 +k=1 +x_0=500000 +y_0=0 +ellps=GRS80",
                               "100,200", 0.0, true, nullptr, 0.0, 120.0},
                      SSrsCase{"Unreadable", "LOCAL garbage", "100,200,30", 30.0, false, nullptr, 0.0, 0.0}),
    [](const ::testing::TestParamInfo<SSrsCase>& tested) { return std::string(tested.param.name); });

// Gives an empty string both when the item is absent and when the file does not open, so an
// expected "" means something only beside a check that finds a value in the same file. The text
// belongs to the dataset, and is copied into the string before the dataset closes.
std::string ImageStructure(const fs::path& path, const char* item)
{
    Dataset dataset = TestSupport::OpenRaster(path);
    const char* value = dataset ? dataset->GetMetadataItem(item, "IMAGE_STRUCTURE") : nullptr;
    return value == nullptr ? std::string() : value;
}

// One checksum for each band, taken over the decoded pixels, so files that differ only in
// compression or byte order give equal lists. A file that does not open gives an empty list.
std::vector<int> BandChecksums(const fs::path& path)
{
    std::vector<int> sums;
    Dataset dataset = TestSupport::OpenRaster(path);
    for (int band = 1; dataset && band <= dataset->GetRasterCount(); ++band) {
        sums.push_back(GDALChecksumImage(dataset->GetRasterBand(band), 0, 0, dataset->GetRasterXSize(),
                                         dataset->GetRasterYSize()));
    }
    return sums;
}

// -co reaches both GeoTIFFs of each block, their overviews and --mosaic's two files, --config
// reaches GDAL for the run, and the pixels are those of the writer's own options.
TEST(OrthoGeoTiff, CreationAndConfigOptionsReachTheFiles)
{
    if (!TestSupport::HaveRendering()) {
        GTEST_SKIP() << "no display";
    }
    TestSupport::TempDir dataset, plain, tuned;
    MakeSample(dataset, {"--tiles", "1", "1"});
    // The reference run, with the writer's own options; the tuned files are compared with it.
    ASSERT_EQ(Ortho(dataset, plain, "0.1", "500", true).exitCode, 0);
    // Both spellings, -co and --co, are used in one run. --geotiff is left out: --mosaic alone has
    // to write the blocks' GeoTIFFs too.
    const TestSupport::ToolResult run =
        TestSupport::RunTool({"ortho", (dataset.Path() / "ds").string(), tuned.Prefix(), "--resolution",
                              "0.1", "--max-size", "500", "--mosaic", "-co", "COMPRESS=ZSTD", "--co",
                              "PREDICTOR=NO", "--config", "GDAL_TIFF_ENDIANNESS", "BIG"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    for (const char* name : {"0ortho.tif", "0dsm.tif"}) {
        SCOPED_TRACE(name);
        const fs::path file = tuned.Path() / name;
        EXPECT_EQ(ImageStructure(file, "COMPRESSION"), "ZSTD");
        EXPECT_EQ(ImageStructure(file, "PREDICTOR"), "");
        // Shows that the item is there by default, so its absence from the tuned file comes from
        // the option.
        EXPECT_NE(ImageStructure(plain.Path() / name, "PREDICTOR"), "");
        EXPECT_EQ(ImageStructure(plain.Path() / name, "COMPRESSION"), "DEFLATE");
        // The 400-pixel block has one overview, the file's second directory.
        EXPECT_EQ(ImageStructure("GTIFF_DIR:2:" + file.string(), "COMPRESSION"), "ZSTD");
        // A TIFF file starts with its byte order, "II" for little-endian and "MM" for big-endian.
        // Reading the raw bytes shows that the --config value took effect, which the pixel values
        // cannot show.
        std::ifstream bytes(file, std::ios::binary);
        std::string order(2, '\0');
        bytes.read(order.data(), 2);
        EXPECT_EQ(order, "MM");
        const std::vector<int> sums = BandChecksums(file);
        // Two files that both fail to open would give equal empty lists and pass the comparison
        // below.
        EXPECT_FALSE(sums.empty());
        EXPECT_EQ(sums, BandChecksums(plain.Path() / name));
    }
    for (const char* name : {"ortho.tif", "dsm.tif"}) {
        EXPECT_EQ(ImageStructure(tuned.Path() / name, "COMPRESSION"), "ZSTD") << name;
        EXPECT_EQ(ImageStructure(tuned.Path() / name, "PREDICTOR"), "") << name;
    }
}

TEST(OrthoGeoTiff, WithoutTheOptionOnlyTheNormalFilesAreWritten)
{
    if (!TestSupport::HaveRendering()) {
        GTEST_SKIP() << "no display";
    }
    TestSupport::TempDir dataset, output;
    MakeSample(dataset, {"--tiles", "2", "1"});
    // Two tiles side by side, split across x into two blocks.
    const TestSupport::ToolResult run = Ortho(dataset, output, "0.5", "100", false);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The map page is the tool's default, GeoTIFF or not.
    std::set<std::string> expected = {"report.txt", "index.html", "map-data.js", "map", "map-page"};
    // No .tif or .vrt name is in the expected set, so one written without the option makes the
    // comparison fail.
    for (const char* block : {"0", "1"}) {
        for (const char* suffix :
             {"image.png", "image.pnw", "image.txt", "image.pgw", "image.png.aux.xml", "image.prj"}) {
            expected.insert(block + std::string(suffix));
        }
    }
    EXPECT_EQ(FileNames(output.Path()), expected);
}

// Every band of the raster at full size, sample after sample, as 64-bit floats.
std::vector<double> AllSamples(GDALDataset& dataset)
{
    const int width = dataset.GetRasterXSize();
    const int height = dataset.GetRasterYSize();
    const int bands = dataset.GetRasterCount();
    // The bands follow one another, so sample (x, y) of band b, counted from 0, is at (b * height
    // + y) * width + x. Doubles hold bytes and 32-bit floats exactly, which lets the tests compare
    // for equality.
    std::vector<double> samples(static_cast<std::size_t>(width) * height * bands);
    // The null band list stands for the bands in their own order, and the zero spacings for
    // tightly packed samples.
    EXPECT_EQ(dataset.RasterIO(GF_Read, 0, 0, width, height, samples.data(), width, height, GDT_Float64,
                               bands, nullptr, 0, 0, 0, nullptr),
              CE_None);
    return samples;
}

// --mosaic: the four blocks also as one Cloud-Optimized orthophoto and height model, each the
// blocks' pixels placed as the virtual mosaic places them, with overviews; and a --geotiff run
// that writes no mosaic.
TEST(OrthoGeoTiff, MosaicIsOneCloudOptimizedFileEqualToTheVirtualMosaic)
{
    if (!TestSupport::HaveRendering()) {
        GTEST_SKIP() << "no display";
    }
    TestSupport::TempDir dataset, output;
    MakeSample(dataset);
    // At 0.05 m the 80 m are 1600 pixels on each axis, and the limit of 1000 splits them into four
    // blocks of 800, numbered 0 to 3.
    const TestSupport::ToolResult run =
        TestSupport::RunTool({"ortho", (dataset.Path() / "ds").string(), output.Prefix(), "--resolution",
                              "0.05", "--max-size", "1000", "--mosaic"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::set<std::string> files = FileNames(output.Path());
    for (const char* name : {"ortho.tif", "dsm.tif", "ortho.vrt", "dsm.vrt", "0ortho.tif", "3dsm.tif"}) {
        EXPECT_EQ(files.count(name), 1u) << name;
    }
    EXPECT_EQ(files.count("4ortho.tif"), 0u);
    // No file with "partial" in its name may remain beside the results after a successful run.
    for (const std::string& name : files) {
        EXPECT_EQ(name.find("partial"), std::string::npos) << name;
    }

    for (const auto& [mosaicName, vrtName, blockName] :
         {std::array<const char*, 3>{"ortho.tif", "ortho.vrt", "3ortho.tif"},
          std::array<const char*, 3>{"dsm.tif", "dsm.vrt", "3dsm.tif"}}) {
        SCOPED_TRACE(mosaicName);
        // The single blocks have to be Cloud-Optimized as well, not just the mosaic.
        for (const char* name : {mosaicName, blockName}) {
            const TestSupport::ToolResult check = TestSupport::ValidateCloudOptimized(output.Path() / name);
            EXPECT_EQ(check.exitCode, 0) << name << check.out << check.err;
            EXPECT_NE(check.out.find("is a valid cloud optimized GeoTIFF"), std::string::npos) << check.out;
        }

        Dataset mosaic = TestSupport::OpenRaster(output.Path() / mosaicName);
        Dataset vrt = TestSupport::OpenRaster(output.Path() / vrtName);
        Dataset block = TestSupport::OpenRaster(output.Path() / blockName);
        ASSERT_TRUE(mosaic && vrt && block);
        EXPECT_EQ(mosaic->GetRasterXSize(), vrt->GetRasterXSize());
        EXPECT_EQ(mosaic->GetRasterYSize(), vrt->GetRasterYSize());
        EXPECT_EQ(mosaic->GetRasterCount(), vrt->GetRasterCount());
        EXPECT_GE(mosaic->GetRasterBand(1)->GetOverviewCount(), 2);
        EXPECT_EQ(TestSupport::GeoTransformOf(*mosaic), TestSupport::GeoTransformOf(*vrt));
        ASSERT_NE(mosaic->GetSpatialRef(), nullptr);
        EXPECT_TRUE(mosaic->GetSpatialRef()->IsSame(vrt->GetSpatialRef()));
        const std::vector<double> all = AllSamples(*mosaic);
        // Equality of every sample, empty ones included: the DSM marks those with -9999, an
        // ordinary number that equals itself, as a NaN would not.
        EXPECT_EQ(all, AllSamples(*vrt));

        // The last block, read from its own file, at its place in the mosaic.
        const std::array<double, 6> at = TestSupport::GeoTransformOf(*mosaic);
        const std::array<double, 6> blockAt = TestSupport::GeoTransformOf(*block);
        const int column = static_cast<int>(std::lround((blockAt[0] - at[0]) / at[1]));
        // Both the difference and the pixel height are negative or zero, so the row comes out
        // positive: a block whose top lies 40 m below the mosaic's gives -40 / -0.05 = row 800.
        const int row = static_cast<int>(std::lround((blockAt[3] - at[3]) / at[5]));
        const std::vector<double> own = AllSamples(*block);
        const std::size_t mosaicWidth = static_cast<std::size_t>(mosaic->GetRasterXSize());
        const std::size_t mosaicHeight = static_cast<std::size_t>(mosaic->GetRasterYSize());
        const int width = block->GetRasterXSize();
        const int height = block->GetRasterYSize();
        const int bands = block->GetRasterCount();
        // Differences are counted and checked once, because a misplaced block would otherwise
        // print a failure for up to 800 * 800 * 4 samples.
        int differing = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                for (int b = 0; b < bands; ++b) {
                    const double expected = own[(static_cast<std::size_t>(b) * height + y) * width + x];
                    // The same band, row and column order as in the block's own samples, but with
                    // the mosaic's width and height as strides and the block's offset added to the
                    // row and column.
                    const double got =
                        all[(b * mosaicHeight + static_cast<std::size_t>(row + y)) * mosaicWidth +
                            static_cast<std::size_t>(column + x)];
                    differing += expected != got;
                }
            }
        }
        EXPECT_GT(row + height, 0);
        EXPECT_EQ(differing, 0);
        if (std::string(mosaicName) == "dsm.tif") {
            int hasNoData = 0;
            // The returned number alone does not tell whether a no-data value is set; the flag
            // does, and it is filled by this call.
            EXPECT_EQ(mosaic->GetRasterBand(1)->GetNoDataValue(&hasNoData), -9999.0);
            EXPECT_TRUE(hasNoData);
        } else {
            EXPECT_EQ(mosaic->GetRasterBand(4)->GetColorInterpretation(), GCI_AlphaBand);
        }
    }
}

}  // namespace
