/*
 * Runs programs and captures what they print, makes throwaway folders, overrides environment
 * variables for a scope, and probes what the machine offers to tests. RunTool and
 * ValidateCloudOptimized both go through RunProgram, which blocks until the program has ended and
 * returns its output with its exit code. TempDir and ScopedEnvironment do their work in the
 * constructor and undo it in the destructor, so the object has to live as long as the test needs
 * the effect. Programs started while a ScopedEnvironment is alive inherit its variable.
 */
#include "TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <osg/Geometry>
#include <random>
#include <sstream>
#include <stdexcept>

#include "Platform/Platform.h"
#include "TestConfig.h"

namespace TestSupport {

std::size_t AddressSpaceBytes()
{
    // The file is read word by word; the number after "VmSize:" is in kB, so "VmSize: 2048 kB"
    // gives 2097152. Without that key the result stays 0.
    std::ifstream status("/proc/self/status");
    std::string key;
    std::size_t kiloBytes = 0;
    while (status >> key) {
        if (key == "VmSize:") {
            status >> kiloBytes;
            break;
        }
    }
    return kiloBytes * 1024;
}

// Only the pointer to the name is kept, so the name must outlive the object, as a string literal
// does.
ScopedEnvironment::ScopedEnvironment(const char* name, const std::string& value) : m_name(name)
{
    const char* previous = std::getenv(name);
    m_had = previous != nullptr;
    // Copied, because setenv may invalidate the pointer getenv returned. The separate flag tells a
    // variable set to an empty value from one that was not set.
    m_previous = m_had ? previous : "";
    ::setenv(name, value.c_str(), 1);
}

ScopedEnvironment::~ScopedEnvironment()
{
    if (m_had) {
        ::setenv(m_name, m_previous.c_str(), 1);
    } else {
        ::unsetenv(m_name);
    }
}

// An exception of another type passes through to the caller.
std::filesystem::filesystem_error CaptureFilesystemError(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::filesystem::filesystem_error& error) {
        return error;
    }
    // This records a failure without leaving the function, so a placeholder error still has to be
    // returned.
    ADD_FAILURE() << "no filesystem_error raised";
    return std::filesystem::filesystem_error("none", std::error_code());
}

TempDir::TempDir()
{
    std::random_device seed;
    std::mt19937_64 random(seed());
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path candidate = base / ("vantrel-test-" + std::to_string(random()));
        // False means the folder already exists; another name is then tried, so the destructor
        // never removes a folder that was not made here.
        if (std::filesystem::create_directory(candidate)) {
            m_path = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary test folder");
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // Tests may leave read-only folders behind; make them removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(m_path, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // Permissions are added before the iterator's increment descends into the entry, so a
        // locked subfolder can be opened in time. The error_code overloads keep file-system errors
        // from being thrown out of the destructor.
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(m_path, ignored);
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // An empty line in the middle is kept, but a final line end adds none: "a\n\nb\n" gives "a",
    // "" and "b".
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Feeds the input and drains both outputs in one poll loop, so that neither process waits forever
// on a pipe the other has left full.
ToolResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::string& input)
{
    int inPipe[2], outPipe[2], errPipe[2];
    if (pipe(inPipe) != 0 || pipe(outPipe) != 0 || pipe(errPipe) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        // The child must drop its copy of its own input's write end, or it would never see the end
        // of that input.
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
            close(fd);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execvp(program.c_str(), argv.data());
        // Reached only when execvp fails; _exit skips the exit handlers and stream flushing
        // inherited from the test process.
        _exit(127);
    }
    // The parent gives up the child's ends; while it held the write ends, its reads would never
    // report end of file.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);

    ToolResult result;
    std::size_t written = 0;
    int inFd = inPipe[1];
    if (input.empty()) {
        close(inFd);
        inFd = -1;
    } else {
        // POLLOUT promises only some room, so a blocking write of a long input could stall here
        // while the child waits for its output to be read.
        fcntl(inFd, F_SETFL, O_NONBLOCK);
    }
    bool outOpen = true, errOpen = true;
    char buffer[65536];
    // Ends when both outputs reach end of file, not when the child exits.
    while (outOpen || errOpen) {
        std::vector<pollfd> fds;
        if (outOpen) fds.push_back({outPipe[0], POLLIN, 0});
        if (errOpen) fds.push_back({errPipe[0], POLLIN, 0});
        if (inFd >= 0) fds.push_back({inFd, POLLOUT, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (const pollfd& fd : fds) {
            if (fd.revents == 0) continue;
            if (fd.fd == inFd) {
                const ssize_t n = write(inFd, input.data() + written, input.size() - written);
                if (n > 0) written += static_cast<std::size_t>(n);
                // A write fails once the child has closed its input; the rest is dropped. This
                // relies on main ignoring SIGPIPE.
                if (n < 0 || written == input.size()) {
                    close(inFd);
                    inFd = -1;
                }
                continue;
            }
            const ssize_t n = read(fd.fd, buffer, sizeof buffer);
            std::string& sink = fd.fd == outPipe[0] ? result.out : result.err;
            bool& open = fd.fd == outPipe[0] ? outOpen : errOpen;
            if (n > 0) {
                sink.append(buffer, static_cast<std::size_t>(n));
            } else {
                open = false;
            }
        }
    }
    // Input may be left over when the outputs close first; closing it lets a child still reading
    // finish before waitpid.
    if (inFd >= 0) close(inFd);
    close(outPipe[0]);
    close(errPipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal is reported as 128 plus its number, so SIGKILL (9) gives 137.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

ToolResult RunTool(const std::vector<std::string>& args, const std::string& input)
{
#ifdef VANTREL_TOOL_PATH
    return RunProgram(VANTREL_TOOL_PATH, args, input);
#else
    throw std::runtime_error("the tool was not built");
#endif
}

ToolResult ValidateCloudOptimized(const std::filesystem::path& file)
{
    // The system's Python: GDAL's bindings are Debian's, not those of another interpreter on PATH.
    return RunProgram("/usr/bin/python3", {"-m", "osgeo_utils.samples.validate_cloud_optimized_geotiff",
                                           "--full-check=yes", file.string()});
}

bool HaveRealTileFixtures()
{
    return std::filesystem::is_directory(std::filesystem::path(VANTREL_SHARED_FIXTURES_DIR) / "real-osgb");
}

bool HaveDisplay() { return Platform::DisplayAvailable(); }

bool HaveRendering()
{
    return Platform::ChosenRenderPlatform() == Platform::ERenderPlatform::Headless
               ? Platform::HeadlessRenderingAvailable()
               : Platform::DisplayAvailable();
}

osg::ref_ptr<osg::Geode> TriangleGeode(const osg::Vec3f& low, const osg::Vec3f& high)
{
    osg::ref_ptr<osg::Geometry> geometry = new osg::Geometry;
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    vertices->push_back(low);
    vertices->push_back(high);
    // The third corner takes x from high and the rest from low, so it stays within the bounds of
    // the other two: (0,0,0) and (2,3,4) give (2,0,0).
    vertices->push_back(osg::Vec3f(high.x(), low.y(), low.z()));
    geometry->setVertexArray(vertices.get());
    geometry->addPrimitiveSet(new osg::DrawArrays(osg::PrimitiveSet::TRIANGLES, 0, 3));
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    geode->addDrawable(geometry.get());
    return geode;
}

int ThreadProcessorCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
}

bool PinToOneProcessor()
{
    cpu_set_t one;
    CPU_ZERO(&one);
    // sched_getcpu returns -1 on failure; processor 0 is then used, as a negative index is not
    // valid in the set.
    CPU_SET(std::max(0, sched_getcpu()), &one);
    return sched_setaffinity(0, sizeof one, &one) == 0;
}

}  // namespace TestSupport
