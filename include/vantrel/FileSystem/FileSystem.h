#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Export.h"

namespace FileSystem {

// Every function but GetAppPath, GetFiles, GetAllFiles and FileExists raises
// std::filesystem::filesystem_error, naming the paths and the system's error, when it fails.

// The folder of the host process's executable, with its trailing separator.
VANTREL_API std::string GetAppPath();
// The process's current working directory.
VANTREL_API std::string GetCurDirectory();
// Appends the names of the folder's entries to `names` (never cleared); nothing when the folder
// cannot be listed.
VANTREL_API void GetFiles(std::string folder, std::vector<std::string>& names);
// Appends to `paths` (never cleared) the full paths of the files of the whole tree under `folder`
// whose extension, dot included, is `extension` (".osgb"); folder links are not followed.
VANTREL_API void GetAllFiles(std::string folder, std::string extension, std::vector<std::string>& paths);
// Creates the folder and its missing ancestors; true when a folder was created.
VANTREL_API bool MakeDirectory(std::string path);
// Copies a file, or the files of a folder (not its subfolders), overwriting what is there.
VANTREL_API void Copy(std::string from, std::string to);
// Copies one file, overwriting the target.
VANTREL_API void CopyFileFS(std::string from, std::string to);
// True when something exists at the path.
VANTREL_API bool FileExists(std::string path);
// Removes the file, or the folder with everything in it; the number of entries removed.
VANTREL_API std::uint64_t Remove(std::string path);

}  // namespace FileSystem
