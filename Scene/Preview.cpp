/*
 * Shows a model in a viewer window and returns the box the user drew on it. PreviewModel puts the
 * model, the handler's outline geode and a head-up label under one root and runs the viewer until
 * it ends. Meanwhile the viewer passes events to the handler, which collects up to two picked
 * points, redraws the outline from them and stores the finished box. That stored box is the
 * result, so it has to be read after the run.
 */
#include "Scene/Preview.h"

#include <iostream>
#include <osg/Geometry>
#include <osg/StateSet>
#include <osgDB/FileUtils>
#include <osgGA/TrackballManipulator>
#include <osgUtil/LineSegmentIntersector>
#include <osgViewer/View>
#include <osgViewer/Viewer>

#include "Platform/Platform.h"
#include "Scene/Bounds.h"
#include "Scene/PickHandler.h"
#include "Scene/SceneCheck.h"
#include "Scene/SceneIO.h"
#include "Scene/SceneText.h"

namespace Vantrel {
namespace {

const osg::Vec4f kOutlineColour(1.0f, 1.0f, 0.0f, 1.0f);
const osg::Vec4f kLabelColour(1.0f, 1.0f, 0.0f, 1.0f);
const char* const kLabelFont = "fonts//simhei.ttf";

// The label font: the one in the scene database's data path, else an installed font with
// Chinese glyphs, so the label never shows empty boxes.
std::string LabelFont()
{
    // findDataFile returns an empty string when the font is not on the data path. If the platform
    // has no fallback either, the original name is returned.
    if (!osgDB::findDataFile(kLabelFont).empty()) {
        return kLabelFont;
    }
    const std::string fallback = Platform::ChineseFontFile();
    return fallback.empty() ? std::string(kLabelFont) : fallback;
}

}  // namespace

// The corners may come in either order: (3, 1, 5) and (1, 4, 5) give minimum (1, 1, 5) and maximum
// (3, 4, 5). Coordinates are narrowed from double to float.
osg::BoundingBoxImpl<osg::Vec3f> BoxOfPoints(const osg::Vec3d& a, const osg::Vec3d& b)
{
    osg::BoundingBoxImpl<osg::Vec3f> box;
    for (int axis = 0; axis < 3; ++axis) {
        box._min[axis] = static_cast<float>(osg::minimum(a[axis], b[axis]));
        box._max[axis] = static_cast<float>(osg::maximum(a[axis], b[axis]));
    }
    return box;
}

bool CPickHandler::handle(const osgGA::GUIEventAdapter& ea, osgGA::GUIActionAdapter& aa)
{
    switch (ea.getEventType()) {
        case osgGA::GUIEventAdapter::KEYDOWN:
            if (ea.getKey() == 'p' || ea.getKey() == 'P') {
                // P also restarts a drawing in progress. The last finished selectionBox is kept
                // until another drawing is finished.
                drawing = true;
                pickedPoints.clear();
                outlineGeode->removeDrawables(0, outlineGeode->getNumDrawables());
            }
            break;
        case osgGA::GUIEventAdapter::MOVE:
            // The mouse is ignored until a first corner exists; otherwise a mere move would fix
            // it. If the pick misses the model, the earlier second corner stays and the outline is
            // redrawn unchanged.
            if (drawing && !pickedPoints.empty()) {
                Pick(ea, aa);
                if (pickedPoints.size() == 2) {
                    RedrawOutline();
                }
            }
            break;
        case osgGA::GUIEventAdapter::RELEASE:
            if (!drawing) {
                break;
            }
            // A left release picks a corner: the first if there is none yet, otherwise a new
            // second one. It never ends the drawing.
            if (ea.getButton() == osgGA::GUIEventAdapter::LEFT_MOUSE_BUTTON) {
                Pick(ea, aa);
            } else if (pickedPoints.size() > 1) {
                // Needs two points; with fewer, the release does nothing and drawing goes on. The
                // outline stays in the scene until the next P.
                selectionBox = BoxOfPoints(pickedPoints[0], pickedPoints[1]);
                drawing = false;
            }
            break;
        default:
            break;
    }
    return false;
}

// True means that a view was found, not that something was hit; a miss leaves pickedPoints as they
// were.
bool CPickHandler::Pick(const osgGA::GUIEventAdapter& ea, osgGA::GUIActionAdapter& aa)
{
    auto* view = dynamic_cast<osgViewer::View*>(&aa);
    if (view == nullptr) {
        return false;
    }
    osgUtil::LineSegmentIntersector::Intersections intersections;
    if (view->computeIntersections(ea.getX(), ea.getY(), intersections, 0xffffffffu) &&
        !intersections.empty()) {
        // Intersections are sorted along the line of sight, so the first is the one nearest the
        // viewer.
        const osg::Vec3d point = intersections.begin()->getWorldIntersectPoint();
        if (!pickedPoints.empty()) {
            // Drops the old second corner but keeps the first: with A and B stored, a hit at C
            // leaves A and C.
            pickedPoints.resize(1);
        }
        pickedPoints.push_back(point);
    }
    return true;
}

// Needs two picked points, which the caller checks. The scale of 1.0 draws the box at its true
// size.
void CPickHandler::RedrawOutline()
{
    osg::ref_ptr<osg::Geometry> outline =
        CreateGeometryBoundingBox(BoxOfPoints(pickedPoints[0], pickedPoints[1]), 1.0, kOutlineColour);
    // Replaced during event handling while the previous frame may still be drawing.
    outline->setDataVariance(osg::Object::DYNAMIC);
    outlineGeode->removeDrawables(0, outlineGeode->getNumDrawables());
    outlineGeode->addDrawable(outline);
}

osg::Camera* CreateHudCamera(osgText::Text* label)
{
    osg::ref_ptr<osg::Camera> camera = new osg::Camera;
    // An absolute frame ignores the transforms above it, so the label stays put while the user
    // moves the model.
    camera->setReferenceFrame(osg::Transform::ABSOLUTE_RF);
    camera->setProjectionMatrixAsOrtho2D(0, 1280, 0, 1024);
    camera->setViewMatrix(osg::Matrix::identity());
    // Drawn after the scene and clearing depth alone, so the model's colours stay visible behind
    // the label.
    camera->setRenderOrder(osg::Camera::POST_RENDER);
    camera->setClearMask(GL_DEPTH_BUFFER_BIT);

    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    geode->setCullingActive(false);
    osg::StateSet* state = geode->getOrCreateStateSet();
    // Without lighting the text shows in its plain colour, and without the depth test nothing can
    // hide it.
    state->setMode(GL_LIGHTING, osg::StateAttribute::OFF);
    state->setMode(GL_DEPTH_TEST, osg::StateAttribute::OFF);
    geode->addDrawable(label);
    camera->addChild(geode);

    label->setCharacterSize(20.0f);
    label->setFont(LabelFont());
    label->setColor(kLabelColour);
    label->setPosition(osg::Vec3(50.0f, 200.0f, 0.0f));
    label->setDataVariance(osg::Object::DYNAMIC);
    // The camera comes back with no reference held; the caller must store it in a ref_ptr or add
    // it to a parent.
    return camera.release();
}

osg::BoundingBoxImpl<osg::Vec3f> PreviewModel(std::vector<std::string> files)
{
    osgViewer::Viewer viewer;
    viewer.setCameraManipulator(new osgGA::TrackballManipulator(5), true);
    // This reference keeps the handler reachable after the run, when its box is returned.
    osg::ref_ptr<CPickHandler> handler = new CPickHandler;
    viewer.addEventHandler(handler);

    osg::ref_ptr<osg::Node> model = ReadNodeFiles(files);
    // Without a model no window is opened, and the box returned is the handler's initial, invalid
    // one.
    if (!model) {
        std::cout << Platform::ToConsoleEncoding(ConsoleText::kNoDataLoaded) << std::endl;
        return handler->selectionBox;
    }
    // The finer levels the viewer pages in as the user zooms are scene files of the dataset too.
    CheckPagedReads(*model);

    osg::ref_ptr<osg::Group> root = new osg::Group;
    root->addChild(model);
    root->addChild(handler->outlineGeode);
    osg::ref_ptr<osgText::Text> label = new osgText::Text;
    label->setText(ConsoleText::kPreviewLabel, osgText::String::ENCODING_UTF8);
    root->addChild(CreateHudCamera(label));

    viewer.setSceneData(root);
    viewer.realize();
    // Blocks until the viewer is closed. If no drawing was finished by then, the returned box is
    // invalid, which callers have to check.
    viewer.run();
    return handler->selectionBox;
}

}  // namespace Vantrel
