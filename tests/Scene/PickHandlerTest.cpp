/*
 * Replays scripted key and mouse events on the pick handler and checks the selection box, the
 * picked points and the outline it leaves behind. Steps become GUI events and go one at a time to
 * handle, together with a view whose camera looks straight down on a sloping plane, so a pixel
 * position predicts the picked point. The handler keeps its state between events, which makes the
 * order of the steps part of each case. Every test starts with a new handler. Two further tests
 * look at the outline's geometry and at picking without a usable view or model.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <osg/Geode>
#include <osg/Geometry>
#include <osgGA/GUIEventAdapter>
#include <osgViewer/GraphicsWindow>
#include <osgViewer/View>
#include <string>
#include <vector>

#include "Scene/PickHandler.h"

namespace {

// A plane sloping up along x (z = x / 10) over 0..80 x 0..100, seen straight from above
// by an orthographic camera whose 100 x 100 pixel viewport maps one pixel to one unit:
// the pixel (x, y) picks the point (x, y, x / 10), and x > 80 misses the model.
osg::ref_ptr<osg::Node> MakeSlope()
{
    // The height rises with x only, so a wrong x in a pick also shows up as a wrong z.
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    vertices->push_back({0.0f, 0.0f, 0.0f});
    vertices->push_back({80.0f, 0.0f, 8.0f});
    vertices->push_back({80.0f, 100.0f, 8.0f});
    vertices->push_back({0.0f, 100.0f, 0.0f});
    osg::ref_ptr<osg::Geometry> quad = new osg::Geometry;
    quad->setVertexArray(vertices);
    quad->addPrimitiveSet(new osg::DrawArrays(GL_QUADS, 0, 4));
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    geode->addDrawable(quad);
    return geode;
}

// The view takes mouse positions as its camera's when the event state names the camera's
// window; an embedded window of 100 x 100 pixels stands in for the preview's.
osg::ref_ptr<osgViewer::View> MakeTopView(osg::Node* model)
{
    osg::ref_ptr<osgViewer::View> view = new osgViewer::View;
    view->setSceneData(model);
    osg::Camera* camera = view->getCamera();
    osg::ref_ptr<osgViewer::GraphicsWindowEmbedded> window =
        new osgViewer::GraphicsWindowEmbedded(0, 0, 100, 100);
    camera->setGraphicsContext(window);
    // The view looks here, not in the event passed to the handler, to learn which window the
    // pointer is in, so the state must name the camera's window and the same 100 x 100 range.
    osgGA::GUIEventAdapter* state = view->getEventQueue()->getCurrentEventState();
    state->setGraphicsContext(window);
    state->setInputRange(0.0f, 0.0f, 100.0f, 100.0f);
    // Without this a y measured from the top would be mirrored, and pixel (70, 30) would pick y =
    // 70.
    state->setMouseYOrientation(osgGA::GUIEventAdapter::Y_INCREASING_UPWARDS);
    camera->setViewport(0, 0, 100, 100);
    // From z = 100 the near and far planes at 1 and 200 take in heights from 99 down to -100, so
    // the whole slope from 0 to 8 is visible.
    camera->setProjectionMatrixAsOrtho(0.0, 100.0, 0.0, 100.0, 1.0, 200.0);
    camera->setViewMatrixAsLookAt({0.0, 0.0, 100.0}, {0.0, 0.0, 0.0}, {0.0, 1.0, 0.0});
    return view;
}

enum class Kind { Key, Move, Drag, Release };

// One scripted input. keyOrButton is the key for Key and the mouse button for Drag and Release;
// Move leaves it 0. Key steps carry the position (0, 0).
struct Step {
    Kind kind;
    int keyOrButton;
    float x;
    float y;
};

constexpr int kLeft = osgGA::GUIEventAdapter::LEFT_MOUSE_BUTTON;
constexpr int kRight = osgGA::GUIEventAdapter::RIGHT_MOUSE_BUTTON;
constexpr int kMiddle = osgGA::GUIEventAdapter::MIDDLE_MOUSE_BUTTON;

Step Key(int key) { return {Kind::Key, key, 0.0f, 0.0f}; }
Step Move(float x, float y) { return {Kind::Move, 0, x, y}; }
Step Drag(float x, float y) { return {Kind::Drag, kLeft, x, y}; }
Step Release(int button, float x, float y) { return {Kind::Release, button, x, y}; }

osg::ref_ptr<osgGA::GUIEventAdapter> MakeEvent(const Step& step)
{
    osg::ref_ptr<osgGA::GUIEventAdapter> event = new osgGA::GUIEventAdapter;
    // The range and y direction repeat those set up in MakeTopView, so a step's x and y mean the
    // same pixel in both places.
    event->setInputRange(0.0f, 0.0f, 100.0f, 100.0f);
    event->setMouseYOrientation(osgGA::GUIEventAdapter::Y_INCREASING_UPWARDS);
    event->setX(step.x);
    event->setY(step.y);
    switch (step.kind) {
        case Kind::Key:
            event->setEventType(osgGA::GUIEventAdapter::KEYDOWN);
            event->setKey(step.keyOrButton);
            break;
        case Kind::Move:
            event->setEventType(osgGA::GUIEventAdapter::MOVE);
            break;
        case Kind::Drag:
            event->setEventType(osgGA::GUIEventAdapter::DRAG);
            // A drag reports the buttons being held, as a mask, while a release names the one
            // button that changed, so the two kinds fill different fields.
            event->setButtonMask(static_cast<unsigned int>(step.keyOrButton));
            break;
        case Kind::Release:
            event->setEventType(osgGA::GUIEventAdapter::RELEASE);
            event->setButton(step.keyOrButton);
            break;
    }
    return event;
}

// The corners count only when valid is true; otherwise the test expects the untouched empty box.
struct Box {
    bool valid;
    osg::Vec3f min;
    osg::Vec3f max;
};

// Has to stay above kSequences, which copies it while globals are initialised in the order they
// are defined.
const Box kNoBox{false, {}, {}};

struct Sequence {
    const char* name;
    std::vector<Step> steps;
    Box box;
    // Expected after the last step. It stays true when a finishing click comes before there are
    // two points, since that click is ignored.
    bool drawing;
    // Two at most in the table: once the first corner is set, further clicks and moves replace the
    // second instead of adding a third.
    std::size_t points;
    // One after a move has hit the model with a first corner set. Clicks alone draw no outline,
    // and starting again removes the old one.
    unsigned int outlines;
};

void PrintTo(const Sequence& sequence, std::ostream* out) { *out << sequence.name; }

class PickHandlerSequence : public testing::TestWithParam<Sequence> {};

TEST_P(PickHandlerSequence, EndsInExpectedState)
{
    const Sequence& sequence = GetParam();
    osg::ref_ptr<osg::Node> model = MakeSlope();
    osg::ref_ptr<osgViewer::View> view = MakeTopView(model);
    osg::ref_ptr<Vantrel::CPickHandler> handler = new Vantrel::CPickHandler;

    for (const Step& step : sequence.steps) {
        // False leaves the event open to other handlers, even when this one has used it.
        EXPECT_FALSE(handler->handle(*MakeEvent(step), *view));
    }

    const osg::BoundingBoxImpl<osg::Vec3f>& box = handler->selectionBox;
    // This must stop the test on a mismatch, because the branch below trusts the expected flag to
    // describe the actual box.
    ASSERT_EQ(box.valid(), sequence.box.valid);
    if (sequence.box.valid) {
        for (int axis = 0; axis < 3; ++axis) {
            // A pick is computed through the camera matrices and an intersection with the plane,
            // so it is close to the predicted point but need not be equal.
            EXPECT_NEAR(box._min[axis], sequence.box.min[axis], 1e-3) << "axis " << axis;
            EXPECT_NEAR(box._max[axis], sequence.box.max[axis], 1e-3) << "axis " << axis;
        }
    } else {
        // A box that was never set still has the inverted bounds of an empty one.
        EXPECT_EQ(box._min.x(), FLT_MAX);
        EXPECT_EQ(box._max.x(), -FLT_MAX);
    }
    EXPECT_EQ(handler->drawing, sequence.drawing);
    EXPECT_EQ(handler->pickedPoints.size(), sequence.points);
    EXPECT_EQ(handler->outlineGeode->getNumDrawables(), sequence.outlines);
}

// The first row clicks at (70, 30), height 7, and hovers at (20, 60), height 2. Neither is the
// lower corner on all axes, so sorting gives (20, 30, 2) to (70, 60, 7). The finishing click picks
// nothing itself: in the row that releases at (0, 0) the box still ends at the last hovered point.
// The plane stops at x = 80, so steps at 90 and 95 are misses, and they keep the points already
// picked.
const Sequence kSequences[] = {
    {"ClickMoveRightClickGivesBoxSortedPerAxis",
     {Key('p'), Release(kLeft, 70, 30), Move(20, 60), Release(kRight, 20, 60)},
     {true, {20, 30, 2}, {70, 60, 7}},
     false,
     2,
     1},
    {"UpperCasePStartsDrawing",
     {Key('P'), Release(kLeft, 10, 90), Move(40, 20), Release(kRight, 40, 20)},
     {true, {10, 20, 1}, {40, 90, 4}},
     false,
     2,
     1},
    {"MiddleButtonFinishesToo",
     {Key('p'), Release(kLeft, 10, 10), Move(30, 40), Release(kMiddle, 30, 40)},
     {true, {10, 10, 1}, {30, 40, 3}},
     false,
     2,
     1},
    {"FinishWithOnePointIsIgnoredAndDrawingGoesOn",
     {Key('p'), Release(kLeft, 70, 30), Release(kRight, 70, 30)},
     kNoBox,
     true,
     1,
     0},
    {"DrawingGoesOnAfterIgnoredFinish",
     {Key('p'), Release(kLeft, 70, 30), Release(kRight, 70, 30), Move(50, 50), Release(kRight, 50, 50)},
     {true, {50, 30, 5}, {70, 50, 7}},
     false,
     2,
     1},
    {"SecondDrawingGivesSecondBox",
     {Key('p'), Release(kLeft, 10, 10), Move(30, 40), Release(kRight, 30, 40), Key('p'),
      Release(kLeft, 50, 50), Move(60, 80), Release(kRight, 60, 80)},
     {true, {50, 50, 5}, {60, 80, 6}},
     false,
     2,
     1},
    {"RestartAfterFinishedDrawingKeepsFirstBoxAndClearsOutline",
     {Key('p'), Release(kLeft, 10, 10), Move(30, 40), Release(kRight, 30, 40), Key('P')},
     {true, {10, 10, 1}, {30, 40, 3}},
     true,
     0,
     0},
    {"MovesBeforeFirstClickDrawNothing",
     {Key('p'), Move(20, 20), Move(40, 40), Release(kRight, 40, 40)},
     kNoBox,
     true,
     0,
     0},
    {"LaterClicksReplaceSecondCorner",
     {Key('p'), Release(kLeft, 10, 10), Release(kLeft, 30, 30), Release(kLeft, 50, 60),
      Release(kRight, 50, 60)},
     {true, {10, 10, 1}, {50, 60, 5}},
     false,
     2,
     0},
    {"LastHoveredPointIsSecondCorner",
     {Key('p'), Release(kLeft, 10, 10), Move(30, 30), Move(60, 70), Release(kRight, 0, 0)},
     {true, {10, 10, 1}, {60, 70, 6}},
     false,
     2,
     1},
    {"MissesChangeNothing",
     {Key('p'), Release(kLeft, 90, 50), Release(kLeft, 20, 20), Move(95, 60), Release(kRight, 95, 60)},
     kNoBox,
     true,
     1,
     0},
    {"DragIsNoMove", {Key('p'), Release(kLeft, 20, 20), Drag(40, 40)}, kNoBox, true, 1, 0},
    {"NothingHappensWithoutP",
     {Release(kLeft, 10, 10), Move(30, 40), Release(kLeft, 30, 40), Release(kRight, 30, 40)},
     kNoBox,
     false,
     0,
     0},
    {"OtherKeysDoNotStartDrawing",
     {Key('q'), Key(osgGA::GUIEventAdapter::KEY_Escape), Release(kLeft, 10, 10), Move(30, 40),
      Release(kRight, 30, 40)},
     kNoBox,
     false,
     0,
     0},
};

// The names become part of the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Sequences, PickHandlerSequence, testing::ValuesIn(kSequences),
                         [](const testing::TestParamInfo<Sequence>& param) { return param.param.name; });

TEST(PickHandler, OutlineIsYellowBoxOfBothCorners)
{
    osg::ref_ptr<osg::Node> model = MakeSlope();
    osg::ref_ptr<osgViewer::View> view = MakeTopView(model);
    osg::ref_ptr<Vantrel::CPickHandler> handler = new Vantrel::CPickHandler;
    // There is no finishing click, so the outline examined is the one drawn while the user is
    // still hovering.
    for (const Step& step : {Key('p'), Release(kLeft, 70, 30), Move(20, 60)}) {
        handler->handle(*MakeEvent(step), *view);
    }
    ASSERT_EQ(handler->outlineGeode->getNumDrawables(), 1u);
    const osg::Geometry* outline = handler->outlineGeode->getDrawable(0)->asGeometry();
    ASSERT_NE(outline, nullptr);
    const auto* colours = dynamic_cast<const osg::Vec4Array*>(outline->getColorArray());
    ASSERT_NE(colours, nullptr);
    ASSERT_FALSE(colours->empty());
    EXPECT_EQ((*colours)[0], osg::Vec4f(1, 1, 0, 1));
    const auto* vertices = dynamic_cast<const osg::Vec3Array*>(outline->getVertexArray());
    ASSERT_NE(vertices, nullptr);
    // Starts empty and grows over the outline's vertices, so the result does not depend on the
    // order of the corners.
    osg::BoundingBox drawn;
    for (const osg::Vec3f& vertex : *vertices) {
        drawn.expandBy(vertex);
    }
    // The bounds equal the two picks exactly, (70, 30, 7) and (20, 60, 2), so the outline is drawn
    // without any enlargement.
    EXPECT_NEAR(drawn.xMin(), 20, 1e-3);
    EXPECT_NEAR(drawn.xMax(), 70, 1e-3);
    EXPECT_NEAR(drawn.yMin(), 30, 1e-3);
    EXPECT_NEAR(drawn.yMax(), 60, 1e-3);
    EXPECT_NEAR(drawn.zMin(), 2, 1e-3);
    EXPECT_NEAR(drawn.zMax(), 7, 1e-3);
}

TEST(PickHandler, PickNeedsAView)
{
    // Implements just the calls the interface demands. It is an action adapter but not a view, so
    // it offers no camera to pick through.
    struct NotAView : osgGA::GUIActionAdapter {
        void requestRedraw() override {}
        void requestContinuousUpdate(bool) override {}
        void requestWarpPointer(float, float) override {}
    } actions;
    osg::ref_ptr<Vantrel::CPickHandler> handler = new Vantrel::CPickHandler;
    // Set directly in place of pressing p, so that the release would count as a first corner if
    // the pick could work.
    handler->drawing = true;
    const auto click = MakeEvent(Release(kLeft, 20, 20));
    EXPECT_FALSE(handler->Pick(*click, actions));
    EXPECT_FALSE(handler->handle(*click, actions));
    EXPECT_TRUE(handler->pickedPoints.empty());

    osg::ref_ptr<osgViewer::View> emptyView = MakeTopView(new osg::Group);
    // The result tells whether there was a view to pick in, not whether anything was hit: with an
    // empty scene it is true and no point is added.
    EXPECT_TRUE(handler->Pick(*click, *emptyView));
    EXPECT_TRUE(handler->pickedPoints.empty());
}

}  // namespace
