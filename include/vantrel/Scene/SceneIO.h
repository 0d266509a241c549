#pragma once

#include <cstdint>
#include <functional>
#include <osg/Image>
#include <osg/Node>
#include <string>
#include <vector>

#include "Platform/Export.h"
#include "Scene/SceneText.h"

namespace Vantrel {

// Reads and writes go through osgDB with the registry's global options; the read
// functions return new, unreferenced objects that the caller takes ownership of. Every file the
// read functions open, and every texture or scene those files name, is checked first by the scene
// file checker, vantrel-scene-check, a helper process that parses it under a time and memory limit
// (looked for as the file VANTREL_SCENE_CHECKER names, else beside the library, else beside the
// executable): without a working checker they read nothing unless unchecked reads are allowed
// (SetUncheckedSceneReads).

// The image in `fileName`, or null when it cannot be read.
VANTREL_API osg::Image* ReadImageFile(const std::string& fileName);
// Writes `image` in the format of the name's extension; true when the plug-in wrote the file.
VANTREL_API bool WriteImageFile(const osg::Image& image, const std::string& fileName);
// The scene in `fileName`, or null.
VANTREL_API osg::Node* ReadNodeFile(std::string fileName);
// The scenes of `fileNames` that can be read: null when none, the one node when one, else a new
// group holding them in list order.
VANTREL_API osg::Node* ReadNodeFiles(std::vector<std::string> fileNames);
// Writes `node` in the format of the name's extension; `configure`, when set, may change the write
// options (an osgDB::Options, passed as osg::Object*) first and must not keep the pointer. The
// result of osgDB's write.
VANTREL_API bool WriteNodeFile(const osg::Node& node, std::string fileName,
                               std::function<void(osg::Object*)> configure);

// Every scene file is read by a checker process first (see Scene/SceneCheck.h); a file it finds
// damaged is skipped with a one-line warning naming it (ConsoleText::kSkippedSceneFile), as are
// other faults of the scene toolkit such as a tile tree past its limits. The warnings go to
// standard error unless a handler takes them; calls never overlap, and may come from any thread.
using SceneWarningHandler = std::function<void(const std::string& message)>;

// Replaces the handler and returns the one it replaces; an empty one writes to standard error.
VANTREL_API SceneWarningHandler SetSceneWarningHandler(SceneWarningHandler handler);

// Empty when the scene file checker can be started and answers; otherwise what is wrong with the
// install, in one line (no checker found, one that is not a checker, one that does not start).
VANTREL_API std::string SceneCheckerProblem();

// Allows (true) or forbids (false, the default) reading files in this process without a checker;
// returns the previous setting. Unchecked reads skip the checker altogether: a damaged file can
// then crash or hang the host.
VANTREL_API bool SetUncheckedSceneReads(bool allow);

// Most memory the scenes of one ReadNodeFiles call (and the images they name) may hold once
// parsed; a call past it gives null and a warning. An orthophoto run also bounds by it the scenes of
// all the tiles it holds at once. 0 restores the default, DefaultSceneMemoryBudget. Returns the
// previous setting.
VANTREL_API std::uint64_t SetSceneMemoryBudget(std::uint64_t bytes);

// An eighth of the machine's physical memory (2 GiB where the system does not tell): the tile pass
// holds a few tiles' scenes at once.
VANTREL_API std::uint64_t DefaultSceneMemoryBudget();

}  // namespace Vantrel
