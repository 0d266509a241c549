#pragma once

#include <exception>
#include <osg/Node>
#include <osg/ref_ptr>
#include <type_traits>

#include "Scene/SceneGraphLimits.h"

namespace Vantrel {

// OpenSceneGraph's readers size their arrays from counts written in the file and throw
// std::bad_alloc or std::length_error when a damaged file claims billions of elements. Such a
// file is one that cannot be read: the read gives nothing instead of ending the run, or the
// process when it happens on a loader thread.
template <typename Read>
auto ReadOrNothing(Read read) -> decltype(read())
{
    try {
        return read();
    } catch (const std::exception&) {
        return {};
    }
}

// A scene read that also refuses a graph no visitor can walk or no renderer can draw (see
// IsUsableScene), as it would a file that cannot be read.
template <typename Read>
auto ReadSceneOrNothing(Read read) -> decltype(read())
{
    osg::ref_ptr<osg::Node> node = ReadOrNothing(read);
    if (node.valid() && !IsUsableScene(*node)) {
        DismantleGraph(*node);
        node = nullptr;
    }
    if constexpr (std::is_pointer_v<decltype(read())>) {
        return node.release();
    } else {
        return node;
    }
}

}  // namespace Vantrel
