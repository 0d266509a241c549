#pragma once

#include <sys/types.h>

#include <string>

namespace TestSupport {

// A private X server (Xvfb) with one screen of the given size, on a display number the server
// picks itself, with or without OpenGL (the GLX extension); stopped on destruction. The root
// window is black, so a drawn frame can be told from an empty screen.
class PrivateDisplay {
public:
    PrivateDisplay(int width, int height, bool withGl = true);
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    // ":N", or empty when the server could not be started.
    const std::string& Name() const { return m_name; }

private:
    pid_t m_pid = -1;
    std::string m_name;
};

// Sets DISPLAY (or removes it, for an empty name) for the scope, then restores it.
class ScopedDisplayVariable {
public:
    explicit ScopedDisplayVariable(const std::string& name);
    ~ScopedDisplayVariable();
    ScopedDisplayVariable(const ScopedDisplayVariable&) = delete;
    ScopedDisplayVariable& operator=(const ScopedDisplayVariable&) = delete;

private:
    bool m_hadValue = false;
    std::string m_previous;
};

}  // namespace TestSupport
