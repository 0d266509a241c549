/*
 * Checks how the texts for a coordinate system and its origin become WKT and numbers, and what is
 * reported when they cannot be used. The first tests run ParseSrsOrigin and SrsToWkt over good and
 * bad texts; WKT results are read back through FromWkt and judged by their parameters, not their
 * wording. The last test goes through ReadGeoreference, which delivers both results together and
 * hands its warnings to a callback.
 */
#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include <optional>
#include <string>
#include <vector>

#include "DataCompiler/Outputs/Georeference.h"
#include "support/TestSupport.h"

namespace {

using DataCompiler::ParseSrsOrigin;
using DataCompiler::SrsToWkt;

// The coordinates matter for readable texts alone; rejected ones carry zeros that nothing
// compares.
struct OriginCase {
    const char* text;
    bool readable;
    double x, y, z;
};

TEST(SrsOrigin, ReadsTwoOrThreeNumbersWithBlanksAndRejectsEverythingElse)
{
    // Blanks may surround a number but not split one, so "1 2,3" fails. A missing third number
    // reads as 0, while an empty field, a fourth number, a second sign, or a value that is not
    // finite, such as 1e999, rejects the whole text.
    const OriginCase cases[] = {
        {"100,200", true, 100, 200, 0},
        {" 500123.25 , 3300456.5 , 12\n", true, 500123.25, 3300456.5, 12},
        {"\t-1.5e3,+2,0", true, -1500, 2, 0},
        {".5,7.", true, 0.5, 7, 0},
        {"", false, 0, 0, 0},
        {"   ", false, 0, 0, 0},
        {"100", false, 0, 0, 0},
        {"1,2,3,4", false, 0, 0, 0},
        {"1,,2", false, 0, 0, 0},
        {"1,2,", false, 0, 0, 0},
        {"1;2", false, 0, 0, 0},
        {"1 2,3", false, 0, 0, 0},
        {"12abc,3", false, 0, 0, 0},
        {"nan,1", false, 0, 0, 0},
        {"inf,1", false, 0, 0, 0},
        {"+-1,2", false, 0, 0, 0},
        {"1e999,2", false, 0, 0, 0},
    };
    for (const OriginCase& c : cases) {
        SCOPED_TRACE(std::string("origin text '") + c.text + "'");
        const std::optional<DataCompiler::SrsOrigin> origin = ParseSrsOrigin(c.text);
        ASSERT_EQ(origin.has_value(), c.readable);
        if (origin) {
            EXPECT_DOUBLE_EQ(origin->x, c.x);
            EXPECT_DOUBLE_EQ(origin->y, c.y);
            EXPECT_DOUBLE_EQ(origin->z, c.z);
        }
    }
}

// Uses EXPECT because the function returns a value. After a failed import the caller still gets a
// reference, and its own checks run on whatever that holds.
OGRSpatialReference FromWkt(const std::string& wkt)
{
    OGRSpatialReference reference;
    EXPECT_EQ(reference.importFromWkt(wkt.c_str()), OGRERR_NONE) << wkt;
    return reference;
}

// Blanks and line ends around the code are ignored, and so is the case of the prefix.
TEST(SrsText, EpsgCodesKeepTheirAuthority)
{
    const std::pair<const char*, const char*> cases[] = {
        {"EPSG:4547", "4547"}, {" EPSG:32650\r\n", "32650"}, {"epsg:4326", "4326"}};
    for (const auto& [text, code] : cases) {
        SCOPED_TRACE(text);
        const std::string wkt = SrsToWkt(text);
        ASSERT_FALSE(wkt.empty());
        OGRSpatialReference reference = FromWkt(wkt);
        // A null key asks for the authority of the whole system, not of a part such as its datum.
        ASSERT_NE(reference.GetAuthorityName(nullptr), nullptr);
        EXPECT_STREQ(reference.GetAuthorityName(nullptr), "EPSG");
        EXPECT_STREQ(reference.GetAuthorityCode(nullptr), code);
    }
}

// Latitude comes first in the text: 30.5 must end up as the latitude of origin and 114.25 as the
// central meridian. Extra blanks must not change the name.
TEST(SrsText, EnuIsATransverseMercatorCentredAtThePoint)
{
    for (const char* text : {"ENU:30.5,114.25", "ENU: 30.5 , 114.25 "}) {
        SCOPED_TRACE(text);
        const std::string wkt = SrsToWkt(text);
        ASSERT_FALSE(wkt.empty());
        OGRSpatialReference reference = FromWkt(wkt);
        EXPECT_TRUE(reference.IsProjected());
        EXPECT_STREQ(reference.GetName(), "Local east-north-up at 30.5, 114.25");
        EXPECT_DOUBLE_EQ(reference.GetProjParm(SRS_PP_LATITUDE_OF_ORIGIN), 30.5);
        EXPECT_DOUBLE_EQ(reference.GetProjParm(SRS_PP_CENTRAL_MERIDIAN), 114.25);
        // The -1 is what a missing parameter would read as, so a false easting or northing left
        // out of the WKT fails instead of passing as 0.
        EXPECT_DOUBLE_EQ(reference.GetProjParm(SRS_PP_FALSE_EASTING, -1), 0.0);
        EXPECT_DOUBLE_EQ(reference.GetProjParm(SRS_PP_FALSE_NORTHING, -1), 0.0);
        EXPECT_DOUBLE_EQ(reference.GetLinearUnits(), 1.0);
    }
}

TEST(SrsText, WktAndProjStringsAreRead)
{
    OGRSpatialReference utm;
    ASSERT_EQ(utm.importFromEPSG(32650), OGRERR_NONE);
    char* utmWkt = nullptr;
    utm.exportToWkt(&utmWkt);
    // The exported text belongs to GDAL's allocator, so it is copied before CPLFree releases it.
    const std::string wktText = utmWkt;
    CPLFree(utmWkt);

    OGRSpatialReference fromWkt = FromWkt(SrsToWkt(wktText));
    EXPECT_TRUE(fromWkt.IsSame(&utm));

    OGRSpatialReference fromProj = FromWkt(SrsToWkt("+proj=utm +zone=50 +datum=WGS84 +units=m +no_defs"));
    EXPECT_TRUE(fromProj.IsProjected());
    // UTM zone 50 is centred on 6 * 50 - 183 = 117 degrees east.
    EXPECT_DOUBLE_EQ(fromProj.GetProjParm(SRS_PP_CENTRAL_MERIDIAN), 117.0);
}

// Beyond malformed texts this covers well-formed ones with impossible values: an unknown code, a
// code too large for a 32-bit int, latitude 95 and longitude 200.
TEST(SrsText, UnreadableTextsGiveNoReferenceSystem)
{
    const char* cases[] = {
        "",     "  \n",     "nonsense",  "EPSG:",      "EPSG:999999", "EPSG:12345678901234",
        "ENU:", "ENU:30.5", "ENU:95,10", "ENU:30,200", "ENU:a,b",     "ENU:1,2,3"};
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(SrsToWkt(text), "");
    }
}

// The SRS text comes from the dataset: it must not be able to make the library read a file.
TEST(SrsText, NamingAFileDoesNotReadIt)
{
    TestSupport::TempDir folder;
    OGRSpatialReference utm;
    ASSERT_EQ(utm.importFromEPSG(32650), OGRERR_NONE);
    char* wkt = nullptr;
    utm.exportToWkt(&wkt);
    const std::filesystem::path file = folder.Path() / "srs.wkt";
    // The file holds WKT that SrsToWkt accepts when given as text, so an empty result below shows
    // that the name was not followed, not that the content was bad.
    TestSupport::WriteFile(file, wkt);
    CPLFree(wkt);

    EXPECT_EQ(SrsToWkt(file.string()), "");
}

// Each text that cannot be used gives one warning on one line, naming the dataset's metadata.xml,
// the element and the text; the origin falls back to 0,0,0 and the system to none.
TEST(Georeference, WarningsNameTheFileTheElementAndTheText)
{
    TestSupport::TempDir folder;
    const std::string metadata = (folder.Path() / "metadata.xml").string();
    // The file has to exist, or the warning about a missing file would replace the expected ones.
    // The texts under test are passed as arguments, not read from it.
    TestSupport::WriteFile(metadata, "<ModelMetadata/>");
    struct Case {
        const char* srs;
        const char* origin;
        // Beginnings of the expected warnings, in order; the rest of each message is left open.
        // The haveSrs and x fields show that the two texts fail independently: a bad SRS keeps
        // origin x = 1, and a bad origin keeps the SRS.
        std::vector<std::string> warnings;
        bool haveSrs;
        double x;
    };
    const Case cases[] = {
        {"EPSG:4547", "38500000,3300000", {}, true, 38500000},
        {"EPSG:999999",
         "1,2",
         {metadata + ": SRS \"EPSG:999999\" names no reference system known here"},
         false,
         1},
        {"EPGS:4547",
         "1,2",
         {metadata + ": SRS \"EPGS:4547\" names no reference system known here"},
         false,
         1},
        {"EPSG:4547", "one,\ntwo", {metadata + ": SRSOrigin \"one, two\" is not x,y or x,y,z"}, true, 0},
        {"EPSG:4547",
         "",
         {metadata + ": no SRSOrigin (the element ModelMetadata/SRSOrigin is missing"},
         true,
         0},
        // The reader stops before SRSOrigin when SRS is missing: one warning says both.
        {"", "", {metadata + ": no SRS (the element ModelMetadata/SRS is missing or empty)"}, false, 0},
        {" \n", "1,2", {metadata + ": no SRS (the element ModelMetadata/SRS is missing or empty)"}, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.srs) + " / " + c.origin);
        std::vector<std::string> warnings;
        const DataCompiler::Georeference georeference = DataCompiler::ReadGeoreference(
            c.srs, c.origin, metadata, [&](const std::string& w) { warnings.push_back(w); });
        // Asserted, since the loop below uses the same index for both lists.
        ASSERT_EQ(warnings.size(), c.warnings.size());
        for (std::size_t i = 0; i < warnings.size(); ++i) {
            // Searching backwards from position 0 can match only at the start, so this tests for a
            // prefix. The origin "one,\ntwo" has to appear as "one, two" to pass both this and the
            // line-break check.
            EXPECT_EQ(warnings[i].rfind(c.warnings[i], 0), 0u) << warnings[i];
            EXPECT_EQ(warnings[i].find('\n'), std::string::npos) << warnings[i];
        }
        EXPECT_EQ(!georeference.wkt.empty(), c.haveSrs);
        EXPECT_DOUBLE_EQ(georeference.origin.x, c.x);
    }

    // Without the file, one warning says so, and nothing else is read.
    const std::string missing = (folder.Path() / "none" / "metadata.xml").string();
    // The folder "none" is never created, so the path cannot exist. Both texts are empty as well,
    // yet they must not add warnings of their own.
    std::vector<std::string> warnings;
    const DataCompiler::Georeference none =
        DataCompiler::ReadGeoreference("", "", missing, [&](const std::string& w) { warnings.push_back(w); });
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind(missing + " does not exist", 0), 0u) << warnings[0];
    EXPECT_TRUE(none.wkt.empty());
    EXPECT_DOUBLE_EQ(none.origin.x, 0.0);
}

}  // namespace
