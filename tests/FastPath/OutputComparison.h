#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace FastPathTesting {

// Every regular file below `root`, by path relative to it, sorted.
std::vector<std::string> ListFiles(const std::filesystem::path& root);

// Empty when both images decode to the same size, format and pixels; else what differs.
std::string ComparePixels(const std::filesystem::path& expected, const std::filesystem::path& actual);

// Empty when both GeoTIFFs have the same size, georeference, bands and overviews, value for value.
std::string CompareRasters(const std::filesystem::path& expected, const std::filesystem::path& actual);

// The same files below both folders: PNG images with the same decoded pixels (their compression
// may differ), GeoTIFFs with the same values, every other file byte for byte.
void ExpectSameOutputs(const std::filesystem::path& expected, const std::filesystem::path& actual);

}  // namespace FastPathTesting
