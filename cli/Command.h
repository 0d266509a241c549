#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace Tool {

// Raised by a subcommand to end the tool with one line on stderr and an exit code.
class ToolError : public std::runtime_error {
public:
    explicit ToolError(const std::string& message, int exitCode = 1)
        : std::runtime_error(message), m_exitCode(exitCode)
    {
    }
    int ExitCode() const { return m_exitCode; }

private:
    int m_exitCode;
};

// Exit codes shared by every subcommand.
inline constexpr int kExitFailure = 1;  // the work could not be done
inline constexpr int kExitUsage = 2;    // bad arguments or unknown names

using AddCommandFn = std::function<void(CLI::App&)>;

// A subcommand file registers itself with a file-scope `const Tool::RegisterCommand r{"name", AddFn};`.
struct RegisterCommand {
    RegisterCommand(const char* name, AddCommandFn add);
};

struct CommandEntry {
    std::string name;
    AddCommandFn add;
};

// Registered subcommands in name order.
std::vector<CommandEntry> RegisteredCommands();

// Folder arguments are prefixes for the library: adds "/" unless the path ends with a separator.
std::string WithTrailingSeparator(std::string folder);

}  // namespace Tool
