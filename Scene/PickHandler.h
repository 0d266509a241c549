#pragma once

// The preview window's event handler and its on-screen label camera. Internal to the library:
// declared here so the handler's behaviour can be driven without a window.

#include <osg/BoundingBox>
#include <osg/Camera>
#include <osg/Geode>
#include <osg/Vec3d>
#include <osgGA/GUIEventHandler>
#include <osgText/Text>
#include <vector>

namespace Vantrel {

// Draws a selection box on the model: P starts a drawing, a left click fixes the first
// corner, the second corner follows the mouse over the model, any other button finishes.
class CPickHandler : public osgGA::GUIEventHandler {
public:
    using osgGA::GUIEventHandler::handle;

    // Always false, so every event also reaches the camera manipulator and the viewer.
    bool handle(const osgGA::GUIEventAdapter& ea, osgGA::GUIActionAdapter& aa) override;

    // Intersects the scene under the mouse; a hit becomes the first or the latest second
    // corner. False when `aa` is not a view.
    bool Pick(const osgGA::GUIEventAdapter& ea, osgGA::GUIActionAdapter& aa);

    // The last finished box; invalid until a drawing is finished.
    osg::BoundingBoxImpl<osg::Vec3f> selectionBox;
    // The outline of the box being drawn; part of the scene.
    osg::ref_ptr<osg::Geode> outlineGeode = new osg::Geode;
    // None, the first corner, or the first corner and the latest second corner.
    std::vector<osg::Vec3d> pickedPoints;
    bool drawing = false;

private:
    void RedrawOutline();
};

// A new head-up camera drawing `label` over the scene in a 1280 x 1024 screen space.
osg::Camera* CreateHudCamera(osgText::Text* label);

// The box spanned by two points: per axis the smaller coordinate as minimum.
osg::BoundingBoxImpl<osg::Vec3f> BoxOfPoints(const osg::Vec3d& a, const osg::Vec3d& b);

}  // namespace Vantrel
