// Folder locks through flock on the folder itself: the lock belongs to the open folder, so the
// system drops it when that closes, also when the process is killed, and nothing is left behind.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/Platform.h"

namespace Platform {
namespace {

class CPosixFolderLock : public FolderLock {
public:
    explicit CPosixFolderLock(int descriptor) : m_descriptor(descriptor) {}
    ~CPosixFolderLock() override { ::close(m_descriptor); }
    CPosixFolderLock(const CPosixFolderLock&) = delete;
    CPosixFolderLock& operator=(const CPosixFolderLock&) = delete;

private:
    int m_descriptor;
};

}  // namespace

ELockResult LockFolder(const std::string& folder, ELockMode mode, std::unique_ptr<FolderLock>& lock)
{
    // Close-on-exec: a helper process must not keep the folder locked after its parent is gone.
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        return ELockResult::Unavailable;
    }
    const int operation = (mode == ELockMode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    int result = 0;
    do {
        result = ::flock(descriptor, operation);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const bool busy = errno == EWOULDBLOCK;
        ::close(descriptor);
        return busy ? ELockResult::Busy : ELockResult::Unavailable;
    }
    lock = std::make_unique<CPosixFolderLock>(descriptor);
    return ELockResult::Held;
}

}  // namespace Platform
