/*
 * Covers two parts of the model preview: what PreviewModel does when nothing can be loaded, and
 * the camera that CreateHudCamera builds around a text label. The first test looks at the console
 * line and the returned box. The camera tests pass a label in and then inspect that same object,
 * because the call is expected to set the label's colour, position, size and font as well as to
 * build the camera.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <osg/Camera>
#include <osg/Geode>
#include <osgText/Font>
#include <osgText/Text>
#include <string>
#include <vector>

#include "Scene/PickHandler.h"
#include "Scene/Preview.h"
#include "Scene/SceneText.h"
#include "support/TestSupport.h"

namespace {

// A box already counts as not valid when one axis has its maximum below its minimum, so the loop
// also demands the untouched empty state on all three axes.
void ExpectInvalid(const osg::BoundingBoxImpl<osg::Vec3f>& box)
{
    EXPECT_FALSE(box.valid());
    for (int axis = 0; axis < 3; ++axis) {
        EXPECT_EQ(box._min[axis], FLT_MAX);
        EXPECT_EQ(box._max[axis], -FLT_MAX);
    }
}

// Returning at all shows that no window loop ran: nobody is there to close it.
TEST(PreviewModel, NothingReadableSaysNoDataAndReturnsInvalidBox)
{
    TestSupport::TempDir folder;
    TestSupport::WriteFile(folder.Path() / "broken.osgb", "not a scene");
    // The two lists reach the same outcome by different routes: no files at all, and files that
    // fail because one is absent and the other has unreadable content.
    const std::vector<std::vector<std::string>> lists = {
        {},
        {(folder.Path() / "missing.osgb").string(), (folder.Path() / "broken.osgb").string()},
    };
    for (const std::vector<std::string>& files : lists) {
        // GetCapturedStdout ends the capture, so it has to be started again for each list. The
        // comparison is exact, so one extra line of output fails the test.
        testing::internal::CaptureStdout();
        const osg::BoundingBoxImpl<osg::Vec3f> box = Vantrel::PreviewModel(files);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(ConsoleText::kNoDataLoaded) + "\n");
        ExpectInvalid(box);
    }
}

TEST(HudCamera, DrawsLabelOnTopInFixedScreenSpace)
{
    osg::ref_ptr<osgText::Text> label = new osgText::Text;
    label->setText(ConsoleText::kPreviewLabel, osgText::String::ENCODING_UTF8);
    osg::ref_ptr<osg::Camera> camera = Vantrel::CreateHudCamera(label);

    EXPECT_EQ(camera->getReferenceFrame(), osg::Transform::ABSOLUTE_RF);
    EXPECT_EQ(camera->getRenderOrder(), osg::Camera::POST_RENDER);
    EXPECT_EQ(camera->getClearMask(), static_cast<GLbitfield>(GL_DEPTH_BUFFER_BIT));
    double left, right, bottom, top, zNear, zFar;
    // The call gives false for a projection that is not orthographic, and the six values would
    // then mean nothing, so the test stops here in that case.
    ASSERT_TRUE(camera->getProjectionMatrixAsOrtho(left, right, bottom, top, zNear, zFar));
    EXPECT_DOUBLE_EQ(left, 0.0);
    EXPECT_DOUBLE_EQ(right, 1280.0);
    EXPECT_DOUBLE_EQ(bottom, 0.0);
    EXPECT_DOUBLE_EQ(top, 1024.0);

    ASSERT_EQ(camera->getNumChildren(), 1u);
    osg::Geode* geode = camera->getChild(0)->asGeode();
    ASSERT_NE(geode, nullptr);
    EXPECT_FALSE(geode->getCullingActive());
    // Masking with ON tests the on/off bit alone, so OFF passes with or without OVERRIDE or
    // PROTECTED.
    EXPECT_EQ(geode->getStateSet()->getMode(GL_LIGHTING) & osg::StateAttribute::ON, 0u);
    EXPECT_EQ(geode->getStateSet()->getMode(GL_DEPTH_TEST) & osg::StateAttribute::ON, 0u);
    ASSERT_EQ(geode->getNumDrawables(), 1u);
    EXPECT_EQ(geode->getDrawable(0), label.get());

    EXPECT_EQ(label->getColor(), osg::Vec4(1, 1, 0, 1));
    EXPECT_EQ(label->getPosition(), osg::Vec3(50, 200, 0));
    EXPECT_FLOAT_EQ(label->getCharacterHeight(), 20.0f);
    EXPECT_EQ(label->getDataVariance(), osg::Object::DYNAMIC);
    // The label's text is the UTF-8 instruction decoded to code points.
    EXPECT_EQ(label->getText().createUTF8EncodedString(), ConsoleText::kPreviewLabel);
}

// A font without Chinese glyphs draws every Chinese character as the same missing-glyph box
// it draws for an unassigned code point.
TEST(HudCamera, LabelFontHasChineseGlyphs)
{
    osg::ref_ptr<osgText::Text> label = new osgText::Text;
    label->setText(ConsoleText::kPreviewLabel, osgText::String::ENCODING_UTF8);
    osg::ref_ptr<osg::Camera> camera = Vantrel::CreateHudCamera(label);
    osgText::Font* font = label->getFont();
    ASSERT_NE(font, nullptr);
    ASSERT_FALSE(font->getFileName().empty());

    const osgText::FontResolution resolution(32, 32);
    osg::ref_ptr<osgText::Glyph> unassigned = font->getGlyph(resolution, 0xE000);
    for (unsigned int codePoint : {0x952Eu /* key */, 0x7ED8u /* draw */, 0x9000u /* leave */}) {
        osg::ref_ptr<osgText::Glyph> glyph = font->getGlyph(resolution, codePoint);
        ASSERT_NE(glyph, nullptr);
        ASSERT_GT(glyph->s(), 0);
        // Size is compared before content, so std::equal never runs past the end of the shorter
        // bitmap. If the font gives no glyph for 0xE000, there is no box to match and the result
        // is false.
        const bool sameAsMissing =
            unassigned != nullptr && glyph->s() == unassigned->s() && glyph->t() == unassigned->t() &&
            glyph->getTotalSizeInBytes() == unassigned->getTotalSizeInBytes() &&
            std::equal(glyph->data(), glyph->data() + glyph->getTotalSizeInBytes(), unassigned->data());
        EXPECT_FALSE(sameAsMissing) << "code point " << std::hex << codePoint;
    }
}

}  // namespace
