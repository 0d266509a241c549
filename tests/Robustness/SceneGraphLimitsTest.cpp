// Scene graphs that no traversal could finish (cycles, deep nesting and exponential sharing) and
// geometries that would be drawn past the ends of their arrays.
#include <gtest/gtest.h>

#include <functional>
#include <osg/Geode>
#include <osg/Geometry>
#include <osg/Group>
#include <osg/PagedLOD>
#include <osgDB/ReadFile>
#include <osgDB/WriteFile>
#include <string>

#include "Scene/SceneGraphLimits.h"
#include "Scene/SceneIO.h"
#include "Scene/TileInspection.h"
#include "support/TestSupport.h"

namespace {

using Vantrel::IsWalkableGraph;

// The geometry has neither vertices nor primitive sets, so a leaf adds only its place in the graph
// and draws nothing.
osg::ref_ptr<osg::Geode> Leaf()
{
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    geode->addDrawable(new osg::Geometry);
    return geode;
}

// `levels` levels of two groups, each holding both groups of the level below: 2^levels paths.
osg::ref_ptr<osg::Group> Lattice(int levels)
{
    // The doubling starts from this pair: after n rounds below, a walk from the returned group
    // arrives here 2^n times. Lattice(40) is only 81 groups and two geodes, yet it has over a
    // trillion paths.
    osg::ref_ptr<osg::Group> below[2] = {new osg::Group, new osg::Group};
    below[0]->addChild(Leaf());
    below[1]->addChild(Leaf());
    for (int level = 0; level < levels; ++level) {
        osg::ref_ptr<osg::Group> above[2] = {new osg::Group, new osg::Group};
        for (osg::ref_ptr<osg::Group>& group : above) {
            group->addChild(below[0]);
            group->addChild(below[1]);
        }
        // The pair moves up only after both new groups hold both old ones. The old pair then lives
        // on through its parents' references, so dropping the pointers here frees nothing.
        below[0] = above[0];
        below[1] = above[1];
    }
    return below[0];
}

// Groups nested `depth` deep, the Geode at the bottom included.
osg::ref_ptr<osg::Group> Chain(int depth)
{
    osg::ref_ptr<osg::Group> top = new osg::Group;
    osg::Group* bottom = top.get();
    // Counting starts at 2 because the top group and the Geode already make two levels. Chain(5)
    // adds three groups here, which gives 1 + 3 + 1 nodes.
    for (int level = 2; level < depth; ++level) {
        osg::ref_ptr<osg::Group> next = new osg::Group;
        bottom->addChild(next);
        // A raw pointer is enough, since the parent's child list owns the group once next goes out
        // of scope.
        bottom = next.get();
    }
    bottom->addChild(Leaf());
    return top;
}

TEST(SceneGraphLimits, OrdinaryTilesAndSharedLeavesAreWalkable)
{
    osg::ref_ptr<osg::PagedLOD> tile = new osg::PagedLOD;
    osg::ref_ptr<osg::Geode> shared = Leaf();
    osg::ref_ptr<osg::Group> group = new osg::Group;
    // The same geode twice under one parent is sharing, not a cycle. A check that refused a node
    // merely for being met twice would fail here.
    group->addChild(shared);
    group->addChild(shared);
    tile->addChild(group, 0.0f, 100.0f, "");
    tile->addChild(Leaf(), 100.0f, 1e30f, "");
    EXPECT_TRUE(IsWalkableGraph(*tile));
    EXPECT_TRUE(IsWalkableGraph(*Leaf()));
    EXPECT_TRUE(IsWalkableGraph(*Lattice(10)));
    // This is the deepest chain that must still pass; the next test refuses one of 1001.
    EXPECT_TRUE(IsWalkableGraph(*Chain(1000)));
}

TEST(SceneGraphLimits, GraphsNoTraversalFinishesAreRefused)
{
    osg::ref_ptr<osg::Group> selfParent = new osg::Group;
    // The group now holds a counted reference to itself, so letting go of selfParent alone would
    // not free it.
    selfParent->addChild(selfParent.get());
    osg::ref_ptr<osg::Group> loop = Chain(5);
    // Chain(5) is four groups and a geode. The third group gets the top as its second child, next
    // to the fourth group, so the cycle spans three groups and also has a branch that ends
    // normally.
    loop->getChild(0)->asGroup()->getChild(0)->asGroup()->addChild(loop.get());

    EXPECT_FALSE(IsWalkableGraph(*selfParent));
    EXPECT_FALSE(IsWalkableGraph(*loop));
    EXPECT_FALSE(IsWalkableGraph(*Chain(1001)));
    EXPECT_FALSE(IsWalkableGraph(*Chain(5000)));
    EXPECT_FALSE(IsWalkableGraph(*Lattice(40)));
    // Break the cycles so the test itself does not leak them.
    selfParent->removeChildren(0, selfParent->getNumChildren());
    // Child 1 is the link back to the top; child 0 is the rest of the chain and stays.
    loop->getChild(0)->asGroup()->getChild(0)->asGroup()->removeChildren(1, 1);
}

TEST(SceneGraphLimits, CycleReadBackFromAnOsgbFileIsRefused)
{
    TestSupport::TempDir dir;
    const std::string path = (dir.Path() / "cycle.osgb").string();
    osg::ref_ptr<osg::Group> root = new osg::Group;
    osg::ref_ptr<osg::Group> child = new osg::Group;
    root->addChild(child);
    child->addChild(root.get());
    ASSERT_TRUE(osgDB::writeNodeFile(*root, path));
    // From here the cycle exists only in the file. Left in place, it would make the two groups in
    // memory keep each other alive.
    child->removeChildren(0, 1);

    // The plain osgDB reader rebuilds the cycle, so the check meets it as loading produces it and
    // not only as assembled by hand.
    osg::ref_ptr<osg::Node> read = osgDB::readRefNodeFile(path);
    ASSERT_TRUE(read.valid());
    EXPECT_FALSE(IsWalkableGraph(*read));
    read->asGroup()->getChild(0)->asGroup()->removeChildren(0, 1);

    // The library's own readers refuse it (and take it apart, so the leak checker finds nothing).
    EXPECT_EQ(osg::ref_ptr<osg::Node>(Vantrel::ReadNodeFile(path)), nullptr);
    EXPECT_TRUE(Vantrel::GetGeodeFileInfo(path, false).empty());
}

// A geometry of four vertices; `add` gives it one primitive set or array to check.
bool DrawsWithin(const std::function<void(osg::Geometry&)>& add)
{
    osg::ref_ptr<osg::Geometry> geometry = new osg::Geometry;
    // Only the count of four matters to the check; the positions are left as constructed.
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array(4);
    geometry->setVertexArray(vertices);
    add(*geometry);
    osg::ref_ptr<osg::Group> root = new osg::Group;
    // A geometry without arrays comes first and the one being checked hangs under the root twice,
    // so a verdict must get past the empty one and cope with a shared geode.
    root->addChild(Leaf());
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    geode->addDrawable(geometry);
    root->addChild(geode);
    root->addChild(geode);
    return Vantrel::DrawsWithinItsArrays(*root);
}

TEST(SceneGraphLimits, GeometryDrawingPastItsArraysIsRefused)
{
    using Set = osg::PrimitiveSet;
    // A range fits when first + count is at most 4: QUADS 0, 4 ends exactly there, while TRIANGLES
    // 2, 3 needs vertex 4, which does not exist. A per-vertex array must have an entry for all
    // four vertices, and an overall one must have at least one entry.
    const struct {
        const char* what;
        std::function<void(osg::Geometry&)> add;
        bool within;
    } cases[] = {
        {"nothing drawn", [](osg::Geometry&) {}, true},
        {"arrays up to the last vertex",
         [](osg::Geometry& g) { g.addPrimitiveSet(new osg::DrawArrays(Set::QUADS, 0, 4)); }, true},
        {"arrays past the last vertex",
         [](osg::Geometry& g) { g.addPrimitiveSet(new osg::DrawArrays(Set::TRIANGLES, 2, 3)); }, false},
        {"arrays from a negative first",
         [](osg::Geometry& g) { g.addPrimitiveSet(new osg::DrawArrays(Set::POINTS, -1, 2)); }, false},
        {"indices inside",
         [](osg::Geometry& g) {
             // Index 3 is the highest valid one, so this row pins the inclusive end of the range.
             const GLushort indices[] = {0, 1, 3};
             g.addPrimitiveSet(new osg::DrawElementsUShort(Set::TRIANGLES, 3, indices));
         },
         true},
        {"an index past the vertices",
         [](osg::Geometry& g) {
             // One past the last vertex, the smallest index that has to be refused.
             const GLuint indices[] = {0, 1, 4};
             g.addPrimitiveSet(new osg::DrawElementsUInt(Set::TRIANGLES, 3, indices));
         },
         false},
        {"lengths past the vertices",
         [](osg::Geometry& g) {
             // Lengths run on from the first vertex, here 1: two strips of 2 cover vertices 1 to
             // 4, and 4 is out of range although each length alone would fit.
             osg::ref_ptr<osg::DrawArrayLengths> lengths = new osg::DrawArrayLengths(Set::LINE_STRIP, 1);
             lengths->push_back(2);
             lengths->push_back(2);
             g.addPrimitiveSet(lengths);
         },
         false},
        {"multi-draw ranges inside",
         [](osg::Geometry& g) {
             // Overlapping ranges are fine. They end at 3 and 4, and each is judged alone, not by
             // the sum of the counts.
             osg::ref_ptr<osg::MultiDrawArrays> ranges = new osg::MultiDrawArrays(Set::TRIANGLES);
             ranges->add(0, 3);
             ranges->add(1, 3);
             g.addPrimitiveSet(ranges);
         },
         true},
        {"a multi-draw range past the vertices",
         [](osg::Geometry& g) {
             // The first range fits and the second ends at 2 + 3 = 5, so checking only the first
             // would miss it.
             osg::ref_ptr<osg::MultiDrawArrays> ranges = new osg::MultiDrawArrays(Set::TRIANGLES);
             ranges->add(0, 3);
             ranges->add(2, 3);
             g.addPrimitiveSet(ranges);
         },
         false},
        {"per-vertex normals for every vertex",
         [](osg::Geometry& g) { g.setNormalArray(new osg::Vec3Array(4), osg::Array::BIND_PER_VERTEX); },
         true},
        {"per-vertex colours short of the vertices",
         [](osg::Geometry& g) { g.setColorArray(new osg::Vec4Array(3), osg::Array::BIND_PER_VERTEX); },
         false},
        {"texture coordinates short of the vertices",
         [](osg::Geometry& g) { g.setTexCoordArray(0, new osg::Vec2Array(1), osg::Array::BIND_PER_VERTEX); },
         false},
        {"an overall colour without a colour",
         [](osg::Geometry& g) { g.setColorArray(new osg::Vec4Array(0), osg::Array::BIND_OVERALL); }, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DrawsWithin(c.add), c.within) << c.what;
    }
}

}  // namespace
