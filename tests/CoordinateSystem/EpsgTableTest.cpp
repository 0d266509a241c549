/*
 * Checks the built-in table of coordinate system definitions in two ways: against literal strings,
 * byte for byte, and against the EPSG dataset that PROJ carries, number for number. For the second
 * check a definition and its published counterpart both go through ReadProjection, which reduces
 * them to the same plain parameters, so differences of spelling do not count. The loops over 4513,
 * 2401 and 2349 and the set built by ListedKeys describe the same three runs of 42 codes and must
 * change together. PROJ must find its database at run time, because the published side is created
 * from the bare authority key.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <proj.h>

#include "CoordinateSystem/CoordinateSystem.h"

using CoordinateSystem::CEpsgCoordinateSystemsWorldwide;

namespace {

// Gives the exact spelling the table is searched by: 4513 becomes "EPSG:4513", in upper case and
// without padding.
std::string Key(int code) { return "EPSG:" + std::to_string(code); }

// A transverse Mercator projection as PROJ reads it: angles in radians, lengths in metres.
struct SProjection {
    // PROJ's name for the method, compared as text; empty when PROJ gives none.
    std::string method;
    double latitudeOfOrigin = 0.0;
    double centralMeridian = 0.0;
    double scale = 0.0;
    double falseEasting = 0.0;
    double falseNorthing = 0.0;
    // Both axes are kept, so a definition that states +a and +b compares directly with a system
    // that names its ellipsoid.
    double semiMajor = 0.0;
    double semiMinor = 0.0;
};

// Finds a parameter by its EPSG name and multiplies it by the unit factor PROJ reports, so 114
// degrees comes back as about 1.98968 rad. A missing parameter records a test failure and yields
// 0, which lets the caller go on and free its objects.
double Parameter(PJ_CONTEXT* context, PJ* conversion, const char* name)
{
    const int index = proj_coordoperation_get_param_index(context, conversion, name);
    double value = 0.0;
    double toUnit = 1.0;
    // A negative index means there is no parameter of that name, and it must not reach the lookup.
    if (index < 0 || !proj_coordoperation_get_param(context, conversion, index, nullptr, nullptr, nullptr, &value,
                                                    nullptr, &toUnit, nullptr, nullptr, nullptr, nullptr)) {
        ADD_FAILURE() << "no parameter " << name;
        return 0.0;
    }
    return value * toUnit;
}

// Reads a projected system (an authority key, or a definition read as a system) through PROJ;
// false when PROJ cannot read it as one. A datum shift (+towgs84) wraps the system in a bound
// one, whose source is the projection.
bool ReadProjection(PJ_CONTEXT* context, const std::string& text, SProjection& projection)
{
    PJ* system = proj_create(context, text.c_str());
    if (system && proj_get_type(system) == PJ_TYPE_BOUND_CRS) {
        // The source is an object of its own, so the wrapper can be destroyed here and `system`
        // again holds the one object that the cleanup frees.
        PJ* source = proj_get_source_crs(context, system);
        proj_destroy(system);
        system = source;
    }
    // A null `system`, from unreadable text or a bound system without a source, skips both getters
    // and ends in a false result.
    PJ* conversion = system ? proj_crs_get_coordoperation(context, system) : nullptr;
    PJ* ellipsoid = system ? proj_get_ellipsoid(context, system) : nullptr;
    const bool read = conversion && ellipsoid;
    if (read) {
        const char* method = nullptr;
        proj_coordoperation_get_method_info(context, conversion, &method, nullptr, nullptr);
        // The name belongs to the conversion, so it is copied before the conversion is destroyed.
        projection.method = method ? method : "";
        projection.latitudeOfOrigin = Parameter(context, conversion, "Latitude of natural origin");
        projection.centralMeridian = Parameter(context, conversion, "Longitude of natural origin");
        projection.scale = Parameter(context, conversion, "Scale factor at natural origin");
        projection.falseEasting = Parameter(context, conversion, "False easting");
        projection.falseNorthing = Parameter(context, conversion, "False northing");
        proj_ellipsoid_get_parameters(context, ellipsoid, &projection.semiMajor, &projection.semiMinor, nullptr,
                                      nullptr);
    }
    // proj_destroy accepts null, so this one cleanup serves partial failures as well.
    proj_destroy(ellipsoid);
    proj_destroy(conversion);
    proj_destroy(system);
    return read;
}

// Four single entries plus the runs 4513 to 4554, 2401 to 2442 and 2349 to 2390. The runs do not
// overlap, so the set holds 4 + 3 * 42 = 130 keys.
std::set<std::string> ListedKeys()
{
    std::set<std::string> keys{"EPSG:4326", "EPSG:3857", "EPSG:32650", "ENU"};
    for (int first : {4513, 2401, 2349}) {
        for (int code = first; code < first + 42; ++code) {
            keys.insert(Key(code));
        }
    }
    return keys;
}

TEST(EpsgTableTest, HoldsExactlyTheListedKeysInByteOrder)
{
    CEpsgCoordinateSystemsWorldwide table;
    const std::vector<std::string> keys = table.Keys();
    // The count is tested on the vector because the set comparison below would swallow a duplicate
    // key.
    EXPECT_EQ(keys.size(), 130u);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), ListedKeys());
    for (const std::string& key : keys) {
        EXPECT_FALSE(table.Get(key).empty()) << key;
    }
}

// Blanks count here: the double one in EPSG:3857 and those at the end of several definitions are
// part of the expected text.
TEST(EpsgTableTest, WorkedDefinitionsAreByteExact)
{
    CEpsgCoordinateSystemsWorldwide table;
    const std::map<std::string, std::string> expected = {
        {"EPSG:4326", "+proj=longlat +datum=WGS84 +no_defs"},
        {"EPSG:3857",
         "+proj=merc +a=6378137 +b=6378137 +lat_ts=0.0 +lon_0=0.0 +x_0=0.0 +y_0=0 +k=1.0 +units=m "
         "+nadgrids=@null +wktext  +no_defs"},
        {"EPSG:32650", "+proj=utm +zone=50 +datum=WGS84 +units=m +no_defs"},
        {"ENU", "+proj=longlat +datum=WGS84 +no_defs"},
        {"EPSG:4547",
         "+proj=tmerc +lat_0=0 +lon_0=114 +k=1 +x_0=500000 +y_0=0 +ellps=GRS80 +units=m +no_defs "},
        {"EPSG:2408",
         "+proj=tmerc +lat_0=0 +lon_0=96 +k=1 +x_0=32500000 +y_0=0 +ellps=krass "
         "+towgs84=15.8,-154.4,-82.3,0,0,0,0 +units=m +no_defs "},
        {"EPSG:4525",
         "+proj=tmerc +lat_0=0 +lon_0=111 +k=1 +x_0=37500000 +y_0=0 +ellps=GRS80 +units=m +no_defs"},
        {"EPSG:4532",
         "+proj=tmerc +lat_0=0 +lon_0=132 +k=1 +x_0=44500000 +y_0=0 +ellps=GRS80 +units=m +no_defs"},
        {"EPSG:2390",
         "+proj=tmerc +lat_0=0 +lon_0=135 +k=1 +x_0=500000 +y_0=0 +a=6378140 +b=6356755.288157528 +units=m "
         "+no_defs "},
    };
    for (const auto& [key, definition] : expected) {
        EXPECT_EQ(table.Get(key), definition) << key;
    }
}

// Every Gauss-Krueger definition against the EPSG dataset as PROJ publishes it: method,
// origin, central meridian, scale, false easting and northing, and the ellipsoid.
TEST(EpsgTableTest, GaussKruegerDefinitionsMatchThePublishedSystems)
{
    PJ_CONTEXT* context = proj_context_create();
    CEpsgCoordinateSystemsWorldwide table;
    int checked = 0;
    for (int first : {4513, 2401, 2349}) {
        for (int code = first; code < first + 42; ++code) {
            SCOPED_TRACE(Key(code));
            SProjection published;
            SProjection defined;
            // A failed read ends the test at once, since comparing two sets of default zeros would
            // prove nothing.
            ASSERT_TRUE(ReadProjection(context, Key(code), published));
            // PROJ reads a parameter string as a system only with +type=crs. The blank before it
            // is needed for the definitions that do not end in one.
            ASSERT_TRUE(ReadProjection(context, table.Get(Key(code)) + " +type=crs", defined)) << table.Get(Key(code));
            EXPECT_EQ(defined.method, published.method);
            // For the angles, 1e-12 rad is about 6 micrometres on the ground, room for rounding
            // only.
            EXPECT_NEAR(defined.latitudeOfOrigin, published.latitudeOfOrigin, 1e-12);
            EXPECT_NEAR(defined.centralMeridian, published.centralMeridian, 1e-12);
            EXPECT_NEAR(defined.scale, published.scale, 1e-12);
            EXPECT_NEAR(defined.falseEasting, published.falseEasting, 1e-6);
            EXPECT_NEAR(defined.falseNorthing, published.falseNorthing, 1e-6);
            EXPECT_NEAR(defined.semiMajor, published.semiMajor, 1e-6);
            EXPECT_NEAR(defined.semiMinor, published.semiMinor, 1e-6);
            ++checked;
        }
    }
    proj_context_destroy(context);
    // Three runs of 42 codes, each compared.
    EXPECT_EQ(checked, 126);
}

// The published definitions end in a blank, except these two.
TEST(EpsgTableTest, OnlyTwoGaussKruegerDefinitionsEndWithoutABlank)
{
    CEpsgCoordinateSystemsWorldwide table;
    std::vector<std::string> withoutBlank;
    for (const std::string& key : table.Keys()) {
        const std::string definition = table.Get(key);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. It also ensures the text is not empty before back() is called.
        if (definition.rfind("+proj=tmerc", 0) == 0 && definition.back() != ' ') {
            withoutBlank.push_back(key);
        }
    }
    // The expected order depends on Keys() being sorted.
    EXPECT_EQ(withoutBlank, (std::vector<std::string>{"EPSG:4525", "EPSG:4532"}));
}

// An unknown key gives an empty definition. The list tries missing or lower-case prefixes, stray
// blanks and a leading zero, and the codes just outside the runs: 4512, 4555 and 2391.
TEST(EpsgTableTest, KeysMatchExactlyWithoutNormalising)
{
    CEpsgCoordinateSystemsWorldwide table;
    for (const char* key : {"4326", "epsg:4326", "Epsg:4326", " EPSG:4326", "EPSG:4326 ", "EPSG: 4326",
                            "EPSG:04326", "EPSG:4512", "EPSG:4555", "EPSG:2391", "enu", ""}) {
        EXPECT_EQ(table.Get(key), "") << "'" << key << "'";
    }
}

TEST(EpsgTableTest, EveryInstanceSharesOneUnchangingTable)
{
    CEpsgCoordinateSystemsWorldwide first;
    std::map<std::string, std::string> before;
    for (const std::string& key : first.Keys()) {
        before[key] = first.Get(key);
    }
    CEpsgCoordinateSystemsWorldwide second;
    CEpsgCoordinateSystemsWorldwide third;
    third = second;
    // The temporary is gone after this statement, so `third` must not depend on its lifetime.
    third = CEpsgCoordinateSystemsWorldwide();
    EXPECT_EQ(first.Keys().size(), 130u);
    for (const auto& [key, definition] : before) {
        EXPECT_EQ(second.Get(key), definition) << key;
        EXPECT_EQ(third.Get(key), definition) << key;
    }
}

}  // namespace
