#pragma once

// Everything the library takes from the operating system, behind one front. Each group below
// lives in a file of its own named after the system it serves, picked by the build: the files
// ending in Posix.cpp or X11.cpp on Linux, in Win32.cpp on Windows. Today the Linux build has
// every group (FilePosix, ConsolePosix, FontPosix, ProcessorsPosix, MemoryPosix, DisplayX11,
// ContextEgl);
// Windows has FontWin32, ProcessorsWin32 and MemoryWin32 only, so its files, console and display
// are still to be written.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace osg {
class GraphicsContext;
}

namespace Platform {

// ---- Process and files ---------------------------------------------------

// Full file name of the executable that started the process (not of this library);
// empty when the system cannot tell.
std::string ExecutablePath();

// Existence-only access test on the narrow path string, unchanged.
bool PathExists(const std::string& path);

// The whole content of `path` when it names a regular file (links followed); false, with
// `contents` unchanged, for anything else (a FIFO, a device, a folder) and when it cannot be read.
// Never waits for a writer.
bool ReadRegularFile(const std::string& path, std::string& contents);

// One entry of a narrow directory search.
struct DirectoryEntry {
    std::string name;  // bare name, as the system reports it
    bool isDirectory = false;
};

// Lists `folder` with the narrow search used by FileSystem::GetAllFiles; `.` and `..`
// are included when the system reports them. Returns false when the search cannot start.
bool SearchDirectory(const std::string& folder, std::vector<DirectoryEntry>& entries);

// Separator that GetAllFiles puts between a folder and an entry name.
const char* SearchSeparator();

// Characters that end a folder part in a path ("/" on Linux, "/\\" on Windows).
const char* PathSeparators();

// ---- Child processes ------------------------------------------------------

// Folder of the binary that holds this code (the shared library, or the executable it is linked
// into), ending with a separator; empty when the system cannot tell.
std::string ModuleFolder();

// Folder of the executable that started the process, ending with a separator; empty when unknown.
std::string ExecutableFolder();

// True when `path` names a file the process may execute.
bool IsExecutableFile(const std::string& path);

enum class EReceive { Received, TimedOut, Closed };

// A helper process started from an executable with an argument list (never through a shell). It
// talks to its parent over one two-way channel; its standard input, output and error are the
// null device, so nothing it prints reaches the parent's console. Destroying the object ends the
// child at once and reaps it.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    // Writes all of `data`; false when the child is gone (never a signal to the parent).
    virtual bool Send(const void* data, std::size_t size) = 0;
    // Reads exactly `size` bytes unless the child closes its end or `timeoutMs` passes first.
    virtual EReceive Receive(void* data, std::size_t size, int timeoutMs) = 0;
    // The same, bounded by the processor time the child spends from now on (`cpuMs`) rather than
    // by the clock, so a child that waits its turn on a busy machine is not taken for one that
    // loops; `wallMs` still ends a wait on a child that hangs without computing.
    virtual EReceive ReceiveWithinProcessorTime(void* data, std::size_t size, int cpuMs, int wallMs) = 0;
};

// Starts `executable` with `arguments` (not including the program name); null when the system
// cannot start it. Not available on every system: see ChildProcessesAvailable.
std::unique_ptr<ChildProcess> StartChildProcess(const std::string& executable,
                                                const std::vector<std::string>& arguments);

// False where this platform layer cannot start helper processes.
bool ChildProcessesAvailable();

// The child's side of the channel: blocking reads and writes; false once the parent is gone.
bool ReadFromParent(void* data, std::size_t size);
bool WriteToParent(const void* data, std::size_t size);

// Caps the address space of the calling process; false when the system refuses.
bool LimitAddressSpace(std::uint64_t bytes);

// Writes `bytes` into a new file of the temporary folder that only this user may read, named with
// `extension`; gives its path, or empty when it cannot be written. The caller removes it.
std::string WritePrivateFile(const std::string& bytes, const std::string& extension);

// Physical memory of the machine in bytes; 0 when the system does not tell.
std::uint64_t InstalledMemoryBytes();

// A program run to its end (such as a cluster command), by the tool:
// Runs `program` (looked up in PATH when it names no folder) with `arguments` as its argument
// list, no shell in between, and waits for it. Its standard output is handed to `output` piece by
// piece as it arrives; its standard error is the caller's. Gives its exit status, 128 + the signal
// that ended it, or -1 (with the system's words in `problem`) when it could not be started.
int RunProgram(const std::string& program, const std::vector<std::string>& arguments,
               const std::function<void(const std::string&)>& output, std::string& problem);

// Sets the environment variable `name` of this process (and the programs it starts) to `value`,
// unless it is set already: the user's own setting wins.
void SetEnvironmentDefault(const char* name, const std::string& value);

// ---- Locks ----------------------------------------------------------------

// Shared locks of a folder exclude only exclusive ones; an exclusive lock excludes every other.
enum class ELockMode { Shared, Exclusive };

enum class ELockResult {
    Held,        // the lock is taken
    Busy,        // another holder has a lock that excludes this one
    Unavailable  // the folder cannot be opened or its file system does not lock
};

// A lock taken on a folder. The system drops it when the object goes and when the process ends
// however it ends, killed included; helper processes started later do not inherit it.
class FolderLock {
public:
    virtual ~FolderLock() = default;
};

// Tries once, without waiting. Two lock objects conflict even within one process.
ELockResult LockFolder(const std::string& folder, ELockMode mode, std::unique_ptr<FolderLock>& lock);

// ---- Console --------------------------------------------------------------

// Converts a UTF-8 text into the bytes the console expects (UTF-8 on Linux, GBK on Windows).
std::string ToConsoleEncoding(const std::string& utf8);

// ---- Fonts --------------------------------------------------------------

// Full path of an installed font with Chinese glyphs; empty when none is found.
std::string ChineseFontFile();

// ---- Processors ---------------------------------------------------------

// Hardware threads the process was given when the library was loaded (its affinity mask
// where the system has one, such as a `taskset` list), at least 1.
unsigned int UsableProcessorCount();

// Caps UsableProcessorCount at `most` (0: no cap) until called again, and returns the cap it
// replaces: a run asked to use fewer threads sizes every pool from the count.
unsigned int LimitUsableProcessors(unsigned int most);

// Lets the calling thread run on every processor the process was given when the library was
// loaded. A thread inherits its creator's affinity, and a graphics driver may pin the thread
// that renders to a single processor: workers started from that thread call this first.
void RunOnAllUsableProcessors();

// Keeps the calling thread's processors over its lifetime: the graphics driver pins the thread
// that draws to one processor on some machines (Mesa, where it finds several L3 caches), and a
// host's thread that asked for a render must not be left on one processor after it.
class CKeepThreadProcessors {
public:
    CKeepThreadProcessors();
    ~CKeepThreadProcessors();
    CKeepThreadProcessors(const CKeepThreadProcessors&) = delete;
    CKeepThreadProcessors& operator=(const CKeepThreadProcessors&) = delete;

private:
    // The thread's affinity as the system keeps it (a cpu_set_t where there is one), when read.
    alignas(8) unsigned char m_mask[128];
    bool m_kept = false;
};

// Names the calling thread as the system's tools (top -H, /proc/PID/task/TID/comm) show it;
// at most 15 characters are kept.
void NameThisThread(const char* name);

// ---- Memory -------------------------------------------------------------

// Hands memory the process has freed but its allocator still holds back to the system. A stage
// of many threads (the renderers and their rasterisers) leaves freed pages in every thread's
// arena; without this they stay resident through the stages after it.
void ReleaseFreedMemory();

// Lets at most `arenas` allocator arenas serve the process's threads from now on (threads past
// that share them). Each thread that allocates otherwise gets an arena of its own, and what one
// thread frees stays in its arena, out of the others' reach: with many short-lived buffers on
// many threads that adds up to far more resident memory than is live. No effect where the
// allocator has no such arenas.
void LimitAllocatorArenas(unsigned int arenas);

// Bytes of memory the process may have: the machine's physical memory, or the memory limit of
// its control group (a container's) where that is lower; 0 when neither can be learnt.
std::uint64_t UsableMemoryBytes();

// ---- Display ------------------------------------------------------------

struct ScreenSize {
    int width = 0;
    int height = 0;
};

// Size in pixels of the screen the renderer draws on; {0, 0} when there is no display.
ScreenSize DesktopSize();

enum class EDisplayState {
    NotNamed,    // no display is named (on Linux: DISPLAY unset or empty)
    CannotOpen,  // the named display does not answer
    Open,        // the named display can be opened
};

// Whether the display the renderer would use can be opened (on Linux: the X display named by
// DISPLAY, read as the renderer reads it). The tool builds this file in too, for its check.
EDisplayState DisplayState();

// True when a display can be opened at all: DisplayState() is Open.
bool DisplayAvailable();

// Hides the window behind a graphics context while keeping its drawable readable.
// Returns false when the context is not a window of this platform.
bool HideWindow(osg::GraphicsContext* context);

// True when the context is a window of this platform whose native window still exists.
bool WindowExists(osg::GraphicsContext* context);

// True when the context is a window of this platform (the test before hiding it).
bool IsPlatformWindow(osg::GraphicsContext* context);

// Keeps the errors that the GL driver provokes and recovers from on the display (on X: Mesa
// trying shared-memory images for a visual that refuses them) from the process's error handler,
// which OpenSceneGraph's prints as blocks on the host's output. Every other error still goes to
// the handler that was installed before. Call after creating or realizing a context.
void QuietenRecoveredDisplayErrors();

// ---- Off-screen rendering contexts -----------------------------------------

// Where the off-screen renderer gets its contexts: a context of the GPU driver that needs no
// window system (EGL on Linux), or pixel buffers and hidden windows of the display.
enum class ERenderPlatform {
    Headless,
    Display,
};

// What VANTREL_GL asks for: "egl" the headless platform, "x11" the display; unset or empty
// leaves the choice to DISPLAY; anything else is Unknown.
enum class ERenderPlatformRequest { Any, Headless, Display, Unknown };
ERenderPlatformRequest RequestedRenderPlatform();

// The platform a render uses: the requested one, else the display when one is named and the
// headless platform when none is (an Unknown request counts as no request).
ERenderPlatform ChosenRenderPlatform();

// True when a headless context can be created; `problem` (when given) receives why not.
bool HeadlessRenderingAvailable(std::string* problem = nullptr);

// A new headless context for rendering into frame buffer objects, of no size of its own; null
// when none can be had. It is made current on whichever thread OpenSceneGraph asks it to be.
// Contexts of different `rasteriser` numbers (modulo HeadlessRasteriserCount) draw through
// separate rasterisers of the graphics driver; those of one number take turns on one.
osg::GraphicsContext* CreateHeadlessContext(unsigned int rasteriser = 0);

// How many rasterisers headless contexts can be spread over (0 when there are no such contexts).
unsigned int HeadlessRasteriserCount();

// Threads each of the software renderer's rasterisers should start (LP_NUM_THREADS, read when a
// display is opened) for a run that may use `processors` processors on `platform`: headless
// renders are spread over two rasterisers, a display's over one. A rasteriser's threads meet at
// a barrier on every frame, so on a busy machine one late thread stalls them all: measured,
// a few threads per rasteriser beat one per processor, by most on two processors.
inline unsigned int RasteriserThreadsFor(unsigned int processors, ERenderPlatform platform)
{
    const unsigned int rasterisers = platform == ERenderPlatform::Headless ? 2 : 1;
    const unsigned int share = processors / (3 * rasterisers);
    return share > 0 ? share : 1;
}

// Largest frame buffer side a headless context offers (the least of its texture, renderbuffer
// and viewport limits); {0, 0} when there is none.
ScreenSize HeadlessRenderLimit();

}  // namespace Platform
