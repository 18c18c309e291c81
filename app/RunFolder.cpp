/*
 * Keeps a working folder to one run at a time, and checks and clears it before the work starts.
 * The lock rests on one open descriptor: taking it opens, locks and stamps a file with the pid,
 * and the destructor unlinks that file before closing it. The fault functions only look, and an
 * empty result means no objection; the remove functions delete files and return notes. Removing
 * earlier iteration models checks no pid, so it relies on this run alone holding the folder.
 */
#include "app/RunFolder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "train/Mining.h"

namespace partdet {

namespace {

namespace fs = std::filesystem;

// The files a training writes in the working folder besides the samples:
// the sample lists (data/TrainingData), the initial models
// (data/ModelInit) and the logs (train/Train).
const char* const TrainingFiles[] = {"PosSet.txt",           "NegSet.txt",    "PASCAL_Root_Init.txt",
                                     "PASCAL_Part_Init.txt", "Log_Train.txt", "Time_Train.txt"};
// The training files whose temporary leftovers are searched for in the working folder; the sample
// lists and logs are not.
const char* const InitialModels[] = {"PASCAL_Root_Init.txt", "PASCAL_Part_Init.txt"};
const char* const SampleFolder = "PosSet";

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// The pid a lock file records, 0 when it holds none.
long recordedPid(int fd) {
    char text[32] = {0};
    // Reading at offset 0 leaves the file position alone, so acquire() can call this repeatedly on
    // one descriptor while it waits for a pid.
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    long pid = 0;
    // Parsing stops at the first character that is not a digit: "4321\n" gives 4321, and text that
    // starts otherwise gives 0. The limit is tested before multiplying, so the result stays below
    // 10^10 and cannot overflow a 64-bit long.
    for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9' && pid < 1000000000L; ++i)
        pid = pid * 10 + (text[i] - '0');
    return pid;
}

// Why the folder cannot take new files, or "" when it can.
std::string unwritable(const std::string& folder) {
    // Making a file in a folder needs search permission as well as write permission, hence both
    // flags.
    if (::access(folder.c_str(), W_OK | X_OK) == 0) return std::string();
    return std::strerror(errno);
}

bool isFolder(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool exists(const std::string& path) {
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link named "PosSet" exists here
    // but fails isFolder(), and is reported instead of passing as a folder still to be created. A
    // failed query counts as not existing.
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// A folder the training writes into (created when missing): not a folder,
// or one that cannot be written.
std::string outputFolderFault(const std::string& name, const std::string& purpose) {
    if (!exists(name)) return std::string();
    if (!isFolder(name))
        return quoted(name) + " in the working folder is not a folder; the training writes " + purpose +
               " into a folder of that name";
    const std::string why = unwritable(name);
    if (why.empty()) return std::string();
    return "the folder " + quoted(name) + " cannot be written (" + why + "); the training writes " + purpose +
           " there";
}

// `finals` holds bare file names, and an empty `folder` means the working folder. A folder that
// cannot be listed adds no note and is no error.
void addStaleFilesOf(const std::string& folder, const std::vector<std::string>& finals,
                     std::vector<std::string>& notes) {
    std::error_code ec;
    fs::directory_iterator it(folder.empty() ? "." : folder, ec);
    if (ec) return;
    const long self = static_cast<long>(::getpid());
    for (const fs::directory_entry& entry : it) {
        const std::string name = entry.path().filename().string();
        long pid = -1;
        // The search stops at the first final name that yields a pid; if none does, pid stays at 0
        // or below and the entry is left alone.
        for (const std::string& final : finals)
            if ((pid = temporaryOwner(name, final)) > 0) break;
        // This run has written nothing yet: a file with its own pid is an
        // ended run's whose pid came round again.
        if (pid <= 0 || (pid != self && processRunning(pid))) continue;
        // The type is that of the entry itself, so a symbolic link is removed as a link and its
        // target stays.
        std::error_code removed;
        const fs::file_type type = entry.symlink_status(removed).type();
        if (removed || type == fs::file_type::directory) continue;
        const std::string path = folder.empty() ? name : folder + "/" + name;
        // remove() returns false without an error when the file is already gone, so a note is
        // written only for a file this call deleted.
        if (!fs::remove(entry.path(), removed) || removed) continue;
        notes.push_back("removed " + quoted(path) + ", the temporary file of a run (process " + std::to_string(pid) +
                        ") that has ended");
    }
}

}  // namespace

RunLock::~RunLock() {
    // The file goes before the lock is let go: a run that opens it in
    // between finds it unlinked and makes a fresh one.
    removal_.reset();
    // Closing the descriptor releases the flock. If acquire() never succeeded, fd_ is still -1 and
    // removal_ is empty, so a refused run leaves the holder's file in place.
    if (fd_ >= 0) ::close(fd_);
}

// On false, either fault_ has a text or the lock is held and heldBy_ has the pid, possibly 0. The
// members that own the lock are set only on success; the other exits close the descriptor
// themselves.
bool RunLock::acquire() {
    const long self = static_cast<long>(::getpid());
    for (int attempt = 0; attempt < 8; ++attempt) {
        // There is no O_TRUNC because the old pid must still be readable and a holder's file must
        // stay intact. O_CLOEXEC keeps a program started by this run from inheriting the lock, and
        // O_NOFOLLOW refuses a symbolic link under the name.
        const int fd = ::open(RunLockFileName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            fault_ = "cannot make the lock file " + quoted(RunLockFileName) + " in the working folder: " +
                     std::strerror(errno);
            return false;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // Saved at once, since the reads and sleeps below may change errno.
            const int err = errno;
            // A pid of 0 can mean the holder has not written yet; 20 rounds of 5 ms wait about 0.1
            // s before giving up on the number.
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
        // Example: run A unlinks its file and exits while B has it open, so B locks a nameless
        // file and C can create and lock a new one. Comparing device and inode sends B round
        // again; otherwise B and C would both run.
        if (::fstat(fd, &opened) != 0 || ::lstat(RunLockFileName, &named) != 0 || opened.st_dev != named.st_dev ||
            opened.st_ino != named.st_ino) {
            ::close(fd);
            continue;
        }
        // Must be read before the truncation below erases it.
        const long previous = recordedPid(fd);
        if (previous > 0 && previous != self) tookOverFrom_ = previous;
        const std::string text = std::to_string(self) + "\n";
        // Between truncating and writing, another run reads an empty file, which its wait for a
        // pid covers. A short write counts as a failure.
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
    // Signal 0 delivers nothing and only tests for the process; EPERM means it exists but may not
    // be signalled. Zero and negative pids are turned away above because kill() takes them as
    // process groups.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The texts have no subject: the caller puts the key and path in front.
std::string modelPathFault(const std::string& modelFile) {
    if (isFolder(modelFile)) return "names a folder; the trained model is written to a file of that name";
    const std::string parent = fs::path(modelFile).parent_path().string();
    if (parent.empty()) return std::string();  // the working folder, checked with the others
    if (!exists(parent)) return "cannot be written: the folder " + quoted(parent) + " does not exist";
    if (!isFolder(parent)) return "cannot be written: " + quoted(parent) + " is not a folder";
    const std::string why = unwritable(parent);
    if (!why.empty()) return "cannot be written: the folder " + quoted(parent) + " cannot be written (" + why + ")";
    return std::string();
}

// Faults are collected rather than stopping at the first. A mode other than 0 or 1 gets only the
// check of the folder itself.
std::vector<std::string> workingFolderFaults(int mode, const std::string& resultsFile) {
    std::vector<std::string> faults;
    const std::string why = unwritable(".");
    if (!why.empty()) {
        std::error_code ec;
        faults.push_back("the working folder " + quoted(fs::current_path(ec).string()) + " cannot be written (" +
                         why + ")");
    }
    auto folderInstead = [&](const std::string& name) {
        if (isFolder(name)) faults.push_back(quoted(name) + " in the working folder is a folder; the run writes a file of that name");
    };
    if (mode == 0) {
        for (const auto& [name, purpose] : {std::pair<std::string, std::string>{SampleFolder, "the positive samples"},
                                            {IterationModelFolder, "the model of every iteration"}}) {
            const std::string fault = outputFolderFault(name, purpose);
            if (!fault.empty()) faults.push_back(fault);
        }
        for (const char* name : TrainingFiles) folderInstead(name);
    } else if (mode == 1) {
        folderInstead(resultsFile);
    }
    return faults;
}

std::vector<std::string> removeStaleTemporaryFiles(const std::string& modelFile) {
    std::vector<std::string> notes;
    const fs::path model(modelFile);
    const std::string modelFolder = model.parent_path().string();
    std::vector<std::string> here(std::begin(InitialModels), std::end(InitialModels));
    // A model path without a folder joins this list, so the working folder is scanned once;
    // "models/car.txt" instead leads to a second scan, of "models" for "car.txt".
    if (modelFolder.empty()) here.push_back(model.filename().string());
    addStaleFilesOf("", here, notes);
    if (!modelFolder.empty()) addStaleFilesOf(modelFolder, {model.filename().string()}, notes);

    // The iteration models: any "CCCP-NNNN.txt" stem.
    std::error_code ec;
    fs::directory_iterator it(IterationModelFolder, ec);
    if (ec) return notes;
    std::vector<std::string> stems;
    for (const fs::directory_entry& entry : it) {
        const std::string name = entry.path().filename().string();
        // "CCCP-0003.txt.tmp4321" is cut to "CCCP-0003.txt"; the pid is judged later, in
        // addStaleFilesOf.
        const size_t at = name.rfind(".tmp");
        if (at != std::string::npos && isIterationModelName(name.substr(0, at))) stems.push_back(name.substr(0, at));
    }
    std::sort(stems.begin(), stems.end());
    // unique() drops only neighbouring duplicates, so the sort must come first. Two leftovers of
    // one model give one stem.
    stems.erase(std::unique(stems.begin(), stems.end()), stems.end());
    addStaleFilesOf(IterationModelFolder, stems, notes);
    return notes;
}

std::string removeEarlierIterationModels() {
    std::error_code ec;
    fs::directory_iterator it(IterationModelFolder, ec);
    if (ec) return std::string();
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : it) {
        const std::string name = entry.path().filename().string();
        std::error_code kind;
        if (!isIterationModelName(name) || entry.symlink_status(kind).type() == fs::file_type::directory) continue;
        std::error_code removed;
        if (fs::remove(entry.path(), removed) && !removed) names.push_back(name);
    }
    if (names.empty()) return std::string();
    // Directory order is unspecified; sorting keeps the note stable.
    std::sort(names.begin(), names.end());
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
    return "removed " + std::to_string(names.size()) + " iteration model" + (names.size() == 1 ? "" : "s") +
           " of an earlier training from \"" + IterationModelFolder + "\": " + list;
}

}  // namespace partdet
