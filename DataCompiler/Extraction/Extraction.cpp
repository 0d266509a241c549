#include "DataCompiler/Extraction/Extraction.h"

#include <algorithm>
#include <system_error>

#include "DataCompiler/Codecs/OutputFiles.h"
#include "DataCompiler/Common/OutputNames.h"
#include "DataCompiler/CompilerText.h"
#include "DataCompiler/Dataset/DatasetTiles.h"
#include "FileSystem/FileSystem.h"
#include "Scene/Bounds.h"
#include "Scene/Preview.h"
#include "Scene/SceneIO.h"

namespace fs = std::filesystem;

namespace DataCompiler {
namespace {

// The dataset description, copied under its partial name and renamed once whole; the
// file-system error of the copy reaches the caller, with nothing left under either name.
void CopyDescription(const std::string& from, const std::string& to)
{
    const std::string partial = PartialFileName(to);
    try {
        FileSystem::CopyFileFS(from, partial);
    } catch (...) {
        std::error_code ignored;
        fs::remove(partial, ignored);
        throw;
    }
    std::error_code error;
    fs::rename(partial, to, error);
    if (error) {
        std::error_code ignored;
        fs::remove(partial, ignored);
        throw fs::filesystem_error(ConsoleText::kDescriptionNotCopied, fs::path(from), fs::path(to), error);
    }
}

// The first problem of a copy, for its report: the path and the system's words.
void NoteProblem(std::string& problem, const fs::path& path, const std::error_code& error)
{
    if (problem.empty()) {
        problem = path.string() + ": " + (error ? error.message() : std::string(ConsoleText::kNotCopyable));
    }
}

// Replaces whatever entry is at `destination` by a copy of the link itself, so a link that
// points back up the tree cannot make the copy endless, nor a copy write through an old link.
bool CopyLink(const fs::path& source, const fs::path& destination, std::string& problem)
{
    std::error_code error;
    const fs::file_status existing = fs::symlink_status(destination, error);
    if (fs::is_directory(existing)) {
        fs::remove_all(destination, error);
    } else if (fs::exists(existing)) {
        fs::remove(destination, error);
    }
    fs::copy_symlink(source, destination, error);
    if (error) {
        NoteProblem(problem, destination, error);
        return false;
    }
    return true;
}

// Copies under the partial name and renames once whole: a full disk leaves no cut-off file
// under the final name.
bool CopyWholeFile(const fs::path& source, const fs::path& destination, std::string& problem)
{
    const fs::path partial = PartialFileName(destination.string());
    std::error_code error;
    fs::copy_file(source, partial, fs::copy_options::overwrite_existing, error);
    if (!error) {
        fs::rename(partial, destination, error);
    }
    if (error) {
        NoteProblem(problem, destination, error);
        std::error_code ignored;
        fs::remove(partial, ignored);
        return false;
    }
    return true;
}

// `skip` is the copy's own destination folder: when the destination lies inside the source,
// the walk must not copy what it is writing.
bool CopyEntries(const fs::path& from, const fs::path& to, const fs::path& skip, std::string& problem)
{
    bool complete = true;
    std::error_code error;
    for (fs::directory_iterator entry(from, error), end; !error && entry != end; entry.increment(error)) {
        const fs::path source = entry->path();
        const fs::path destination = to / source.filename();
        std::error_code entryError;
        const fs::file_status status = entry->symlink_status(entryError);
        if (entryError) {
            NoteProblem(problem, source, entryError);
            complete = false;
        } else if (fs::is_symlink(status)) {
            complete = CopyLink(source, destination, problem) && complete;
        } else if (fs::is_directory(status)) {
            if (fs::equivalent(source, skip, entryError)) {
                continue;
            }
            // A link in the way would lead the copy out of the target.
            if (fs::is_symlink(fs::symlink_status(destination, entryError))) {
                fs::remove(destination, entryError);
            }
            fs::create_directory(destination, entryError);
            if (entryError) {
                NoteProblem(problem, destination, entryError);
            }
            complete = !entryError && CopyEntries(source, destination, skip, problem) && complete;
        } else if (fs::is_regular_file(status)) {
            complete = CopyWholeFile(source, destination, problem) && complete;
        } else {
            // Sockets, pipes and devices are not part of a dataset.
            NoteProblem(problem, source, {});
            complete = false;
        }
    }
    if (error) {
        NoteProblem(problem, from, error);
    }
    return !error && complete;
}

// Copies tile folder E (a link to a folder is copied as the link) into the target's data
// folder. A tile that cannot be copied whole is removed from the target again; the problem
// says why. A tile folder that is the same folder as its target is left as it is.
bool CopyTile(const fs::path& from, const fs::path& to, std::string& problem)
{
    std::error_code error;
    if (fs::is_symlink(fs::symlink_status(from, error))) {
        fs::create_directories(to.parent_path(), error);
        if (!fs::equivalent(from, to, error) && !CopyLink(from, to, problem)) {
            fs::remove(to, error);
            return false;
        }
        return true;
    }
    if (fs::equivalent(from, to, error) || CopyFolderTree(from, to, problem)) {
        return true;
    }
    // Not whole: nothing of it stays, and a link standing there is removed as a link.
    fs::remove_all(to, error);
    return false;
}

}  // namespace

bool CopyFolderTree(const fs::path& from, const fs::path& to, std::string& problem)
{
    std::error_code error;
    if (!fs::is_directory(from, error)) {
        NoteProblem(problem, from, error);
        return false;
    }
    // A folder copied onto itself already holds every file; copying would truncate them.
    if (fs::equivalent(from, to, error)) {
        return true;
    }
    // A link where the folder goes would lead the copy out of the target.
    if (fs::is_symlink(fs::symlink_status(to, error))) {
        fs::remove(to, error);
    }
    fs::create_directories(to, error);
    if (error || !fs::is_directory(to, error)) {
        NoteProblem(problem, to, error);
        return false;
    }
    return CopyEntries(from, to, to, problem);
}

bool CopyFolderTree(const fs::path& from, const fs::path& to)
{
    std::string ignored;
    return CopyFolderTree(from, to, ignored);
}

SExtractionReport ExtractTiles(std::string sourceFolder, std::string targetFolder,
                               const SelectBoxFn& selectBox)
{
    SExtractionReport report;
    FileSystem::MakeDirectory(targetFolder);
    // The same string means the same dataset: its description is already there.
    if (targetFolder != sourceFolder) {
        CopyDescription(sourceFolder + OutputNames::kMetadataFile, targetFolder + OutputNames::kMetadataFile);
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
        osg::ref_ptr<osg::Node> scene = Vantrel::ReadNodeFile(rootFiles[i]);
        if (!scene) {
            continue;
        }
        const osg::BoundingBox tileBox = Vantrel::ComputeBoundingBox(scene);
        scene = nullptr;
        if (!BoxesMeet(tileBox, report.selectionBox)) {
            continue;
        }
        std::string problem;
        if (CopyTile(fs::path(dataFolder + tiles[i]), fs::path(targetDataFolder + tiles[i]), problem)) {
            report.copiedTiles.push_back(tiles[i]);
        } else {
            report.failedTiles.push_back(SExtractionReport::SFailedTile{tiles[i], problem});
        }
    }
    return report;
}

void ExtractObliquePhotographyFile(std::string sourceFolder, std::string targetFolder,
                                   SExtractionReport& report)
{
    report = ExtractTiles(OutputNames::FolderPrefix(std::move(sourceFolder)),
                          OutputNames::FolderPrefix(std::move(targetFolder)), &Vantrel::PreviewModel);
}

void ExtractObliquePhotographyFile(std::string sourceFolder, std::string targetFolder)
{
    SExtractionReport ignored;
    ExtractObliquePhotographyFile(std::move(sourceFolder), std::move(targetFolder), ignored);
}

}  // namespace DataCompiler
