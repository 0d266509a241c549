#include "Scene/Bounds.h"

#include <osg/ComputeBoundsVisitor>
#include <osg/PrimitiveSet>

namespace Vantrel {
namespace {

// Low (false) or high (true) side of x, y and z for each corner of the wire-frame box.
struct CornerSides {
    bool x, y, z;
};
constexpr CornerSides kCorners[8] = {
    {false, true, true}, {false, true, false}, {false, false, false}, {false, false, true},
    {true, true, true},  {true, true, false},  {true, false, false},  {true, false, true},
};

// Each strip draws three edges of one face; together they cover all twelve edges.
constexpr unsigned kStrips[6][4] = {
    {4, 5, 1, 0}, {2, 6, 7, 3}, {2, 3, 0, 1}, {7, 6, 5, 4}, {3, 7, 4, 0}, {6, 2, 1, 5},
};

bool IsValid(const osg::BoundingBox& box)
{
    // Written as >= so that a NaN bound makes the box invalid.
    return box.xMax() >= box.xMin() && box.yMax() >= box.yMin() && box.zMax() >= box.zMin();
}

}  // namespace

osg::BoundingBox ComputeBoundingBox(osg::ref_ptr<osg::Node> node)
{
    if (!node) {
        return osg::BoundingBox();
    }
    osg::ComputeBoundsVisitor visitor(osg::NodeVisitor::TRAVERSE_ALL_CHILDREN);
    node->accept(visitor);
    return visitor.getBoundingBox();
}

double ComputeBoundingBoxAreaXy(const osg::BoundingBox& box)
{
    if (!IsValid(box)) {
        return -1.0;
    }
    const float sizeY = box.yMax() - box.yMin();
    const float sizeX = box.xMax() - box.xMin();
    const float area = sizeY * sizeX;
    return static_cast<double>(area);
}

osg::Geometry* CreateGeometryBoundingBox(const osg::BoundingBox& box, double scale, osg::Vec4f color)
{
    const osg::Vec3f centre = (box._min + box._max) * 0.5f;
    const osg::Vec3f size = box._max - box._min;
    double half[3];
    for (int axis = 0; axis < 3; ++axis) {
        half[axis] = static_cast<double>(size[axis]) * 0.5 * scale;
    }

    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    for (const CornerSides& corner : kCorners) {
        const bool high[3] = {corner.x, corner.y, corner.z};
        osg::Vec3f point;
        for (int axis = 0; axis < 3; ++axis) {
            const double c = static_cast<double>(centre[axis]);
            point[axis] = static_cast<float>(high[axis] ? c + half[axis] : c - half[axis]);
        }
        vertices->push_back(point);
    }

    osg::ref_ptr<osg::Geometry> geometry = new osg::Geometry;
    geometry->setVertexArray(vertices.get());
    for (const auto& strip : kStrips) {
        osg::ref_ptr<osg::DrawElementsUInt> elements =
            new osg::DrawElementsUInt(osg::PrimitiveSet::LINE_STRIP, 4, strip);
        geometry->addPrimitiveSet(elements.get());
    }

    osg::ref_ptr<osg::Vec4Array> colors = new osg::Vec4Array(8);
    for (osg::Vec4f& c : *colors) {
        c = color;
    }
    geometry->setColorArray(colors.get(), osg::Array::BIND_PER_VERTEX);
    return geometry.release();
}

void FillImageDefaultColor(osg::ref_ptr<osg::Image>& image)
{
    // An image without pixel storage has nothing to fill, and setColor would write through null.
    if (!image || image->data() == nullptr) {
        return;
    }
    const osg::Vec4 fill(0.5f, 0.5f, 0.5f, 0.0f);
    for (int s = 0; s < image->s(); ++s) {
        for (int t = 0; t < image->t(); ++t) {
            image->setColor(fill, static_cast<unsigned>(s), static_cast<unsigned>(t), 0);
        }
    }
}

}  // namespace Vantrel
