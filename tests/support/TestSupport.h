#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <osg/Geode>
#include <osg/Vec3f>
#include <string>
#include <vector>

namespace TestSupport {

// True in a build with AddressSanitizer or ThreadSanitizer, whose allocators reserve address
// space that a cap on it would break.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    // The folder as a string with a trailing "/", the form the library's folder arguments take.
    std::string Prefix() const { return m_path.string() + "/"; }

private:
    std::filesystem::path m_path;
};

std::string ReadFile(const std::filesystem::path& path);
// The lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text);
void WriteFile(const std::filesystem::path& path, const std::string& content);

// Size of this process's address space in bytes (VmSize), from /proc; 0 where it cannot be read.
std::size_t AddressSpaceBytes();

// Sets an environment variable for the scope, then puts back what was there (or removes it).
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* m_name;
    bool m_had = false;
    std::string m_previous;
};

// Runs `action` and returns the file-system error it raises; fails the test when none is raised.
std::filesystem::filesystem_error CaptureFilesystemError(const std::function<void()>& action);

struct ToolResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs the vantrel tool with the given arguments (and optional standard input), waiting for it.
ToolResult RunTool(const std::vector<std::string>& args, const std::string& input = "");

// Runs any program found on PATH (or by path) the same way.
ToolResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::string& input = "");

// GDAL's validator of Cloud-Optimized GeoTIFFs (Debian's python3-gdal) on one file: exit code 0
// and "is a valid cloud optimized GeoTIFF" on standard output when it is one, the faults found on
// standard error otherwise.
ToolResult ValidateCloudOptimized(const std::filesystem::path& file);

// True when an X display can be opened (window tests skip cleanly without one).
bool HaveDisplay();

// True when the platform the renderer picks (EGL with DISPLAY unset, else X) can give it a
// context (rendering tests skip cleanly without one).
bool HaveRendering();

// True when the real tile files (VANTREL_SHARED_FIXTURES_DIR/real-osgb) are at hand; they live
// outside the repository, so a checkout of its own may lack them.
bool HaveRealTileFixtures();

// A geode of one triangle whose bounds span exactly from `low` to `high`.
osg::ref_ptr<osg::Geode> TriangleGeode(const osg::Vec3f& low, const osg::Vec3f& high);

// Processors the calling thread may run on, -1 when the system does not say.
int ThreadProcessorCount();

// Pins the calling thread to the processor it runs on, as a graphics driver pins the thread that
// renders. True when it took.
bool PinToOneProcessor();

}  // namespace TestSupport
