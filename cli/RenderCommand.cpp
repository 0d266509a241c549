// vantrel render: renders a model file straight from above or from an oblique view, framed on
// its bounding box the way the orthophoto run frames a tile, and writes the image.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <osg/Notify>
#include <osgDB/FileNameUtils>
#include <osgDB/Registry>
#include <string>
#include <system_error>
#include <vector>

#include "Command.h"
#include "DataCompiler/ParallelView.h"
#include "Display.h"
#include "Render/RenderToTexture.h"
#include "Scene/Bounds.h"
#include "Scene/HeightEncoding.h"
#include "Scene/SceneIO.h"
#include "ToolText.h"

namespace {

// The longer side of the image when no size is given; the other keeps the box's aspect.
constexpr int kDefaultLongSide = 512;
// This limit applies to each side given with --size; the default size never passes 512, so it
// needs no check.
constexpr int kLargestSide = 16384;

// The option parser writes into these fields after Add has returned, and Run reads them once
// parsing is done. An empty size means --size was not given; otherwise it holds exactly two
// numbers, and clear always holds four.
struct SRenderArguments {
    std::string model;
    bool unchecked = false;
    std::string output;
    std::vector<int> size;
    bool height = false;
    // The tile renders' clear colour: mid grey (128 of 255), transparent.
    std::vector<float> clear{128.0f / 255.0f, 128.0f / 255.0f, 128.0f / 255.0f, 0.0f};
    std::string view = "vertical";
    // Empty when --tilt was not given, so that a tilt asked for together with the vertical view
    // can be refused instead of silently ignored.
    std::optional<double> tilt;
};

// The view the arguments name; a tilt needs an oblique view, and must be one a run can render.
DataCompiler::SOrthophotoView ViewOfArguments(const SRenderArguments& arguments)
{
    // Without --tilt the view keeps the default tilt that its own type sets.
    DataCompiler::SOrthophotoView view;
    if (!DataCompiler::ViewDirectionFromName(arguments.view, view.direction)) {
        throw Tool::ToolError(ConsoleText::kToolRenderViewNames + arguments.view, Tool::kExitUsage);
    }
    if (arguments.tilt) {
        if (view.direction == DataCompiler::EViewDirection::Vertical) {
            throw Tool::ToolError(ConsoleText::kToolRenderTiltNeedsOblique, Tool::kExitUsage);
        }
        view.tiltDegrees = *arguments.tilt;
    }
    // Tested last, when direction and tilt are both in place, because the answer depends on the
    // finished view.
    if (!DataCompiler::IsUsableView(view)) {
        throw Tool::ToolError(ConsoleText::kToolRenderTiltRange, Tool::kExitUsage);
    }
    return view;
}

// kDefaultLongSide pixels on the longer side of the view, the other side in proportion (at least 1).
void DefaultImageSize(const osg::Vec2f& extent, int& width, int& height)
{
    // Both extents must be above zero, which Run makes sure of before calling. An extent of 200 x
    // 50 gives an aspect of 0.25 and an image of 512 x 128; 50 x 200 gives an aspect of 4 and 128
    // x 512. A strip of 1000 x 0.5 would round to 0 rows, so the shorter side is raised to 1.
    const double aspect = static_cast<double>(extent.y()) / static_cast<double>(extent.x());
    if (aspect <= 1.0) {
        width = kDefaultLongSide;
        height = std::max(1, static_cast<int>(std::lround(kDefaultLongSide * aspect)));
    } else {
        height = kDefaultLongSide;
        width = std::max(1, static_cast<int>(std::lround(kDefaultLongSide / aspect)));
    }
}

// Expects the extension in lower case and without its dot, as both callers prepare it.
bool IsJpeg(const std::string& extension) { return extension == "jpg" || extension == "jpeg"; }

// Arguments are checked before anything is read or rendered.
void CheckArguments(const SRenderArguments& arguments)
{
    // Called only for the errors it throws; Run builds the view again when it needs the value.
    ViewOfArguments(arguments);
    for (int side : arguments.size) {
        if (side < 1 || side > kLargestSide) {
            throw Tool::ToolError("--size takes two whole numbers from 1 to " + std::to_string(kLargestSide),
                                  Tool::kExitUsage);
        }
    }
    for (float channel : arguments.clear) {
        // Written as a negated range so that NaN, which fails every comparison, is refused too.
        if (!(channel >= 0.0f && channel <= 1.0f)) {
            throw Tool::ToolError("--clear takes four numbers from 0 to 1", Tool::kExitUsage);
        }
    }
    // Lower case lets MAP.PNG and map.png pass the same tests. The extension comes back without
    // its dot.
    const std::string extension = osgDB::convertToLowerCase(osgDB::getFileExtension(arguments.output));
    if (extension.empty()) {
        throw Tool::ToolError("OUTPUT needs an image extension such as .png: " + arguments.output,
                              Tool::kExitUsage);
    }
    // Asking the registry may load the plugin for this format. A format that can be read but not
    // written is refused here, through the feature flags, instead of after a long render.
    osgDB::ReaderWriter* writer = osgDB::Registry::instance()->getReaderWriterForExtension(extension);
    if (writer == nullptr || !writer->acceptsExtension(extension) ||
        (writer->supportedFeatures() & osgDB::ReaderWriter::FEATURE_WRITE_IMAGE) == 0) {
        throw Tool::ToolError("cannot write images of type ." + extension + ": " + arguments.output,
                              Tool::kExitUsage);
    }
    // JPEG's lossy compression would scramble the heights held in the colour channels.
    if (arguments.height && IsJpeg(extension)) {
        throw Tool::ToolError("--height images need a lossless format such as .png", Tool::kExitUsage);
    }
}

void RequireOutputFolder(const std::string& output)
{
    std::error_code error;
    // A bare file name such as out.png has an empty parent path, which is_directory would reject,
    // so it stands for the current folder.
    std::filesystem::path folder = std::filesystem::path(output).parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    // With an error code the test returns false for a folder that is missing or cannot be
    // examined, instead of throwing a filesystem exception past the tool's own message.
    if (!std::filesystem::is_directory(folder, error)) {
        throw Tool::ToolError("cannot write " + output + ": " + folder.string() + " is no folder");
    }
}

osg::ref_ptr<osg::Node> ReadModel(const std::string& model)
{
    std::error_code error;
    // Tested apart from the load so that a missing file and an unloadable one get different
    // messages. A folder is refused here as well.
    if (!std::filesystem::is_regular_file(model, error)) {
        throw Tool::ToolError("cannot read model " + model + ": no such file");
    }
    osg::ref_ptr<osg::Node> node;
    {
        // The braces end this object's lifetime as soon as the load returns, so it covers nothing
        // but the load.
        Tool::QuietNotices quiet;
        node = Vantrel::ReadNodeFile(model);
    }
    if (!node.valid()) {
        throw Tool::ToolError("cannot read model " + model + ": not a scene file OpenSceneGraph can load");
    }
    return node;
}

// Carries out the command in order of cost: arguments, output folder and rendering requirements
// come first, then the model is loaded, framed, rendered and written. Each failure leaves by a
// ToolError, so the closing line on standard output appears only after the image has been written.
void Run(const SRenderArguments& arguments)
{
    CheckArguments(arguments);
    RequireOutputFolder(arguments.output);
    Tool::HideWindowingNotices();
    Tool::RequireSceneChecker(arguments.unchecked);
    Tool::RequireRendering();

    osg::ref_ptr<osg::Node> node = ReadModel(arguments.model);
    // The box stays invalid when no geometry was found to expand it, which is a different case
    // from the flat box tested below.
    const osg::BoundingBox box = Vantrel::ComputeBoundingBox(node);
    if (!box.valid()) {
        throw Tool::ToolError("model " + arguments.model + " has no geometry to frame");
    }
    const DataCompiler::SOrthophotoView seenFrom = ViewOfArguments(arguments);
    const DataCompiler::SParallelView view = DataCompiler::ViewOfBox(seenFrom, box);
    // A single upright wall running along x has no y extent from above, so there is nothing to
    // frame. This test also protects the division in DefaultImageSize.
    if (!(view.extent.x() > 0.0f && view.extent.y() > 0.0f)) {
        throw Tool::ToolError("model " + arguments.model +
                              (seenFrom.direction == DataCompiler::EViewDirection::Vertical
                                   ? " has no extent in x or y to frame from above"
                                   : " has no extent to frame from the " + arguments.view + " view"));
    }
    int width = 0;
    int height = 0;
    if (arguments.size.empty()) {
        DefaultImageSize(view.extent, width, height);
    } else {
        width = arguments.size[0];
        height = arguments.size[1];
    }
    if (arguments.height) {
        // Set on the root's state set, so the nodes below inherit the program; it has to be in
        // place before the render call.
        node->getOrCreateStateSet()->setAttributeAndModes(Vantrel::GetHeightProgram().get(),
                                                          osg::StateAttribute::ON);
    }

    const std::string extension = osgDB::convertToLowerCase(osgDB::getFileExtension(arguments.output));
    // JPEG holds no alpha channel, so for it the render is asked to leave alpha out.
    const bool rgba = !IsJpeg(extension);
    const osg::Vec4f clear(arguments.clear[0], arguments.clear[1], arguments.clear[2], arguments.clear[3]);
    // From here on the tool reports failures itself, and the viewer's pager thread warns, at a
    // moment of its own, of any paged finer level it cannot find (a tile file taken out of its
    // dataset names such files): OpenSceneGraph's warnings stay back until the process ends.
    if (!Tool::UserSetNotifyLevel()) {
        osg::setNotifyLevel(osg::FATAL);
    }
    osg::ref_ptr<osg::Image> image =
        Vantrel::RenderToTexture(view.eye, view.center, view.up, view.extent, node, rgba,
                                 static_cast<unsigned int>(width), static_cast<unsigned int>(height), clear);
    // An invalid image is how the renderer reports failure here, so it must be tested before the
    // image is dereferenced for writing.
    if (!image.valid()) {
        throw Tool::ToolError(
            "rendering failed: no OpenGL context could be created on the X display; does it offer OpenGL "
            "(GLX)?");
    }
    if (!Vantrel::WriteImageFile(*image, arguments.output)) {
        throw Tool::ToolError("cannot write " + arguments.output);
    }
    std::cout << "wrote " << arguments.output << " (" << image->s() << " x " << image->t() << " pixels";
    // The size is read from the image itself, because the renderer may return fewer pixels than
    // were asked for.
    if (image->s() != width || image->t() != height) {
        std::cout << ", reduced from " << width << " x " << height << " to fit the screen";
    }
    std::cout << ")\n";
}

void Add(CLI::App& app)
{
    // The options keep references into this struct and are filled after Add returns, so it cannot
    // be a local variable. The callback's copy of the shared pointer keeps it alive as long as the
    // command.
    auto arguments = std::make_shared<SRenderArguments>();
    CLI::App* cmd = app.add_subcommand(
        "render",
        "Render a model file straight from above, or from an oblique view (--view), into an image, framed on "
        "the model's bounding box the way the orthophoto run frames a tile: from above the view spans the "
        "box's x and y extent, looking down from above the box centre; an oblique view spans the box's "
        "outline as that view sees it. Renders through EGL with no X server when DISPLAY is unset, through X "
        "when it "
        "is set (VANTREL_GL=egl or x11 picks one); an image larger than the context allows (the X screen, "
        "or the EGL context's largest frame buffer) is reduced to that size.");
    cmd->add_option("MODEL", arguments->model,
                    "scene file to render (.osgb or any format OpenSceneGraph reads)")
        ->required();
    cmd->add_option("OUTPUT", arguments->output,
                    "image file to write; the extension picks the format (.png keeps alpha, .jpg has none)")
        ->required();
    // Expecting exactly two values is what lets Run index the vector without a further length
    // check.
    cmd->add_option("--size", arguments->size,
                    "image size in pixels (default: 512 on the longer side of the box, the other side in "
                    "proportion)")
        ->expected(2)
        ->type_name("W H");
    cmd->add_flag("--height", arguments->height,
                  "render heights instead of colours: red, green and blue of each covered pixel hold the "
                  "surface height in the orthophoto run's three-channel height encoding");
    // Four values replace the whole default colour; a partial list is a parse error, so Run can
    // read indices 0 to 3.
    cmd->add_option("--clear", arguments->clear,
                    "colour of pixels where nothing is drawn, each channel from 0 to 1 (default "
                    "0.50196 0.50196 0.50196 0: mid grey, transparent, as in the tile renders)")
        ->expected(4)
        ->type_name("R G B A");
    // The parser takes any text here; ViewOfArguments turns it into a direction and refuses
    // unknown names.
    cmd->add_option(
           "--view", arguments->view,
           "where the camera looks from: vertical (straight down, the default), or north, east, south "
           "or west: a parallel view looking towards that direction, tilted from straight down by "
           "--tilt, so the faces towards the camera show (looking north, the south faces) and the "
           "view's far side is at the top of the image")
        ->type_name("VIEW");
    // At a tilt of 60 degrees, ground along the view shrinks to half its length, and a roof 10
    // units up shows about 8.66 units higher in the image, the same place as ground 17.3 units
    // further along.
    cmd->add_option("--tilt", arguments->tilt,
                    "oblique views only: how far the camera leans from straight down towards the view's "
                    "direction, in degrees from 5 to 70 (default 45). A point (x, y, z) of the north view "
                    "lands at column x and row y cos(tilt) + z sin(tilt), in scene units: ground along the "
                    "view shrinks by cos(tilt), and a roof h above its foot shows h sin(tilt) higher in the "
                    "image, h tan(tilt) further along the view on the ground")
        ->type_name("DEG");
    Tool::AddUncheckedFlag(*cmd, arguments->unchecked);
    Tool::AddDisplayOption(*cmd);
    cmd->callback([arguments] { Run(*arguments); });
}

// Constructed during static initialisation, before main runs, which is how the command gets known
// without a call from elsewhere in this file.
const Tool::RegisterCommand registration{"render", Add};

}  // namespace
