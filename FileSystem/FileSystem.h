/*
 * Declares file and folder helpers that take string paths; the two listing calls append to the
 * caller's vector, while creating, copying and removing report failure by throwing
 * std::filesystem::filesystem_error.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Export.h"

namespace FileSystem {

VANTREL_API std::string GetAppPath();
VANTREL_API std::string GetCurDirectory();
VANTREL_API void GetFiles(std::string folder, std::vector<std::string>& names);
VANTREL_API void GetAllFiles(std::string folder, std::string extension, std::vector<std::string>& paths);
VANTREL_API bool MakeDirectory(std::string path);
VANTREL_API void Copy(std::string from, std::string to);
VANTREL_API void CopyFileFS(std::string from, std::string to);
VANTREL_API bool FileExists(std::string path);
VANTREL_API std::uint64_t Remove(std::string path);

}  // namespace FileSystem
