#pragma once

// OpenSceneGraph's scene and image readers can crash (a damaged .osgb file takes them past their
// arrays), loop for ever or claim all memory on a damaged file; no exception guard stops that
// inside the host program. So every scene or image file the library reads is read into memory
// once, and those bytes are handed to a checker: a small helper process (vantrel-scene-check)
// that parses them under a time and memory limit and answers whether they are whole and how much
// memory their parse holds. Only whole bytes are then parsed here, the same bytes, never the file
// again: a file replaced between the check and the read cannot reach the reader unchecked.
//
// The checker is looked for, in this order: the file named by the environment variable
// VANTREL_SCENE_CHECKER (only that one when it is set); vantrel-scene-check in the folder of the
// library; the same in the folder of the executable. Up to kMaxCheckers of them are started when
// first needed and kept for the life of the process; one that crashes or runs out of time is
// replaced, and one slow to start is tried again. Verdicts are kept per digest of the bytes, so
// equal bytes are checked once however often and under whatever name they are read. Each file
// may take kCheckSeconds of the checker's processor time (VANTREL_SCENE_CHECK_SECONDS may give
// another whole number of seconds) and kCheckMemoryBytes; a checker may take kStartSeconds to
// start (VANTREL_SCENE_CHECK_START_SECONDS).
//
// Without a working checker nothing is read: every read gives nothing, after one warning naming
// the fault, unless the host allowed unchecked reads (SetUncheckedSceneReads).
#include <cstddef>
#include <cstdint>
#include <osg/Image>
#include <osg/Node>
#include <osg/ref_ptr>
#include <osgDB/Options>
#include <string>
#include <vector>

namespace Vantrel {

inline constexpr const char* kCheckerName = "vantrel-scene-check";
inline constexpr const char* kCheckerVariable = "VANTREL_SCENE_CHECKER";
inline constexpr const char* kCheckSecondsVariable = "VANTREL_SCENE_CHECK_SECONDS";
inline constexpr const char* kStartSecondsVariable = "VANTREL_SCENE_CHECK_START_SECONDS";
inline constexpr std::size_t kMaxCheckers = 8;
inline constexpr int kCheckSeconds = 20;
// A checker loads OpenSceneGraph's reader first; on a loaded machine that can take long.
inline constexpr int kStartSeconds = 30;
// Starts of one checker tried, one after another, before a read is given up.
inline constexpr int kStartAttempts = 3;
// Address space of one checker: its libraries take a few hundred megabytes, the largest real
// tile files a few hundred more, and a damaged file that eats memory fails within seconds.
inline constexpr std::uint64_t kCheckMemoryBytes = std::uint64_t{2} << 30;
// A file larger than this is not read at all: its bytes alone would fill the checker.
inline constexpr std::uint64_t kLargestCheckedFile = std::uint64_t{1} << 30;

enum class ESceneVerdict {
    Whole,        // parsed in a checker (or unchecked, when allowed) into a usable scene or image
    Missing,      // no such file, or not a regular file: nothing to check
    Unreadable,   // the reader gave nothing, or a scene no visitor can walk or renderer draw
    OutOfMemory,  // the reader asked for more than the checker's memory limit
    Crashed,      // the checker died while reading it
    TimedOut,     // the reader did not finish within the time limit
    NoChecker     // no working checker could be had, and unchecked reads are not allowed
};

enum class EFileKind : char { Scene = 'S', Image = 'I' };

// A file read once: its bytes, what the checker found in them, and the memory their parse holds.
struct SCheckedFile {
    std::string path;  // as found through the data file search
    std::string bytes;
    ESceneVerdict verdict = ESceneVerdict::Missing;
    std::uint64_t parsedBytes = 0;
};

// Reads and checks each of `paths`, in their order; unknown bytes are checked side by side on
// several checkers. A file found damaged is named in a warning the first time (ReportSkippedFile).
std::vector<SCheckedFile> CheckFiles(const std::vector<std::string>& paths, EFileKind kind,
                                     const osgDB::Options* options);
ESceneVerdict CheckSceneFile(const std::string& path);

// Reads `path` with `options` once a checker has found its bytes whole, from those bytes; null
// otherwise. Files the scene names (textures, nested scenes) are read the same way.
osg::ref_ptr<osg::Node> ReadCheckedScene(const std::string& path, const osgDB::Options* options);
osg::ref_ptr<osg::Image> ReadCheckedImage(const std::string& path, const osgDB::Options* options);

// Scene memory that reads side by side share within one budget. A read takes what its scenes
// will hold once they are checked and before any is parsed, and may have to wait for room there.
class ISceneMemoryHold {
public:
    virtual ~ISceneMemoryHold() = default;
    // The memory the checker measured for the scenes about to be parsed (their size on disk where
    // nothing was measured); false leaves them unparsed.
    virtual bool Take(std::uint64_t bytes) = 0;
    // What the parsed scenes and the images they name hold, once they are parsed (0 when the read
    // gives nothing).
    virtual void Correct(std::uint64_t bytes) = 0;
};

// Reads the scene files of one tile together: null when none loads, or when their scenes and the
// images they name would hold more than the scene memory budget (the tile is then named in a
// warning); the node itself for one; otherwise a group in list order. With a hold, the memory is
// taken from it before parsing (nothing is taken for a tile left out before that).
osg::ref_ptr<osg::Node> ReadCheckedScenes(const std::vector<std::string>& paths,
                                          const osgDB::Options* options, ISceneMemoryHold* hold = nullptr);

// The scene memory budget in effect: the one set, or the default.
std::uint64_t SceneMemoryBudgetInEffect();

// Makes a viewer's database pager read the finer levels that the paged nodes under `root` name
// through the checker too, and the levels those name in turn; a damaged level stays unloaded.
void CheckPagedReads(osg::Node& root);

// Files opened for reading by this process's scene and image reads so far.
std::size_t FilesRead();

// Empty when a checker can be started and answers; otherwise the install fault, in one line.
std::string SceneCheckerFault();

// Memory a parsed scene or image holds in its arrays and images, shared ones once.
std::uint64_t ParsedMemoryBytes(const osg::Node& node);

// The checker's loop: answers requests from the parent until the parent goes away. Returns the
// process's exit status.
int ServeSceneChecks();

}  // namespace Vantrel
