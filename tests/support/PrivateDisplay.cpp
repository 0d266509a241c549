#include "PrivateDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace TestSupport {

PrivateDisplay::PrivateDisplay(int width, int height, bool withGl)
{
    int numberPipe[2];
    if (pipe(numberPipe) != 0) {
        return;
    }
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const std::string fd = std::to_string(numberPipe[1]);
    m_pid = fork();
    if (m_pid == 0) {
        close(numberPipe[0]);
        const int quiet = open("/dev/null", O_RDWR);
        dup2(quiet, 0);
        dup2(quiet, 1);
        dup2(quiet, 2);
        // -displayfd: the server takes the first free display number and writes it to the pipe.
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
               withGl ? "+extension" : "-extension", "GLX", "+render", "-br", "-nolisten", "tcp", "-noreset",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(numberPipe[1]);
    if (m_pid < 0) {
        close(numberPipe[0]);
        return;
    }
    // The number, then a line end, come once the server accepts clients.
    std::string number;
    pollfd ready{numberPipe[0], POLLIN, 0};
    char digit = 0;
    while (poll(&ready, 1, 30000) > 0 && read(numberPipe[0], &digit, 1) == 1 && digit != '\n') {
        number += digit;
    }
    close(numberPipe[0]);
    if (!number.empty()) {
        m_name = ":" + number;
    }
}

PrivateDisplay::~PrivateDisplay()
{
    if (m_pid <= 0) {
        return;
    }
    // An X server still writing to a client that has stopped reading (this process, waiting
    // here with its connection open) never gets to its SIGTERM handler; after a grace period it
    // is killed.
    kill(m_pid, SIGTERM);
    int status = 0;
    constexpr int kGraceSteps = 100;  // of 50 ms
    for (int step = 0; step < kGraceSteps; ++step) {
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            return;
        }
        usleep(50000);
    }
    kill(m_pid, SIGKILL);
    waitpid(m_pid, &status, 0);
}

ScopedDisplayVariable::ScopedDisplayVariable(const std::string& name)
{
    const char* previous = std::getenv("DISPLAY");
    m_hadValue = previous != nullptr;
    if (m_hadValue) {
        m_previous = previous;
    }
    if (name.empty()) {
        unsetenv("DISPLAY");
    } else {
        setenv("DISPLAY", name.c_str(), 1);
    }
}

ScopedDisplayVariable::~ScopedDisplayVariable()
{
    if (m_hadValue) {
        setenv("DISPLAY", m_previous.c_str(), 1);
    } else {
        unsetenv("DISPLAY");
    }
}

}  // namespace TestSupport
