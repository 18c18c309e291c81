#pragma once
// The working folder of a run (training or detection): one run holds it at
// a time, the places a run writes to are checked before any work, and a
// training first clears what an ended run left behind.
//
// Paths are relative to the working directory unless absolute. Nothing
// here prints: each function returns the texts for the driver to report
// (faults without the program prefix, notes of what was done).
//
// The lock: "partdet.lock" in the working folder, holding the pid of its
// run and a line end, locked with flock() for as long as the run lasts and
// removed when the run ends (also on SIGINT, SIGTERM and SIGHUP). A lock
// file left by a run that was killed is no longer locked: the next run
// takes it over and says whose it was. On a file system without flock()
// the recorded pid decides: a lock naming a running process other than
// this one is held.

#include <optional>
#include <string>
#include <vector>

#include "core/TempFiles.h"

namespace partdet {

constexpr const char* RunLockFileName = "partdet.lock";

class RunLock {
public:
    RunLock() = default;
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;
    ~RunLock();

    // Takes the lock of the working folder. False when another run holds
    // it (heldBy() its pid, 0 when it cannot be read) or the lock file
    // cannot be made (fault() says why); the lock file of another run is
    // then left as it was.
    bool acquire();
    long heldBy() const { return heldBy_; }
    const std::string& fault() const { return fault_; }
    // The pid of the ended run whose lock file was taken over, else 0.
    long tookOverFrom() const { return tookOverFrom_; }

private:
    int fd_ = -1;
    long heldBy_ = 0;
    long tookOverFrom_ = 0;
    std::string fault_;
    std::optional<TemporaryFile> removal_;  // removes the lock file when the run ends
};

// The refusal text for a lock another run holds.
std::string lockHeldText(long pid);

// What is wrong with the model path of a training (strModelFileName) for
// writing the trained model: it names a folder, or its folder is missing,
// is not a folder or cannot be written. Empty when it can be written.
std::string modelPathFault(const std::string& modelFile);

// What keeps a run of `mode` (0 training, 1 detection) from writing its
// files in the working folder: the folder cannot be written; for training,
// "PosSet" or "DetModel" is not a folder or cannot be written, or a file
// name the training writes ("PosSet.txt", "NegSet.txt", the two initial
// models, the two logs) is a folder; for detection, the results file
// `resultsFile` is a folder. One text per fault, empty when there is none.
std::vector<std::string> workingFolderFaults(int mode, const std::string& resultsFile);

// True while a process of that pid exists (also one of another user).
bool processRunning(long pid);

// Removes the temporary files that ended runs left of the files a training
// writes (core/TempFiles.h naming, "<final>.tmp<pid>" with a pid that no
// running process has): of "PASCAL_Root_Init.txt", "PASCAL_Part_Init.txt"
// and the model file `modelFile`, and of the iteration models in
// "DetModel". Returns one note per removed file.
std::vector<std::string> removeStaleTemporaryFiles(const std::string& modelFile);

// Removes the iteration models "DetModel/CCCP-NNNN.txt" that an earlier
// training left, so that every iteration model in the folder is one of the
// coming run. Returns the note naming them (empty when there was none).
std::string removeEarlierIterationModels();

}  // namespace partdet
