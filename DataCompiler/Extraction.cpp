#include "DataCompiler/Extraction.h"

#include <osgDB/ReadFile>
#include <osgDB/Registry>
#include <system_error>

#include "DataCompiler/DatasetTiles.h"
#include "DataCompiler/OutputNames.h"
#include "FileSystem/FileSystem.h"
#include "Scene/Bounds.h"
#include "Scene/Preview.h"
#include "Scene/SafeRead.h"

namespace fs = std::filesystem;

namespace DataCompiler {
namespace {

// Root file of tile E: E/E.osgb inside the data folder.
std::string TileRootFile(const std::string& dataFolder, const std::string& tile)
{
    return dataFolder + tile + "/" + tile + ".osgb";
}

// Replaces whatever non-folder entry is at `destination` by a copy of the link itself, so a
// link that points back up the tree cannot make the copy endless.
bool CopyLink(const fs::path& source, const fs::path& destination)
{
    std::error_code error;
    if (fs::is_symlink(fs::symlink_status(destination, error)) || fs::is_regular_file(destination, error)) {
        fs::remove(destination, error);
    }
    fs::copy_symlink(source, destination, error);
    return !error;
}

// `skip` is the copy's own destination folder: when the destination lies inside the source,
// the walk must not copy what it is writing.
bool CopyEntries(const fs::path& from, const fs::path& to, const fs::path& skip)
{
    bool complete = true;
    std::error_code error;
    for (fs::directory_iterator entry(from, error), end; !error && entry != end; entry.increment(error)) {
        const fs::path source = entry->path();
        const fs::path destination = to / source.filename();
        std::error_code entryError;
        const fs::file_status status = entry->symlink_status(entryError);
        if (entryError) {
            complete = false;
        } else if (fs::is_symlink(status)) {
            complete = CopyLink(source, destination) && complete;
        } else if (fs::is_directory(status)) {
            if (fs::equivalent(source, skip, entryError)) {
                continue;
            }
            fs::create_directory(destination, entryError);
            complete = !entryError && CopyEntries(source, destination, skip) && complete;
        } else if (fs::is_regular_file(status)) {
            fs::copy_file(source, destination, fs::copy_options::overwrite_existing, entryError);
            complete = !entryError && complete;
        } else {
            // Sockets, pipes and devices are not part of a dataset.
            complete = false;
        }
    }
    return !error && complete;
}

}  // namespace

bool CopyFolderTree(const fs::path& from, const fs::path& to)
{
    std::error_code error;
    if (!fs::is_directory(from, error)) {
        return false;
    }
    // A folder copied onto itself already holds every file; copying would truncate them.
    if (fs::equivalent(from, to, error)) {
        return true;
    }
    fs::create_directories(to, error);
    if (error || !fs::is_directory(to, error)) {
        return false;
    }
    return CopyEntries(from, to, to);
}

SExtractionReport ExtractTiles(std::string sourceFolder, std::string targetFolder,
                               const SelectBoxFn& selectBox)
{
    SExtractionReport report;
    FileSystem::MakeDirectory(targetFolder);
    // The same string means the same dataset: its description is already there.
    if (targetFolder != sourceFolder) {
        FileSystem::CopyFileFS(sourceFolder + OutputNames::kMetadataFile,
                               targetFolder + OutputNames::kMetadataFile);
    }

    // "/" separates path parts on every platform the library builds for.
    const std::string dataFolder = sourceFolder + OutputNames::kTilesFolder;
    const std::vector<std::string> tiles = ListTileFolders(dataFolder);
    std::vector<std::string> rootFiles;
    rootFiles.reserve(tiles.size());
    for (const std::string& tile : tiles) {
        rootFiles.push_back(TileRootFile(dataFolder, tile));
    }

    report.selectionBox = selectBox(rootFiles);

    const std::string targetDataFolder = targetFolder + OutputNames::kTilesFolder;
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        osg::ref_ptr<osg::Node> scene = Vantrel::ReadSceneOrNothing(
            [&] { return osgDB::readNodeFile(rootFiles[i], osgDB::Registry::instance()->getOptions()); });
        if (!scene) {
            continue;
        }
        const osg::BoundingBox tileBox = Vantrel::ComputeBoundingBox(scene);
        scene = nullptr;
        if (!BoxesMeet(tileBox, report.selectionBox)) {
            continue;
        }
        if (CopyFolderTree(dataFolder + tiles[i], targetDataFolder + tiles[i] + "/")) {
            report.copiedTiles.push_back(tiles[i]);
        }
    }
    return report;
}

void ExtractObliquePhotographyFile(std::string sourceFolder, std::string targetFolder,
                                   SExtractionReport& report)
{
    report = ExtractTiles(std::move(sourceFolder), std::move(targetFolder), &Vantrel::PreviewModel);
}

void ExtractObliquePhotographyFile(std::string sourceFolder, std::string targetFolder)
{
    SExtractionReport ignored;
    ExtractObliquePhotographyFile(std::move(sourceFolder), std::move(targetFolder), ignored);
}

}  // namespace DataCompiler
