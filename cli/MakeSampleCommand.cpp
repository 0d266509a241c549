// vantrel make-sample: writes a synthetic oblique-photography dataset with known heights and colours.
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "Command.h"
#include "SampleDataset.h"
#include "ToolText.h"

namespace {

// What the parser fills for one run. Tiles and origin are held as lists because each option takes
// two numbers; Run moves them into the options the dataset writer reads.
struct SMakeSampleArguments {
    std::string folder;
    // Run reads entries 0 and 1 without a size test. That holds because the default has two
    // entries and --tiles demands exactly two. The help text of --tiles repeats this default and
    // must change with it.
    std::vector<int> tiles{2, 2};
    // Empty means --origin was not given, which is how Run tells a default position from an
    // explicit 0 0.
    std::vector<double> origin;
    Tool::SSampleOptions options;
};

// The dataset goes into a new or empty folder, so it never mixes with other files.
void RequireEmptyOrMissing(const std::string& folder)
{
    std::error_code error;
    const std::filesystem::path path(folder);
    if (!std::filesystem::exists(path, error)) {
        return;
    }
    if (!std::filesystem::is_directory(path, error)) {
        throw Tool::ToolError(folder + " exists and is not a folder", Tool::kExitUsage);
    }
    // A folder that cannot be listed is refused too, since its emptiness is unknown.
    if (!std::filesystem::is_empty(path, error) || error) {
        throw Tool::ToolError(folder + " is not empty; give a new or empty folder", Tool::kExitUsage);
    }
}

void Run(SMakeSampleArguments& arguments)
{
    Tool::SSampleOptions& options = arguments.options;
    options.tilesX = arguments.tiles[0];
    options.tilesY = arguments.tiles[1];
    // The default depends on the tile size, so it can be worked out only after parsing. By the
    // rule in the --origin help, tiles of 40 m start at -20 on both axes and the first one spans
    // -20 to 20.
    if (arguments.origin.empty()) {
        options.originX = Tool::DefaultSampleOrigin(options.tileSize);
        options.originY = Tool::DefaultSampleOrigin(options.tileSize);
    } else {
        options.originX = arguments.origin[0];
        options.originY = arguments.origin[1];
    }
    // Checked once the tile counts and the origin are in place, and before the disk is touched, so
    // bad arguments leave no folder behind.
    const std::string problem = Tool::CheckSampleOptions(options);
    if (!problem.empty()) {
        throw Tool::ToolError(problem, Tool::kExitUsage);
    }
    // Comes directly before the writing, so a folder with files in it is turned down before
    // anything is added to it.
    RequireEmptyOrMissing(arguments.folder);
    const Tool::SSampleSummary summary = Tool::WriteSampleDataset(arguments.folder, options);
    std::cout << "wrote " << summary.tiles << " tiles (" << summary.leafFiles << " leaf files, "
              << summary.files << " scene files) to " << arguments.folder << " in " << options.srs
              << " with its origin at " << options.srsOrigin << '\n';
    // The box layout is printed so that a user can compare a rendered view with the known
    // positions and sizes.
    if (options.boxes) {
        std::cout << ConsoleText::kToolSampleBoxes << '\n';
    }
}

void Add(CLI::App& app)
{
    // Shared with the callback, because the options below are bound to its fields and are filled
    // in after this function has returned.
    auto arguments = std::make_shared<SMakeSampleArguments>();
    CLI::App* cmd = app.add_subcommand(
        "make-sample",
        "Write a synthetic oblique-photography dataset (metadata.xml and Data/Tile_.../*.osgb paged tile "
        "trees with embedded textures). Heights follow a smooth function from -20 to +40 m and the texture "
        "is a colour ramp of the ground position with dark grid lines every 10 m, so the orthophoto made "
        "from it can be checked pixel by pixel. With --boxes the ground is flat and holds boxes of known "
        "sizes and face colours instead.");
    cmd->add_option("DIR", arguments->folder, "dataset folder to create (missing or empty)")->required();
    cmd->add_option("--tiles", arguments->tiles, "tiles along x and y (default 2 2)")
        ->expected(2)
        ->type_name("NX NY");
    cmd->add_option("--tile-size", arguments->options.tileSize, "side of one tile in metres (default 40)");
    // The leaf count grows fast: the default 2 levels give 4 leaves a tile, so 16 for the default
    // 2 by 2 tiles, while 4 levels give 64 a tile and 256 in all.
    cmd->add_option("--levels", arguments->options.levels,
                    "paged levels below each root file; each level splits into 4, so a tile has "
                    "4^(levels-1) leaf files (default 2)");
    cmd->add_option("--texture", arguments->options.textureSize,
                    "side of each leaf's texture in texels (default 256)");
    // The cost is the square of this number: 32 cells a side make 1024 cells in each leaf.
    cmd->add_option("--mesh", arguments->options.meshCells,
                    "grid cells along each side of a leaf mesh (default 32)");
    // A value of 0.1 moves a channel by at most 0.05 of full scale. Any grain blurs the exact
    // ramp, so comparisons pixel by pixel need a matching tolerance.
    cmd->add_option("--noise", arguments->options.textureNoise,
                    "add photo-like grain to the texture: each texel's channels move by up to half this "
                    "fraction of full scale (0 to 1, default 0: the smooth ramp); a benchmark's poorly "
                    "compressible imagery");
    cmd->add_option("--seed", arguments->options.seed,
                    "seed of the height and colour phases and the mesh jitter (default 1)");
    // Needs both numbers or none, which lets Run index the pair once the list is not empty.
    cmd->add_option("--origin", arguments->origin,
                    "local position of the lower-left corner of the first tile (default: half a tile "
                    "below zero on both axes, so the first tile is centred on the origin)")
        ->expected(2)
        ->type_name("X Y");
    cmd->add_option("--srs", arguments->options.srs,
                    std::string("spatial reference written into metadata.xml, an EPSG key (default ") +
                        Tool::kDefaultSampleSrs + ")")
        ->type_name("EPSG:N");
    // The numbers are read in the reference named by --srs, so a run that changes one normally has
    // to give the other as well.
    cmd->add_option(
           "--srs-origin", arguments->options.srsOrigin,
           std::string("position of the local origin in that reference, written into metadata.xml as "
                       "SRSOrigin (default ") +
               Tool::kDefaultSampleSrsOrigin + ")")
        ->type_name("X,Y,Z");
    // The help text and the line Run prints share one constant, so the two descriptions of the
    // boxes cannot drift apart.
    cmd->add_flag("--boxes", arguments->options.boxes,
                  std::string("instead of the height and colour fields, flat ground with boxes of known "
                              "positions, heights and face colours, for checking oblique views: ") +
                      ConsoleText::kToolSampleBoxes +
                      ". A tall box near a tile's edge shows over the ground of the next tile when seen "
                      "obliquely towards that side");
    cmd->callback([arguments] { Run(*arguments); });
}

// Constructed during static initialisation, which is how the subcommand becomes known without a
// central list naming it.
const Tool::RegisterCommand registration{"make-sample", Add};

}  // namespace
