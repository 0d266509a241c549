#include "Scene/SceneIO.h"

#include <osg/Geode>
#include <osg/Geometry>
#include <osg/Group>
#include <osgDB/ReadFile>
#include <osgDB/Registry>
#include <osgDB/WriteFile>

#include "Scene/SceneCheck.h"

namespace Vantrel {
namespace {

// Fetched on every call: the host may replace the registry's options at any time.
const osgDB::Options* RegistryOptions() { return osgDB::Registry::instance()->getOptions(); }

}  // namespace

osg::Image* ReadImageFile(const std::string& fileName)
{
    return ReadCheckedImage(fileName, RegistryOptions()).release();
}

bool WriteImageFile(const osg::Image& image, const std::string& fileName)
{
    return osgDB::writeImageFile(image, fileName, RegistryOptions());
}

osg::Node* ReadNodeFile(std::string fileName)
{
    return ReadCheckedScene(fileName, RegistryOptions()).release();
}

osg::Node* ReadNodeFiles(std::vector<std::string> fileNames)
{
    // Every file is checked on its own, so a damaged file loses only itself: null when nothing
    // loads, the node itself for one, otherwise a group in list order.
    return ReadCheckedScenes(fileNames, RegistryOptions()).release();
}

bool WriteNodeFile(const osg::Node& node, std::string fileName, std::function<void(osg::Object*)> configure)
{
    osg::ref_ptr<osgDB::Options> options = new osgDB::Options;
    if (configure) {
        configure(options.get());
    }
    // Set after the callback so that images always travel inside the written file.
    options->setPluginStringData("WriteImageHint", "IncludeData");

    if (const osg::Geometry* geometry = dynamic_cast<const osg::Geometry*>(&node)) {
        osg::ref_ptr<osg::Geode> geode = new osg::Geode;
        geode->addDrawable(const_cast<osg::Geometry*>(geometry));
        return osgDB::writeNodeFile(*geode, fileName, options.get());
    }
    return osgDB::writeNodeFile(node, fileName, options.get());
}

}  // namespace Vantrel
