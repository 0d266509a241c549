#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <osg/Geometry>
#include <osg/Group>
#include <string>
#include <vector>

#include "CommandCases.h"
#include "Platform/Platform.h"
#include "RenderFixtures.h"
#include "Scene/Bounds.h"
#include "Scene/HeightEncoding.h"
#include "Scene/SceneIO.h"
#include "TestConfig.h"
#include "support/PrivateDisplay.h"
#include "support/TestSupport.h"

using RenderFixtures::CountMismatches;
using RenderFixtures::PixelAt;
using RenderFixtures::Rgba;
using RenderFixtures::TexturedRectangle;

namespace {

using CommandCases::CommandCase;

const Rgba kLeftColour{220, 30, 30, 255};
const Rgba kUpperRightColour{30, 30, 220, 160};

// A model on the box (0, 0, 0)-(4, 2, 0): the left half in one colour, the upper right
// quarter in another, the lower right quarter empty.
std::string WriteTwoColourModel(const TestSupport::TempDir& folder)
{
    osg::ref_ptr<osg::Group> model = new osg::Group;
    model->addChild(TexturedRectangle(0.0f, 0.0f, 2.0f, 2.0f, 0.0f, kLeftColour).get());
    model->addChild(TexturedRectangle(2.0f, 1.0f, 4.0f, 2.0f, 0.0f, kUpperRightColour).get());
    const std::string path = folder.Prefix() + "model.osgb";
    EXPECT_TRUE(Vantrel::WriteNodeFile(*model, path, nullptr));
    return path;
}

// Runs the tool for a render. Mesa unloads its driver as the tool exits, before a sanitizer
// build's leak check, which then cannot attribute the driver's own lifetime allocations and
// reports them; the check at exit is left out for these runs (the library's renders are
// leak-checked in this test program, where the driver stays loaded).
TestSupport::ToolResult RunRenderTool(const std::vector<std::string>& args)
{
    const char* options = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> command = {
        std::string("ASAN_OPTIONS=") + (options != nullptr ? options : "") + ":detect_leaks=0",
        VANTREL_TOOL_PATH};
    command.insert(command.end(), args.begin(), args.end());
    return TestSupport::RunProgram("env", command);
}

osg::ref_ptr<osg::Image> ReadImage(const std::string& path) { return Vantrel::ReadImageFile(path); }

class RenderCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!TestSupport::HaveRendering()) {
            GTEST_SKIP() << "no rendering context (EGL or an X display)";
        }
    }
    TestSupport::TempDir m_folder;
};

TEST_F(RenderCommandTest, FramesTheModelOnItsBoxFromAbove)
{
    const std::string model = WriteTwoColourModel(m_folder);
    const std::string output = m_folder.Prefix() + "out.png";
    const TestSupport::ToolResult result =
        RunRenderTool({"render", model, output, "--size", "80", "40", "--clear", "0", "1", "0", "0"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("80 x 40"), std::string::npos) << result.out;
    osg::ref_ptr<osg::Image> image = ReadImage(output);
    ASSERT_TRUE(image.valid());
    ASSERT_EQ(image->s(), 80);
    ASSERT_EQ(image->t(), 40);
    // 20 pixels per unit; rows counted from the bottom of the view.
    const Rgba clear{0, 255, 0, 0};
    int mismatches = 0;
    for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 80; ++x) {
            const Rgba expected = x < 40 ? kLeftColour : (y >= 20 ? kUpperRightColour : clear);
            mismatches += PixelAt(*image, x, y) == expected ? 0 : 1;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST_F(RenderCommandTest, DefaultSizeIs512OnTheLongerSide)
{
    const std::string model = WriteTwoColourModel(m_folder);
    struct Case {
        const char* file;
        int width, height;
        unsigned int channels;
    };
    // JPEG has no alpha channel, so its render is three-channel.
    const Case cases[] = {{"out.png", 512, 256, 4}, {"out.jpg", 512, 256, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string output = m_folder.Prefix() + c.file;
        const TestSupport::ToolResult result = RunRenderTool({"render", model, output});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        osg::ref_ptr<osg::Image> image = ReadImage(output);
        ASSERT_TRUE(image.valid());
        EXPECT_EQ(image->s(), c.width);
        EXPECT_EQ(image->t(), c.height);
        EXPECT_EQ(osg::Image::computeNumComponents(image->getPixelFormat()), c.channels);
    }
}

TEST_F(RenderCommandTest, HeightOptionWritesEncodedHeights)
{
    // A plane rising from 10 at x = 0 to 30 at x = 20, 10 units deep.
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    vertices->push_back({0.0f, 0.0f, 10.0f});
    vertices->push_back({20.0f, 0.0f, 30.0f});
    vertices->push_back({20.0f, 10.0f, 30.0f});
    vertices->push_back({0.0f, 10.0f, 10.0f});
    osg::ref_ptr<osg::Geometry> geometry = new osg::Geometry;
    geometry->setVertexArray(vertices.get());
    geometry->addPrimitiveSet(new osg::DrawArrays(GL_QUADS, 0, 4));
    osg::ref_ptr<osg::Geode> plane = new osg::Geode;
    plane->addDrawable(geometry.get());
    const std::string model = m_folder.Prefix() + "plane.osgb";
    ASSERT_TRUE(Vantrel::WriteNodeFile(*plane, model, nullptr));
    const std::string output = m_folder.Prefix() + "height.png";

    const TestSupport::ToolResult result = RunRenderTool({"render", model, output, "--height"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    osg::ref_ptr<osg::Image> image = ReadImage(output);
    ASSERT_TRUE(image.valid());
    ASSERT_EQ(image->s(), 512);
    ASSERT_EQ(image->t(), 256);
    // 20 units over 512 pixels; one pixel changes the height by 20 / 512 * 20 / 20 = 0.039.
    const double perPixel = 20.0 / 512.0;
    int wrong = 0;
    for (int x = 0; x < 512; x += 7) {
        const Rgba pixel = PixelAt(*image, x, 128);
        const double expected = 10.0 + (x + 0.5) * perPixel;
        const float decoded = Vantrel::UnpackVec3ToFloat(osg::Vec3f(
            static_cast<float>(pixel.r), static_cast<float>(pixel.g), static_cast<float>(pixel.b)));
        wrong += pixel.a == 255 && std::fabs(decoded - expected) <= 100.0 / 65536.0 + perPixel ? 0 : 1;
    }
    EXPECT_EQ(wrong, 0);
}

TEST_F(RenderCommandTest, RealTileRendersQuietlyWithHeightsInsideItsBox)
{
    if (!TestSupport::HaveRealTileFixtures()) {
        GTEST_SKIP() << "no real tile files in " VANTREL_SHARED_FIXTURES_DIR;
    }
    // A real tile whose finer level is not beside it: the viewer's pager looks for that file,
    // and the tool stays quiet about it.
    const std::string tile = std::string(VANTREL_SHARED_FIXTURES_DIR) + "/real-osgb/Tile_+000_+000.osgb";
    const std::string colourFile = m_folder.Prefix() + "colour.png";
    const std::string heightFile = m_folder.Prefix() + "height.png";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"render", tile, colourFile},
          std::vector<std::string>{"render", tile, heightFile, "--height"}}) {
        const TestSupport::ToolResult result = RunRenderTool(args);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, "");
    }
    osg::ref_ptr<osg::Image> colour = ReadImage(colourFile);
    osg::ref_ptr<osg::Image> heights = ReadImage(heightFile);
    ASSERT_TRUE(colour.valid());
    ASSERT_TRUE(heights.valid());
    ASSERT_EQ(heights->s(), colour->s());
    ASSERT_EQ(heights->t(), colour->t());
    const osg::BoundingBox box = Vantrel::ComputeBoundingBox(Vantrel::ReadNodeFile(tile));
    ASSERT_TRUE(box.valid());

    // The height render covers exactly what the colour render covers (opaque texture, clear
    // alpha 0), and every covered pixel decodes to a height within the tile's box, give or take
    // one mantissa step of heights below 1000.
    const double step = 1000.0 / 65536.0;
    int covered = 0;
    int coverageDiffers = 0;
    int outsideTheBox = 0;
    for (int y = 0; y < colour->t(); ++y) {
        for (int x = 0; x < colour->s(); ++x) {
            const Rgba seen = PixelAt(*colour, x, y);
            const Rgba encoded = PixelAt(*heights, x, y);
            coverageDiffers += (seen.a == 255) == (encoded.a == 255) ? 0 : 1;
            if (encoded.a != 255) {
                continue;
            }
            ++covered;
            const float height = Vantrel::UnpackVec3ToFloat(osg::Vec3f(
                static_cast<float>(encoded.r), static_cast<float>(encoded.g), static_cast<float>(encoded.b)));
            outsideTheBox += height >= box.zMin() - step && height <= box.zMax() + step ? 0 : 1;
        }
    }
    EXPECT_GT(covered, colour->s() * colour->t() / 2);
    EXPECT_EQ(coverageDiffers, 0);
    EXPECT_EQ(outsideTheBox, 0);
}

// Failures end with one line and an exit code; those found before the render leave no image.
const CommandCases::SCommandCase kRenderCases[] = {
    {"WithoutOutput", {"render", "{file}"}, 2},
    {"MissingModel", {"render", "{missing}", "{image}"}, 1, {"cannot read model"}},
    {"FolderAsModel", {"render", "{folder}", "{image}"}, 1},
    {"TextFileAsModel", {"render", "{file}", "{image}"}, 1},
    {"ModelThatIsNoScene", {"render", "{broken}", "{image}"}, 1, {"cannot read model"}},
    {"ModelWithoutGeometry", {"render", "{emptyscene}", "{image}"}, 1, {"no geometry"}},
    {"IntoMissingFolder", {"render", "{file}", "{missing}/out.png"}, 1},
    {"ModelIntoMissingFolder", {"render", "{model}", "{folder}/no/such/folder/out.png"}, 1, {"is no folder"}},
    {"ModelUnderAFile", {"render", "{model}", "{broken}/out.png"}, 1, {"is no folder"}},
    {"OutputWithoutExtension", {"render", "{file}", "{out}"}, 2},
    {"ModelOutputWithoutExtension", {"render", "{model}", "{out}"}, 2, {"extension"}},
    {"OutputWithoutImageWriter", {"render", "{model}", "{out}.notanimage"}, 2, {"cannot write images"}},
    {"SizeNoNumber", {"render", "{file}", "{image}", "--size", "wide", "100"}, 2},
    {"SizeZero", {"render", "{file}", "{image}", "--size", "0", "100"}, 2},
    {"ModelSizeZero", {"render", "{model}", "{image}", "--size", "0", "10"}, 2, {"--size"}},
    {"SizeBeyondInt", {"render", "{file}", "{image}", "--size", "99999999999", "100"}, 2},
    {"ClearNaN", {"render", "{file}", "{image}", "--clear", "nan", "0", "0", "1"}, 2},
    {"ClearOutOfRange", {"render", "{model}", "{image}", "--clear", "2", "0", "0", "0"}, 2, {"--clear"}},
    {"HeightsIntoALossyFormat", {"render", "{model}", "{out}.jpg", "--height"}, 2, {"lossless"}},
    {"UnknownOption", {"render", "{file}", "{image}", "--frobnicate"}, 2},
    {"UnknownView", {"render", "{model}", "{image}", "--view", "up"}, 2, {"--view takes"}},
    {"TiltFromAbove", {"render", "{model}", "{image}", "--tilt", "30"}, 2, {"oblique view"}},
    {"TiltTooSteep", {"render", "{model}", "{image}", "--view", "east", "--tilt", "70.5"}, 2, {"5 to 70"}},
    {"TiltTooFlat", {"render", "{model}", "{image}", "--view", "west", "--tilt", "4"}, 2, {"5 to 70"}},
    {"TiltNaN", {"render", "{model}", "{image}", "--view", "south", "--tilt", "nan"}, 2, {"5 to 70"}},
};

INSTANTIATE_TEST_SUITE_P(Render, CommandCase, ::testing::ValuesIn(kRenderCases), CommandCases::CaseName);

// A boxes sample's tile from (0, 0), 40 m, up to 20 m high, seen looking south at 30 degrees:
// u = -x from -40 to 0, v = -y cos 30 + z sin 30 from -34.64 to 10, so the image spans
// 40 x 44.64 m. The north faces show; the low box (15 to 25 m each way, 5 m high) has its north
// face from v = -21.65 to -19.15 and its roof up to -10.49, and the tall box at 28 to 36 m in x,
// 30 to 38 m in y and 20 m high its north face from -32.91 to -22.91.
TEST_F(RenderCommandTest, AnObliqueViewShowsTheFacesTowardsItsCamera)
{
    const TestSupport::ToolResult sample =
        TestSupport::RunTool({"make-sample", m_folder.Prefix() + "boxes", "--tiles", "1", "1", "--levels",
                              "1", "--origin", "0", "0", "--texture", "8", "--mesh", "2", "--boxes"});
    ASSERT_EQ(sample.exitCode, 0) << sample.err;
    const std::string leaf = m_folder.Prefix() + "boxes/Data/Tile_+000_+000/Tile_+000_+000_L16_0.osgb";
    const std::string output = m_folder.Prefix() + "south.png";
    const TestSupport::ToolResult result =
        RunRenderTool({"render", leaf, output, "--view", "south", "--tilt", "30", "--size", "400", "446"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    osg::ref_ptr<osg::Image> image = ReadImage(output);
    ASSERT_TRUE(image.valid());
    ASSERT_EQ(image->s(), 400);
    ASSERT_EQ(image->t(), 446);
    const Rgba grey{160, 160, 160, 255};
    const Rgba blue{0, 0, 255, 255};
    const Rgba magenta{255, 0, 255, 255};
    const Rgba clear{128, 128, 128, 0};
    struct SPoint {
        double x;
        double v;
        Rgba colour;
    };
    const SPoint points[] = {
        {20.0, -29.4, grey}, {20.0, -20.4, blue}, {20.0, -14.8, magenta}, {20.0, -4.3, grey},
        {32.0, -27.9, blue}, {20.0, 5.0, clear},  {35.0, -20.0, magenta}, {24.0, -11.0, magenta},
    };
    for (const SPoint& point : points) {
        const int column = static_cast<int>((40.0 - point.x) / 40.0 * 400.0);
        const int row = static_cast<int>((point.v + 34.641) / 44.641 * 446.0);
        EXPECT_EQ(PixelAt(*image, column, row), point.colour) << point.x << " " << point.v;
    }
}

TEST_F(RenderCommandTest, FailingOnlyAtTheWriteEndsWithOneLine)
{
    const std::string model = WriteTwoColourModel(m_folder);
    // A folder where the image should go: the write fails even for the superuser.
    std::filesystem::create_directory(m_folder.Path() / "taken.png");
    const TestSupport::ToolResult taken = RunRenderTool({"render", model, m_folder.Prefix() + "taken.png"});
    EXPECT_EQ(taken.exitCode, 1);
    EXPECT_NE(taken.err.find("cannot write"), std::string::npos) << taken.err;
    EXPECT_EQ(std::count(taken.err.begin(), taken.err.end(), '\n'), 1) << taken.err;
}

// Where the platform the run asks for cannot be had, one line says what is missing and how to
// mend it. No EGL vendor library is what a machine without Mesa's EGL driver looks like.
TEST_F(RenderCommandTest, WithoutARenderingPlatformTheToolSaysWhatToDo)
{
    const std::string model = WriteTwoColourModel(m_folder);
    const std::string out = m_folder.Prefix() + "out.png";
    const std::string noEgl = "__EGL_VENDOR_LIBRARY_FILENAMES=/nonexistent.json";
    struct SCase {
        std::vector<std::string> environment;
        std::vector<std::string> said;
    };
    const SCase cases[] = {
        {{"-u", "DISPLAY", "-u", "VANTREL_GL", noEgl}, {"EGL", "libegl-mesa0", "set DISPLAY"}},
        {{"VANTREL_GL=egl", "DISPLAY=:65533", noEgl}, {"VANTREL_GL=egl", "libegl-mesa0", "DISPLAY"}},
        {{"-u", "DISPLAY", "VANTREL_GL=x11"}, {"VANTREL_GL=x11", "DISPLAY is not set", "EGL"}},
        {{"-u", "VANTREL_GL", "DISPLAY=:65533"}, {"X display :65533 cannot be opened", "unset DISPLAY"}},
        {{"VANTREL_GL=vulkan"}, {"VANTREL_GL must be egl or x11"}},
    };
    for (const SCase& c : cases) {
        std::vector<std::string> args = c.environment;
        SCOPED_TRACE(args.back());
        for (const std::string& arg : {std::string(VANTREL_TOOL_PATH), std::string("render"), model, out}) {
            args.push_back(arg);
        }
        const TestSupport::ToolResult result = TestSupport::RunProgram("env", args);
        EXPECT_EQ(result.exitCode, 1);
        for (const std::string& words : c.said) {
            EXPECT_NE(result.err.find(words), std::string::npos) << words << " in " << result.err;
        }
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
    EXPECT_FALSE(std::filesystem::exists(out));

    // With EGL at hand, no display is needed, and the GL layer prints nothing.
    if (Platform::HeadlessRenderingAvailable()) {
        const TestSupport::ToolResult headless = TestSupport::RunProgram(
            "env", {"-u", "DISPLAY", "-u", "VANTREL_GL", VANTREL_TOOL_PATH, "render", model, out});
        EXPECT_EQ(headless.exitCode, 0) << headless.err;
        EXPECT_EQ(headless.err, "");
        EXPECT_TRUE(std::filesystem::exists(out));
        std::filesystem::remove(out);
    }

    // A display that answers but offers no OpenGL.
    TestSupport::PrivateDisplay withoutGl(320, 240, false);
    ASSERT_FALSE(withoutGl.Name().empty()) << "Xvfb did not start";
    const TestSupport::ToolResult result = TestSupport::RunProgram(
        "env", {"-u", "VANTREL_GL", "DISPLAY=" + withoutGl.Name(), VANTREL_TOOL_PATH, "render", model, out});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("offer OpenGL (GLX)"), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
