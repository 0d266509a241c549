#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "Command.h"
#include "Scene/SceneIO.h"
#include "Scene/TileInspection.h"

namespace {

struct TilesOptions {
    std::string file;
    bool unchecked = false;
};

// An unreadable root is an error, a tree without leaves is not; the root is read on its own
// first, with OpenSceneGraph's notices held back, so the tool's own line is the only one.
void CheckReadable(const std::string& file)
{
    std::error_code error;
    if (!std::filesystem::exists(file, error)) {
        throw Tool::ToolError("no such file: '" + file + "'", Tool::kExitFailure);
    }
    if (std::filesystem::is_directory(file, error)) {
        throw Tool::ToolError("'" + file + "' is a folder, not a scene file", Tool::kExitFailure);
    }
    bool readable = false;
    {
        const Tool::QuietNotices quiet;
        // The library's reader, which also refuses a scene it could not walk or draw.
        readable = osg::ref_ptr<osg::Node>(Vantrel::ReadNodeFile(file)).valid();
    }
    if (!readable) {
        throw Tool::ToolError("cannot read '" + file + "' as a scene file", Tool::kExitFailure);
    }
}

// One leaf a line: the file that holds it, then min x y z and max x y z of its bounds, in
// the default six-significant-digit formatting of the run's other text outputs.
void PrintLeaves(const std::string& file)
{
    CheckReadable(file);
    const std::vector<Vantrel::SGeodeInfo> leaves = Vantrel::GetGeodeFileInfo(file, false);
    for (const Vantrel::SGeodeInfo& leaf : leaves) {
        const osg::BoundingBox& box = leaf.boundingBox;
        std::cout << leaf.fileName << ' ' << box.xMin() << ' ' << box.yMin() << ' ' << box.zMin() << ' '
                  << box.xMax() << ' ' << box.yMax() << ' ' << box.zMax() << '\n';
    }
}

void Add(CLI::App& app)
{
    auto options = std::make_shared<TilesOptions>();
    CLI::App* command = app.add_subcommand(
        "tiles",
        "List the finest-level leaves of a paged .osgb tile tree: follows the file links down from the given "
        "file "
        "and prints, one leaf a line, the name of the file holding it (as the referring node names it) "
        "and its bounds: min x y z, max x y z, in the tile's own coordinates.");
    CLI::Option* file =
        command->add_option("file", options->file, "Scene file to inspect, usually a tile's root .osgb");
    Tool::AddUncheckedFlag(*command, options->unchecked);
    command->callback([options, file] {
        if (file->count() == 0) {
            throw Tool::ToolError("tiles needs a scene file (see 'vantrel tiles --help')", Tool::kExitUsage);
        }
        Tool::RequireSceneChecker(options->unchecked);
        PrintLeaves(options->file);
    });
}

const Tool::RegisterCommand registration{"tiles", Add};

}  // namespace
