#pragma once

// The scene toolkit's texts, in UTF-8: the preview's, and its warnings about scene files left out of
// a run (written to standard error, or handed to a run's warning channel).
namespace ConsoleText {

// The preview's message when nothing could be loaded.
inline constexpr const char* kNoDataLoaded = ": No data loaded";

// Instruction label of the preview window (drawn on screen, not written to the console).
inline constexpr const char* kPreviewLabel = u8"P键 开始绘制，鼠标右键 结束绘制，ESC退出";

// Warnings of the scene toolkit about files left out of a run, written to standard error.
inline constexpr const char* kWarningPrefix = "vantrel: warning: ";

inline constexpr const char* kSkippedSceneFile = "skipped scene file ";

inline constexpr const char* kSceneUnreadable = "it cannot be read as a scene";

inline constexpr const char* kImageUnreadable = "it cannot be read as an image";

inline constexpr const char* kSceneOutOfMemory = "the reader ran out of memory on it";

inline constexpr const char* kSceneCrashed = "the reader crashed on it";

inline constexpr const char* kSceneTimedOut = "the reader did not finish within the time limit (seconds): ";

inline constexpr const char* kCheckerUnavailable =
    "scene files are not read: there is no working scene file checker to protect the program from a "
    "reader that crashes or hangs: ";

inline constexpr const char* kCheckerNotFound = " is not installed beside the library or the program";

inline constexpr const char* kCheckerNotExecutable =
    " (named by VANTREL_SCENE_CHECKER) is not an executable file";

inline constexpr const char* kCheckerNotAChecker = " is not a scene file checker: it did not answer as one";

inline constexpr const char* kCheckerCannotStart = " cannot be started";

inline constexpr const char* kCheckerSlowStart =
    " did not start within the time limit (seconds), each of its tries: ";

inline constexpr const char* kTooLargeToCheck = "it is larger than the largest file read, ";

inline constexpr const char* kScenesNotLoaded = "tile left out: its scenes could not be loaded: ";

inline constexpr const char* kSceneMemoryBudget =
    "tile left out: its scenes would hold more memory than the scene memory budget (scenes, budget): ";

inline constexpr const char* kLinkLimitReached =
    "stopped following the links of a tile tree after the most files one tile may have (";

inline constexpr const char* kLinkDepthReached =
    "stopped following a chain of links deeper than the most levels a tile tree may have (";

inline constexpr const char* kLeafLimitReached =
    "stopped collecting the leaves of a tile tree after the most leaves one tile may have (";

}  // namespace ConsoleText
