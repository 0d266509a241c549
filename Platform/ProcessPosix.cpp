/*
 * Starts helper processes and carries the talk between parent and child, beside small services for
 * paths, limits, temporary files and memory size. A start makes a connected socket pair, spawns
 * the executable with one end as descriptor 3 and gives the other end to an object that owns it
 * together with the process id. The parent sends and receives through that object, its reads
 * bounded by the clock or by the child's processor time, while the child does blocking reads and
 * writes on descriptor 3. The child's functions therefore need a process that was started this
 * way.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Platform.h"

extern char** environ;

namespace Platform {
namespace {

// The child's end of the channel, as the child sees it.
constexpr int kChannelDescriptor = 3;
// The parent's copy of the child's end is moved above the descriptors the child sets up, so
// that none of the child's own set-up steps closes or overwrites it.
constexpr int kFirstFreeDescriptor = 10;

// Keeps the closing slash, so a file name can be appended directly: "/opt/app/tool" gives
// "/opt/app/", and a name without a slash gives an empty string.
std::string FolderOf(const std::string& file)
{
    const std::string::size_type slash = file.find_last_of('/');
    return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

std::string ResolvedPath(const char* path)
{
    // With a null buffer realpath allocates the result itself, which is why it has to be freed
    // here after the copy.
    char* resolved = ::realpath(path, nullptr);
    if (resolved == nullptr) {
        return std::string();
    }
    std::string result(resolved);
    std::free(resolved);
    return result;
}

// MSG_NOSIGNAL: an end of the channel whose other side is gone must not raise SIGPIPE.
bool SendAll(int channel, const void* data, std::size_t size)
{
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // A stream socket may take only part of the data, so the loop moves on by what was
        // accepted until nothing is left.
        const ssize_t sent = ::send(channel, bytes, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        bytes += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Owns both the process and the parent's end of the channel; copying the bytes in either direction
// keeps no buffer here, so what a read leaves behind stays in the socket for the next one.
class PosixChildProcess : public ChildProcess {
public:
    PosixChildProcess(pid_t pid, int channel) : m_pid(pid), m_channel(channel) {}

    ~PosixChildProcess() override
    {
        ::close(m_channel);
        ::kill(m_pid, SIGKILL);
        int status = 0;
        // The kill has to come before this wait, which would otherwise block for as long as the
        // child runs. Collecting the status keeps a dead child from staying behind as a zombie.
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }

    bool Send(const void* data, std::size_t size) override { return SendAll(m_channel, data, size); }

    EReceive Receive(void* data, std::size_t size, int timeoutMs) override
    {
        char* bytes = static_cast<char*>(data);
        return ReceiveInto(bytes, size, timeoutMs);
    }

    EReceive ReceiveWithinProcessorTime(void* data, std::size_t size, int cpuMs, int wallMs) override
    {
        const long long start = ProcessorMilliseconds();
        if (start < 0) {
            // Without a first reading there is nothing to measure against, so the clock takes over
            // with the tighter of the two limits.
            return Receive(data, size, std::min(cpuMs, wallMs));
        }
        // Looked at every so often while waiting; a child gone from /proc has closed its end too.
        constexpr int kLookMs = 250;
        const auto spentAll = [this, start, cpuMs] {
            const long long now = ProcessorMilliseconds();
            // A reading that fails midway counts as a spent budget, so the wait cannot go on
            // unmeasured.
            return now < 0 || now - start >= cpuMs;
        };
        using Clock = std::chrono::steady_clock;
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wallMs);
        char* bytes = static_cast<char*>(data);
        while (true) {
            // Both bytes and size are advanced by the call, so each look continues where the last
            // one stopped. The limits are checked only between looks, and a wait can therefore run
            // past them by up to about one look.
            const EReceive received = ReceiveInto(bytes, size, kLookMs);
            if (received != EReceive::TimedOut || spentAll() || Clock::now() >= deadline) {
                return received;
            }
        }
    }

private:
    // User and system time of the child so far, from /proc; -1 when it cannot be read.
    long long ProcessorMilliseconds() const
    {
        std::ifstream file("/proc/" + std::to_string(m_pid) + "/stat");
        const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // The command name in brackets may hold spaces; the fields after it are plain numbers,
        // utime and stime being the 12th and 13th of them (fields 14 and 15 of proc(5)).
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) {
            return -1;
        }
        std::istringstream fields(stat.substr(close + 1));
        std::string field;
        long long user = -1;
        long long system = -1;
        for (int i = 1; i <= 13 && fields >> field; ++i) {
            if (i == 12) {
                user = std::atoll(field.c_str());
            } else if (i == 13) {
                system = std::atoll(field.c_str());
            }
        }
        const long ticks = ::sysconf(_SC_CLK_TCK);
        if (user < 0 || system < 0 || ticks <= 0) {
            return -1;
        }
        // Ticks to milliseconds: at 100 ticks a second, 30 user and 20 system ticks give 50 * 1000
        // / 100 = 500.
        return (user + system) * 1000 / ticks;
    }

    // Reads `size` bytes into `bytes`, advancing both as bytes come, until the child closes its
    // end or `timeoutMs` passes; after a time-out they stand at the bytes still to come.
    EReceive ReceiveInto(char*& bytes, std::size_t& size, int timeoutMs)
    {
        using Clock = std::chrono::steady_clock;
        // The deadline is fixed once for the whole read, so bytes that trickle in do not renew it:
        // with 1000 ms allowed and a first part after 600 ms, the rest has 400 ms.
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (size > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                return EReceive::TimedOut;
            }
            pollfd channel{m_channel, POLLIN, 0};
            const int ready = ::poll(&channel, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready < 0) {
                return EReceive::Closed;
            }
            if (ready == 0) {
                return EReceive::TimedOut;
            }
            // A closed peer also wakes the poll; bytes it sent before closing are still delivered
            // first, and only then does this return 0, which is reported as Closed.
            const ssize_t got = ::recv(m_channel, bytes, size, 0);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return EReceive::Closed;
            }
            bytes += got;
            size -= static_cast<std::size_t>(got);
        }
        return EReceive::Received;
    }

    // Stays the child's own number until the destructor reaps it, since the system does not reuse
    // the id of an unreaped process.
    pid_t m_pid;
    int m_channel;
};

// Descriptors of the child's set-up: the null device as standard streams, the channel as 3.
bool PrepareChildDescriptors(posix_spawn_file_actions_t& actions, int childEnd)
{
    // The steps run in the child in this order. The copy made on 3 carries no close-on-exec flag,
    // so it survives the exec, while childEnd itself is closed there.
    return posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
           posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
           posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
           posix_spawn_file_actions_adddup2(&actions, childEnd, kChannelDescriptor) == 0;
}

pid_t Spawn(const std::string& executable, const std::vector<std::string>& arguments, int childEnd)
{
    // The pointers lead into the caller's strings, which must stay unchanged until the spawn
    // returns; the list has to end with a null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return -1;
    }
    pid_t pid = -1;
    if (!PrepareChildDescriptors(actions, childEnd) ||
        posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        // A failed spawn may leave pid unspecified, so it is set back to the failure value.
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

bool ReadAll(int descriptor, char* bytes, std::size_t size)
{
    while (size > 0) {
        const ssize_t got = ::read(descriptor, bytes, size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the other side has closed; a partly filled buffer is then left behind and
        // must not be used.
        if (got <= 0) {
            return false;
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

std::string ModuleFolder()
{
    Dl_info info{};
    // Looks up the binary that contains this very function, then resolves links and relative names
    // so that the folder is the real one.
    if (::dladdr(reinterpret_cast<void*>(&ModuleFolder), &info) == 0 || info.dli_fname == nullptr ||
        info.dli_fname[0] == '\0') {
        return std::string();
    }
    return FolderOf(ResolvedPath(info.dli_fname));
}

std::string ExecutableFolder() { return FolderOf(ExecutablePath()); }

bool IsExecutableFile(const std::string& path)
{
    // A null character inside the string would end the C path early, and a different, shorter path
    // would be tested.
    return !path.empty() && path.find('\0') == std::string::npos && ::access(path.c_str(), X_OK) == 0;
}

std::unique_ptr<ChildProcess> StartChildProcess(const std::string& executable,
                                                const std::vector<std::string>& arguments)
{
    int ends[2];
    // Close-on-exec keeps the parent's end out of the child; with a copy of it, the child would
    // never see the channel close when the parent goes.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return nullptr;
    }
    const int childEnd = ::fcntl(ends[1], F_DUPFD_CLOEXEC, kFirstFreeDescriptor);
    ::close(ends[1]);
    if (childEnd < 0) {
        ::close(ends[0]);
        return nullptr;
    }
    // The parent's copy of the child's end is closed right after the spawn, whether it worked or
    // not; while it stayed open, the parent could not notice that the child had gone.
    const pid_t pid = Spawn(executable, arguments, childEnd);
    ::close(childEnd);
    if (pid < 0) {
        ::close(ends[0]);
        return nullptr;
    }
    return std::make_unique<PosixChildProcess>(pid, ends[0]);
}

bool ChildProcessesAvailable() { return true; }

bool ReadFromParent(void* data, std::size_t size)
{
    return ReadAll(kChannelDescriptor, static_cast<char*>(data), size);
}

bool WriteToParent(const void* data, std::size_t size) { return SendAll(kChannelDescriptor, data, size); }

bool LimitAddressSpace(std::uint64_t bytes)
{
    rlimit limit{};
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    // Lowering the hard limit as well keeps an unprivileged process from raising the cap again
    // later.
    limit.rlim_max = static_cast<rlim_t>(bytes);
    return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

std::string WritePrivateFile(const std::string& bytes, const std::string& extension)
{
    const char* folder = std::getenv("TMPDIR");
    std::string name =
        std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/vantrel-XXXXXX." + extension;
    // Fills in the X characters inside name itself and creates the file readable and writable by
    // its owner only. The suffix length counts the dot: "txt" gives 4.
    const int descriptor = ::mkstemps(&name[0], static_cast<int>(extension.size() + 1));
    if (descriptor < 0) {
        return std::string();
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t wrote = ::write(descriptor, bytes.data() + written, bytes.size() - written);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            break;
        }
        written += static_cast<std::size_t>(wrote);
    }
    // Closing can report a write error that came late, so it counts as a failure too, and an
    // incomplete file is removed rather than handed out.
    if (::close(descriptor) != 0 || written != bytes.size()) {
        ::unlink(name.c_str());
        return std::string();
    }
    return name;
}

std::uint64_t InstalledMemoryBytes()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // An unknown value comes back as -1, and two of those multiplied would pass for a size of 1
    // byte.
    return pages > 0 && pageSize > 0
               ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize)
               : 0;
}

}  // namespace Platform
