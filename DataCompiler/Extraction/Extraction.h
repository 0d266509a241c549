#pragma once

// Dataset extraction, with the choice of the selection box passed in, so the selection and
// copy can run without the preview window.

#include <filesystem>
#include <functional>
#include <osg/BoundingBox>
#include <string>
#include <vector>

#include "DataCompiler/DataCompiler.h"

namespace DataCompiler {

// Gets the tiles' root files and returns the box the user drew on them.
using SelectBoxFn = std::function<osg::BoundingBox(std::vector<std::string>)>;

// Copies metadata.xml and every tile whose root file's bounds meet the chosen box.
// Folder arguments are prefixes ending with a separator.
SExtractionReport ExtractTiles(std::string sourceFolder, std::string targetFolder,
                               const SelectBoxFn& selectBox);

// Copies every file and subfolder of `from` (empty ones included) into `to`, creating `to`
// and its parents and overwriting files. Never throws; false when anything was not copied.
// Every file is copied under a partial name and renamed once whole; links are copied as links.
bool CopyFolderTree(const std::filesystem::path& from, const std::filesystem::path& to);
// The same, setting `problem` (when empty) to the first path that could not be copied and why.
bool CopyFolderTree(const std::filesystem::path& from, const std::filesystem::path& to, std::string& problem);

}  // namespace DataCompiler
