#pragma once

namespace Tool {

// While one lives, Ctrl-C (SIGINT) and SIGTERM ask the running work to stop rather than end the
// process; a second signal ends it as it would have. The previous handlers come back after.
class CStopOnInterrupt {
public:
    CStopOnInterrupt();
    ~CStopOnInterrupt();
    CStopOnInterrupt(const CStopOnInterrupt&) = delete;
    CStopOnInterrupt& operator=(const CStopOnInterrupt&) = delete;

    // A signal came since this was made.
    static bool Asked();

private:
    void (*m_previousInterrupt)(int);
    void (*m_previousTerminate)(int);
};

// The exit status of a command stopped by Ctrl-C, as shells give one killed by SIGINT.
inline constexpr int kExitInterrupted = 130;

}  // namespace Tool
