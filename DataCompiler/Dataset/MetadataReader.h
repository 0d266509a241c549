#pragma once

#include <string>

namespace DataCompiler {

// Reads the SRS and SRSOrigin texts of a dataset's metadata.xml.
bool ReadModelMetadata(std::string& srs, std::string& srsOrigin, std::string metadataFile);

}  // namespace DataCompiler
