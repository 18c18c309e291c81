// partdet: trains (mode 0) or runs (mode 1) a part-model object detector.
//
// Exit status: 0 after a run (and for any other mode number), 1 when a run
// fails, 2 for a missing mode argument or a configuration the mode cannot
// run with.

#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "app/Config.h"
#include "app/RunOptions.h"
#include "app/RunParameters.h"
#include "app/Runs.h"
#include "core/Errors.h"
#include "core/WorkerPool.h"
#include "model/ModelFile.h"
#include "model/PartModel.h"

namespace {

constexpr const char* ConfigFileName = "Config.txt";

void printError(const std::string& message) {
    std::cout.flush();
    std::cerr << "partdet: " << message << std::endl;
}

}  // namespace

int main(int argc, char* argv[]) {
    partdet::PartModel model;

    if (argc < 2) {
        std::cerr << "usage: partdet MODE   (0 trains a model, 1 detects over the test set; "
                     "reads Config.txt in the working directory)"
                  << std::endl;
        return 2;
    }
    const int mode = std::atoi(argv[1]);

    // Images are decoded and encoded by the image layer itself; there is no
    // codec service to start or stop.

    bool found = false;
    std::vector<std::string> unknownKeys;
    partdet::loadRunParameters(ConfigFileName, partdet::runParams, &found, &unknownKeys);
    if (!found)
        printError(std::string("cannot read \"") + ConfigFileName +
                   "\" in the working directory; every key reads as empty or 0");
    for (const std::string& key : unknownKeys)
        partdet::warn(std::string(ConfigFileName) + ": unknown key \"" + key + "\" (ignored)");

    const std::vector<std::string> faults = partdet::checkRunParameters(partdet::runParams, mode);
    if (!faults.empty()) {
        for (const std::string& fault : faults) printError(std::string(ConfigFileName) + ": " + fault);
        return 2;
    }
    for (const std::string& w : partdet::runParameterWarnings(partdet::runParams, mode))
        partdet::warn(std::string(ConfigFileName) + ": " + w);

    // Every stage's options, built once from the checked parameters and the
    // thread count PARTDET_THREADS gives (read here, once).
    const partdet::RunOptions options =
        partdet::runOptionsFrom(partdet::runParams, partdet::threadCountFromEnvironment());
    const std::vector<std::string> violations = partdet::checkRunOptions(options, mode);
    if (!violations.empty()) {
        for (const std::string& violation : violations) printError(violation);
        return 2;
    }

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
