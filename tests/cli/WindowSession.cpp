/*
 * Starts the tool as a child process, steers its window through xdotool and judges what it shows
 * from screenshots. Nothing reports when a frame is finished, so the waiting functions poll
 * against a steady clock: for the child's exit, for a first drawn frame, for two equal pictures or
 * for enough new yellow pixels. The child's output goes to files, which can be read while it runs
 * and after it ended. The X programs find their server through DISPLAY, which must be set before
 * any of this is called.
 */
#include "WindowSession.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <osg/Image>
#include <osgDB/ReadFile>
#include <thread>

#include "support/TestSupport.h"

namespace WindowSession {
namespace {

// Polls without blocking so that the time limit holds. True means the child has been reaped: its
// pid may then be reused by the system and must not be waited for or signalled again.
bool WaitForExit(pid_t pid, double seconds, int& status)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return true;
        }
        Pause(0.05);
    }
    return false;
}

void Stop(pid_t pid)
{
    int status = 0;
    // A result of 0 means the child is still running; one that has already ended is reaped by this
    // very call. The test for a positive pid matters because kill with -1 would signal every
    // process the user may signal.
    if (pid > 0 && waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGTERM);
        if (!WaitForExit(pid, 5.0, status)) {
            kill(pid, SIGKILL);
            // May block without a limit, since SIGKILL cannot be caught or ignored. Waiting here
            // keeps the child from staying behind as a zombie.
            waitpid(pid, &status, 0);
        }
    }
}

}  // namespace

ToolProcess::ToolProcess(const std::vector<std::string>& args, const std::filesystem::path& folder)
    : m_out(folder / "tool.out"), m_err(folder / "tool.err")
{
    m_pid = fork();
    if (m_pid == 0) {
        const int out = open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Files take any amount of output without a reader, whereas a pipe nobody drains would in
        // the end block the tool.
        dup2(out, 1);
        dup2(err, 2);
        // A window run loads the GL driver, which unloads itself at exit; its leftovers can
        // then no longer be told from ours, so sanitizer builds check only memory errors here.
        if (const char* options = std::getenv("ASAN_OPTIONS")) {
            // Set in the child only, so the test process keeps its own options. The addition goes
            // last because a later setting overrides an earlier one.
            setenv("ASAN_OPTIONS", (std::string(options) + ":detect_leaks=0").c_str(), 1);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(VANTREL_TOOL_PATH));
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execv(VANTREL_TOOL_PATH, argv.data());
        // Reached only when execv failed. _exit skips the exit handlers and stream buffers copied
        // from the test process, which would otherwise run or be written twice; 127 is the shell's
        // code for a command not found.
        _exit(127);
    }
}

ToolProcess::~ToolProcess() { Stop(m_pid); }

int ToolProcess::Wait(double seconds)
{
    int status = 0;
    if (!WaitForExit(m_pid, seconds, status)) {
        Stop(m_pid);
        // The child is reaped on both paths, so the pid is given up and the destructor leaves it
        // alone. Call Wait once per process.
        m_pid = -1;
        return -1;
    }
    m_pid = -1;
    // Death by a signal is reported as a shell does: signal 11 gives 139, which cannot pass for a
    // normal 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ToolProcess::Out() const { return TestSupport::ReadFile(m_out); }

std::string ToolProcess::Err() const { return TestSupport::ReadFile(m_err); }

bool Xdotool(const std::vector<std::string>& args)
{
    return TestSupport::RunProgram("xdotool", args).exitCode == 0;
}

void Pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

bool WaitForPreviewWindow(double seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        const TestSupport::ToolResult search =
            TestSupport::RunProgram("xdotool", {"search", "--onlyvisible", "--class", "osgViewer"});
        // The screen starts black; a drawn frame has the viewer's clear colour in its corner.
        if (search.exitCode == 0 && !search.out.empty()) {
            const TestSupport::ToolResult corner =
                TestSupport::RunProgram("import", {"-window", "root", "-crop", "1x1+5+5", "txt:-"});
            if (corner.exitCode == 0 && corner.out.find("#000000") == std::string::npos &&
                corner.out.find("black") == std::string::npos) {
                return true;
            }
        }
        Pause(0.2);
    }
    return false;
}

bool Screenshot(const std::filesystem::path& file)
{
    return TestSupport::RunProgram("import", {"-window", "root", file.string()}).exitCode == 0;
}

namespace {

bool SamePicture(const std::filesystem::path& first, const std::filesystem::path& second)
{
    osg::ref_ptr<osg::Image> a = osgDB::readImageFile(first.string());
    osg::ref_ptr<osg::Image> b = osgDB::readImageFile(second.string());
    // The sizes are compared first so that memcmp stays within both buffers. A picture that cannot
    // be read counts as different.
    return a && b && a->s() == b->s() && a->t() == b->t() &&
           a->getTotalSizeInBytes() == b->getTotalSizeInBytes() &&
           std::memcmp(a->data(), b->data(), a->getTotalSizeInBytes()) == 0;
}

}  // namespace

bool WaitForStillScreen(const std::filesystem::path& folder, double seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    const std::filesystem::path previous = folder / "still-previous.png";
    const std::filesystem::path current = folder / "still-current.png";
    if (!Screenshot(previous)) {
        return false;
    }
    while (std::chrono::steady_clock::now() < end) {
        Pause(0.2);
        if (!Screenshot(current)) {
            return false;
        }
        if (SamePicture(previous, current)) {
            return true;
        }
        // The newer shot becomes the reference, so each comparison is between neighbours at least
        // 0.2 seconds apart and not with the view as it was at the start.
        std::filesystem::rename(current, previous);
    }
    return false;
}

int WaitForYellowPixelsAdded(const std::filesystem::path& before, const std::filesystem::path& shot,
                             int atLeast, double seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int added = -1;
    // The body runs before the clock is checked, so even a limit of 0 takes one shot. The count
    // must exceed atLeast: with 100, it takes 101 pixels to return early.
    do {
        if (Screenshot(shot)) {
            added = YellowPixelsAdded(before, shot);
            if (added > atLeast) {
                return added;
            }
        }
        Pause(0.2);
    } while (std::chrono::steady_clock::now() < end);
    return added;
}

int BrightYellowPixels(const std::filesystem::path& file)
{
    osg::ref_ptr<osg::Image> image = osgDB::readImageFile(file.string());
    if (!image) {
        return -1;
    }
    int count = 0;
    for (int t = 0; t < image->t(); ++t) {
        for (int s = 0; s < image->s(); ++s) {
            const osg::Vec4 colour = image->getColor(s, t);
            // White also has high red and green; the limit on blue is what keeps it out.
            if (colour.r() > 0.6f && colour.g() > 0.6f && colour.b() < 0.35f) {
                ++count;
            }
        }
    }
    return count;
}

namespace {

// Yellow of any brightness: the lit outline is darker than the unlit label.
bool IsYellow(const osg::Vec4& colour)
{
    return colour.r() > 0.25f && colour.g() > 0.25f && colour.b() < 0.1f &&
           std::abs(colour.r() - colour.g()) < 0.08f;
}

}  // namespace

int YellowPixelsAdded(const std::filesystem::path& before, const std::filesystem::path& after)
{
    osg::ref_ptr<osg::Image> first = osgDB::readImageFile(before.string());
    osg::ref_ptr<osg::Image> second = osgDB::readImageFile(after.string());
    if (!first || !second || first->s() != second->s() || first->t() != second->t()) {
        return -1;
    }
    int count = 0;
    for (int t = 0; t < second->t(); ++t) {
        for (int s = 0; s < second->s(); ++s) {
            // Compared position by position, so a label that stands in the same place in both
            // pictures adds nothing to the count.
            if (IsYellow(second->getColor(s, t)) && !IsYellow(first->getColor(s, t))) {
                ++count;
            }
        }
    }
    return count;
}

}  // namespace WindowSession
