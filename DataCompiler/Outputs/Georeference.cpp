#include "DataCompiler/Outputs/Georeference.h"

#include <cpl_conv.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "DataCompiler/Codecs/OutputFiles.h"
#include "DataCompiler/CompilerText.h"
#include "DataCompiler/Outputs/GdalSupport.h"

namespace DataCompiler {

namespace {

constexpr std::string_view kBlanks = " \t\r\n\v\f";

std::string_view Trim(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        return {};
    }
    const std::size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// One finite decimal number filling the whole field (an optional leading "+" allowed);
// from_chars keeps the reading independent of the process's locale.
std::optional<double> ParseNumber(std::string_view field)
{
    field = Trim(field);
    if (!field.empty() && field.front() == '+') {
        field.remove_prefix(1);
        if (!field.empty() && field.front() == '-') {
            return std::nullopt;
        }
    }
    double value = 0.0;
    const char* end = field.data() + field.size();
    const auto [stop, error] = std::from_chars(field.data(), end, value);
    if (field.empty() || error != std::errc() || stop != end || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// Comma-separated numbers; empty when any field is not a number.
std::optional<std::vector<double>> ParseNumberList(std::string_view text)
{
    std::vector<double> numbers;
    while (true) {
        const std::size_t comma = text.find(',');
        const std::optional<double> number = ParseNumber(text.substr(0, comma));
        if (!number) {
            return std::nullopt;
        }
        numbers.push_back(*number);
        if (comma == std::string_view::npos) {
            return numbers;
        }
        text.remove_prefix(comma + 1);
    }
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

bool AllDigits(std::string_view text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The fewest digits that give back the same double.
std::string FormatDouble(double value) { return NumberText(value); }

// A local east-north-up frame: transverse Mercator touching the ellipsoid at the point, so
// the point is (0, 0) and metres east and north are the axes.
std::string EnuProjString(double latitude, double longitude)
{
    return "+proj=tmerc +lat_0=" + FormatDouble(latitude) + " +lon_0=" + FormatDouble(longitude) +
           " +k=1 +x_0=0 +y_0=0 +datum=WGS84 +units=m +no_defs";
}

bool ReadSrs(OGRSpatialReference& reference, std::string_view text)
{
    constexpr std::string_view kEpsg = "EPSG:";
    constexpr std::string_view kEnu = "ENU:";
    if (StartsWithNoCase(text, kEpsg) && AllDigits(text.substr(kEpsg.size()))) {
        const std::string_view digits = text.substr(kEpsg.size());
        if (digits.size() > 9) {
            return false;
        }
        return reference.importFromEPSG(std::stoi(std::string(digits))) == OGRERR_NONE;
    }
    if (StartsWithNoCase(text, kEnu)) {
        // ENU:lat,lon with the latitude in [-90, 90] and the longitude in [-180, 180].
        const std::optional<std::vector<double>> point = ParseNumberList(text.substr(kEnu.size()));
        if (!point || point->size() != 2 || std::fabs((*point)[0]) > 90.0 || std::fabs((*point)[1]) > 180.0) {
            return false;
        }
        if (reference.importFromProj4(EnuProjString((*point)[0], (*point)[1]).c_str()) != OGRERR_NONE) {
            return false;
        }
        const std::string name =
            "Local east-north-up at " + FormatDouble((*point)[0]) + ", " + FormatDouble((*point)[1]);
        return reference.SetProjCS(name.c_str()) == OGRERR_NONE;
    }
    // WKT, a PROJ string or another authority name; the limitations forbid reading files
    // and URLs, which the dataset's text must not be able to make the library do.
    const std::string definition(text);
    return reference.SetFromUserInput(
               definition.c_str(), OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS_get()) == OGRERR_NONE;
}

// The text shown in a warning: on one line, in quotes.
std::string Quoted(const std::string& text)
{
    std::string line = "\"";
    for (const char c : text) {
        line += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
    }
    return line + "\"";
}

}  // namespace

std::optional<SrsOrigin> ParseSrsOrigin(const std::string& text)
{
    const std::optional<std::vector<double>> numbers = ParseNumberList(text);
    if (!numbers || numbers->size() < 2 || numbers->size() > 3) {
        return std::nullopt;
    }
    SrsOrigin origin;
    origin.x = (*numbers)[0];
    origin.y = (*numbers)[1];
    origin.z = numbers->size() == 3 ? (*numbers)[2] : 0.0;
    return origin;
}

std::string SrsToWkt(const std::string& srs)
{
    const std::string_view text = Trim(srs);
    if (text.empty()) {
        return {};
    }
    QuietGdalErrors quiet;
    OGRSpatialReference reference;
    if (!ReadSrs(reference, text)) {
        return {};
    }
    char* wkt = nullptr;
    const char* const options[] = {"FORMAT=WKT2_2019", nullptr};
    if (reference.exportToWkt(&wkt, options) != OGRERR_NONE || wkt == nullptr) {
        CPLFree(wkt);
        return {};
    }
    std::string result(wkt);
    CPLFree(wkt);
    return result;
}

namespace {

// Why the texts give no usable georeference, one warning per text; `source` is the metadata
// file's path followed by ": ", or empty when the texts came from elsewhere.
Georeference ReadTexts(const std::string& srs, const std::string& srsOrigin, const std::string& source,
                       const GeoreferenceWarningFn& warn)
{
    Georeference georeference;
    const auto say = [&warn, &source](const std::string& message) {
        if (warn) {
            warn(source + message);
        }
    };
    // The metadata reader stops at a missing or empty SRS before it reads SRSOrigin: then one
    // warning says both.
    if (Trim(srs).empty() && Trim(srsOrigin).empty()) {
        say(ConsoleText::kNoSrsNorOrigin);
        return georeference;
    }
    if (const std::optional<SrsOrigin> origin = ParseSrsOrigin(srsOrigin)) {
        georeference.origin = *origin;
    } else if (Trim(srsOrigin).empty()) {
        say(ConsoleText::kNoSrsOrigin);
    } else {
        say(std::string(ConsoleText::kSrsOriginText) + Quoted(srsOrigin) + ConsoleText::kUnreadableSrsOrigin);
    }
    georeference.wkt = SrsToWkt(srs);
    if (!georeference.wkt.empty()) {
        return georeference;
    }
    if (Trim(srs).empty()) {
        say(ConsoleText::kNoSrs);
    } else {
        say(std::string(ConsoleText::kSrsText) + Quoted(srs) + ConsoleText::kUnreadableSrs);
    }
    return georeference;
}

}  // namespace

Georeference ReadGeoreference(const std::string& srs, const std::string& srsOrigin,
                              const GeoreferenceWarningFn& warn)
{
    return ReadTexts(srs, srsOrigin, std::string(), warn);
}

Georeference ReadGeoreference(const std::string& srs, const std::string& srsOrigin,
                              const std::string& metadataFile, const GeoreferenceWarningFn& warn)
{
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::path(metadataFile), error)) {
        // Neither text can be there: one warning for the file rather than one per element.
        if (warn) {
            warn(metadataFile + ConsoleText::kNoMetadataFile);
        }
        Georeference georeference;
        georeference.wkt = SrsToWkt(srs);
        if (const std::optional<SrsOrigin> origin = ParseSrsOrigin(srsOrigin)) {
            georeference.origin = *origin;
        }
        return georeference;
    }
    return ReadTexts(srs, srsOrigin, metadataFile + ": ", warn);
}

std::array<double, 6> BlockGeoTransform(int x0, int y0, int height, double resolution,
                                        const SrsOrigin& origin)
{
    const double left = static_cast<double>(x0) * resolution + origin.x;
    const double top = static_cast<double>(static_cast<long long>(y0) + height) * resolution + origin.y;
    return {left, resolution, 0.0, top, 0.0, -resolution};
}

std::array<double, 6> BlockPlacement(const BlockFrame& frame, double resolution,
                                     const Georeference& reference, bool withOrigin)
{
    const SrsOrigin origin = withOrigin ? reference.origin : SrsOrigin{};
    if (!reference.onPlane) {
        return BlockGeoTransform(frame.x0, frame.y0, frame.height, resolution, origin);
    }
    // The image's top-left corner in view coordinates: its top edge is grid row Y0 + height.
    const double left = static_cast<double>(frame.x0) * resolution;
    const double top = static_cast<double>(static_cast<long long>(frame.y0) + frame.height) * resolution;
    const PlaneGeoTransform plane =
        ImageOnPlane(reference.view, left, top, resolution, reference.planeHeight);
    // Adding 0 turns the -0 of a term along no axis into 0, which text files show plainly.
    return {plane.originX + origin.x, plane.columnX + 0.0, plane.rowX + 0.0,
            plane.originY + origin.y, plane.columnY + 0.0, plane.rowY + 0.0};
}

double MedianMidHeight(const std::vector<osg::BoundingBox>& boxes)
{
    std::vector<double> heights;
    heights.reserve(boxes.size());
    for (const osg::BoundingBox& box : boxes) {
        if (box.valid()) {
            heights.push_back((static_cast<double>(box.zMin()) + static_cast<double>(box.zMax())) * 0.5);
        }
    }
    if (heights.empty()) {
        return 0.0;
    }
    const std::size_t middle = heights.size() / 2;
    std::nth_element(heights.begin(), heights.begin() + static_cast<std::ptrdiff_t>(middle), heights.end());
    const double upper = heights[middle];
    if (heights.size() % 2 == 1) {
        return upper;
    }
    const double lower =
        *std::max_element(heights.begin(), heights.begin() + static_cast<std::ptrdiff_t>(middle));
    return (lower + upper) * 0.5;
}

std::array<std::array<double, 2>, 4> BlockCorners(const std::array<double, 6>& geoTransform, int width,
                                                  int height)
{
    const auto at = [&geoTransform](double column, double row) {
        return std::array<double, 2>{geoTransform[0] + column * geoTransform[1] + row * geoTransform[2],
                                     geoTransform[3] + column * geoTransform[4] + row * geoTransform[5]};
    };
    return {at(0, 0), at(width, 0), at(width, height), at(0, height)};
}

}  // namespace DataCompiler
