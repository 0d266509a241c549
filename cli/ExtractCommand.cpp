/*
 * Adds the extract subcommand, which lets the user choose part of a dataset in a window and copies
 * the chosen tiles to another folder. The checks run first, then one library call does the
 * interactive work and the copying and fills a report. The box, tile count and tile names go to
 * stdout, failures to stderr, so a script can read the list apart from the errors.
 */
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "Command.h"
#include "DataCompiler/DataCompiler.h"
#include "Display.h"
#include "SelectionBox.h"
#include "ToolText.h"

namespace {

struct ExtractArgs {
    std::string source;
    std::string target;
    bool unchecked = false;
};

void Run(const ExtractArgs& args)
{
    // The checker and the display are required before the paths are looked at, so a machine that
    // cannot run the command says so whatever folders were given.
    Tool::RequireSceneChecker(args.unchecked);
    Tool::RequireDisplay();
    if (!std::filesystem::is_directory(args.source)) {
        throw Tool::ToolError("source dataset folder not found: " + args.source, Tool::kExitUsage);
    }
    const std::string source = Tool::WithTrailingSeparator(args.source);
    const std::string target = Tool::WithTrailingSeparator(args.target);
    // Both paths have their separator by now, so "/data/a" and "/data/a/" compare equal. The
    // comparison is of text: "a" and "./a" count as different. Equal paths skip the metadata.xml
    // test and go on to the library.
    if (source != target && !std::filesystem::is_regular_file(source + "metadata.xml")) {
        throw Tool::ToolError("not a dataset folder (no metadata.xml): " + args.source, Tool::kExitUsage);
    }
    DataCompiler::SExtractionReport report;
    DataCompiler::ExtractObliquePhotographyFile(source, target, report);
    std::cout << Tool::SelectionBoxText(report.selectionBox) << '\n';
    std::cout << report.copiedTiles.size() << " tiles copied\n";
    for (const std::string& tile : report.copiedTiles) {
        std::cout << tile << '\n';
    }
    // Flushing puts the copied list ahead of the failure lines when both streams go to one
    // terminal or log.
    std::cout.flush();
    for (const DataCompiler::SExtractionReport::SFailedTile& failed : report.failedTiles) {
        std::cerr << "vantrel: " << ConsoleText::kTileNotCopied << failed.tile << " (" << failed.reason
                  << ")\n";
    }
    // Raised after all names are printed, so a partly failed copy still lists what succeeded; the
    // default exit code of ToolError makes the status 1.
    if (!report.failedTiles.empty()) {
        throw Tool::ToolError(std::to_string(report.failedTiles.size()) +
                              " selected tiles could not be copied whole (named above)");
    }
}

void Add(CLI::App& app)
{
    auto* cmd = app.add_subcommand(
        "extract",
        "Copy part of a dataset: its tiles open in a preview window; draw a box on the model (P, left "
        "click, move, right click) and leave with Escape. metadata.xml and every tile folder whose bounds "
        "meet the box are copied whole into TARGET. Prints the box (min x y z max x y z, or \"no box\"), "
        "the number of tiles copied and their names. A selected tile that cannot be copied whole (a full "
        "disk) is removed "
        "from TARGET again and named on stderr, and the exit status is 1.");
    // The callback shares ownership, as the parser writes into these fields after this function
    // has ended.
    auto args = std::make_shared<ExtractArgs>();
    cmd->add_option("SOURCE", args->source, "dataset folder holding metadata.xml and Data/")->required();
    cmd->add_option("TARGET", args->target,
                    "folder to copy into; created when missing, existing files are overwritten")
        ->required();
    Tool::AddUncheckedFlag(*cmd, args->unchecked);
    Tool::AddDisplayOption(*cmd);
    cmd->callback([args] { Run(*args); });
}

const Tool::RegisterCommand registration{"extract", Add};

}  // namespace
