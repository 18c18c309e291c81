#include "app/RunFolder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace partdet {

namespace {

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// The pid a lock file records, 0 when it holds none.
long recordedPid(int fd) {
    char text[32] = {0};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    long pid = 0;
    for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9' && pid < 1000000000L; ++i)
        pid = pid * 10 + (text[i] - '0');
    return pid;
}

}  // namespace

RunLock::~RunLock() {
    // The file goes before the lock is let go: a run that opens it in
    // between finds it unlinked and makes a fresh one.
    removal_.reset();
    if (fd_ >= 0) ::close(fd_);
}

bool RunLock::acquire() {
    const long self = static_cast<long>(::getpid());
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = ::open(RunLockFileName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            fault_ = "cannot make the lock file " + quoted(RunLockFileName) + " in the working folder: " +
                     std::strerror(errno);
            return false;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            long pid = recordedPid(fd);
            // A run writes its pid right after it takes the lock.
            for (int wait = 0; err == EWOULDBLOCK && pid == 0 && wait < 20; ++wait) {
                ::usleep(5000);
                pid = recordedPid(fd);
            }
            if (err == EWOULDBLOCK) {
                ::close(fd);
                heldBy_ = pid;
                return false;
            }
            // No flock() here: the recorded pid decides.
            if (pid > 0 && pid != self && processRunning(pid)) {
                ::close(fd);
                heldBy_ = pid;
                return false;
            }
        }
        // The name may have been removed (and made anew) by the run that
        // held it while this one waited: only the file under the name counts.
        struct stat opened, named;
        if (::fstat(fd, &opened) != 0 || ::lstat(RunLockFileName, &named) != 0 || opened.st_dev != named.st_dev ||
            opened.st_ino != named.st_ino) {
            ::close(fd);
            continue;
        }
        const long previous = recordedPid(fd);
        if (previous > 0 && previous != self) tookOverFrom_ = previous;
        const std::string text = std::to_string(self) + "\n";
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
            fault_ = "cannot write the lock file " + quoted(RunLockFileName) + " in the working folder: " +
                     std::strerror(errno);
            ::unlink(RunLockFileName);
            ::close(fd);
            return false;
        }
        fd_ = fd;
        removal_.emplace(RunLockFileName);
        return true;
    }
    fault_ = "cannot take the lock file " + quoted(RunLockFileName) + " in the working folder: it keeps being replaced";
    return false;
}

std::string lockHeldText(long pid) {
    return "another partdet run" + (pid > 0 ? " (process " + std::to_string(pid) + ")" : std::string()) +
           " is using this working folder (it holds " + quoted(RunLockFileName) +
           "); nothing is done. Wait for it to end, or run in another folder";
}

bool processRunning(long pid) {
    if (pid <= 0) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace partdet
