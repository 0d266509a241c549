#include "Interrupt.h"

#include <csignal>

namespace Tool {
namespace {

volatile std::sig_atomic_t g_asked = 0;

extern "C" void AskToStop(int signal)
{
    g_asked = 1;
    // A second signal is not caught: a user who presses Ctrl-C again gets the process ended.
    std::signal(signal, SIG_DFL);
}

}  // namespace

CStopOnInterrupt::CStopOnInterrupt()
{
    g_asked = 0;
    m_previousInterrupt = std::signal(SIGINT, AskToStop);
    m_previousTerminate = std::signal(SIGTERM, AskToStop);
}

CStopOnInterrupt::~CStopOnInterrupt()
{
    std::signal(SIGINT, m_previousInterrupt == SIG_ERR ? SIG_DFL : m_previousInterrupt);
    std::signal(SIGTERM, m_previousTerminate == SIG_ERR ? SIG_DFL : m_previousTerminate);
}

bool CStopOnInterrupt::Asked() { return g_asked != 0; }

}  // namespace Tool
