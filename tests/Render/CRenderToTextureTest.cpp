/*
 * Checks the off-screen renderer by drawing flat coloured rectangles of known position and
 * comparing the pixels that come back with computed ones. A test fills a configuration, passes it
 * to GetRenderResult, and then inspects both the image and the configuration's node, which the
 * call may replace. A configuration with a null node draws the scene left by an earlier render, so
 * many tests render a scene first and then vary one setting. The rendering context is state
 * outside the single renderer object: constructing another renderer resets it, and tests that
 * force a context kind do so before constructing theirs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <osg/Group>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Platform.h"
#include "Render/RenderToTexture.h"
#include "Render/RendererTesting.h"
#include "RenderFixtures.h"
#include "support/TestSupport.h"

using RenderFixtures::CountMismatches;
using RenderFixtures::PixelAt;
using RenderFixtures::Rgba;
using RenderFixtures::TexturedRectangle;
using RenderFixtures::ToBytes;
using RenderFixtures::UnitSquareConfig;
using Vantrel::CRenderToTexture;
using Vantrel::SRenderToTextureConfig;

namespace {

const Rgba kSquareColour{30, 220, 140, 255};
// Alpha 0 tells the background of an RGBA image apart from that of an RGB one, whose pixels are
// compared with alpha 255.
const osg::Vec4f kClearColour{0.0f, 0.0f, 0.5f, 0.0f};

// Builds a new scene on each call, so no two configurations share nodes. The rectangle is wrapped
// in a group because the renderer draws nothing for a root that is not one.
osg::ref_ptr<osg::Group> UnitSquareScene()
{
    osg::ref_ptr<osg::Group> scene = new osg::Group;
    scene->addChild(TexturedRectangle(-0.5f, -0.5f, 0.5f, 0.5f, 0.0f, kSquareColour).get());
    return scene;
}

class CRenderToTextureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip raised in SetUp also keeps the test body from running, so the tests need no
        // context check of their own.
        if (!TestSupport::HaveRendering()) {
            GTEST_SKIP() << "no rendering context (EGL or an X display)";
        }
    }
};

// A null node means "draw the last scene again", while the other settings of the new configuration
// still apply.
TEST_F(CRenderToTextureTest, ConfigurationWithoutNodeDrawsThePreviousScene)
{
    CRenderToTexture renderer;
    SRenderToTextureConfig config = UnitSquareConfig(UnitSquareScene(), true, kClearColour);
    ASSERT_TRUE(renderer.GetRenderResult(config).valid());

    // A new clear colour shows the second frame really was drawn.
    const osg::Vec4f secondClear{1.0f, 0.0f, 0.0f, 1.0f};
    SRenderToTextureConfig again = UnitSquareConfig(nullptr, true, secondClear);
    osg::ref_ptr<osg::Image> image = renderer.GetRenderResult(again);
    ASSERT_TRUE(image.valid());
    // The bounds are inclusive pixel positions. The view spans -1 to 1 over 100 pixels, 50 pixels
    // a unit, so the edge at -0.5 falls at 25 and the one at 0.5 at 75, which makes 74 the last
    // covered pixel. The pixels outside must have the second colour to the last one.
    EXPECT_EQ(CountMismatches(*image, 25, 25, 74, 74, kSquareColour, ToBytes(secondClear)), 0);
    // The reused scene is not handed back: a null node stays null, which lets a configuration like
    // this be rendered repeatedly.
    EXPECT_FALSE(again.node.valid());
}

// A root that is not a group is not an error: the image is still valid but empty, and the node is
// cleared to tell the caller that nothing was taken.
TEST_F(CRenderToTextureTest, NodeThatIsNoGroupGivesTheClearColourAndANullNode)
{
    osg::ref_ptr<osg::Geode> geode = TexturedRectangle(-0.5f, -0.5f, 0.5f, 0.5f, 0.0f, kSquareColour);
    // Both a geode and a bare drawable are tried, as each is a node without being a group.
    const osg::ref_ptr<osg::Node> leaves[] = {geode, geode->getDrawable(0)};
    for (const osg::ref_ptr<osg::Node>& leaf : leaves) {
        SCOPED_TRACE(leaf->className());
        CRenderToTexture renderer;
        // A real scene is drawn first, so a leaf that was merely ignored would leave the square
        // visible and fail the comparison.
        SRenderToTextureConfig first = UnitSquareConfig(UnitSquareScene(), true, kClearColour);
        ASSERT_TRUE(renderer.GetRenderResult(first).valid());

        // The leaf also replaces the previous scene: nothing is drawn.
        SRenderToTextureConfig config = UnitSquareConfig(leaf, true, kClearColour);
        osg::ref_ptr<osg::Image> image = renderer.GetRenderResult(config);
        ASSERT_TRUE(image.valid());
        EXPECT_FALSE(config.node.valid());
        // An upper bound of -1 makes the inner rectangle empty, so every pixel is expected to have
        // the clear colour.
        EXPECT_EQ(CountMismatches(*image, 0, 0, -1, -1, kSquareColour, ToBytes(kClearColour)), 0);
    }
}

// The caller's scene is copied with its children, and the configuration's node is switched to that
// copy. Later changes to the original therefore do not reach what the renderer holds.
TEST_F(CRenderToTextureTest, ConfigurationReturnsTheRenderedDeepCopy)
{
    CRenderToTexture renderer;
    osg::ref_ptr<osg::Group> scene = UnitSquareScene();
    SRenderToTextureConfig config = UnitSquareConfig(scene, true, kClearColour);
    osg::ref_ptr<osg::Image> image = renderer.GetRenderResult(config);
    ASSERT_TRUE(image.valid());
    ASSERT_TRUE(config.node.valid());
    EXPECT_NE(config.node.get(), scene.get());
    ASSERT_NE(config.node->asGroup(), nullptr);
    EXPECT_EQ(config.node->asGroup()->getNumChildren(), 1u);
    EXPECT_NE(config.node->asGroup()->getChild(0), scene->getChild(0));
    // No parent means the original was never hung into the renderer's own graph.
    EXPECT_EQ(scene->getNumParents(), 0u);

    // Scribbling over the returned pixels does not reach the next render.
    std::fill(image->data(), image->data() + image->getTotalSizeInBytes(), 0);
    // The null node makes this render depend on the renderer's retained state alone, after the
    // first image was zeroed.
    SRenderToTextureConfig again = UnitSquareConfig(nullptr, true, kClearColour);
    osg::ref_ptr<osg::Image> next = renderer.GetRenderResult(again);
    ASSERT_TRUE(next.valid());
    EXPECT_EQ(CountMismatches(*next, 25, 25, 74, 74, kSquareColour, ToBytes(kClearColour)), 0);
}

// Projection 0 applies the orthographic bounds, 1 a perspective, and 2 leaves the camera's
// projection as it is. The bounds given along with 2 must have no effect.
TEST_F(CRenderToTextureTest, ProjectionTwoKeepsThePreviousProjection)
{
    CRenderToTexture renderer;
    SRenderToTextureConfig first = UnitSquareConfig(UnitSquareScene(), true, kClearColour);
    ASSERT_TRUE(renderer.GetRenderResult(first).valid());

    // Applied, this volume would show the square four times as large.
    SRenderToTextureConfig kept = UnitSquareConfig(nullptr, true, kClearColour);
    kept.projection = 2;
    kept.left = -0.5;
    kept.right = 0.5;
    kept.bottom = -0.5;
    kept.top = 0.5;
    osg::ref_ptr<osg::Image> image = renderer.GetRenderResult(kept);
    ASSERT_TRUE(image.valid());
    EXPECT_EQ(CountMismatches(*image, 25, 25, 74, 74, kSquareColour, ToBytes(kClearColour)), 0);

    // The same bounds now count. The view is 1 unit wide instead of 2, so the square from -0.5 to
    // 0.5 fills all pixels from 0 to 99.
    kept.projection = 0;
    osg::ref_ptr<osg::Image> applied = renderer.GetRenderResult(kept);
    ASSERT_TRUE(applied.valid());
    EXPECT_EQ(CountMismatches(*applied, 0, 0, 99, 99, kSquareColour, ToBytes(kClearColour)), 0);

    // After a rebuild there is no previous projection to keep: the new camera's own (a
    // perspective one) shows the square small in the middle, not over the whole image.
    CRenderToTexture rebuilt;
    // The copied bounds would fill the image if they were applied, so clear pixels at column 25
    // and row 74 show that they were not. A scene is supplied because this renderer has drawn none
    // yet.
    SRenderToTextureConfig fresh = kept;
    fresh.node = UnitSquareScene();
    fresh.projection = 2;
    osg::ref_ptr<osg::Image> initial = rebuilt.GetRenderResult(fresh);
    ASSERT_TRUE(initial.valid());
    EXPECT_EQ(PixelAt(*initial, 50, 50), kSquareColour);
    EXPECT_EQ(PixelAt(*initial, 25, 50), ToBytes(kClearColour));
    EXPECT_EQ(PixelAt(*initial, 50, 74), ToBytes(kClearColour));
}

// The context belongs to no single renderer: constructing a second one drops it for the first as
// well, and the first must rebuild on its next render.
TEST_F(CRenderToTextureTest, ConstructionMakesTheNextRenderRebuild)
{
    CRenderToTexture renderer;
    SRenderToTextureConfig config = UnitSquareConfig(UnitSquareScene(), true, kClearColour);
    ASSERT_TRUE(renderer.GetRenderResult(config).valid());
    // Kept only to compare addresses; it must not be dereferenced once another renderer has been
    // constructed.
    osg::GraphicsContext* context = Vantrel::Testing::RenderingContext();
    ASSERT_NE(context, nullptr);
    // Further renders reuse the machinery.
    SRenderToTextureConfig again = UnitSquareConfig(nullptr, true, kClearColour);
    ASSERT_TRUE(renderer.GetRenderResult(again).valid());
    EXPECT_EQ(Vantrel::Testing::RenderingContext(), context);

    CRenderToTexture other;
    // Kind 0 means there is no context at present. It stays so until the next render creates one.
    EXPECT_EQ(Vantrel::Testing::ContextKind(), 0);
    SRenderToTextureConfig rebuilt = UnitSquareConfig(UnitSquareScene(), true, kClearColour);
    osg::ref_ptr<osg::Image> image = renderer.GetRenderResult(rebuilt);
    ASSERT_TRUE(image.valid());
    EXPECT_NE(Vantrel::Testing::RenderingContext(), context);
    EXPECT_NE(Vantrel::Testing::ContextKind(), 0);
    EXPECT_EQ(CountMismatches(*image, 25, 25, 74, 74, kSquareColour, ToBytes(kClearColour)), 0);
}

// Pixel buffers work under Xvfb with Mesa, so the probe picks them; the hidden-window run
// really renders through a window; with no display named the renderer takes an EGL context.
TEST_F(CRenderToTextureTest, RendersInTheContextKindUnderTest)
{
    CRenderToTexture renderer;
    SRenderToTextureConfig config = UnitSquareConfig(UnitSquareScene(), true, kClearColour);
    ASSERT_TRUE(renderer.GetRenderResult(config).valid());
    const int forced = RenderFixtures::ContextKindUnderTest();
    const bool headless = Platform::ChosenRenderPlatform() == Platform::ERenderPlatform::Headless;
    // A forced kind wins; otherwise a headless platform gives 3 (EGL) and one with a display gives
    // 1 (pixel buffer). Kind 2, the hidden window, is expected only when forced.
    const int expected = forced != 0 ? forced : headless ? 3 : 1;
    EXPECT_EQ(Vantrel::Testing::ContextKind(), expected);
    EXPECT_EQ(Vantrel::Testing::RenderingContext()->getTraits()->pbuffer, expected == 1);
}

TEST_F(CRenderToTextureTest, PerspectiveProjectionFramesByFieldOfView)
{
    // From 10 units away a 2-unit square spans tan(a/2) = 0.1, half of a view with tan(fovy/2) = 0.2.
    CRenderToTexture renderer;
    osg::ref_ptr<osg::Group> scene = new osg::Group;
    scene->addChild(TexturedRectangle(-1.0f, -1.0f, 1.0f, 1.0f, 0.0f, kSquareColour).get());
    SRenderToTextureConfig config = UnitSquareConfig(scene, true, kClearColour);
    config.projection = 1;
    // The field of view is given in degrees: 2 * atan(0.2) is about 22.62. The square fills half
    // of the view, hence the same 25 to 74 as in the orthographic tests.
    config.fovy = 2.0 * std::atan(0.2) * 180.0 / 3.14159265358979323846;
    config.aspectRatio = 1.0;
    osg::ref_ptr<osg::Image> image = renderer.GetRenderResult(config);
    ASSERT_TRUE(image.valid());
    EXPECT_EQ(CountMismatches(*image, 25, 25, 74, 74, kSquareColour, ToBytes(kClearColour)), 0);
}

// One long-lived renderer follows every change of size and pixel format, in either context kind.
TEST_F(CRenderToTextureTest, EachRenderHasItsOwnSizeAndFormat)
{
    struct Case {
        int width, height;
        bool rgba;
    };
    // The order makes the image shrink, grow, change shape and return to an earlier size, with the
    // format switching in between. At 150 pixels an RGB row has 450 bytes, not a multiple of 4, so
    // the size check there would also catch padded rows: 54000 bytes are expected, not 54240.
    const Case cases[] = {{100, 100, true}, {60, 40, false}, {100, 100, true}, {20, 80, true}, {150, 120, false}, {64, 64, false}};
    for (int kind : RenderFixtures::ContextKindsAtHand()) {
        // Forced before the renderer is constructed, since construction is what makes the next
        // render build a new context.
        Vantrel::Testing::ForceContextKind(kind);
        CRenderToTexture renderer;
        SRenderToTextureConfig setup = UnitSquareConfig(UnitSquareScene(), true, kClearColour);
        ASSERT_TRUE(renderer.GetRenderResult(setup).valid());
        for (const Case& c : cases) {
            SCOPED_TRACE(RenderFixtures::ContextKindName(kind) + " " + std::to_string(c.width) + "x" +
                         std::to_string(c.height) + (c.rgba ? " RGBA" : " RGB"));
            // The null node keeps the scene from the setup render, so only size and format vary
            // between cases.
            SRenderToTextureConfig config = UnitSquareConfig(nullptr, c.rgba, kClearColour);
            config.width = c.width;
            config.height = c.height;
            osg::ref_ptr<osg::Image> image = renderer.GetRenderResult(config);
            ASSERT_TRUE(image.valid());
            ASSERT_EQ(image->s(), c.width);
            ASSERT_EQ(image->t(), c.height);
            ASSERT_EQ(osg::Image::computeNumComponents(image->getPixelFormat()), c.rgba ? 4u : 3u);
            ASSERT_EQ(image->getTotalSizeInBytes(),
                      static_cast<unsigned int>(c.width * c.height * (c.rgba ? 4 : 3)));
            // An RGB image stores no alpha, so its background is compared as opaque. The square's
            // colour has alpha 255 already and fits both formats.
            Rgba outside = ToBytes(kClearColour);
            if (!c.rgba) {
                outside.a = 255;
            }
            // The square covers the middle half of the view on both axes.
            EXPECT_EQ(CountMismatches(*image, c.width / 4, c.height / 4, c.width * 3 / 4 - 1,
                                      c.height * 3 / 4 - 1, kSquareColour, outside),
                      0);
        }
    }
}

// A size of zero or less yields a null image. For the one-shot call, 3000000000 becomes
// -1294967296 in a 32-bit int and is refused in the same way.
TEST_F(CRenderToTextureTest, NonPositiveSizeGivesNoImage)
{
    CRenderToTexture renderer;
    SRenderToTextureConfig config = UnitSquareConfig(UnitSquareScene(), true, kClearColour);
    config.width = 0;
    EXPECT_FALSE(renderer.GetRenderResult(config).valid());
    config.width = -5;
    EXPECT_FALSE(renderer.GetRenderResult(config).valid());
    // Sizes beyond the int range arrive negative through the one-shot function.
    EXPECT_FALSE(Vantrel::RenderToTexture({0, 0, 10}, {0, 0, 0}, {0, 1, 0}, {2.0f, 2.0f}, UnitSquareScene(), true,
                                          3000000000u, 100, kClearColour)
                     .valid());

    // The renderer is still usable afterwards.
    SRenderToTextureConfig valid = UnitSquareConfig(nullptr, true, kClearColour);
    // Only validity and size are checked, so this does not settle which scene is drawn after a
    // refused configuration.
    osg::ref_ptr<osg::Image> image = renderer.GetRenderResult(valid);
    ASSERT_TRUE(image.valid());
    EXPECT_EQ(image->s(), 100);
}

// Destruct releases the machinery but does not end the object's use: the next render sets
// everything up again. The scene is passed anew, so the test does not rely on the old one
// outliving Destruct.
TEST_F(CRenderToTextureTest, RenderAfterDestructRebuildsTheRenderer)
{
    for (int kind : RenderFixtures::ContextKindsAtHand()) {
        SCOPED_TRACE(RenderFixtures::ContextKindName(kind));
        Vantrel::Testing::ForceContextKind(kind);
        CRenderToTexture renderer;
        SRenderToTextureConfig config = UnitSquareConfig(UnitSquareScene(), true, kClearColour);
        ASSERT_TRUE(renderer.GetRenderResult(config).valid());
        ASSERT_EQ(Vantrel::Testing::ContextKind(), kind);

        renderer.Destruct();
        // Destruct twice is harmless.
        renderer.Destruct();
        SRenderToTextureConfig again = UnitSquareConfig(UnitSquareScene(), true, kClearColour);
        osg::ref_ptr<osg::Image> image = renderer.GetRenderResult(again);
        ASSERT_TRUE(image.valid());
        EXPECT_EQ(CountMismatches(*image, 25, 25, 74, 74, kSquareColour, ToBytes(kClearColour)), 0);
    }
}

// What a render gives in each context kind, as raw bytes.
std::vector<unsigned char> RenderBytes(int kind, SRenderToTextureConfig config)
{
    // The configuration is taken by value because rendering replaces its node. The caller's copy
    // keeps the original scene and can be used unchanged for the next kind.
    Vantrel::Testing::ForceContextKind(kind);
    CRenderToTexture renderer;
    osg::ref_ptr<osg::Image> image = renderer.GetRenderResult(config);
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and cannot be
    // used in a function that returns one.
    EXPECT_EQ(Vantrel::Testing::ContextKind(), kind);
    if (!image.valid()) {
        return {};
    }
    return {image->data(), image->data() + image->getTotalSizeInBytes()};
}

TEST_F(CRenderToTextureTest, HiddenWindowRendersTheSamePixelsAsThePixelBuffer)
{
    if (!Platform::DisplayAvailable()) {
        GTEST_SKIP() << "no X display";
    }
    // Two overlapping squares with partial alpha, so depth and the alpha channel both show.
    osg::ref_ptr<osg::Group> scene = new osg::Group;
    // The rectangles share the area from -0.2 to 0.3 across and -0.3 to 0.2 up, at different
    // depths, so a wrong depth order changes pixels there.
    scene->addChild(TexturedRectangle(-0.7f, -0.6f, 0.3f, 0.2f, 0.0f, {250, 10, 10, 128}).get());
    scene->addChild(TexturedRectangle(-0.2f, -0.3f, 0.8f, 0.9f, 1.0f, {10, 250, 60, 200}).get());
    for (bool rgba : {true, false}) {
        SCOPED_TRACE(rgba ? "RGBA" : "RGB");
        SRenderToTextureConfig config = UnitSquareConfig(scene, rgba, kClearColour);
        // Odd sizes leave RGB rows of 369 bytes, not a multiple of 4, so a difference in row
        // alignment between the kinds would show.
        config.width = 123;
        config.height = 77;
        const std::vector<unsigned char> pixelBuffer = RenderBytes(1, config);
        const std::vector<unsigned char> window = RenderBytes(2, config);
        // Guards the comparison below: two failed renders would both give empty vectors and
        // compare equal. RGB needs 28413 bytes and RGBA 37884.
        ASSERT_EQ(pixelBuffer.size(), static_cast<std::size_t>(123 * 77 * (rgba ? 4 : 3)));
        EXPECT_TRUE(pixelBuffer == window);
    }
}

// The native window is destroyed while the renderer still holds its context. The next render must
// notice the loss and make a new context instead of drawing into the dead one.
TEST_F(CRenderToTextureTest, DestroyedHiddenWindowIsCreatedAgain)
{
    if (!Platform::DisplayAvailable()) {
        GTEST_SKIP() << "no X display";
    }
    Vantrel::Testing::ForceContextKind(2);
    CRenderToTexture renderer;
    SRenderToTextureConfig config = UnitSquareConfig(UnitSquareScene(), true, kClearColour);
    ASSERT_TRUE(renderer.GetRenderResult(config).valid());
    osg::GraphicsContext* lost = Vantrel::Testing::RenderingContext();
    ASSERT_TRUE(RenderFixtures::DestroyNativeWindow(lost));

    SRenderToTextureConfig again = UnitSquareConfig(UnitSquareScene(), true, kClearColour);
    osg::ref_ptr<osg::Image> image = renderer.GetRenderResult(again);
    ASSERT_TRUE(image.valid());
    EXPECT_NE(Vantrel::Testing::RenderingContext(), lost);
    EXPECT_EQ(CountMismatches(*image, 25, 25, 74, 74, kSquareColour, ToBytes(kClearColour)), 0);
}

TEST_F(CRenderToTextureTest, RendersFromSeveralThreadsComeOutWhole)
{
    CRenderToTexture renderer;
    SRenderToTextureConfig setup = UnitSquareConfig(UnitSquareScene(), true, kClearColour);
    ASSERT_TRUE(renderer.GetRenderResult(setup).valid());
    // Each thread asks for its own size; the lock keeps every render whole.
    std::vector<int> mismatches(4, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The index is captured by value because the loop changes it while the thread runs.
        threads.emplace_back([&renderer, &mismatches, t] {
            int bad = 0;
            for (int round = 0; round < 3; ++round) {
                // Sides are 40, 60, 80 and 100, so an image mixed up with another thread's has the
                // wrong size. For 60 the square covers 15 to 44.
                const int side = 40 + 20 * t;
                // Each round has a configuration of its own, as GetRenderResult may write to it.
                // The null node makes all threads draw the scene from the setup render.
                SRenderToTextureConfig config = UnitSquareConfig(nullptr, true, kClearColour);
                config.width = config.height = side;
                osg::ref_ptr<osg::Image> image = renderer.GetRenderResult(config);
                if (!image.valid() || image->s() != side || image->t() != side) {
                    // A missing or wrongly sized image counts as one mismatch and is skipped, as
                    // its pixels cannot be compared at the expected positions.
                    ++bad;
                    continue;
                }
                bad += CountMismatches(*image, side / 4, side / 4, side * 3 / 4 - 1, side * 3 / 4 - 1,
                                       kSquareColour, ToBytes(kClearColour));
            }
            mismatches[t] = bad;
        });
    }
    // The threads use the renderer and the vector by reference, so all must be joined before the
    // results are read and these locals go away.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
