/*
 * Keeps a text record of finished tile groups and reads it back to decide which groups still need
 * rendering. Admitted ties a group's digest to a stem built from its rectangle, ImageWritten
 * derives the same stem from an image path, and RecordIfWhole appends the lines. Later,
 * TakeRenderedGroups matches digests against that record and checks the images on disk. A group
 * has to be admitted before its images are reported, or they go unnoticed; both calls share
 * m_stems under m_lock.
 */
#include "DataCompiler/Run/RenderedGroups.h"

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "DataCompiler/Common/OutputNames.h"

namespace DataCompiler {
namespace {

// One line per group: digest, stem and the four numbers of its rectangle, tab-separated, and a
// closing field so a line cut short by a stopped process is never taken.
constexpr const char* kLineEnd = "whole";

std::string RecordPath(const std::string& outputFolder)
{
    return outputFolder + OutputNames::kTempFolder + OutputNames::kRenderedGroupsFile;
}

struct SRecordedGroup {
    std::string stem;
    TileRect rect;
};

std::unordered_map<std::string, SRecordedGroup> ReadRecord(const std::string& outputFolder)
{
    std::unordered_map<std::string, SRecordedGroup> groups;
    // With no record file the stream fails to open, the loop never runs and the map comes back
    // empty.
    std::ifstream file(RecordPath(outputFolder));
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string digest;
        SRecordedGroup group;
        std::string end;
        // A height of 256 cut to 25 still parses as a number; only the missing closing field gives
        // the cut away.
        if (std::getline(fields, digest, '\t') && std::getline(fields, group.stem, '\t') &&
            fields >> group.rect.x >> group.rect.y >> group.rect.width >> group.rect.height >> end &&
            end == kLineEnd) {
            // When a digest occurs twice, the later line wins.
            groups[digest] = group;
        }
    }
    return groups;
}

bool IsWholeFile(const std::string& path)
{
    std::error_code error;
    // Tile images are put in place under their names only once whole.
    return std::filesystem::is_regular_file(path, error) && std::filesystem::file_size(path, error) > 0 &&
           !error;
}

}  // namespace

std::string GroupDigest(const std::vector<std::string>& files)
{
    // FNV-1a, 64 bits, over the paths each ended by a zero byte, with the count of files.
    std::uint64_t hash = 14695981039346656037ull;
    for (const std::string& file : files) {
        for (const char c : file) {
            hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        }
        // XOR with zero changes nothing, so the multiplication alone stands for the zero byte. It
        // keeps {"ab", "c"} apart from {"a", "bc"}, which have the same letters and count.
        hash *= 1099511628211ull;
    }
    std::ostringstream text;
    text << std::hex << hash << '-' << std::dec << files.size();
    return text.str();
}

// The temp folder must exist by now, since opening the stream creates no folders. If opening
// fails, nothing is recorded and rendering is not told.
CRenderedGroupsRecord::CRenderedGroupsRecord(const std::string& outputFolder)
    : m_outputFolder(outputFolder), m_file(RecordPath(outputFolder), std::ios::app)
{
}

void CRenderedGroupsRecord::Admitted(const std::vector<std::string>& group, const TileRect& rect)
{
    const std::string stem = OutputNames::kTempFolder + FormatTileKey(rect);
    std::lock_guard<std::mutex> guard(m_lock);
    SStem& state = m_stems[stem];
    state.rect = rect;
    // Its images are written after this, so whatever was whole before is another group's.
    state.wholeImages.clear();
    state.groups.push_back(GroupDigest(group));
}

void CRenderedGroupsRecord::ImageWritten(const std::string& path, bool written)
{
    for (const char* suffix : {OutputNames::kColourTileSuffix, OutputNames::kHeightTileSuffix}) {
        const std::string ending(suffix);
        // The length test keeps the unsigned subtractions below from wrapping. The folder is cut
        // off by length and not compared, so callers must pass paths that start with
        // m_outputFolder.
        if (path.size() <= m_outputFolder.size() + ending.size() ||
            path.compare(path.size() - ending.size(), ending.size(), ending) != 0) {
            continue;
        }
        const std::string stem =
            path.substr(m_outputFolder.size(), path.size() - m_outputFolder.size() - ending.size());
        std::lock_guard<std::mutex> guard(m_lock);
        auto found = m_stems.find(stem);
        if (found == m_stems.end()) {
            return;
        }
        if (written) {
            found->second.wholeImages.insert(suffix);
        } else {
            found->second.wholeImages.erase(suffix);
        }
        RecordIfWhole(stem, found->second);
        return;
    }
}

// Call with m_lock held. The set holds suffixes, so writing the same image twice still counts as
// one of the two.
void CRenderedGroupsRecord::RecordIfWhole(const std::string& stem, SStem& state)
{
    if (state.wholeImages.size() < 2 || !m_file) {
        return;
    }
    for (const std::string& digest : state.groups) {
        m_file << digest << '\t' << stem << '\t' << state.rect.x << ' ' << state.rect.y << ' '
               << state.rect.width << ' ' << state.rect.height << ' ' << kLineEnd << '\n';
    }
    m_file.flush();
    // Without this, rewriting an image would append the same lines again.
    state.groups.clear();
}

LeafGroups TakeRenderedGroups(const LeafGroups& groups, const std::string& outputFolder, TileIndex& index,
                              std::size_t& reused)
{
    reused = 0;
    const std::unordered_map<std::string, SRecordedGroup> recorded = ReadRecord(outputFolder);
    if (recorded.empty()) {
        return groups;
    }
    LeafGroups rest;
    for (const std::vector<std::string>& group : groups) {
        const auto found = recorded.find(GroupDigest(group));
        if (found != recorded.end() &&
            IsWholeFile(outputFolder + found->second.stem + OutputNames::kColourTileSuffix) &&
            IsWholeFile(outputFolder + found->second.stem + OutputNames::kHeightTileSuffix)) {
            // Groups with the same rectangle share one index entry, yet each adds to the count.
            index[found->second.stem] = found->second.rect;
            ++reused;
            continue;
        }
        rest.push_back(group);
    }
    return rest;
}

void ForgetRenderedGroups(const std::string& outputFolder)
{
    std::error_code ignored;
    std::filesystem::remove(RecordPath(outputFolder), ignored);
}

// Stems come in no fixed order and repeat when several digests share one.
std::vector<std::string> RecordedStems(const std::string& outputFolder)
{
    std::vector<std::string> stems;
    for (const auto& entry : ReadRecord(outputFolder)) {
        stems.push_back(entry.second.stem);
    }
    return stems;
}

}  // namespace DataCompiler
