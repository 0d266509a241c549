#pragma once

#include <functional>
#include <string>
#include <vector>

#include <osg/Image>
#include <osg/Node>

#include "Platform/Export.h"

namespace Vantrel {

// Reads and writes go through osgDB with the registry's global options; the read
// functions return new, unreferenced objects that the caller takes ownership of.
VANTREL_API osg::Image* ReadImageFile(const std::string& fileName);
VANTREL_API bool WriteImageFile(const osg::Image& image, const std::string& fileName);
VANTREL_API osg::Node* ReadNodeFile(std::string fileName);
VANTREL_API osg::Node* ReadNodeFiles(std::vector<std::string> fileNames);
VANTREL_API bool WriteNodeFile(const osg::Node& node, std::string fileName,
                               std::function<void(osg::Object*)> configure);

// Every scene file is read by a checker process first (see Scene/SceneCheck.h); a file it finds
// damaged is skipped with a one-line warning naming it (ConsoleText::kSkippedSceneFile), as are
// other faults of the scene toolkit such as a tile tree past its limits. The warnings go to
// standard error unless a handler takes them; calls never overlap, and may come from any thread.
using SceneWarningHandler = std::function<void(const std::string& message)>;

// Replaces the handler and returns the one it replaces; an empty one writes to standard error.
VANTREL_API SceneWarningHandler SetSceneWarningHandler(SceneWarningHandler handler);

}  // namespace Vantrel
