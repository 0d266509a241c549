#pragma once

// Drives the tool's preview window as a person would: a private X server per test, the tool
// started in the background, and xdotool for the keyboard and mouse.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace WindowSession {

// The tool running in the background, its output collected in files.
class ToolProcess {
public:
    ToolProcess(const std::vector<std::string>& args, const std::filesystem::path& folder);
    ~ToolProcess();
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;
    // Exit code, or -1 when it did not end within the time (it is then killed).
    int Wait(double seconds);
    std::string Out() const;
    std::string Err() const;

private:
    pid_t m_pid = -1;
    std::filesystem::path m_out;
    std::filesystem::path m_err;
};

// Runs xdotool with the arguments; true when it succeeded.
bool Xdotool(const std::vector<std::string>& args);

// Waits until the preview window is mapped and has drawn a frame.
bool WaitForPreviewWindow(double seconds);

void Pause(double seconds);

// Writes the screen to a PNG file.
bool Screenshot(const std::filesystem::path& file);

// Waits until two screenshots taken one after the other show the same picture: the window has
// drawn every event sent so far and nothing moves. Screenshots go into `folder`.
bool WaitForStillScreen(const std::filesystem::path& folder, double seconds);

// Takes screenshots into `shot` until it has more than `atLeast` yellow pixels that `before` has
// not, or the time is up; returns the last count (-1 when no screenshot could be compared).
int WaitForYellowPixelsAdded(const std::filesystem::path& before, const std::filesystem::path& shot,
                             int atLeast, double seconds);

// Pixels of the label's colour (unlit bright yellow) in a screenshot; -1 when unreadable.
int BrightYellowPixels(const std::filesystem::path& file);

// Pixels that are yellow in `after` but not in `before`; -1 when the two cannot be compared.
int YellowPixelsAdded(const std::filesystem::path& before, const std::filesystem::path& after);

}  // namespace WindowSession
