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
#include "app/RunStart.h"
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
    "       partdet 1 --cascade FILE\n"
    "Trains or runs a part-model object detector. Reads Config.txt in the working\n"
    "directory and writes every output there.\n"
    "  0            training: builds the training set, initialises and trains a\n"
    "               model, writes it to strModelFileName\n"
    "  1            detection: loads strModelFileName, scans every picture of\n"
    "               strTestSetFileName, writes comp3_det_test_<strClassName>.txt\n"
    "  1 --cascade FILE\n"
    "               detection with the learned cascade FILE (made by\n"
    "               partdet-cascade for this model file): parts are scored only\n"
    "               for root placements whose partial score stays above the\n"
    "               cascade's thresholds; faster, results may differ slightly\n"
    "  other number reads and reviews Config.txt, runs nothing, exits with 0\n"
    "  -h, --help   prints this text\n"
    "Other further arguments are ignored. Exit status: 0 after a run, 1 when a run\n"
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

    // "--cascade FILE" after mode 1; with mode 0 it is a usage error, other
    // modes run nothing and ignore it like any further argument.
    std::string cascadeFile;
    if (argc >= 3 && std::string(argv[2]) == "--cascade") {
        if (mode == 0) {
            std::cerr << "partdet: --cascade applies to detection (mode 1) only\n" << UsageText;
            return 2;
        }
        if (mode == 1 && (argc < 4 || std::string(argv[3]).empty())) {
            std::cerr << "partdet: --cascade needs a cascade file\n" << UsageText;
            return 2;
        }
        if (mode == 1) cascadeFile = argv[3];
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

    partdet::ConfigFile config(ConfigFileName);
    if (!config.load()) {
        const std::string message = std::string("cannot read \"") + ConfigFileName +
                                    "\" in the working directory: " + config.fault();
        // Modes other than 0 and 1 run nothing: for them it is a warning.
        if (mode != 0 && mode != 1) {
            partdet::warn(message);
            return 0;
        }
        printError(message);
        return 2;
    }
    // Every stage's options, built once from the checked parameters and the
    // thread count PARTDET_THREADS gives (read here, once); nothing is
    // written before the folders are known to take the run's files.
    const partdet::RunStart start =
        partdet::startRun(mode, config, where, partdet::threadCountFromEnvironment(), partdet::runParams);
    for (const partdet::RunFinding& finding : start.findings) {
        if (finding.error) printError(finding.text);
        else partdet::warn(finding.text);
    }
    if (start.fault != partdet::StartFault::None) return 2;
    if (mode != 0 && mode != 1) return 0;
    partdet::RunOptions options = start.options;
    options.cascadeFile = cascadeFile;
    // PARTDET_SCAN chooses the exact (default) or the dense scan.
    partdet::applyScanVariable(options, std::getenv("PARTDET_SCAN"));

    // This run alone holds the working folder.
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
