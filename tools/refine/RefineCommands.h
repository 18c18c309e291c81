#pragma once
// The sub-commands of partdet-refine, one source each; refine_main.cpp
// scans the arguments and dispatches. Each returns the exit status of a
// successful run (0) and throws ToolError for a failed run or a usage fault;
// the usage text is kUsage (RefineCommon.h).

#include <string>

#include "tools/support/ToolSupport.h"

namespace partdet::tools::refine {

// detect PLACEMENTS_FILE [...]: RefineDetect.cpp.
int runDetect(const ArgScanner& scan);
// train DATASET_DIR LIST_FILE CLASS PLACEMENTS_FILE MAP_FILE [...]: RefineTrain.cpp.
int runTrain(const ArgScanner& scan);
// apply MAP_FILE PLACEMENTS_FILE RESULTS_FILE [...]: RefineApply.cpp.
int runApply(const ArgScanner& scan);
// select MAP_FILE [...]: RefineSelect.cpp; `program` is the name the
// commands of MAP_FILE.settings call.
int runSelect(const ArgScanner& scan, const std::string& program);

}  // namespace partdet::tools::refine
