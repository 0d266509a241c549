#pragma once

// What the tool tells of a finished orthophoto run besides its progress: the closing line's
// facts and the machine-readable report of --report-json.
#include <cstdint>
#include <string>
#include <vector>

#include "DataCompiler/DataCompiler.h"
#include "ProgressDisplay.h"

namespace Tool {

// A size as every message of the library writes it: "4.10 kB", "480 MB".
std::string SizeText(std::uint64_t bytes);

// Bytes on disk of the block's files; a file gone since is not counted.
std::uint64_t BlockBytes(const DataCompiler::SWrittenBlock& block);

// The reference system as a person names it: "EPSG:4547 (CGCS2000 / 3-degree Gauss-Kruger CM 114E)",
// the name alone without an authority, "none" without a reference system.
std::string ReferenceSystemName(const std::string& wkt);

// Everything the JSON report holds beyond the library's report.
struct SRunAccount {
    std::string dataset;
    std::string output;
    double resolution = 0.0;
    std::vector<SStageTime> stages;
    double seconds = 0.0;
    int exitStatus = 0;
    std::string error;  // the tool's final error line, empty on success
};

// Writes the run as JSON into `path` (under a partial name first, so a reader never sees half
// of it); false when it cannot be written.
bool WriteReportJson(const std::string& path, const DataCompiler::SOrthophotoReport& report,
                     const SRunAccount& account);

}  // namespace Tool
