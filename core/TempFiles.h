#pragma once
// Temporary files beside a final name (a model file being written, the
// results of a detection run in progress). A TemporaryFile removes its file
// when it goes out of scope without commit(), so every failure that unwinds
// the stack leaves no stray file; commit() renames it to the final name.
//
// While registered, the path is also removed when the process is ended by
// SIGINT, SIGTERM or SIGHUP: the handler unlinks every registered path and
// re-raises the signal with its default action, so the exit status still
// tells how the process ended. (SIGKILL cannot be caught; a file it leaves
// keeps its temporary name and is never taken for a complete one.) The
// registry is a fixed table of slots so that the handler touches no
// allocated memory. A host process with a signal handling of its own (the
// Python module, whose interpreter turns SIGINT into KeyboardInterrupt)
// calls keepHostSignalHandlers() first: no handler is installed then, and
// its temporary files are removed by unwinding alone.
//
// Naming: the temporary file of "<final>" written by process <pid> is
// "<final>.tmp<pid>" (decimal pid, no padding), in the final file's folder.
// temporaryOwner() recognises exactly these names, so that a later run can
// remove what a run ended by SIGKILL left, and nothing else.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/Errors.h"

namespace partdet {

namespace tempfiles_detail {

constexpr int SlotCount = 16;
constexpr size_t PathCapacity = 4096;

struct Slot {
    std::atomic<bool> used{false};
    char path[PathCapacity];
};

inline Slot slots[SlotCount];
inline std::atomic<bool> handlersInstalled{false};

inline void onSignal(int signal) {
    for (Slot& slot : slots)
        if (slot.used.load()) ::unlink(slot.path);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

inline void installHandlers() {
    if (handlersInstalled.exchange(true)) return;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction previous;
        if (::sigaction(signal, nullptr, &previous) != 0) continue;
        if (previous.sa_handler == SIG_IGN) continue;  // e.g. SIGHUP under nohup
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
}

}  // namespace tempfiles_detail

// Leaves SIGINT, SIGTERM and SIGHUP to the handlers the process has: no
// TemporaryFile made afterwards installs its own.
inline void keepHostSignalHandlers() { tempfiles_detail::handlersInstalled.store(true); }

namespace tempfiles_detail {

// The slot taken, or -1 when the table is full or the path too long (the
// file is then still removed on unwinding, only not on a signal).
inline int registerPath(const std::string& path) {
    installHandlers();
    if (path.size() + 1 > PathCapacity) return -1;
    for (int i = 0; i < SlotCount; ++i) {
        if (slots[i].used.load()) continue;
        std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
        bool expected = false;
        if (slots[i].used.compare_exchange_strong(expected, true)) return i;
    }
    return -1;
}

inline void releaseSlot(int slot) {
    if (slot >= 0) slots[slot].used.store(false);
}

}  // namespace tempfiles_detail

// "<finalPath>.tmp<pid>".
inline std::string temporaryPathFor(const std::string& finalPath, long pid) {
    return finalPath + ".tmp" + std::to_string(pid);
}

// The pid in `fileName` when it is "<finalName>.tmp<pid>" (pid: 1 to 9
// decimal digits, no sign, no leading zero), else -1.
inline long temporaryOwner(const std::string& fileName, const std::string& finalName) {
    const std::string stem = finalName + ".tmp";
    if (fileName.size() <= stem.size() || fileName.compare(0, stem.size(), stem) != 0) return -1;
    const std::string digits = fileName.substr(stem.size());
    if (digits.size() > 9 || digits[0] == '0') return -1;
    long pid = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return -1;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)), slot_(tempfiles_detail::registerPath(path_)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!committed_) ::unlink(path_.c_str());
        tempfiles_detail::releaseSlot(slot_);
    }

    const std::string& path() const { return path_; }

    // Renames the file to `finalPath` (replacing it). Throws Error naming the
    // final path when the rename fails; the temporary file is then removed.
    void commit(const std::string& finalPath) {
        if (!tryCommit(finalPath)) {
            const int err = errno;
            throw Error("cannot rename \"" + path_ + "\" to \"" + finalPath + "\": " + std::strerror(err), 1);
        }
    }
    // The same without the exception: false (errno set) when the rename fails.
    bool tryCommit(const std::string& finalPath) {
        if (std::rename(path_.c_str(), finalPath.c_str()) != 0) return false;
        committed_ = true;
        tempfiles_detail::releaseSlot(slot_);
        slot_ = -1;
        return true;
    }

private:
    std::string path_;
    int slot_;
    bool committed_ = false;
};

}  // namespace partdet
