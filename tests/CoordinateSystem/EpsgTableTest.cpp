#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "CoordinateSystem/CoordinateSystem.h"

using CoordinateSystem::CEpsgCoordinateSystemsWorldwide;

namespace {

std::string Key(int code) { return "EPSG:" + std::to_string(code); }

// The parts of "+proj=tmerc +lat_0=0 +lon_0=L +k=1 +x_0=X +y_0=0 DATUM +units=m +no_defs[ ]".
struct GaussKruegerParts {
    long long centralMeridian = 0;
    long long falseEasting = 0;
    std::string datum;
    std::string tail;
};

bool TakeLiteral(const std::string& text, std::size_t& at, const std::string& literal)
{
    if (text.compare(at, literal.size(), literal) != 0) {
        return false;
    }
    at += literal.size();
    return true;
}

bool TakeDigits(const std::string& text, std::size_t& at, long long& value)
{
    const std::size_t end = text.find_first_not_of("0123456789", at);
    const std::size_t stop = end == std::string::npos ? text.size() : end;
    if (stop == at) {
        return false;
    }
    value = std::stoll(text.substr(at, stop - at));
    at = stop;
    return true;
}

bool ParseGaussKrueger(const std::string& text, GaussKruegerParts& parts)
{
    std::size_t at = 0;
    if (!TakeLiteral(text, at, "+proj=tmerc +lat_0=0 +lon_0=") ||
        !TakeDigits(text, at, parts.centralMeridian) || !TakeLiteral(text, at, " +k=1 +x_0=") ||
        !TakeDigits(text, at, parts.falseEasting) || !TakeLiteral(text, at, " +y_0=0 ")) {
        return false;
    }
    const std::string units = " +units=m +no_defs";
    const std::size_t unitsAt = text.find(units, at);
    if (unitsAt == std::string::npos) {
        return false;
    }
    parts.datum = text.substr(at, unitsAt - at);
    parts.tail = text.substr(unitsAt + units.size());
    return true;
}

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
    EXPECT_EQ(keys.size(), 130u);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), ListedKeys());
    for (const std::string& key : keys) {
        EXPECT_FALSE(table.Get(key).empty()) << key;
    }
}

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

// Reads every Gauss-Krueger definition back and checks it against its family and zone.
TEST(EpsgTableTest, GaussKruegerDefinitionsFollowTheirFamilyAndZone)
{
    struct Family {
        int zone25Code;
        bool zoneInEasting;
        std::string datum;
    };
    const Family families[] = {
        {4513, true, "+ellps=GRS80"},
        {4534, false, "+ellps=GRS80"},
        {2401, true, "+ellps=krass +towgs84=15.8,-154.4,-82.3,0,0,0,0"},
        {2422, false, "+ellps=krass +towgs84=15.8,-154.4,-82.3,0,0,0,0"},
        {2349, true, "+a=6378140 +b=6356755.288157528"},
        {2370, false, "+a=6378140 +b=6356755.288157528"},
    };
    CEpsgCoordinateSystemsWorldwide table;
    int checked = 0;
    for (const Family& family : families) {
        for (int n = 25; n <= 45; ++n) {
            const int code = family.zone25Code + n - 25;
            const std::string definition = table.Get(Key(code));
            GaussKruegerParts parts;
            ASSERT_TRUE(ParseGaussKrueger(definition, parts)) << code << ": '" << definition << "'";
            EXPECT_EQ(parts.centralMeridian, 3 * n) << code;
            EXPECT_EQ(parts.falseEasting, family.zoneInEasting ? n * 1000000LL + 500000 : 500000) << code;
            EXPECT_EQ(parts.datum, family.datum) << code;
            const bool noBlank = code == 4525 || code == 4532;
            EXPECT_EQ(parts.tail, noBlank ? "" : " ") << code;
            ++checked;
        }
    }
    EXPECT_EQ(checked, 126);
}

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
    third = CEpsgCoordinateSystemsWorldwide();
    EXPECT_EQ(first.Keys().size(), 130u);
    for (const auto& [key, definition] : before) {
        EXPECT_EQ(second.Get(key), definition) << key;
        EXPECT_EQ(third.Get(key), definition) << key;
    }
}

}  // namespace
