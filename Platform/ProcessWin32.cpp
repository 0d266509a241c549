#include "Platform/Platform.h"

// Helper processes are not built for Windows yet: scene files are then read only where the host
// allows unchecked reads.
namespace Platform {

std::string ModuleFolder() { return std::string(); }

std::string ExecutableFolder() { return std::string(); }

bool IsExecutableFile(const std::string&) { return false; }

std::unique_ptr<ChildProcess> StartChildProcess(const std::string&, const std::vector<std::string>&)
{
    return nullptr;
}

bool ChildProcessesAvailable() { return false; }

bool ReadFromParent(void*, std::size_t) { return false; }

bool WriteToParent(const void*, std::size_t) { return false; }

bool LimitAddressSpace(std::uint64_t) { return false; }

std::string WritePrivateFile(const std::string&, const std::string&) { return std::string(); }

std::uint64_t InstalledMemoryBytes() { return 0; }

}  // namespace Platform
