#pragma once

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <osg/Notify>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Scene/SceneIO.h"
#include "Scene/SceneText.h"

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

// OpenSceneGraph's own notices are left to its variable OSG_NOTIFY_LEVEL.
inline bool UserSetNotifyLevel()
{
    return std::getenv("OSG_NOTIFY_LEVEL") != nullptr || std::getenv("OSGNOTIFYLEVEL") != nullptr;
}

// The windowing system's notices (X errors it recovers from) are no business of the user's;
// warnings, such as a file that cannot be read, still show.
inline void HideWindowingNotices()
{
    if (!UserSetNotifyLevel()) {
        osg::setNotifyLevel(osg::WARN);
    }
}

// Holds OpenSceneGraph's warnings back while a call runs whose failure the tool reports itself.
// The library's warnings about a skipped scene file are held back too: the tool's own error
// names the file it could not read. Its other warnings still reach standard error.
class QuietNotices {
public:
    QuietNotices()
        : m_previous(osg::getNotifyLevel()),
          m_previousWarnings(Vantrel::SetSceneWarningHandler(&PassAllButSkippedFiles))
    {
        if (!UserSetNotifyLevel()) {
            osg::setNotifyLevel(osg::FATAL);
        }
    }
    ~QuietNotices()
    {
        osg::setNotifyLevel(m_previous);
        Vantrel::SetSceneWarningHandler(std::move(m_previousWarnings));
    }
    QuietNotices(const QuietNotices&) = delete;
    QuietNotices& operator=(const QuietNotices&) = delete;

private:
    static void PassAllButSkippedFiles(const std::string& message)
    {
        if (message.rfind(ConsoleText::kSkippedSceneFile, 0) != 0) {
            std::cerr << ConsoleText::kWarningPrefix << message << std::endl;
        }
    }

    osg::NotifySeverity m_previous;
    Vantrel::SceneWarningHandler m_previousWarnings;
};

// Commands that read tile files take --unchecked; without it they refuse to run, naming the
// install fault, when no scene file checker works.
void AddUncheckedFlag(CLI::App& command, bool& unchecked);
void RequireSceneChecker(bool unchecked);

// Folder arguments are prefixes for the library: adds "/" unless the path ends with a separator.
std::string WithTrailingSeparator(std::string folder);

}  // namespace Tool
