#pragma once

#include <filesystem>
#include <osg/Geode>
#include <osg/Vec3f>
#include <string>
#include <vector>

namespace TestSupport {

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
