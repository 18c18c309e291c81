#pragma once
// What a run does before any work: read and review its configuration, check
// the values and options the mode needs and the places it will write to.
// `partdet` and the Python module both start their runs here, so that they
// accept and refuse the same configurations with the same messages.
//
// Conventions
// - A finding's text carries no program prefix: "Config.txt:9: BinSize_HoG =
//   0 (needs a value > 0)". The driver prints an error as "partdet: <text>"
//   (after flushing stdout) and a warning as "partdet: warning: <text>", in
//   the order the findings come.
// - Lines of the configuration are shown through `where`: where(line) is the
//   text before a finding of that line (line 0: the configuration as a whole),
//   for partdet "Config.txt:12: " and "Config.txt: ".
// - A configuration that cannot be read is the caller's to report.
// - Nothing is written and nothing printed here.

#include <functional>
#include <string>
#include <vector>

#include "app/Config.h"
#include "app/RunOptions.h"
#include "app/RunParameters.h"

namespace partdet {

struct RunFinding {
    bool error = false;  // false: a warning, the run goes on
    std::string text;
};

// Why a run cannot start.
enum class StartFault {
    None,
    Configuration,  // the configuration cannot be read or the mode cannot run with it (partdet: exit 2)
    Options,        // a stage option is out of bounds (exit 2)
    Folder,         // the working folder cannot take the run's files (exit 2)
};

struct RunStart {
    std::vector<RunFinding> findings;  // in the order they are to be reported
    StartFault fault = StartFault::None;
    RunOptions options;                // built once the configuration is accepted
};

// The review of the configuration `config`, as read, for `mode` (0
// training, 1 detection; any other mode runs nothing, and every finding is
// then a warning): the review of the file (reviewConfigFile), the values
// (valueFaults), for training the model path (modelPathFault), the joint
// warnings (runParameterWarnings), then the stage options built from the
// values with `threads` and their checks; for modes 0 and 1 also the working
// folder (workingFolderFaults). Stops after the first step with an error.
// `params` receives the values read.
RunStart startRun(int mode, const ConfigFile& config, const std::function<std::string(int)>& where, int threads,
                  RunParameters& params);

}  // namespace partdet
