#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "Platform/Platform.h"

namespace Platform {
namespace {

// A string holding a NUL byte cannot name anything; the C calls would see only its head.
bool HasEmbeddedNul(const std::string& path) { return path.find('\0') != std::string::npos; }

// d_type is a hint some file systems leave unknown; links are followed, so a link to a
// folder is reported as a folder, as the entry's target is what a search descends into.
bool EntryIsDirectory(const std::string& fullPath, unsigned char type)
{
    if (type == DT_DIR) {
        return true;
    }
    if (type != DT_UNKNOWN && type != DT_LNK) {
        return false;
    }
    struct stat status {};
    return stat(fullPath.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

std::string ExecutablePath()
{
    // The link's target can be longer than any fixed buffer: grow until it fits.
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) {
            return std::string();
        }
        if (static_cast<std::size_t>(length) < buffer.size()) {
            return std::string(buffer.data(), static_cast<std::size_t>(length));
        }
        buffer.resize(buffer.size() * 2);
    }
}

bool PathExists(const std::string& path)
{
    if (HasEmbeddedNul(path)) {
        return false;
    }
    return access(path.c_str(), F_OK) == 0;
}

bool ReadRegularFile(const std::string& path, std::string& contents)
{
    if (HasEmbeddedNul(path)) {
        return false;
    }
    // Opened without blocking, so a FIFO with no writer answers at once; then the open file itself
    // is asked what it is, so nothing put in the path's place after a check is read instead.
    const int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    struct stat status {};
    bool read = fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
    std::string bytes;
    char buffer[65536];
    while (read) {
        const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
        if (got > 0) {
            bytes.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            read = false;
        }
    }
    close(descriptor);
    if (read) {
        contents.swap(bytes);
    }
    return read;
}

bool SearchDirectory(const std::string& folder, std::vector<DirectoryEntry>& entries)
{
    if (HasEmbeddedNul(folder)) {
        return false;
    }
    // The search names the folder followed by the separator, so "" searches the root,
    // matching the paths the caller builds as folder + separator + name.
    const std::string searchPath = folder + SearchSeparator();
    DIR* directory = opendir(searchPath.c_str());
    if (directory == nullptr) {
        return false;
    }
    while (const dirent* entry = readdir(directory)) {
        DirectoryEntry found;
        found.name = entry->d_name;
        found.isDirectory = EntryIsDirectory(searchPath + found.name, entry->d_type);
        entries.push_back(std::move(found));
    }
    closedir(directory);
    return true;
}

const char* SearchSeparator() { return "/"; }

const char* PathSeparators() { return "/"; }

}  // namespace Platform
