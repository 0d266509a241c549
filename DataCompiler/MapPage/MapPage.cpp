// The map page: OUT/index.html over the map data of every view a run left in OUT.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "DataCompiler/Codecs/OutputFiles.h"
#include "DataCompiler/Common/OutputNames.h"
#include "DataCompiler/Common/ViewFrame.h"
#include "DataCompiler/DataCompiler.h"
#include "DataCompiler/MapPage/MapPageFiles.h"

namespace DataCompiler {
namespace {

namespace fs = std::filesystem;

// The page's own files, as the repository's web folder holds them, and the libraries copied
// into its lib folder by the build.
const char* const kWebFiles[] = {"vantrel-map.js", "vantrel-map.css", "lib/ol.js", "lib/ol.css",
                                 "lib/pako_inflate.min.js"};

bool IsWebFolder(const fs::path& folder)
{
    std::error_code error;
    if (!fs::is_regular_file(folder / MapPageFiles::kPageFile, error)) {
        return false;
    }
    for (const char* file : kWebFiles) {
        if (!fs::is_regular_file(folder / file, error)) {
            return false;
        }
    }
    return true;
}

// The variable's folder, else the build tree's (while it exists), else the installed one.
std::optional<fs::path> WebFolder()
{
    const char* chosen = std::getenv(MapPageFiles::kWebFolderVariable);
    if (chosen != nullptr && *chosen != '\0') {
        return IsWebFolder(chosen) ? std::optional<fs::path>(chosen) : std::nullopt;
    }
    for (const char* folder : {VANTREL_BUILD_WEB_DIR, VANTREL_INSTALL_WEB_DIR}) {
        if (IsWebFolder(folder)) {
            return fs::path(folder);
        }
    }
    return std::nullopt;
}

std::optional<nlohmann::json> ReadJson(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    nlohmann::json value = nlohmann::json::parse(in, nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
        return std::nullopt;
    }
    return value;
}

// The blocks that the folder's report.txt names ("<n>image.<ext>" lines): an earlier run may
// have left more blocks' map data behind. Empty when there is no report.
std::optional<std::set<std::size_t>> ReportedBlocks(const fs::path& viewFolder)
{
    std::ifstream report(viewFolder / OutputNames::kReportFile);
    if (!report) {
        return std::nullopt;
    }
    std::set<std::size_t> blocks;
    std::string line;
    while (std::getline(report, line)) {
        const std::size_t digits = line.find_first_not_of("0123456789");
        if (digits > 0 && digits != std::string::npos &&
            line.compare(digits, std::strlen(OutputNames::kBlockImageInfix), OutputNames::kBlockImageInfix) ==
                0) {
            blocks.insert(std::stoull(line.substr(0, digits)));
        }
    }
    return blocks;
}

// The blocks of one view folder whose tiles are all in place, in block order.
nlohmann::json BlocksOf(const fs::path& mapFolder, const std::string& viewPath)
{
    const std::optional<std::set<std::size_t>> reported =
        ReportedBlocks(mapFolder.parent_path().parent_path());
    std::vector<nlohmann::json> blocks;
    std::error_code error;
    for (fs::directory_iterator entry(mapFolder, error), end; !error && entry != end;
         entry.increment(error)) {
        std::optional<nlohmann::json> block = ReadJson(entry->path() / MapPageFiles::kBlockDescription);
        if (!block || !block->contains("block") || !(*block)["block"].is_number_unsigned()) {
            continue;
        }
        if (reported && reported->count((*block)["block"].get<std::size_t>()) == 0) {
            continue;
        }
        (*block)["path"] = viewPath + MapPageFiles::BlockFolder((*block)["block"].get<std::size_t>());
        blocks.push_back(*block);
    }
    std::sort(blocks.begin(), blocks.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
        return a["block"].get<std::size_t>() < b["block"].get<std::size_t>();
    });
    return nlohmann::json(blocks);
}

// Every view with map data: the straight-down run in the folder itself, each oblique one in the
// folder its direction names.
nlohmann::json ViewsIn(const fs::path& outputFolder)
{
    nlohmann::json views = nlohmann::json::array();
    for (const EViewDirection direction :
         {EViewDirection::Vertical, EViewDirection::North, EViewDirection::East, EViewDirection::South,
          EViewDirection::West}) {
        const std::string viewPath = direction == EViewDirection::Vertical
                                         ? std::string()
                                         : std::string(ViewDirectionName(direction)) + "/";
        const fs::path mapFolder = outputFolder / viewPath / MapPageFiles::kMapFolder;
        std::optional<nlohmann::json> view = ReadJson(mapFolder / MapPageFiles::kViewDescription);
        if (!view) {
            continue;
        }
        nlohmann::json blocks = BlocksOf(mapFolder, viewPath);
        if (blocks.empty()) {
            continue;
        }
        (*view)["blocks"] = std::move(blocks);
        views.push_back(std::move(*view));
    }
    return views;
}

bool CopyWhole(const fs::path& from, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    if (!in) {
        return false;
    }
    CWholeFile file(to, true);
    file.Stream() << in.rdbuf();
    return file.Commit();
}

bool WriteText(const std::string& path, const std::string& text)
{
    CWholeFile file(path, true);
    file.Stream() << text;
    return file.Commit();
}

}  // namespace

bool WriteMapPage(const std::string& outputFolder)
{
    const fs::path output(outputFolder);
    const std::optional<fs::path> web = WebFolder();
    const nlohmann::json views = ViewsIn(output);
    if (!web || views.empty()) {
        return false;
    }
    std::error_code error;
    fs::create_directories(output / MapPageFiles::kPageScriptFolder / "lib", error);
    if (error) {
        return false;
    }
    bool written = true;
    for (const char* file : kWebFiles) {
        written = CopyWhole(*web / file, outputFolder + MapPageFiles::kPageScriptFolder + file) && written;
    }
    // Plain JSON is a script expression; "</" is escaped so no text can close the script early.
    std::string data = views.dump();
    for (std::size_t at = data.find("</"); at != std::string::npos; at = data.find("</", at + 3)) {
        data.replace(at, 2, "<\\/");
    }
    written =
        WriteText(outputFolder + MapPageFiles::kPageDataFile, "var VANTREL_MAP_VIEWS = " + data + ";\n") &&
        written;
    // The page last: once it is there, everything it loads is.
    return written && CopyWhole(*web / MapPageFiles::kPageFile, outputFolder + MapPageFiles::kPageFile);
}

std::string MapPageFolderOf(const std::string& runOutputFolder)
{
    const std::optional<nlohmann::json> view =
        ReadJson(fs::path(runOutputFolder) / MapPageFiles::kMapFolder / MapPageFiles::kViewDescription);
    EViewDirection direction = EViewDirection::Vertical;
    if (!view || !(*view)["direction"].is_string() ||
        !ParseViewDirection((*view)["direction"].get<std::string>().c_str(), direction) ||
        direction == EViewDirection::Vertical) {
        return runOutputFolder;
    }
    const fs::path folder = fs::path(runOutputFolder).lexically_normal();
    const fs::path named = folder.has_filename() ? folder : folder.parent_path();
    if (named.filename() != ViewDirectionName(direction)) {
        return runOutputFolder;
    }
    const std::string parent = named.parent_path().string();
    return parent.empty() ? std::string("./") : parent + "/";
}

}  // namespace DataCompiler
