#pragma once

// The file-system helpers' texts, in UTF-8.
namespace ConsoleText {

// Written, without a line end, when the executable's folder cannot be determined.
inline constexpr const char* kAppPathFailed = u8"inline std::string GetAppPath() 异常";

}  // namespace ConsoleText
