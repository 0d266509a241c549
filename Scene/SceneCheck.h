#pragma once

// OpenSceneGraph's scene readers can crash (a damaged .osgb file takes them past their arrays),
// loop for ever or claim all memory on a damaged file; no exception guard stops that inside the
// host program. So every scene file the library reads is first read by a checker: a small helper
// process (vantrel-scene-check) that reads the file under a time and memory limit and answers
// whether it is whole. Only whole files are then read here.
//
// The checker is looked for, in this order: the file named by the environment variable
// VANTREL_SCENE_CHECKER (only that one when it is set); vantrel-scene-check in the folder of the
// library; the same in the folder of the executable. Up to kMaxCheckers of them are started when
// first needed and kept for the life of the process; one that crashes or runs out of time is
// replaced. Verdicts are kept per path, size and modification time, so a file is checked once
// however often it is read. Each file may take kCheckSeconds (the environment variable
// VANTREL_SCENE_CHECK_SECONDS may give another whole number of seconds) and kCheckMemoryBytes.
//
// Where no checker can be started (none found, or a system without helper processes) files are
// read in this process as before, unprotected, after one warning.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <osg/Node>
#include <osg/ref_ptr>
#include <osgDB/Options>

namespace Vantrel {

inline constexpr const char* kCheckerName = "vantrel-scene-check";
inline constexpr const char* kCheckerVariable = "VANTREL_SCENE_CHECKER";
inline constexpr const char* kCheckSecondsVariable = "VANTREL_SCENE_CHECK_SECONDS";
inline constexpr std::size_t kMaxCheckers = 8;
inline constexpr int kCheckSeconds = 20;
// Address space of one checker: its libraries take a few hundred megabytes, the largest real
// tile files a few hundred more, and a damaged file that eats memory fails within seconds.
inline constexpr std::uint64_t kCheckMemoryBytes = std::uint64_t{2} << 30;

enum class ESceneVerdict {
    Whole,        // read in a checker and found a usable scene, or no checker to ask
    Missing,      // no such file: nothing to check
    Unreadable,   // the reader gave nothing, or a scene no visitor can walk or renderer draw
    OutOfMemory,  // the reader asked for more than the checker's memory limit
    Crashed,      // the checker died while reading it
    TimedOut      // the reader did not finish within the time limit
};

// Verdicts for `paths`, in their order. Unknown files are checked in as few requests as the
// checkers allow; a file found damaged is named in a warning the first time (ReportSkippedFile).
std::vector<ESceneVerdict> CheckSceneFiles(const std::vector<std::string>& paths);
ESceneVerdict CheckSceneFile(const std::string& path);

// Reads `path` with `options` once a checker has found it whole; null otherwise.
osg::ref_ptr<osg::Node> ReadCheckedScene(const std::string& path, const osgDB::Options* options);

// Makes a viewer's database pager read the finer levels that the paged nodes under `root` name
// through the checker too, and the levels those name in turn; a damaged level stays unloaded.
void CheckPagedReads(osg::Node& root);

// The checker's loop: answers requests from the parent until the parent goes away. Returns the
// process's exit status.
int ServeSceneChecks();

}  // namespace Vantrel
