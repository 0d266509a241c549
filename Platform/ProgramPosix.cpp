// Child processes through posix_spawnp: the argument list goes to the program as it is, with no
// shell to split or expand it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Platform/Platform.h"

// Runs a program and passes its standard output to a callback in chunks as it arrives, then
// returns its exit status. The pipe is read to its end before the child is waited for, since a
// child blocked on a full pipe would never exit. Standard input and error stay the caller's.
extern char** environ;

namespace Platform {
namespace {

// Closes both ends of a pipe that were opened.
void ClosePipe(int ends[2])
{
    for (int i = 0; i < 2; ++i) {
        if (ends[i] >= 0) {
            ::close(ends[i]);
            ends[i] = -1;
        }
    }
}

// Reaps the child, retrying when a signal interrupts the wait. Death by signal gives 128 plus its
// number, so SIGKILL (9) gives 137.
int WaitForExit(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace

int RunProgram(const std::string& program, const std::vector<std::string>& arguments,
               const std::function<void(const std::string&)>& output, std::string& problem)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    int ends[2] = {-1, -1};
    // Close-on-exec keeps both pipe ends out of the child; the dup2 copy on its standard output
    // stays open.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        problem = std::strerror(errno);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    pid_t pid = 0;
    const int started = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    // Marked closed so that ClosePipe skips it. With the write end still open here, the read loop
    // would never see end of file.
    ends[1] = -1;
    // posix_spawnp returns its error number, so errno is not consulted.
    if (started != 0) {
        ClosePipe(ends);
        problem = std::strerror(started);
        return -1;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        if (output) {
            output(std::string(buffer, static_cast<std::size_t>(got)));
        }
    }
    ClosePipe(ends);
    return WaitForExit(pid);
}

// The final 0 keeps a value already set.
void SetEnvironmentDefault(const char* name, const std::string& value) { setenv(name, value.c_str(), 0); }

}  // namespace Platform
