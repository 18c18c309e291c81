// partdet: trains (mode 0) or runs (mode 1) a part-model object detector.
//
// The argument is a mode number (0, 1, or any other number, which runs
// nothing) or -h / --help. Exit status: 0 after a run (and for any other
// mode number and for --help), 1 when a run fails, 2 for a missing or
// unknown mode argument or a configuration the mode cannot run with.

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "app/Config.h"
#include "app/RunFolder.h"
#include "app/RunOptions.h"
#include "app/RunParameters.h"
#include "app/Runs.h"
#include "app/TestSet.h"
#include "core/Errors.h"
#include "core/Numbers.h"
#include "core/WorkerPool.h"
#include "model/ModelFile.h"
#include "model/PartModel.h"

namespace {

constexpr const char* ConfigFileName = "Config.txt";

constexpr const char* UsageText =
    "usage: partdet MODE\n"
    "       partdet --help\n"
    "Trains or runs a part-model object detector. Reads Config.txt in the working\n"
    "directory and writes every output there.\n"
    "  0            training: builds the training set, initialises and trains a\n"
    "               model, writes it to strModelFileName\n"
    "  1            detection: loads strModelFileName, scans every picture of\n"
    "               strTestSetFileName, writes comp3_det_test_<strClassName>.txt\n"
    "  other number reads and reviews Config.txt, runs nothing, exits with 0\n"
    "  -h, --help   prints this text\n"
    "Further arguments are ignored. Exit status: 0 after a run, 1 when a run\n"
    "fails, 2 for a usage error or a Config.txt the mode cannot run with.\n";

void printError(const std::string& message) {
    std::cout.flush();
    std::cerr << "partdet: " << message << std::endl;
}

// The mode a command-line word gives: an optional sign and decimal digits,
// nothing else. A number beyond the int range is one of the "other" modes,
// like every number but 0 and 1 (it runs nothing).
bool parseMode(const std::string& word, int& mode) {
    switch (partdet::parseWholeNumber(word, mode)) {
    case partdet::WholeNumberFault::None: return true;
    case partdet::WholeNumberFault::OutOfRange: mode = 2; return true;
    case partdet::WholeNumberFault::NotWhole: return false;
    }
    return false;
}

// "Config.txt:12: " or, for the file as a whole, "Config.txt: ".
std::string where(int line) {
    return std::string(ConfigFileName) + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": ";
}

// Reads Config.txt into runParams and reports what is wrong with it for the
// mode; false when the mode cannot run with it. Modes other than 0 and 1
// run nothing, so for them every finding is a warning.
bool readConfiguration(int mode) {
    const bool runs = mode == 0 || mode == 1;
    partdet::ConfigFile config(ConfigFileName);
    if (!config.load()) {
        const std::string message = std::string("cannot read \"") + ConfigFileName +
                                    "\" in the working directory: " + config.fault();
        if (runs) printError(message);
        else partdet::warn(message);
        return !runs;
    }
    partdet::applyRunParameters(config, partdet::runParams);

    bool fine = true;
    std::set<std::string> judged;  // keys whose value a finding already condemns
    for (const partdet::ConfigIssue& issue : partdet::reviewConfigFile(config, mode)) {
        if (issue.error) {
            printError(where(issue.line) + issue.text);
            fine = false;
            judged.insert(issue.keys.begin(), issue.keys.end());
        } else {
            partdet::warn(where(issue.line) + issue.text);
        }
    }
    for (const partdet::ValueFault& fault : partdet::valueFaults(partdet::runParams, mode)) {
        if (judged.count(fault.key)) continue;
        printError(where(config.valueLine(fault.key)) + fault.text);
        fine = false;
    }
    // The trained model is written at the very end: a path it cannot be
    // written to is refused before the training starts.
    const std::string modelKey = "strModelFileName";
    if (fine && mode == 0) {
        const std::string& modelFile = partdet::runParams.strModelFileName;
        const std::string fault = partdet::modelPathFault(modelFile);
        if (!fault.empty()) {
            printError(where(config.valueLine(modelKey)) + modelKey + " = \"" + modelFile + "\" " + fault);
            fine = false;
        }
    }
    if (!fine) return false;
    for (const std::string& w : partdet::runParameterWarnings(partdet::runParams, mode))
        partdet::warn(where(0) + w);
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    partdet::PartModel model;

    // Nothing is read or written before the argument is understood.
    if (argc < 2) {
        std::cerr << UsageText;
        return 2;
    }
    const std::string argument = argv[1];
    if (argument == "--help" || argument == "-h") {
        std::cout << UsageText;
        return 0;
    }
    int mode = 0;
    if (!parseMode(argument, mode)) {
        std::cerr << "partdet: unknown mode \"" << argument << "\" (0 trains, 1 detects)\n" << UsageText;
        return 2;
    }

    // Images are decoded and encoded by the image layer itself; there is no
    // codec service to start or stop.

    // A thread count that is not a number is refused before anything is read.
    if (mode == 0 || mode == 1) {
        const std::string threadFault = partdet::threadVariableFault(std::getenv("PARTDET_THREADS"));
        if (!threadFault.empty()) {
            printError(threadFault);
            return 2;
        }
        const std::string scanFault = partdet::scanVariableFault(std::getenv("PARTDET_SCAN"));
        if (!scanFault.empty()) {
            printError(scanFault);
            return 2;
        }
    }

    if (!readConfiguration(mode)) return 2;

    // Every stage's options, built once from the checked parameters and the
    // thread count PARTDET_THREADS gives (read here, once).
    // PARTDET_SCAN chooses the exact (default) or the dense scan.
    partdet::RunOptions options =
        partdet::runOptionsFrom(partdet::runParams, partdet::threadCountFromEnvironment());
    partdet::applyScanVariable(options, std::getenv("PARTDET_SCAN"));
    const std::vector<std::string> violations = partdet::checkRunOptions(options, mode);
    if (!violations.empty()) {
        for (const std::string& violation : violations) printError(violation);
        return 2;
    }

    if (mode != 0 && mode != 1) return 0;

    // Nothing is written before the folders are known to take the run's
    // files and this run alone holds the working folder.
    const std::vector<std::string> folderFaults =
        partdet::workingFolderFaults(mode, partdet::resultsFileName(options.className));
    if (!folderFaults.empty()) {
        for (const std::string& fault : folderFaults) printError(fault);
        return 2;
    }
    partdet::RunLock lock;
    if (!lock.acquire()) {
        printError(lock.fault().empty() ? partdet::lockHeldText(lock.heldBy()) : lock.fault());
        return 1;
    }
    if (lock.tookOverFrom() > 0)
        partdet::note("took over \"" + std::string(partdet::RunLockFileName) + "\", left by a run (process " +
                      std::to_string(lock.tookOverFrom()) + ") that has ended");

    try {
        if (mode == 0)
            partdet::runTraining(model, options);
        else if (mode == 1)
            partdet::runDetection(model, options);
    } catch (const partdet::OversizedNodeError& e) {
        // The refusal keeps its console line on stdout.
        std::cout << e.what() << std::endl;
        return 1;
    } catch (const partdet::ModelFileError& e) {
        printError(e.what());
        return e.exitStatus;
    } catch (const partdet::Error& e) {
        printError(e.what());
        return e.exitStatus;
    } catch (const std::bad_alloc&) {
        printError("out of memory");
        return 1;
    } catch (const std::exception& e) {
        printError(std::string("unexpected failure: ") + e.what());
        return 1;
    }
    return 0;
}
