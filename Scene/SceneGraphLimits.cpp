/*
 * Decides whether a loaded scene graph can be traversed and drawn at all, and takes refused graphs
 * apart. The walk over groups comes first and keeps its own stack; only a graph that passes it may
 * go to the visitor, which recurses through the graph and compares each geometry's draw ranges and
 * bound arrays with its element counts. Both checks stop at the first violation and leave the
 * graph unchanged. Dismantling needs neither check to have passed, so it also copes with cycles
 * and very deep chains.
 */
#include "Scene/SceneGraphLimits.h"

#include <cstdint>
#include <osg/Geometry>
#include <osg/Group>
#include <osg/NodeVisitor>
#include <osg/PrimitiveSet>
#include <unordered_set>
#include <vector>

namespace Vantrel {
namespace {

// One level of the walk: the group being visited and the index of the child to take next, which is
// what a recursive call would keep in its frame.
struct SPathStep {
    const osg::Group* group;
    unsigned int nextChild;
};

// Every range of a multi-draw: its first vertex and count, pair by pair.
bool MultiDrawStaysInside(const osg::MultiDrawArrays& arrays, std::uint64_t vertices)
{
    const osg::MultiDrawArrays::Firsts& firsts = arrays.getFirsts();
    const osg::MultiDrawArrays::Counts& counts = arrays.getCounts();
    // Firsts and counts are separate lists, so unequal lengths would leave a range without its
    // partner and the loop would index past the shorter one.
    if (firsts.size() != counts.size()) {
        return false;
    }
    for (std::size_t i = 0; i < firsts.size(); ++i) {
        // Signs are tested before the casts, since a negative value would turn into a huge
        // unsigned one. The sum is made in 64 bits and cannot wrap: with 10 vertices, first 6 and
        // count 4 end at 10 and pass, while first 7 ends at 11 and fails.
        if (firsts[i] < 0 || counts[i] < 0 ||
            static_cast<std::uint64_t>(firsts[i]) + static_cast<std::uint64_t>(counts[i]) > vertices) {
            return false;
        }
    }
    return true;
}

bool PrimitivesStayInside(const osg::PrimitiveSet& set, std::uint64_t vertices)
{
    switch (set.getType()) {
        case osg::PrimitiveSet::DrawArraysPrimitiveType: {
            const auto& arrays = static_cast<const osg::DrawArrays&>(set);
            return arrays.getFirst() >= 0 && arrays.getCount() >= 0 &&
                   static_cast<std::uint64_t>(arrays.getFirst()) +
                           static_cast<std::uint64_t>(arrays.getCount()) <=
                       vertices;
        }
        case osg::PrimitiveSet::DrawArrayLengthsPrimitiveType: {
            const auto& lengths = static_cast<const osg::DrawArrayLengths&>(set);
            if (lengths.getFirst() < 0) {
                return false;
            }
            // The lengths lie end to end from the first vertex, so with no negative length only
            // the final end needs comparing. First 2 with lengths 3 and 4 ends at 9, which fits 9
            // vertices but not 8.
            std::uint64_t end = static_cast<std::uint64_t>(lengths.getFirst());
            for (const GLsizei length : lengths) {
                if (length < 0) {
                    return false;
                }
                end += static_cast<std::uint64_t>(length);
            }
            return end <= vertices;
        }
        case osg::PrimitiveSet::DrawElementsUBytePrimitiveType:
        case osg::PrimitiveSet::DrawElementsUShortPrimitiveType:
        case osg::PrimitiveSet::DrawElementsUIntPrimitiveType: {
            const unsigned int count = set.getNumIndices();
            for (unsigned int i = 0; i < count; ++i) {
                if (set.index(i) >= vertices) {
                    return false;
                }
            }
            return true;
        }
        case osg::PrimitiveSet::MultiDrawArraysPrimitiveType:
            return MultiDrawStaysInside(static_cast<const osg::MultiDrawArrays&>(set), vertices);
        default:
            // Indirect sets take their ranges from buffers no tile uses.
            return false;
    }
}

// An absent array passes because nothing is read from it. A present one needs as many elements as
// its binding steps through: with 4 primitive sets, a per-set array of 3 fails.
bool ArrayCoversItsBinding(const osg::Array* array, std::uint64_t vertices, std::uint64_t primitiveSets)
{
    if (array == nullptr) {
        return true;
    }
    const std::uint64_t elements = array->getNumElements();
    switch (array->getBinding()) {
        case osg::Array::BIND_PER_VERTEX:
            return elements >= vertices;
        case osg::Array::BIND_PER_PRIMITIVE_SET:
            return elements >= primitiveSets;
        case osg::Array::BIND_OVERALL:
            return elements >= 1;
        default:
            return true;
    }
}

bool GeometryDrawsWithinItsArrays(const osg::Geometry& geometry)
{
    // Without a vertex array the count is 0, so a set that draws even one vertex is refused, while
    // an empty one still passes.
    const std::uint64_t vertices =
        geometry.getVertexArray() ? geometry.getVertexArray()->getNumElements() : 0;
    const std::uint64_t primitiveSets = geometry.getNumPrimitiveSets();
    for (unsigned int i = 0; i < geometry.getNumPrimitiveSets(); ++i) {
        const osg::PrimitiveSet* set = geometry.getPrimitiveSet(i);
        if (set == nullptr || !PrimitivesStayInside(*set, vertices)) {
            return false;
        }
    }
    const osg::Array* arrays[] = {geometry.getNormalArray(), geometry.getColorArray(),
                                  geometry.getSecondaryColorArray(), geometry.getFogCoordArray()};
    for (const osg::Array* array : arrays) {
        if (!ArrayCoversItsBinding(array, vertices, primitiveSets)) {
            return false;
        }
    }
    for (unsigned int unit = 0; unit < geometry.getNumTexCoordArrays(); ++unit) {
        if (!ArrayCoversItsBinding(geometry.getTexCoordArray(unit), vertices, primitiveSets)) {
            return false;
        }
    }
    for (unsigned int index = 0; index < geometry.getNumVertexAttribArrays(); ++index) {
        if (!ArrayCoversItsBinding(geometry.getVertexAttribArray(index), vertices, primitiveSets)) {
            return false;
        }
    }
    return true;
}

// Checks each geometry once, however often the graph shares it.
class CGeometryCheck : public osg::NodeVisitor {
public:
    // Visiting all children includes those a switch has turned off, which could be turned on and
    // drawn later.
    CGeometryCheck() : osg::NodeVisitor(osg::NodeVisitor::TRAVERSE_ALL_CHILDREN) {}

    void apply(osg::Geometry& geometry) override
    {
        // The insert succeeds only on the first meeting. Once one geometry fails, no later one is
        // tested, so a good one cannot reset the result.
        if (m_sound && m_checked.insert(&geometry).second) {
            m_sound = GeometryDrawsWithinItsArrays(geometry);
        }
    }

    void apply(osg::Node& node) override
    {
        if (m_sound) {
            traverse(node);
        }
    }

    bool Sound() const { return m_sound; }

private:
    bool m_sound = true;
    std::unordered_set<const osg::Geometry*> m_checked;
};

}  // namespace

bool IsWalkableGraph(const osg::Node& root, const SGraphLimits& limits)
{
    std::vector<SPathStep> path;
    std::unordered_set<const osg::Group*> onPath;
    // A group met again while it is still on the path is its own descendant.
    auto enter = [&](const osg::Node& node) {
        const osg::Group* group = node.asGroup();
        if (group == nullptr) {
            return true;
        }
        // Room is tested before the insert, so a group refused for depth never enters the set.
        // With a depth of 1000, the 1001st group on a path is refused; nodes that are not groups
        // take no level.
        if (path.size() >= limits.depth || !onPath.insert(group).second) {
            return false;
        }
        path.push_back(SPathStep{group, 0});
        return true;
    };

    std::size_t visits = 1;
    if (!enter(root)) {
        return false;
    }
    while (!path.empty()) {
        SPathStep& step = path.back();
        if (step.nextChild >= step.group->getNumChildren()) {
            // Leaving a group takes it off the path, so a group shared by two parents may be
            // entered again through the second; only meeting it below itself is a cycle.
            onPath.erase(step.group);
            path.pop_back();
            continue;
        }
        // The index moves on before the child is entered, because entering may grow the vector and
        // leave the step reference dangling.
        const osg::Node* child = step.group->getChild(step.nextChild++);
        if (child == nullptr) {
            continue;
        }
        if (++visits > limits.visits || !enter(*child)) {
            return false;
        }
    }
    return true;
}

bool DrawsWithinItsArrays(const osg::Node& root)
{
    CGeometryCheck check;
    const_cast<osg::Node&>(root).accept(check);
    return check.Sound();
}

// The caller must hold its own reference to the root: if the root is a group, the list here would
// otherwise hold the last one and free it on return. Groups also held elsewhere lose their
// children too.
void DismantleGraph(osg::Node& root)
{
    std::vector<osg::ref_ptr<osg::Group>> groups;
    std::unordered_set<const osg::Group*> seen;
    std::vector<osg::Node*> pending = {&root};
    while (!pending.empty()) {
        osg::Group* group = pending.back()->asGroup();
        pending.pop_back();
        // A group already seen is skipped, which ends the collection on a cycle: if A holds B and
        // B holds A, each is listed once.
        if (group == nullptr || !seen.insert(group).second) {
            continue;
        }
        groups.push_back(group);
        for (unsigned int i = 0; i < group->getNumChildren(); ++i) {
            if (group->getChild(i) != nullptr) {
                pending.push_back(group->getChild(i));
            }
        }
    }
    // Each group is still held here, so none is freed while its children are removed.
    for (const osg::ref_ptr<osg::Group>& group : groups) {
        group->removeChildren(0, group->getNumChildren());
    }
}

// The order matters: the second check recurses, and on a cyclic graph it would not end.
bool IsUsableScene(const osg::Node& root) { return IsWalkableGraph(root) && DrawsWithinItsArrays(root); }

}  // namespace Vantrel
