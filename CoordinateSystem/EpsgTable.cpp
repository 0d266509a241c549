#include <map>
#include <string>
#include <vector>

#include "CoordinateSystem/CoordinateSystem.h"

namespace CoordinateSystem {
namespace {

// Keys in plain byte order; one table for the whole process, filled by every construction.
std::map<std::string, std::string>& Table()
{
    static std::map<std::string, std::string> table;
    return table;
}

// 3-degree Gauss-Krueger zones 25 to 45, central meridians 75 to 135 degrees east.
constexpr int kFirstZone = 25;
constexpr int kLastZone = 45;

struct GaussKruegerFamily {
    int firstCode;       // code of zone 25; the other zones follow consecutively
    bool zoneInEasting;  // false easting n * 1000000 + 500000 instead of 500000
    const char* datumPart;
};

// Filled in this order: CGCS2000, Beijing 1954, Xian 1980; each with then without the zone number.
constexpr GaussKruegerFamily kFamilies[] = {
    {4513, true, "+ellps=GRS80"},
    {4534, false, "+ellps=GRS80"},
    {2401, true, "+ellps=krass +towgs84=15.8,-154.4,-82.3,0,0,0,0"},
    {2422, false, "+ellps=krass +towgs84=15.8,-154.4,-82.3,0,0,0,0"},
    // Xian 1980 ellipsoid: a = 6378140, b = 6356755.288157528
    {2349, true, "+a=6378140 +b=6356755.288157528"},
    {2370, false, "+a=6378140 +b=6356755.288157528"},
};

// The published definitions of these two end at "+no_defs" with no trailing blank.
bool EndsWithoutBlank(int code) { return code == 4525 || code == 4532; }

std::string GaussKruegerDefinition(int zone, bool zoneInEasting, const char* datumPart, int code)
{
    const long long falseEasting = zoneInEasting ? zone * 1000000LL + 500000 : 500000;
    std::string definition = "+proj=tmerc +lat_0=0 +lon_0=" + std::to_string(3 * zone) +
                             " +k=1 +x_0=" + std::to_string(falseEasting) + " +y_0=0 " + datumPart +
                             " +units=m +no_defs";
    if (!EndsWithoutBlank(code)) {
        definition += ' ';
    }
    return definition;
}

void FillTable()
{
    std::map<std::string, std::string>& table = Table();
    table["EPSG:4326"] = "+proj=longlat +datum=WGS84 +no_defs";
    table["EPSG:3857"] =
        "+proj=merc +a=6378137 +b=6378137 +lat_ts=0.0 +lon_0=0.0 +x_0=0.0 +y_0=0 +k=1.0 +units=m "
        "+nadgrids=@null +wktext  +no_defs";
    table["EPSG:32650"] = "+proj=utm +zone=50 +datum=WGS84 +units=m +no_defs";
    table["ENU"] = table["EPSG:4326"];
    for (const GaussKruegerFamily& family : kFamilies) {
        for (int zone = kFirstZone; zone <= kLastZone; ++zone) {
            const int code = family.firstCode + (zone - kFirstZone);
            table["EPSG:" + std::to_string(code)] =
                GaussKruegerDefinition(zone, family.zoneInEasting, family.datumPart, code);
        }
    }
}

}  // namespace

CEpsgCoordinateSystemsWorldwide::CEpsgCoordinateSystemsWorldwide() { FillTable(); }

CEpsgCoordinateSystemsWorldwide& CEpsgCoordinateSystemsWorldwide::operator=(
    const CEpsgCoordinateSystemsWorldwide&)
{
    return *this;
}

CEpsgCoordinateSystemsWorldwide& CEpsgCoordinateSystemsWorldwide::operator=(CEpsgCoordinateSystemsWorldwide&&)
{
    return *this;
}

std::string CEpsgCoordinateSystemsWorldwide::Get(std::string key)
{
    const std::map<std::string, std::string>& table = Table();
    const auto found = table.find(key);
    return found == table.end() ? std::string() : found->second;
}

std::vector<std::string> CEpsgCoordinateSystemsWorldwide::Keys()
{
    std::vector<std::string> keys;
    for (const auto& entry : Table()) {
        keys.push_back(entry.first);
    }
    return keys;
}

}  // namespace CoordinateSystem
