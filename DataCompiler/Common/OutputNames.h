#pragma once

// File and folder names of an orthophoto run, relative to the output folder.
#include <cstddef>
#include <string>
#include <vector>

namespace DataCompiler::OutputNames {

// A folder argument as the run uses it, a prefix that file names are appended to: a host's folder
// given without its closing separator gets one, so its files land inside it, never beside it
// under names that begin with the folder's own. An empty folder stays the current one.
inline std::string FolderPrefix(std::string folder)
{
    if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') {
        folder += '/';
    }
    return folder;
}

// Temporary folder of the tile images; tile stems begin with it.
inline constexpr const char* kTempFolder = "temp/";
// The driver's own test/creation and removal of the temporary folder.
inline constexpr const char* kTempFolderCreate = "/temp/";
inline constexpr const char* kTempFolderRemove = "/temp";
// Inside the temporary folder: the mark of a folder a run made, and the plan of the run whose
// files it holds (JSON, see RunPlan.h).
inline constexpr const char* kTempFolderMarker = "vantrel-temp";
inline constexpr const char* kRunPlanFile = "vantrel-plan.json";
// The tile groups whose images are whole on disk, one line each, appended as they finish, so a run
// stopped midway does not render them again.
inline constexpr const char* kRenderedGroupsFile = "vantrel-rendered.txt";

// Tile images: stem + suffix.
inline constexpr const char* kColourTileSuffix = "-image.png";
inline constexpr const char* kHeightTileSuffix = "-height.png";

inline constexpr const char* kReportFile = "report.txt";

// Block n writes n + "image." + extension, n + "image." + world-file extension, n + "image.txt".
inline constexpr const char* kBlockImageInfix = "image.";
inline constexpr const char* kBlockHeightSuffix = "image.txt";

// World-file extension: the image extension followed by "w", except that exactly "png" gives "pnw".
inline std::string WorldFileExtension(const std::string& imageExtension)
{
    return imageExtension == "png" ? std::string("pnw") : imageExtension + "w";
}

// The world file GIS readers look for first: the first and last letters of the image's extension,
// in lower case, then "w" (pgw, jgw, tfw, bpw, taw); empty when that is the name above, or the
// extension is too short to have one.
inline std::string StandardWorldFileExtension(const std::string& imageExtension)
{
    if (imageExtension.size() < 2) {
        return {};
    }
    const auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
    const std::string extension{lower(imageExtension.front()), lower(imageExtension.back()), 'w'};
    return extension == WorldFileExtension(imageExtension) ? std::string() : extension;
}
// GDAL's sidecar of an image, its name followed by this: the reference system and the placement.
inline constexpr const char* kAuxiliarySuffix = ".aux.xml";
// The reference system in ESRI's WKT: n + "image." + this.
inline constexpr const char* kProjectionExtension = "prj";

// GeoTIFF deliverables: block n writes n + suffix; the virtual mosaics are written once.
inline constexpr const char* kOrthoGeoTiffSuffix = "ortho.tif";
inline constexpr const char* kDsmGeoTiffSuffix = "dsm.tif";
// An oblique view's block n always writes the surface height of every pixel as n + this.
inline constexpr const char* kObliqueHeightGeoTiffSuffix = "height.tif";
// The north view's virtual mosaic over its height GeoTIFFs (GDAL's take north-up sources only).
inline constexpr const char* kObliqueHeightVrtFile = "height.vrt";
inline constexpr const char* kOrthoVrtFile = "ortho.vrt";
inline constexpr const char* kDsmVrtFile = "dsm.vrt";
// One Cloud-Optimized GeoTIFF each over all blocks, when asked for.
inline constexpr const char* kOrthoMosaicFile = "ortho.tif";
inline constexpr const char* kDsmMosaicFile = "dsm.tif";

// Every file block n writes: image, world file, heights, the sidecars that place the image (the
// projection file only when the reference system is known), and the two GeoTIFFs when asked for;
// in an oblique view the height GeoTIFF always, and the orthophoto GeoTIFF when asked for.
inline std::vector<std::string> BlockFileNames(std::size_t block, const std::string& imageExtension,
                                               bool geoTiff, bool referenceSystem, bool oblique = false)
{
    const std::string n = std::to_string(block);
    std::vector<std::string> names{
        n + kBlockImageInfix + imageExtension, n + kBlockImageInfix + WorldFileExtension(imageExtension),
        n + kBlockHeightSuffix, n + kBlockImageInfix + imageExtension + kAuxiliarySuffix};
    const std::string standardWorld = StandardWorldFileExtension(imageExtension);
    if (!standardWorld.empty()) {
        names.push_back(n + kBlockImageInfix + standardWorld);
    }
    if (referenceSystem) {
        names.push_back(n + kBlockImageInfix + kProjectionExtension);
    }
    if (geoTiff) {
        names.push_back(n + kOrthoGeoTiffSuffix);
    }
    if (oblique) {
        names.push_back(n + kObliqueHeightGeoTiffSuffix);
    } else if (geoTiff) {
        names.push_back(n + kDsmGeoTiffSuffix);
    }
    return names;
}

// A shard of a run split across machines keeps its part of the tile index in a folder of its own
// inside the temporary folder, "temp/shard-K-of-N/part.txt"; the part is written under the
// partial name first (PartialFileName) and renamed when whole.
inline std::string ShardFolder(std::size_t shard, std::size_t shards)
{
    return std::string(kTempFolder) + "shard-" + std::to_string(shard) + "-of-" + std::to_string(shards) +
           "/";
}
inline constexpr const char* kPartFile = "part.txt";

// A stitch spread over slices of the blocks keeps each block's record in a folder of its own,
// "temp/blocks/n/block.txt"; the folder is also what a process locks while it stitches the block.
inline constexpr const char* kBlocksFolder = "temp/blocks/";
inline std::string BlockRecordFolder(std::size_t block)
{
    return kBlocksFolder + std::to_string(block) + "/";
}
inline constexpr const char* kBlockRecordFile = "block.txt";

inline constexpr const char* kMetadataFile = "metadata.xml";
inline constexpr const char* kTilesFolder = "Data/";

}  // namespace DataCompiler::OutputNames
