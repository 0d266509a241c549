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

}  // namespace Vantrel
