// vantrel ortho: turns an oblique-photography dataset into an orthophoto map.
#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <osg/Notify>
#include <osg/ref_ptr>
#include <string>
#include <vector>

#include "Command.h"
#include "DataCompiler/DataCompiler.h"
#include "Display.h"
#include "Platform/ConsoleText.h"
#include "ProgressDisplay.h"

namespace {

// OpenSceneGraph's diagnostics go to stderr (the tool's own handler sends them there), below the
// progress bar while the display lives: a bar in the way is ended first.
class CDisplayNotifyHandler : public osg::NotifyHandler {
public:
    explicit CDisplayNotifyHandler(Tool::CProgressDisplay& display) : m_display(display) {}
    void notify(osg::NotifySeverity, const char* message) override { m_display.Message(message); }

private:
    Tool::CProgressDisplay& m_display;
};

// Routes OpenSceneGraph's messages through the display while it lives, as before afterwards.
class CNotifyThroughDisplay {
public:
    explicit CNotifyThroughDisplay(Tool::CProgressDisplay& display) : m_previous(osg::getNotifyHandler())
    {
        osg::setNotifyHandler(new CDisplayNotifyHandler(display));
    }
    ~CNotifyThroughDisplay() { osg::setNotifyHandler(m_previous.get()); }
    CNotifyThroughDisplay(const CNotifyThroughDisplay&) = delete;
    CNotifyThroughDisplay& operator=(const CNotifyThroughDisplay&) = delete;

private:
    osg::ref_ptr<osg::NotifyHandler> m_previous;
};

struct SOrthoArguments {
    std::string dataset;
    std::string output;
    double resolution = 0.1;
    std::int64_t maxSize = 8000;
    std::string extension = "png";
    bool keepTemporary = false;
    bool geoTiff = false;
    bool straightforward = false;
};

// Blocks are split until both sides are below the size limit, and one RGBA image holds less than
// 4 GiB: 32767 x 32767 pixels fit, 32768 x 32768 do not. A larger block would be left out.
constexpr std::int64_t kLargestMaxSize = 32767;

// Rules, checked before anything is read: a positive, finite resolution; a size limit from 1
// to kLargestMaxSize; an extension of letters and digits (it becomes part of every output file
// name) that an image writer handles.
void CheckArguments(const SOrthoArguments& arguments)
{
    if (!(arguments.resolution > 0.0) || !std::isfinite(arguments.resolution)) {
        throw Tool::ToolError("--resolution must be a positive number (ground units per pixel)",
                              Tool::kExitUsage);
    }
    if (arguments.maxSize < 1 || arguments.maxSize > kLargestMaxSize) {
        throw Tool::ToolError("--max-size must be a whole number of pixels from 1 to " +
                                  std::to_string(kLargestMaxSize) + ", the largest block one image can hold",
                              Tool::kExitUsage);
    }
    const std::string& extension = arguments.extension;
    bool plain = !extension.empty() && extension.size() <= 16;
    for (const char c : extension) {
        plain = plain && std::isalnum(static_cast<unsigned char>(c)) != 0;
    }
    if (!plain) {
        throw Tool::ToolError(
            "--ext must be a file extension of letters and digits, without the dot, such as png",
            Tool::kExitUsage);
    }
    if (!DataCompiler::HasImageWriter(extension)) {
        throw Tool::ToolError("no image writer handles the extension " + extension +
                                  "; the extensions known here are " +
                                  DataCompiler::WritableImageExtensions(),
                              Tool::kExitUsage);
    }
}

void CheckDataset(const std::string& dataset)
{
    std::error_code error;
    if (!std::filesystem::is_directory(dataset, error)) {
        throw Tool::ToolError("dataset folder " + dataset + " does not exist");
    }
    if (!std::filesystem::is_directory(std::filesystem::path(dataset) / "Data", error)) {
        throw Tool::ToolError("dataset folder " + dataset + " holds no Data folder of tiles");
    }
}

// The library ignores a failed write and writes no block for an empty map; the tool says so,
// since the mosaic is the point. report.txt names every block image after its two header
// lines, six lines a block.
void CheckBlockImages(const SOrthoArguments& arguments)
{
    const std::filesystem::path output(arguments.output);
    std::ifstream report(output / "report.txt");
    // The library writes the report even for an empty map; none means it could not be written.
    if (!report) {
        throw Tool::ToolError("could not write " + (output / "report.txt").string() +
                              " (the disk may be full or the folder read-only)");
    }
    std::vector<std::string> lines;
    for (std::string line; std::getline(report, line);) {
        lines.push_back(line);
    }
    std::size_t blocks = 0;
    for (std::size_t first = 2; first < lines.size(); first += 6, ++blocks) {
        const std::filesystem::path path = output / lines[first];
        std::error_code error;
        const bool written =
            std::filesystem::is_regular_file(path, error) && std::filesystem::file_size(path, error) > 0;
        if (!written || error) {
            throw Tool::ToolError("the " + arguments.extension + " image writer did not write " +
                                  path.string() + " (the disk may be full or the folder read-only)");
        }
    }
    if (blocks == 0) {
        throw Tool::ToolError("no tile of " + arguments.dataset +
                              " could be read and rendered: the orthophoto map "
                              "is empty");
    }
}

void Run(const SOrthoArguments& arguments)
{
    CheckArguments(arguments);
    CheckDataset(arguments.dataset);
    Tool::HideWindowingNotices();
    Tool::RequireDisplay();

    Tool::CProgressDisplay display(std::cerr, Tool::StandardErrorIsTerminal());
    const CNotifyThroughDisplay notifyThroughDisplay(display);
    DataCompiler::SOrthophotoOptions options;
    options.writeGeoTiff = arguments.geoTiff;
    options.straightforward = arguments.straightforward;
    options.progress = [&display](const DataCompiler::SOrthophotoProgress& progress) {
        display.Update(progress);
    };
    std::size_t imagesTooLarge = 0;
    std::size_t tilesLeftOut = 0;
    options.warning = [&display, &imagesTooLarge, &tilesLeftOut](const std::string& message) {
        display.Message("vantrel: warning: " + message + "\n");
        imagesTooLarge += message.rfind(ConsoleText::kImageTooLarge, 0) == 0 ? 1 : 0;
        tilesLeftOut += message.rfind(ConsoleText::kTileLeftOut, 0) == 0 ? 1 : 0;
    };
    try {
        // The library takes folders as prefixes that end with a separator.
        DataCompiler::ObliquePhotography2OrthophotoMap(
            Tool::WithTrailingSeparator(arguments.dataset), Tool::WithTrailingSeparator(arguments.output),
            arguments.resolution, static_cast<unsigned int>(arguments.maxSize), arguments.extension,
            !arguments.keepTemporary, options);
    } catch (...) {
        display.Finish();
        throw;
    }
    display.Finish();
    // Everything else is written; the run still failed to give the user the whole map.
    if (imagesTooLarge > 0) {
        throw Tool::ToolError(
            std::to_string(imagesTooLarge) +
            " image(s) too large for their format were left out, as the warnings above say");
    }
    if (tilesLeftOut > 0) {
        throw Tool::ToolError(std::to_string(tilesLeftOut) +
                              " tile(s) whose renders failed twice were left out, as the warnings above say");
    }
    CheckBlockImages(arguments);
}

void Add(CLI::App& app)
{
    auto arguments = std::make_shared<SOrthoArguments>();
    CLI::App* cmd = app.add_subcommand(
        "ortho",
        "Turn an oblique-photography dataset (metadata.xml and Data/<tile>/<tile>.osgb) into an orthophoto "
        "map: every finest tile is rendered from straight above in colour and in encoded heights, and the "
        "tiles are stitched into blocks. OUTPUT receives report.txt and, per block n, the image "
        "<n>image.<EXT>, its world file and the sampled heights <n>image.txt. Progress goes to stderr. Needs "
        "an "
        "X display (run it under scripts/with-display when there is none).");
    cmd->add_option("DATASET", arguments->dataset, "dataset folder")->required();
    cmd->add_option("OUTPUT", arguments->output, "output folder, created when missing")->required();
    cmd->add_option("--resolution", arguments->resolution,
                    "ground size of one pixel, in the dataset's local units (default 0.1)");
    cmd->add_option(
        "--max-size", arguments->maxSize,
        "blocks are split until both sides are below this many pixels (default 8000, at most 32767)");
    cmd->add_option(
        "--ext", arguments->extension,
        "extension of the colour images, selecting their format: one of " +
            DataCompiler::OfferedImageExtensions() +
            " whose writer is installed (default png). jpg, jpeg and bmp hold no alpha channel, so the "
            "transparent grey fill where no tile lies shows as grey");
    cmd->add_flag("--keep-temp", arguments->keepTemporary,
                  "keep OUTPUT/temp/ with every tile's colour and height image");
    cmd->add_flag(
        "--geotiff", arguments->geoTiff,
        "also write per block n an RGBA GeoTIFF <n>ortho.tif and a float32 height model <n>dsm.tif, "
        "with ortho.vrt and dsm.vrt over all blocks, placed by the dataset's SRS and SRSOrigin");
    cmd->add_flag("--straightforward", arguments->straightforward,
                  "run every stage one step after the other with a renderer built for every render: the "
                  "slower reference that the default, pipelined run writes the same files as");
    cmd->callback([arguments] { Run(*arguments); });
}

const Tool::RegisterCommand registration{"ortho", Add};

}  // namespace
