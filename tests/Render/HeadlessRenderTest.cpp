#include <gtest/gtest.h>
#include <sched.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <osg/Geode>
#include <osg/Geometry>
#include <osg/Group>
#include <osg/Notify>
#include <osg/Texture2D>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Platform.h"
#include "Render/ContextRenderer.h"
#include "Render/RenderToTexture.h"
#include "Render/RendererTesting.h"
#include "RenderFixtures.h"
#include "Scene/HeightEncoding.h"
#include "support/PrivateDisplay.h"
#include "support/TestSupport.h"

using RenderFixtures::CountMismatches;
using RenderFixtures::Rgba;
using RenderFixtures::TexturedRectangle;
using RenderFixtures::ToBytes;
using RenderFixtures::UnitSquareConfig;

namespace {

constexpr int kHeadless = 3;
constexpr int kPixelBuffer = 1;
constexpr int kHiddenWindow = 2;

// Sets (or, with nullopt, removes) an environment variable for the scope.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::optional<std::string>& value) : m_name(name)
    {
        const char* previous = std::getenv(name);
        if (previous != nullptr) {
            m_previous = previous;
        }
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedVariable()
    {
        if (m_previous) {
            setenv(m_name, m_previous->c_str(), 1);
        } else {
            unsetenv(m_name);
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_previous;
};

struct SPlatformCase {
    std::optional<std::string> display;
    std::optional<std::string> request;
    Platform::ERenderPlatform expected;
};

TEST(RenderPlatform, DisplayAndVantrelGlPickThePlatform)
{
    using Platform::ERenderPlatform;
    const SPlatformCase cases[] = {
        {std::nullopt, std::nullopt, ERenderPlatform::Headless},
        {std::string(), std::nullopt, ERenderPlatform::Headless},
        {std::string(":7"), std::nullopt, ERenderPlatform::Display},
        {std::string(":7"), std::string(), ERenderPlatform::Display},
        {std::nullopt, std::string("x11"), ERenderPlatform::Display},
        {std::string(":7"), std::string("egl"), ERenderPlatform::Headless},
        // An unknown request is no request (the tool refuses it before rendering).
        {std::string(":7"), std::string("glx"), ERenderPlatform::Display},
        {std::nullopt, std::string("EGL"), ERenderPlatform::Headless},
    };
    for (const SPlatformCase& c : cases) {
        SCOPED_TRACE("DISPLAY=" + c.display.value_or("(unset)") +
                     " VANTREL_GL=" + c.request.value_or("(unset)"));
        const ScopedVariable display("DISPLAY", c.display);
        const ScopedVariable request("VANTREL_GL", c.request);
        EXPECT_EQ(Platform::ChosenRenderPlatform(), c.expected);
    }
}

class HeadlessRender : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!Platform::HeadlessRenderingAvailable()) {
            GTEST_SKIP() << "no EGL";
        }
        Vantrel::Testing::ForceContextKind(0);
    }
    void TearDown() override { RenderFixtures::ResetRendererHooks(); }

    const ScopedVariable m_noDisplay{"DISPLAY", std::nullopt};
    const ScopedVariable m_noRequest{"VANTREL_GL", std::nullopt};
};

// With no display named, the renderer builds an EGL context, draws the worked example exactly,
// and clamps a request beyond the context's frame buffer limit to that limit.
TEST_F(HeadlessRender, WithoutADisplayRendersThroughEgl)
{
    const Rgba colour{30, 220, 140, 255};
    const osg::Vec4f clear{0.0f, 0.0f, 0.5f, 0.0f};
    osg::ref_ptr<osg::Group> scene = new osg::Group;
    scene->addChild(TexturedRectangle(-0.5f, -0.5f, 0.5f, 0.5f, 0.0f, colour).get());

    Vantrel::CRenderToTexture renderer;
    Vantrel::SRenderToTextureConfig config = UnitSquareConfig(scene, true, clear);
    osg::ref_ptr<osg::Image> image = renderer.GetRenderResult(config);
    ASSERT_TRUE(image.valid());
    EXPECT_EQ(Vantrel::Testing::ContextKind(), kHeadless);
    EXPECT_EQ(CountMismatches(*image, 25, 25, 74, 74, colour, ToBytes(clear)), 0);

    const Platform::ScreenSize limit = Platform::HeadlessRenderLimit();
    ASSERT_GT(limit.width, 8);
    Vantrel::SRenderToTextureConfig wide = UnitSquareConfig(scene, true, clear);
    wide.width = limit.width + 100;
    wide.height = 4;
    osg::ref_ptr<osg::Image> clamped = renderer.GetRenderResult(wide);
    ASSERT_TRUE(clamped.valid());
    EXPECT_EQ(clamped->s(), limit.width);
    EXPECT_EQ(wide.width, limit.width);
    EXPECT_EQ(clamped->t(), 4);
}

// A thread that asks for a render keeps the processors it had: the driver pins the thread that
// draws to one processor on some machines (this one among them), and a host's thread must not
// stay pinned after a render.
TEST_F(HeadlessRender, ARenderLeavesTheThreadItsProcessors)
{
    if (Platform::UsableProcessorCount() < 2) {
        GTEST_SKIP() << "one processor: nothing to be pinned to";
    }
    osg::ref_ptr<osg::Group> scene = new osg::Group;
    scene->addChild(TexturedRectangle(-0.5f, -0.5f, 0.5f, 0.5f, 0.0f, Rgba{30, 220, 140, 255}).get());
    const auto processorsOfThisThread = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
    };
    int before = 0;
    int after = 0;
    bool rendered = false;
    // A thread of its own, given every processor first, whatever earlier renders did to this one.
    std::thread([&] {
        Platform::RunOnAllUsableProcessors();
        before = processorsOfThisThread();
        Vantrel::CRenderToTexture renderer;
        for (int frame = 0; frame < 3; ++frame) {
            Vantrel::SRenderToTextureConfig config = UnitSquareConfig(scene, true, {0.0f, 0.0f, 0.0f, 0.0f});
            rendered = renderer.GetRenderResult(config).valid();
        }
        after = processorsOfThisThread();
    }).join();
    ASSERT_TRUE(rendered);
    EXPECT_GE(before, 2);
    EXPECT_EQ(after, before);
}

// Tile pieces stay within the context's limits and within what one render may cost in memory.
TEST_F(HeadlessRender, PiecesComeFromTheContextLimitsAndTheMemoryBudget)
{
    const Platform::ScreenSize limit = Platform::HeadlessRenderLimit();
    const Platform::ScreenSize piece = Vantrel::RenderPieceLimit();
    EXPECT_GT(piece.width, 8);
    EXPECT_GT(piece.height, 8);
    EXPECT_LE(piece.width, limit.width);
    EXPECT_LE(piece.height, limit.height);
    // 16 bytes a pixel (frame buffer colour and depth, read-back and copy) within 32 MiB.
    EXPECT_LE(16.0 * piece.width * piece.height, 32.0 * 1024 * 1024);
}

// A sloped grid of 24 x 24 quads under a gradient texture: every pixel's colour and height differ.
osg::ref_ptr<osg::Group> SlopedTexturedGrid()
{
    constexpr int kCells = 24;
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    osg::ref_ptr<osg::Vec2Array> uvs = new osg::Vec2Array;
    osg::ref_ptr<osg::DrawElementsUInt> triangles = new osg::DrawElementsUInt(GL_TRIANGLES);
    for (int j = 0; j <= kCells; ++j) {
        for (int i = 0; i <= kCells; ++i) {
            const float x = -1.0f + 2.0f * i / kCells;
            const float y = -1.0f + 2.0f * j / kCells;
            vertices->push_back(osg::Vec3f(x, y, 3.0f * x + 0.7f * std::sin(4.0f * y) + 120.0f));
            uvs->push_back(osg::Vec2f(static_cast<float>(i) / kCells, static_cast<float>(j) / kCells));
        }
    }
    for (int j = 0; j < kCells; ++j) {
        for (int i = 0; i < kCells; ++i) {
            const unsigned int a = j * (kCells + 1) + i;
            const unsigned int b = a + 1;
            const unsigned int c = a + kCells + 1;
            for (const unsigned int corner : {a, b, c + 1, a, c + 1, c}) {
                triangles->push_back(corner);
            }
        }
    }
    osg::ref_ptr<osg::Geometry> geometry = new osg::Geometry;
    geometry->setVertexArray(vertices.get());
    geometry->setTexCoordArray(0, uvs.get());
    geometry->addPrimitiveSet(triangles.get());

    osg::ref_ptr<osg::Image> texture = new osg::Image;
    texture->allocateImage(64, 64, 1, GL_RGBA, GL_UNSIGNED_BYTE);
    for (int t = 0; t < 64; ++t) {
        for (int s = 0; s < 64; ++s) {
            unsigned char* texel = texture->data(s, t);
            texel[0] = static_cast<unsigned char>(s * 4);
            texel[1] = static_cast<unsigned char>(t * 4);
            texel[2] = static_cast<unsigned char>((s * t) % 256);
            texel[3] = 255;
        }
    }
    osg::ref_ptr<osg::Texture2D> unit = new osg::Texture2D(texture.get());
    geometry->getOrCreateStateSet()->setTextureAttributeAndModes(0, unit.get());

    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    geode->addDrawable(geometry.get());
    osg::ref_ptr<osg::Group> group = new osg::Group;
    group->addChild(geode.get());
    return group;
}

osg::ref_ptr<osg::Image> RenderGrid(bool heights)
{
    osg::ref_ptr<osg::Group> scene = SlopedTexturedGrid();
    if (heights) {
        scene->getOrCreateStateSet()->setAttributeAndModes(Vantrel::GetHeightProgram().get());
    }
    return Vantrel::RenderToTexture(osg::Vec3d(0, 0, 200), osg::Vec3d(0, 0, 0), osg::Vec3d(0, 1, 0),
                                    osg::Vec2f(2.2f, 2.2f), scene, true, 300, 200,
                                    osg::Vec4f(0.5f, 0.5f, 0.5f, 0.0f));
}

int DifferingPixels(const osg::Image& a, const osg::Image& b)
{
    if (a.s() != b.s() || a.t() != b.t()) {
        return -1;
    }
    int differing = 0;
    for (int row = 0; row < a.t(); ++row) {
        for (int column = 0; column < a.s(); ++column) {
            differing +=
                RenderFixtures::PixelAt(a, column, row) == RenderFixtures::PixelAt(b, column, row) ? 0 : 1;
        }
    }
    return differing;
}

// Largest difference of the decoded heights where both images hold a height.
float LargestHeightDifference(const osg::Image& a, const osg::Image& b)
{
    float largest = 0.0f;
    for (int row = 0; row < a.t(); ++row) {
        for (int column = 0; column < a.s(); ++column) {
            const Rgba p = RenderFixtures::PixelAt(a, column, row);
            const Rgba q = RenderFixtures::PixelAt(b, column, row);
            if (p.a == 0 || q.a == 0) {
                continue;
            }
            const float hp = Vantrel::UnpackVec3ToFloat(osg::Vec3f(p.r / 255.0f, p.g / 255.0f, p.b / 255.0f));
            const float hq = Vantrel::UnpackVec3ToFloat(osg::Vec3f(q.r / 255.0f, q.g / 255.0f, q.b / 255.0f));
            largest = std::max(largest, std::fabs(hp - hq));
        }
    }
    return largest;
}

// The grid in colour and heights through a renderer of its own on rasteriser `rasteriser`.
std::pair<osg::ref_ptr<osg::Image>, osg::ref_ptr<osg::Image>> RenderGridOn(unsigned int rasteriser)
{
    Vantrel::ContextRenderer renderer(rasteriser);
    std::pair<osg::ref_ptr<osg::Image>, osg::ref_ptr<osg::Image>> images;
    for (const bool heights : {false, true}) {
        osg::ref_ptr<osg::Group> scene = SlopedTexturedGrid();
        if (heights) {
            scene->getOrCreateStateSet()->setAttributeAndModes(Vantrel::GetHeightProgram().get());
        }
        Vantrel::SRenderToTextureConfig config;
        config.width = 300;
        config.height = 200;
        config.eye = osg::Vec3d(0, 0, 200);
        config.center = osg::Vec3d(0, 0, 0);
        config.up = osg::Vec3d(0, 1, 0);
        config.clearColor = osg::Vec4f(0.5f, 0.5f, 0.5f, 0.0f);
        // The one-shot render's view volume: half the extent, in 32-bit float.
        const double half = 2.2f * 0.5f;
        config.left = -half;
        config.right = half;
        config.bottom = -half;
        config.top = half;
        config.node = scene;
        (heights ? images.second : images.first) = renderer.GetRenderResult(config);
    }
    return images;
}

// Renderers spread over the driver's rasterisers draw the same pixels on each, side by side on
// threads of their own, as the one-shot render does.
TEST_F(HeadlessRender, RenderersOnEveryRasteriserDrawTheSamePixels)
{
    osg::ref_ptr<osg::Image> colour = RenderGrid(false);
    osg::ref_ptr<osg::Image> heights = RenderGrid(true);
    ASSERT_TRUE(colour.valid() && heights.valid());
    const unsigned int rasterisers = Platform::HeadlessRasteriserCount();
    ASSERT_GE(rasterisers, 1u);
    constexpr unsigned int kRenderers = 4;
    std::vector<std::pair<osg::ref_ptr<osg::Image>, osg::ref_ptr<osg::Image>>> images(kRenderers);
    {
        std::vector<std::thread> threads;
        for (unsigned int i = 0; i < kRenderers; ++i) {
            threads.emplace_back([&images, i] { images[i] = RenderGridOn(i); });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    for (unsigned int i = 0; i < kRenderers; ++i) {
        SCOPED_TRACE("renderer " + std::to_string(i) + " of rasteriser " + std::to_string(i % rasterisers));
        ASSERT_TRUE(images[i].first.valid() && images[i].second.valid());
        EXPECT_EQ(DifferingPixels(*images[i].first, *colour), 0);
        EXPECT_EQ(DifferingPixels(*images[i].second, *heights), 0);
    }
}

// The grid through `renderer` at `width` x `height`, the one-shot render's view volume stretched
// over the image's aspect so that the larger render shows more of the ground at the same scale.
osg::ref_ptr<osg::Image> RenderGridThrough(Vantrel::ContextRenderer& renderer, int width, int height)
{
    Vantrel::SRenderToTextureConfig config;
    config.width = width;
    config.height = height;
    config.eye = osg::Vec3d(0, 0, 200);
    config.center = osg::Vec3d(0, 0, 0);
    config.up = osg::Vec3d(0, 1, 0);
    config.clearColor = osg::Vec4f(0.5f, 0.5f, 0.5f, 0.0f);
    const double halfWidth = 0.011 * width;
    const double halfHeight = 0.011 * height;
    config.left = -halfWidth;
    config.right = halfWidth;
    config.bottom = -halfHeight;
    config.top = halfHeight;
    config.node = SlopedTexturedGrid();
    return renderer.GetRenderResult(config);
}

// A renderer that drew a larger image first draws a smaller one exactly as a fresh renderer does,
// and the images it gave earlier keep their pixels while it draws the next ones.
TEST_F(HeadlessRender, ARendererGivesTheSamePixelsWhateverItDrewBefore)
{
    Vantrel::ContextRenderer fresh;
    const osg::ref_ptr<osg::Image> expected = RenderGridThrough(fresh, 300, 200);
    const osg::ref_ptr<osg::Image> expectedLarge = RenderGridThrough(fresh, 400, 300);
    ASSERT_TRUE(expected.valid() && expectedLarge.valid());

    Vantrel::ContextRenderer used;
    const osg::ref_ptr<osg::Image> large = RenderGridThrough(used, 400, 300);
    const osg::ref_ptr<osg::Image> small = RenderGridThrough(used, 300, 200);
    const osg::ref_ptr<osg::Image> narrow = RenderGridThrough(used, 120, 280);
    const osg::ref_ptr<osg::Image> again = RenderGridThrough(used, 300, 200);
    ASSERT_TRUE(large.valid() && small.valid() && narrow.valid() && again.valid());
    EXPECT_EQ(DifferingPixels(*large, *expectedLarge), 0);
    EXPECT_EQ(DifferingPixels(*small, *expected), 0);
    EXPECT_EQ(DifferingPixels(*again, *expected), 0);
    EXPECT_EQ(narrow->s(), 120);
    EXPECT_EQ(narrow->t(), 280);
    EXPECT_NE(small->data(), again->data());
}

// The same scene through EGL and through X: pixel for pixel against X's frame buffer object (the
// hidden window), which is what the EGL context draws into too. X's pixel buffer rasterises in a
// window-system drawable whose result moves with the screen's size: a few edge pixels change
// colour and heights move in their last byte, within 1 mm at 120 m.
TEST_F(HeadlessRender, EglAndXRenderTheSamePixels)
{
    osg::ref_ptr<osg::Image> headlessColour = RenderGrid(false);
    osg::ref_ptr<osg::Image> headlessHeights = RenderGrid(true);
    ASSERT_TRUE(headlessColour.valid() && headlessHeights.valid());
    ASSERT_EQ(Vantrel::Testing::ContextKind(), kHeadless);

    TestSupport::PrivateDisplay display(1920, 1080);
    ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start";
    const TestSupport::ScopedDisplayVariable named(display.Name());
    // The X context is closed while its server still runs.
    struct CloseRenderer {
        ~CloseRenderer() { Vantrel::CRenderToTexture().Destruct(); }
    } const closeRenderer;
    for (const int kind : {kPixelBuffer, kHiddenWindow}) {
        SCOPED_TRACE(kind == kPixelBuffer ? "pixel buffer" : "hidden window");
        Vantrel::Testing::ForceContextKind(kind);
        // A host's output gets nothing from the GL layer (Mesa's recovered X errors included), at
        // OpenSceneGraph's default notify level.
        const osg::NotifySeverity level = osg::getNotifyLevel();
        osg::setNotifyLevel(osg::NOTICE);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        osg::ref_ptr<osg::Image> colour = RenderGrid(false);
        osg::ref_ptr<osg::Image> heights = RenderGrid(true);
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        osg::setNotifyLevel(level);
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, "");
        ASSERT_TRUE(colour.valid() && heights.valid());
        EXPECT_EQ(Vantrel::Testing::ContextKind(), kind);
        if (kind == kHiddenWindow) {
            EXPECT_EQ(DifferingPixels(*colour, *headlessColour), 0);
            EXPECT_EQ(DifferingPixels(*heights, *headlessHeights), 0);
        } else {
            const int pixels = colour->s() * colour->t();
            EXPECT_LE(DifferingPixels(*colour, *headlessColour), pixels / 1000);
        }
        EXPECT_LT(LargestHeightDifference(*heights, *headlessHeights), 1e-3f);
    }
}

}  // namespace
