/*
 * Reads points from standard input, converts them between two reference systems through PROJ and
 * writes them to standard output in input order. Both systems are resolved and tried on an empty
 * point set before any input is read, so a bad definition is reported first. The points then stay
 * in one vector that each step changes in place: degrees to radians, the transformation, the check
 * for failures, radians to degrees. Printing comes last, so an error in an earlier step leaves
 * standard output empty.
 */
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Command.h"
#include "CoordinateSystem/CoordinateSystem.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
// Failed points named in one error message, at most.
constexpr std::size_t kFailedLinesShown = 10;

struct TransformOptions {
    std::string from;
    std::string to;
    bool degrees = false;
};

// A reference system named on the command line: a key of the table or a parameter definition.
struct NamedSystem {
    // The text as typed; it serves as the table key when isKey is set, and as the name in error
    // messages.
    std::string argument;
    bool isKey = false;
    // Filled for keys too, from the table, so a key can be paired with a typed definition and
    // checked for being geographic.
    std::string definition;
};

// Keys never hold '=', parameter definitions always do ("+proj=...").
NamedSystem ResolveSystem(const std::string& argument, const char* role)
{
    NamedSystem system;
    system.argument = argument;
    if (argument.find('=') != std::string::npos) {
        system.definition = argument;
        return system;
    }
    CoordinateSystem::CEpsgCoordinateSystemsWorldwide table;
    system.isKey = true;
    system.definition = table.Get(argument);
    // An empty definition is how a key missing from the table shows itself here.
    if (system.definition.empty()) {
        throw Tool::ToolError(std::string("unknown ") + role + " system '" + argument +
                                  "': give a key of the EPSG table (see 'vantrel epsg --list') "
                                  "or a \"+proj=...\" definition",
                              Tool::kExitUsage);
    }
    return system;
}

// Runs of blanks count as one separator and give no empty tokens; a carriage return is a blank
// too, so lines ending in CR LF split the same way.
std::vector<std::string> SplitBlanks(const std::string& text)
{
    std::istringstream stream(text);
    std::vector<std::string> tokens;
    for (std::string token; stream >> token;) {
        tokens.push_back(token);
    }
    return tokens;
}

// Longitude/latitude systems are the ones that name proj=longlat or one of its aliases
// (the parameter the transformation reads first); "+init=" hides the kind of a system.
bool IsGeographicDefinition(const NamedSystem& system)
{
    // The first proj= or init= token decides. "+proj=utm +zone=33" gives false at its first token,
    // and a definition with neither token falls through to false.
    for (std::string token : SplitBlanks(system.definition)) {
        if (!token.empty() && token[0] == '+') {
            token.erase(0, 1);
        }
        if (token.rfind("init=", 0) == 0) {
            throw Tool::ToolError("--degrees cannot tell whether '" + system.argument +
                                      "' is geographic: write it with +proj= instead of +init=",
                                  Tool::kExitUsage);
        }
        if (token.rfind("proj=", 0) == 0) {
            const std::string name = token.substr(5);
            return name == "longlat" || name == "latlong" || name == "lonlat" || name == "latlon";
        }
    }
    return false;
}

// Works in place on arrays of count values; z may be null for points without heights. The table's
// keys are passed on only when both sides are keys; as soon as one side is a typed definition,
// both go by their definitions.
bool Transform(const NamedSystem& source, const NamedSystem& target, long count, double* x, double* y,
               double* z)
{
    if (source.isKey && target.isKey) {
        return CoordinateSystem::TransformCoordinate(source.argument, target.argument, count, 1, x, y, z);
    }
    return CoordinateSystem::TransformCoordinateEpsgProj(source.definition, target.definition, count, 1, x, y,
                                                         z);
}

// With no points the call only tells whether PROJ accepts both definitions.
void RequireAccepted(const NamedSystem& source, const NamedSystem& target)
{
    double unused = 0.0;
    if (Transform(source, target, 0, &unused, &unused, nullptr)) {
        return;
    }
    // Pairing the source with itself tells which side failed: if that is accepted the target is to
    // blame, otherwise the source is named, even when both are bad.
    const NamedSystem& rejected = Transform(source, source, 0, &unused, &unused, nullptr) ? target : source;
    throw Tool::ToolError("PROJ does not accept the definition '" + rejected.definition + "'",
                          Tool::kExitUsage);
}

struct InputPoint {
    // Counted from 1 over all input lines, blank ones included, so that messages match the user's
    // file.
    std::size_t line = 0;
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    bool hasZ = false;
};

// Accepts a token only if the whole of it is one finite number: "12abc" stops short of the end,
// "1e999" is out of range, and "inf" or "nan" parse but fail the finite test. A false result may
// leave value changed.
bool ParseNumber(const std::string& token, double& value)
{
    const char* begin = token.data();
    const char* end = token.data() + token.size();
    // std::from_chars takes no leading plus sign, so "+12.5" has to be passed on as "12.5".
    if (begin != end && *begin == '+') {
        ++begin;
    }
    const std::from_chars_result result = std::from_chars(begin, end, value);
    return begin != end && result.ec == std::errc() && result.ptr == end && std::isfinite(value);
}

// Reads every line before anything is transformed, so bad input never leaves partial output.
std::vector<InputPoint> ReadPoints(std::istream& input)
{
    std::vector<InputPoint> points;
    std::string text;
    for (std::size_t line = 1; std::getline(input, text); ++line) {
        const std::vector<std::string> tokens = SplitBlanks(text);
        if (tokens.empty()) {
            continue;
        }
        InputPoint point;
        point.line = line;
        point.hasZ = tokens.size() == 3;
        // The token count is tested first, so the indexing below never runs past the end;
        // tokens[2] is read only when there are three.
        const bool parsed = (tokens.size() == 2 || tokens.size() == 3) && ParseNumber(tokens[0], point.x) &&
                            ParseNumber(tokens[1], point.y) &&
                            (!point.hasZ || ParseNumber(tokens[2], point.z));
        if (!parsed) {
            throw Tool::ToolError("line " + std::to_string(line) +
                                  ": expected \"x y\" or \"x y z\" (numbers), got '" + text + "'");
        }
        points.push_back(point);
    }
    return points;
}

// Transforms the points with or without heights in one call, through contiguous arrays.
void TransformGroup(const NamedSystem& source, const NamedSystem& target, std::vector<InputPoint>& points,
                    bool withZ)
{
    // Indices into points, so results return to their own places. With heights on points 0 and 2
    // only, the group with heights is {0, 2}, and its second result goes to points[2].
    std::vector<std::size_t> members;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (points[i].hasZ == withZ) {
            members.push_back(i);
        }
    }
    if (members.empty()) {
        return;
    }
    std::vector<double> x, y, z;
    for (std::size_t i : members) {
        x.push_back(points[i].x);
        y.push_back(points[i].y);
        z.push_back(points[i].z);
    }
    // Points without heights pass a null z, which is why the two kinds cannot share one call;
    // their z stays 0 and is not printed.
    if (!Transform(source, target, static_cast<long>(members.size()), x.data(), y.data(),
                   withZ ? z.data() : nullptr)) {
        throw Tool::ToolError("the transformation could not be set up");
    }
    for (std::size_t k = 0; k < members.size(); ++k) {
        InputPoint& point = points[members[k]];
        point.x = x[k];
        point.y = y[k];
        point.z = z[k];
    }
}

// Leaves z alone, since heights are in metres even where x and y are angles.
void ScaleHorizontal(std::vector<InputPoint>& points, double factor)
{
    for (InputPoint& point : points) {
        point.x *= factor;
        point.y *= factor;
    }
}

// PROJ marks the points it cannot transform with infinite values.
void RequireAllTransformed(const std::vector<InputPoint>& points)
{
    std::vector<std::size_t> failed;
    for (const InputPoint& point : points) {
        if (!std::isfinite(point.x) || !std::isfinite(point.y) || (point.hasZ && !std::isfinite(point.z))) {
            failed.push_back(point.line);
        }
    }
    if (failed.empty()) {
        return;
    }
    std::string lines;
    // Twelve failures list the first ten line numbers and then ", ...", while the message still
    // gives the full count of 12.
    for (std::size_t i = 0; i < failed.size() && i < kFailedLinesShown; ++i) {
        lines += (i == 0 ? "" : ", ") + std::to_string(failed[i]);
    }
    if (failed.size() > kFailedLinesShown) {
        lines += ", ...";
    }
    throw Tool::ToolError(std::to_string(failed.size()) + " point(s) could not be transformed, on line(s) " +
                          lines + "; nothing was written");
}

std::string FormatPoints(const std::vector<InputPoint>& points)
{
    std::string output;
    // Seventeen significant digits let a double be read back exactly. One takes at most 24
    // characters this way, so three with separators and the terminating null need 76 bytes.
    char buffer[96];
    for (const InputPoint& point : points) {
        const int length =
            point.hasZ
                ? std::snprintf(buffer, sizeof buffer, "%.17g %.17g %.17g\n", point.x, point.y, point.z)
                : std::snprintf(buffer, sizeof buffer, "%.17g %.17g\n", point.x, point.y);
        output.append(buffer, static_cast<std::size_t>(length));
    }
    return output;
}

void Run(const TransformOptions& options)
{
    const NamedSystem source = ResolveSystem(options.from, "source");
    const NamedSystem target = ResolveSystem(options.to, "target");
    RequireAccepted(source, target);
    // The geographic test runs only with --degrees, so its refusal of +init= definitions does not
    // affect runs in radians.
    const bool sourceInDegrees = options.degrees && IsGeographicDefinition(source);
    const bool targetInDegrees = options.degrees && IsGeographicDefinition(target);

    std::vector<InputPoint> points = ReadPoints(std::cin);
    // Each side is scaled on its own: from EPSG:4326 to a projected system, an input of "90 45"
    // enters as about 1.5708 0.7854 and the result stays in metres.
    if (sourceInDegrees) {
        ScaleHorizontal(points, kPi / 180.0);
    }
    TransformGroup(source, target, points, false);
    TransformGroup(source, target, points, true);
    // Has to follow both groups, as each call fills in only its own points.
    RequireAllTransformed(points);
    if (targetInDegrees) {
        ScaleHorizontal(points, 180.0 / kPi);
    }
    std::cout << FormatPoints(points);
}

void Add(CLI::App& app)
{
    // Shared with the callback, because the parser writes into these fields and runs the callback
    // after this function has returned.
    auto options = std::make_shared<TransformOptions>();
    CLI::App* command = app.add_subcommand(
        "transform",
        "Transform points read from standard input, one \"x y [z]\" a line, from one reference system to "
        "another, and write them one a line. Longitude and latitude are in radians unless --degrees is "
        "given; eastings, northings and heights are in metres. Points that cannot be transformed end "
        "the run with their line numbers, and nothing is written.");
    command
        ->add_option("from", options->from,
                     "Source system: an EPSG table key (e.g. EPSG:4326) or a quoted \"+proj=...\" definition")
        ->required();
    command->add_option("to", options->to, "Target system, in the same forms as the source")->required();
    command->add_flag("--degrees", options->degrees,
                      "Read and write longitude and latitude in degrees on the side(s) whose system is "
                      "+proj=longlat (or latlong, lonlat, latlon), e.g. EPSG:4326 and ENU");
    command->callback([options] { Run(*options); });
}

const Tool::RegisterCommand registration{"transform", Add};

}  // namespace
