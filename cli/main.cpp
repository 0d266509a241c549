#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>
#include <osg/Notify>
#include <string>

#include "Command.h"
#include "FileSystemMessage.h"
#include "GdalOptions.h"
#include "Platform/Platform.h"
#include "ToolText.h"

namespace Tool {
namespace {

// OpenSceneGraph writes its notices to stdout by default; the tool's stdout carries only what a
// command prints (leaf records, transformed points, progress lines), so all of them go to stderr.
class CStandardErrorNotifyHandler : public osg::NotifyHandler {
public:
    void notify(osg::NotifySeverity, const char* message) override { std::cerr << message; }
};

std::vector<CommandEntry>& Registry()
{
    static std::vector<CommandEntry> commands;
    return commands;
}

}  // namespace

RegisterCommand::RegisterCommand(const char* name, AddCommandFn add)
{
    Registry().push_back({name, std::move(add)});
}

std::vector<CommandEntry> RegisteredCommands()
{
    std::vector<CommandEntry> commands = Registry();
    std::sort(commands.begin(), commands.end(),
              [](const CommandEntry& a, const CommandEntry& b) { return a.name < b.name; });
    return commands;
}

void AddUncheckedFlag(CLI::App& command, bool& unchecked)
{
    command.add_flag("--unchecked", unchecked,
                     "read tile files in this process even without the scene file checker, which keeps a "
                     "damaged file from crashing or hanging the tool");
}

void RequireSceneChecker(bool unchecked)
{
    Vantrel::SetUncheckedSceneReads(unchecked);
    if (unchecked) {
        return;
    }
    const std::string problem = Vantrel::SceneCheckerProblem();
    if (!problem.empty()) {
        throw ToolError(ConsoleText::kToolNoChecker + problem + ConsoleText::kToolUncheckedHint,
                        kExitFailure);
    }
}

std::string WithTrailingSeparator(std::string folder)
{
    if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') {
        folder += '/';
    }
    return folder;
}

}  // namespace Tool

int main(int argc, char** argv)
{
    // Left alone, glibc gives each thread that allocates an arena of its own, and the render
    // threads' freed bands and read-backs stay resident there, out of the other threads' reach.
    // Two arenas measured a lower peak at no cost in time.
    Platform::LimitAllocatorArenas(2);
    osg::setNotifyHandler(new Tool::CStandardErrorNotifyHandler);
    CLI::App app{
        "Vantrel: orthophoto maps, extraction, coordinate transformation and rendering "
        "for oblique-photography datasets of .osgb tiles."};
    app.name("vantrel");
    app.set_version_flag("--version", "vantrel " VANTREL_VERSION);
    app.require_subcommand(1);
    // A usage error is one line, like every other error the tool reports.
    app.failure_message([](const CLI::App*, const CLI::Error& error) {
        return "vantrel: " + std::string(error.what()) + " (run with --help for more information)\n";
    });
    bool knownSubcommand = argc < 2 || argv[1][0] == '-';
    for (const Tool::CommandEntry& command : Tool::RegisteredCommands()) {
        command.add(app);
        knownSubcommand = knownSubcommand || command.name == argv[1];
    }
    // The parser would only say that a subcommand is required: name the unknown one instead.
    if (!knownSubcommand) {
        std::cerr << "vantrel: unknown subcommand '" << argv[1] << "' (see 'vantrel --help')\n";
        return Tool::kExitUsage;
    }
    Tool::SpellCreationOptionsLong(argc, argv);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // Help and version end with 0; every other parse error is a usage error.
        const int code = app.exit(error);
        return code == 0 ? 0 : Tool::kExitUsage;
    } catch (const Tool::ToolError& error) {
        std::cerr << "vantrel: " << error.what() << '\n';
        return error.ExitCode();
    } catch (const std::filesystem::filesystem_error& error) {
        std::cerr << "vantrel: " << Tool::FileSystemErrorSentence(error) << '\n';
        return Tool::kExitFailure;
    } catch (const std::exception& error) {
        std::cerr << "vantrel: error: " << error.what() << '\n';
        return Tool::kExitFailure;
    }
    return 0;
}
