#pragma once

#include <filesystem>
#include <string>

namespace Tool {

// One sentence for a file-system error: what could not be done, to which path, and why, as in
// "cannot create the folder /out/sub: /out is a file, not a folder". The operation is read from
// the error's own text, which both the standard library and Vantrel word after the call that failed.
std::string FileSystemErrorSentence(const std::filesystem::filesystem_error& error);

}  // namespace Tool
