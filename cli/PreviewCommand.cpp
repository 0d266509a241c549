/*
 * Adds the preview subcommand, which opens scene files together in one window and prints the
 * selection box the window returns. Add only declares the options; the work happens in the
 * callback, which makes its checks and looks at the paths before it opens the window.
 */
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Command.h"
#include "Display.h"
#include "Scene/Preview.h"
#include "SelectionBox.h"

namespace {

void Add(CLI::App& app)
{
    auto* cmd = app.add_subcommand(
        "preview",
        "Show scene files in an interactive window. P starts a selection box, a left click on the model "
        "sets its first corner, the second follows the mouse, a right click finishes it; Escape closes "
        "the window. Prints the last finished box (min x y z max x y z) or \"no box\".");
    // The parser writes into these values after Add has returned, so they live on the heap and the
    // callback's copies of the pointers keep them alive.
    auto files = std::make_shared<std::vector<std::string>>();
    cmd->add_option("FILE", *files, "scene files to show together (.osgb or any format OpenSceneGraph reads)")
        ->required();
    auto unchecked = std::make_shared<bool>(false);
    Tool::AddUncheckedFlag(*cmd, *unchecked);
    Tool::AddDisplayOption(*cmd);
    cmd->callback([files, unchecked] {
        Tool::RequireSceneChecker(*unchecked);
        Tool::RequireDisplay();
        // Every path is checked before the window opens, so a bad last name ends the command with
        // the usage exit code and shows nothing.
        for (const std::string& file : *files) {
            if (!std::filesystem::exists(file)) {
                throw Tool::ToolError("no such file: " + file, Tool::kExitUsage);
            }
            if (std::filesystem::is_directory(file)) {
                throw Tool::ToolError("a folder, not a scene file: " + file, Tool::kExitUsage);
            }
        }
        std::cout << Tool::SelectionBoxText(Vantrel::PreviewModel(*files)) << std::endl;
    });
}

const Tool::RegisterCommand registration{"preview", Add};

}  // namespace
