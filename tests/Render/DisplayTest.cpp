/*
 * Checks how rendering behaves when the X screen behind it is small, tiny, without OpenGL or not
 * there at all. Tests that need a known screen start a private Xvfb server, point DISPLAY at it
 * and only then render, since the screen size and the context come from the server named there.
 * Where a render made a context on such a server, Destruct closes it before the server goes.
 * Results are judged by the returned image and by the configuration, which GetRenderResult also
 * writes to.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <osg/Group>
#include <string>
#include <utility>

#include "Platform/Platform.h"
#include "Render/RenderToTexture.h"
#include "Render/RendererTesting.h"
#include "RenderFixtures.h"
#include "support/PrivateDisplay.h"
#include "support/TestSupport.h"

using RenderFixtures::CountMismatches;
using RenderFixtures::Rgba;
using RenderFixtures::TexturedRectangle;
using RenderFixtures::ToBytes;
using RenderFixtures::UnitSquareConfig;
using TestSupport::PrivateDisplay;
using TestSupport::ScopedDisplayVariable;
using Vantrel::CRenderToTexture;
using Vantrel::SRenderToTextureConfig;

namespace {

// Square and background differ in alpha (255 against 0) as well as in colour, so a pixel of one
// cannot pass for the other.
const Rgba kSquareColour{250, 200, 0, 255};
const osg::Vec4f kClearColour{0.0f, 0.0f, 0.0f, 0.0f};
// The sides differ, so swapped width and height would show, and both divide by four, so the
// square's edges fall between whole pixels.
constexpr int kScreenWidth = 320;
constexpr int kScreenHeight = 240;

// Builds a new scene on each call. The square spans -0.5 to 0.5 in a view two units wide, so it
// covers the middle half: pixels 25 to 74 of 100.
osg::ref_ptr<osg::Group> UnitSquareScene()
{
    osg::ref_ptr<osg::Group> scene = new osg::Group;
    scene->addChild(TexturedRectangle(-0.5f, -0.5f, 0.5f, 0.5f, 0.0f, kSquareColour).get());
    return scene;
}

// A display name no server answers: a local display number without a socket.
std::string DeadDisplayName()
{
    // Takes the first number whose socket file does not exist.
    for (int number = 65000; number < 65100; ++number) {
        if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) {
            return ":" + std::to_string(number);
        }
    }
    // With all hundred numbers taken the result is empty, which the caller has to check for.
    return {};
}

TEST(RenderScreenTest, SizeAndContextComeFromTheDisplayNamedByDisplay)
{
    PrivateDisplay screen(kScreenWidth, kScreenHeight);
    ASSERT_FALSE(screen.Name().empty()) << "Xvfb did not start";
    for (int kind : {1, 2}) {
        SCOPED_TRACE(kind == 1 ? "pixel buffer" : "hidden window");
        ScopedDisplayVariable display(screen.Name());
        const Platform::ScreenSize size = Platform::DesktopSize();
        EXPECT_EQ(size.width, kScreenWidth);
        EXPECT_EQ(size.height, kScreenHeight);

        // Set before the render, because that is when the context is made. The Destruct that ends
        // each pass lets the next one start with the other kind.
        Vantrel::Testing::ForceContextKind(kind);
        CRenderToTexture renderer;
        SRenderToTextureConfig config = UnitSquareConfig(UnitSquareScene(), true, kClearColour);
        ASSERT_TRUE(renderer.GetRenderResult(config).valid());
        // Reached only after a successful render; the assertion above leaves the test before a
        // missing context could be dereferenced.
        const osg::GraphicsContext::Traits* traits = Vantrel::Testing::RenderingContext()->getTraits();
        // The traits hold the bare number, so the colon is put back: 5 becomes \":5\".
        EXPECT_EQ(":" + std::to_string(traits->displayNum), screen.Name());
        EXPECT_EQ(traits->width, kScreenWidth);
        EXPECT_EQ(traits->height, kScreenHeight);
        // The context must be gone before its server is.
        renderer.Destruct();
    }
}

// Each side is clamped on its own: 3000x100 becomes 320x100, not a smaller image of the same
// shape. A request of exactly the screen's size must pass unchanged.
TEST(RenderScreenTest, SizeBeyondTheScreenIsClampedAndTheViewKept)
{
    PrivateDisplay screen(kScreenWidth, kScreenHeight);
    ASSERT_FALSE(screen.Name().empty()) << "Xvfb did not start";
    ScopedDisplayVariable display(screen.Name());
    struct Case {
        int width, height;
        int expectedWidth, expectedHeight;
    };
    const Case cases[] = {
        {3000, 100, kScreenWidth, 100},
        {100, 1000, 100, kScreenHeight},
        {kScreenWidth, kScreenHeight, kScreenWidth, kScreenHeight},
        {5000, 5000, kScreenWidth, kScreenHeight},
    };
    // One renderer serves all the cases, so a size clamped in one pass must not leak into the
    // next.
    CRenderToTexture renderer;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // Built anew each pass, because the render writes the clamped size back into it.
        SRenderToTextureConfig config = UnitSquareConfig(UnitSquareScene(), true, kClearColour);
        config.width = c.width;
        config.height = c.height;
        osg::ref_ptr<osg::Image> image = renderer.GetRenderResult(config);
        ASSERT_TRUE(image.valid());
        EXPECT_EQ(config.width, c.expectedWidth);
        EXPECT_EQ(config.height, c.expectedHeight);
        ASSERT_EQ(image->s(), c.expectedWidth);
        ASSERT_EQ(image->t(), c.expectedHeight);
        // Same view volume on fewer pixels: the square still covers the middle half.
        const int w = c.expectedWidth;
        const int h = c.expectedHeight;
        // The bounds are inclusive. For 320x100 they are columns 80 to 239 and rows 25 to 74;
        // pixels outside must have the clear colour.
        EXPECT_EQ(CountMismatches(*image, w / 4, h / 4, w * 3 / 4 - 1, h * 3 / 4 - 1, kSquareColour,
                                  ToBytes(kClearColour)),
                  0);
    }
    renderer.Destruct();
}

// Were the screen's 8 pixels taken as the limit, the 100x100 request would come back as 8x8.
TEST(RenderScreenTest, ScreenOfEightPixelsGivesAFallbackContextAndNoClamping)
{
    // Eight pixels or fewer on a side count as no usable size: the context gets 1024 instead.
    PrivateDisplay screen(8, 8);
    ASSERT_FALSE(screen.Name().empty()) << "Xvfb did not start";
    ScopedDisplayVariable display(screen.Name());
    CRenderToTexture renderer;
    SRenderToTextureConfig config = UnitSquareConfig(UnitSquareScene(), true, kClearColour);
    osg::ref_ptr<osg::Image> image = renderer.GetRenderResult(config);
    ASSERT_TRUE(image.valid());
    EXPECT_EQ(config.width, 100);
    EXPECT_EQ(config.height, 100);
    ASSERT_EQ(image->s(), 100);
    ASSERT_EQ(image->t(), 100);
    EXPECT_EQ(CountMismatches(*image, 25, 25, 74, 74, kSquareColour, ToBytes(kClearColour)), 0);
    EXPECT_EQ(Vantrel::Testing::RenderingContext()->getTraits()->width, 1024);
    EXPECT_EQ(Vantrel::Testing::RenderingContext()->getTraits()->height, 1024);
    renderer.Destruct();
}

// Nothing may appear on the screen: neither the hidden window, first made or made again, nor,
// when it cannot be made again, a window the viewer would make of its own accord.
TEST(RenderScreenTest, HiddenWindowThatCannotBeMadeAgainGivesNoImageAndShowsNothing)
{
    PrivateDisplay screen(kScreenWidth, kScreenHeight);
    ASSERT_FALSE(screen.Name().empty()) << "Xvfb did not start";
    ScopedDisplayVariable display(screen.Name());
    // Kind 2 is the hidden window, the kind that has a native window to destroy and that could
    // become visible.
    Vantrel::Testing::ForceContextKind(2);
    CRenderToTexture renderer;
    SRenderToTextureConfig config = UnitSquareConfig(UnitSquareScene(), true, kClearColour);
    ASSERT_TRUE(renderer.GetRenderResult(config).valid());
    EXPECT_EQ(RenderFixtures::ViewableWindows(screen.Name()), 0);

    // A window made again is hidden too.
    ASSERT_TRUE(RenderFixtures::DestroyNativeWindow(Vantrel::Testing::RenderingContext()));
    SRenderToTextureConfig remade = UnitSquareConfig(UnitSquareScene(), true, kClearColour);
    ASSERT_TRUE(renderer.GetRenderResult(remade).valid());
    EXPECT_EQ(RenderFixtures::ViewableWindows(screen.Name()), 0);

    // Both steps are needed: losing the window forces the next render to make a new one, and the
    // hook makes that fail. Without the hook the render would succeed, as it just did.
    ASSERT_TRUE(RenderFixtures::DestroyNativeWindow(Vantrel::Testing::RenderingContext()));
    Vantrel::Testing::FailContextCreation(true);
    SRenderToTextureConfig lost = UnitSquareConfig(UnitSquareScene(), true, kClearColour);
    EXPECT_FALSE(renderer.GetRenderResult(lost).valid());
    EXPECT_EQ(RenderFixtures::ViewableWindows(screen.Name()), 0);

    // Once contexts come up again the next render builds everything afresh.
    Vantrel::Testing::FailContextCreation(false);
    SRenderToTextureConfig again = UnitSquareConfig(UnitSquareScene(), true, kClearColour);
    // The same renderer object is used after its failure, so this shows that a failed render does
    // not disable it for good.
    osg::ref_ptr<osg::Image> image = renderer.GetRenderResult(again);
    ASSERT_TRUE(image.valid());
    EXPECT_EQ(CountMismatches(*image, 25, 25, 74, 74, kSquareColour, ToBytes(kClearColour)), 0);
    EXPECT_EQ(RenderFixtures::ViewableWindows(screen.Name()), 0);
    renderer.Destruct();
}

// Asked to render through X (EGL would render with no display at all).
TEST(RenderScreenTest, WithoutADisplayEveryRenderThroughXIsEmpty)
{
    const std::string dead = DeadDisplayName();
    // An empty name here would merely repeat the loop's first pass.
    ASSERT_FALSE(dead.empty());
    const TestSupport::ScopedEnvironment request("VANTREL_GL", "x11");
    for (const std::string& name : {std::string(), dead}) {
        SCOPED_TRACE("DISPLAY=" + name);
        ScopedDisplayVariable display(name);
        EXPECT_FALSE(Platform::DisplayAvailable());
        const Platform::ScreenSize size = Platform::DesktopSize();
        EXPECT_EQ(size.width, 0);
        EXPECT_EQ(size.height, 0);
        for (int kind : {0, 2}) {
            Vantrel::Testing::ForceContextKind(kind);
            EXPECT_FALSE(Vantrel::RenderToTexture({0, 0, 10}, {0, 0, 0}, {0, 1, 0}, {2.0f, 2.0f}, UnitSquareScene(),
                                                  true, 100, 100, osg::Vec4f(0, 0, 0, 0))
                             .valid());
            // The renderer stays uninitialised and the configuration is handed back as the object had it.
            CRenderToTexture renderer;
            SRenderToTextureConfig config = UnitSquareConfig(UnitSquareScene(), true, kClearColour);
            EXPECT_FALSE(renderer.GetRenderResult(config).valid());
            // The second call gets the configuration the first one handed back, and must fail in
            // the same way.
            EXPECT_FALSE(renderer.GetRenderResult(config).valid());
            // This renderer never applied a configuration, so the caller gets the defaults: the
            // default width, and no node in place of the scene passed in.
            EXPECT_EQ(config.width, SRenderToTextureConfig().width);
            EXPECT_FALSE(config.node.valid());
        }
    }
}

TEST(RenderScreenTest, ServerWithoutOpenGlGivesEmptyRendersAndShowsNothing)
{
    PrivateDisplay screen(kScreenWidth, kScreenHeight, false);
    ASSERT_FALSE(screen.Name().empty()) << "Xvfb did not start";
    ScopedDisplayVariable display(screen.Name());
    // Unlike a dead display, this server answers, so the failure comes later, when OpenGL is
    // needed.
    EXPECT_TRUE(Platform::DisplayAvailable());
    for (int kind : {0, 2}) {
        SCOPED_TRACE(kind == 0 ? "probed" : "hidden window");
        Vantrel::Testing::ForceContextKind(kind);
        EXPECT_FALSE(Vantrel::RenderToTexture({0, 0, 10}, {0, 0, 0}, {0, 1, 0}, {2.0f, 2.0f}, UnitSquareScene(), true,
                                              100, 100, osg::Vec4f(0, 0, 0, 0))
                         .valid());
        CRenderToTexture renderer;
        SRenderToTextureConfig config = UnitSquareConfig(UnitSquareScene(), true, kClearColour);
        EXPECT_FALSE(renderer.GetRenderResult(config).valid());
        EXPECT_EQ(config.width, SRenderToTextureConfig().width);
        // The failed attempts must not leave a visible window behind either.
        EXPECT_EQ(RenderFixtures::ViewableWindows(screen.Name()), 0);
    }
}

// Copies and moves carry the configuration last applied; a render that cannot be configured
// hands it back. The display is taken away after the first render to reach that path.
TEST(RenderScreenTest, CopiesAndMovesKeepTheAppliedConfiguration)
{
    if (!TestSupport::HaveDisplay()) {
        GTEST_SKIP() << "no X display";
    }
    CRenderToTexture original;
    SRenderToTextureConfig applied = UnitSquareConfig(UnitSquareScene(), true, kClearColour);
    // 64 marks the applied configuration; the requests below ask for 7, so the width returned
    // tells which one it came from.
    applied.width = 64;
    ASSERT_TRUE(original.GetRenderResult(applied).valid());
    ASSERT_TRUE(applied.node.valid());

    // Through X, which cannot render once the display is gone (EGL would render without one).
    const TestSupport::ScopedEnvironment glRequest("VANTREL_GL", "x11");
    ScopedDisplayVariable display("");
    // The copy is taken before the original is moved from, and copied is itself moved from last.
    // Both sources stay in the loop below, since a move must leave them their configuration too.
    CRenderToTexture copied(original);
    CRenderToTexture moved(std::move(original));
    CRenderToTexture assigned;
    assigned = copied;
    CRenderToTexture moveAssigned;
    moveAssigned = std::move(copied);
    for (CRenderToTexture* renderer : {&original, &copied, &moved, &assigned, &moveAssigned}) {
        // Differs from the applied configuration in node, flag and width, so the values checked
        // below can only come from the renderer.
        SRenderToTextureConfig request = UnitSquareConfig(nullptr, false, kClearColour);
        request.width = 7;
        EXPECT_FALSE(renderer->GetRenderResult(request).valid());
        EXPECT_EQ(request.width, 64);
        EXPECT_EQ(request.pixelFormat, static_cast<unsigned int>(GL_RGBA));
        // Compares pointers: copies share the scene node and do not clone it.
        EXPECT_EQ(request.node.get(), applied.node.get());
    }
}

}  // namespace
