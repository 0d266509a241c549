/*
 * Turns the outcome of an orthophoto run into text for people and into a JSON report.
 * WriteReportJson gathers the library's report and the tool's own account into one document, using
 * the small helpers for blocks, file problems and the reference system, and then puts it on disk
 * by writing a partial file and renaming it. File sizes are read from disk while the report is
 * built, so the blocks' files must be complete by then. Failures to write come back as false, and
 * no state is kept between calls.
 */
#include "RunAccount.h"

#include <ogr_spatialref.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "Platform/SizeText.h"

namespace Tool {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// These words are the values a program reading the report matches on, so changing one changes the
// report's format. The switch has no default, which lets a compiler warn when a new reason lacks a
// name; a value outside the enum falls through to the last line.
const char* SkipReasonName(DataCompiler::ETileSkip reason)
{
    using DataCompiler::ETileSkip;
    switch (reason) {
        case ETileSkip::Unreadable:
            return "unreadable";
        case ETileSkip::NoExtent:
            return "no-extent";
        case ETileSkip::OverBudget:
            return "over-tile-memory-budget";
        case ETileSkip::TooLargeForImage:
            return "too-large-for-one-image";
        case ETileSkip::OffGrid:
            return "beyond-pixel-grid";
        case ETileSkip::RenderFailed:
            return "render-failed";
    }
    return "unknown";
}

// The path is cleaned as text only, without following links: /data/run/../out becomes /data/out.
// If no absolute path can be formed, the path is returned as given, so the report still names the
// file.
std::string Absolute(const std::string& path)
{
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    return error ? path : absolute.lexically_normal().string();
}

json BlockPlaceJson(const DataCompiler::SWrittenBlock& block);

json BlockJson(const DataCompiler::SWrittenBlock& block)
{
    json placed = BlockPlaceJson(block);
    // An oblique block's four corners on the reference plane.
    if (!block.footprint.empty()) {
        // The key is left out when a block has no footprint, so readers must test for its
        // presence.
        json footprint = json::array();
        for (const std::array<double, 2>& corner : block.footprint) {
            // Two numbers in braces become an inner array, so the footprint reads as a list of [x,
            // y] pairs.
            footprint.push_back({corner[0], corner[1]});
        }
        placed["footprint"] = footprint;
    }
    return placed;
}

json BlockPlaceJson(const DataCompiler::SWrittenBlock& block)
{
    json files = json::array();
    for (const std::string& file : block.files) {
        files.push_back(Absolute(file));
    }
    // Braced pairs that begin with a string become JSON objects.
    return {{"number", block.number},
            {"files", files},
            {"bounds",
             {{"west", block.west}, {"south", block.south}, {"east", block.east}, {"north", block.north}}},
            {"width", block.width},
            {"height", block.height},
            {"bytes", BlockBytes(block)},
            {"drawnPixels", block.drawnPixels}};
}

json ProblemsJson(const std::vector<DataCompiler::SFileProblem>& problems)
{
    json list = json::array();
    for (const DataCompiler::SFileProblem& problem : problems) {
        list.push_back({{"path", Absolute(problem.path)}, {"reason", problem.reason}});
    }
    return list;
}

json ReferenceSystemJson(const std::string& wkt)
{
    // A run without a reference system gets a JSON null, not an object with empty fields.
    if (wkt.empty()) {
        return nullptr;
    }
    return {{"name", ReferenceSystemName(wkt)}, {"wkt", wkt}};
}

}  // namespace

std::string SizeText(std::uint64_t bytes) { return Platform::SizeText(static_cast<double>(bytes)); }

std::uint64_t BlockBytes(const DataCompiler::SWrittenBlock& block)
{
    std::uint64_t bytes = 0;
    for (const std::string& file : block.files) {
        std::error_code error;
        const std::uintmax_t size = fs::file_size(file, error);
        // On error file_size returns the largest possible value, which would wrap the sum, so a
        // failed lookup adds 0.
        bytes += error ? 0 : size;
    }
    return bytes;
}

std::string ReferenceSystemName(const std::string& wkt)
{
    if (wkt.empty()) {
        return "none";
    }
    OGRSpatialReference reference;
    if (reference.importFromWkt(wkt.c_str()) != OGRERR_NONE) {
        return "unnamed";
    }
    const char* name = reference.GetName();
    // A null key asks for the authority of the whole system instead of one of its parts, such as
    // its datum.
    const char* authority = reference.GetAuthorityName(nullptr);
    const char* code = reference.GetAuthorityCode(nullptr);
    const std::string named = name != nullptr && *name != '\0' ? name : "unnamed";
    if (authority == nullptr || code == nullptr) {
        return named;
    }
    return std::string(authority) + ":" + code + " (" + named + ")";
}

bool WriteReportJson(const std::string& path, const DataCompiler::SOrthophotoReport& report,
                     const SRunAccount& account)
{
    json blocks = json::array();
    for (const DataCompiler::SWrittenBlock& block : report.blocks) {
        blocks.push_back(BlockJson(block));
    }
    json partialBlocks = json::array();
    for (const DataCompiler::SWrittenBlock& block : report.partialBlocks) {
        partialBlocks.push_back(BlockJson(block));
    }
    json skippedTiles = json::array();
    for (const DataCompiler::SSkippedTile& tile : report.skippedTiles) {
        skippedTiles.push_back(
            {{"tile", tile.tile}, {"reason", SkipReasonName(tile.reason)}, {"detail", tile.detail}});
    }
    json stages = json::array();
    for (const SStageTime& stage : account.stages) {
        stages.push_back({{"stage", stage.label}, {"seconds", stage.seconds}, {"finished", stage.finished}});
    }
    // The library's json type sorts keys by name, so the order in the written file differs from
    // the order here.
    const json document = {
        {"exitStatus", account.exitStatus},
        {"error", account.error.empty() ? json(nullptr) : json(account.error)},
        {"started", report.started},
        {"dataset", Absolute(account.dataset)},
        {"output", Absolute(account.output)},
        {"resolution", account.resolution},
        {"referenceSystem", ReferenceSystemJson(report.referenceSystem)},
        {"groups", report.groups},
        {"tilesRendered", report.tilesRendered},
        {"blocks", blocks},
        {"partialBlocks", partialBlocks},
        {"skippedTiles", skippedTiles},
        {"skippedFiles", ProblemsJson(report.skippedFiles)},
        {"failedOutputs", ProblemsJson(report.failedOutputs)},
        {"stages", stages},
        {"seconds", account.seconds},
    };
    // The optional view is added to a copy, since the document is const.
    json full = document;
    // An oblique map's view; its reference height in the reference system.
    if (report.view.direction != DataCompiler::EViewDirection::Vertical) {
        // Indexed by the enum's numeric value, so the names have to stay in the order of
        // EViewDirection.
        const char* const names[] = {"vertical", "north", "east", "south", "west"};
        full["view"] = {{"direction", names[static_cast<int>(report.view.direction)]},
                        {"tilt", report.view.tiltDegrees},
                        {"referenceHeight", report.referenceHeight}};
    }
    // The partial file lies beside the target, so the rename stays within one folder and need not
    // copy between file systems.
    const std::string partial = path + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << full.dump(2) << '\n';
        // Closing flushes the buffer, so a full disk shows in the stream's state before the test
        // below; testing earlier could miss it.
        out.close();
        if (!out) {
            std::remove(partial.c_str());
            return false;
        }
    }
    std::error_code error;
    fs::rename(partial, path, error);
    if (error) {
        std::remove(partial.c_str());
        return false;
    }
    return true;
}

}  // namespace Tool
