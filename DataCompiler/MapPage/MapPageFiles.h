#pragma once

// The names of the map page's files, in one place: the page OUT/index.html, its scripts beside
// it, and each view's map data in <view folder>/map/.
#include <cstddef>
#include <string>

namespace DataCompiler {
namespace MapPageFiles {

inline constexpr const char* kMapFolder = "map/";
// What a view's run was seen from, written once per run.
inline constexpr const char* kViewDescription = "view.json";
// Per block, written after all of its tiles: a page shows only blocks that have one.
inline constexpr const char* kBlockDescription = "block.json";
inline constexpr const char* kHeightFolder = "h/";
inline constexpr const char* kTileExtension = ".png";
// What a height tile's script calls; named for its encoding, so that a page never reads a script
// of another encoding as its own.
inline constexpr const char* kHeightCallback = "VantrelMap.heightVarints";

inline constexpr const char* kPageFile = "index.html";
// The views and blocks the page shows, as a script.
inline constexpr const char* kPageDataFile = "map-data.js";
// The page's own files and the libraries it uses, copied beside the page.
inline constexpr const char* kPageScriptFolder = "map-page/";
// Overrides the folder the page's files are copied from.
inline constexpr const char* kWebFolderVariable = "VANTREL_WEB_DIR";

// "map/<block>/".
inline std::string BlockFolder(std::size_t block)
{
    return std::string(kMapFolder) + std::to_string(block) + "/";
}

}  // namespace MapPageFiles
}  // namespace DataCompiler
