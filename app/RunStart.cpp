// The checks before a run, in the order partdet reports them.

#include "app/RunStart.h"

#include <set>

#include "app/RunFolder.h"
#include "app/TestSet.h"

namespace partdet {

RunStart startRun(int mode, const ConfigFile& config, const std::function<std::string(int)>& where, int threads,
                  RunParameters& params) {
    RunStart start;
    const auto add = [&start](bool error, const std::string& text) { start.findings.push_back({error, text}); };
    applyRunParameters(config, params);

    bool fine = true;
    std::set<std::string> judged;  // keys whose value a finding already condemns
    for (const ConfigIssue& issue : reviewConfigFile(config, mode)) {
        add(issue.error, where(issue.line) + issue.text);
        if (issue.error) {
            fine = false;
            judged.insert(issue.keys.begin(), issue.keys.end());
        }
    }
    for (const ValueFault& fault : valueFaults(params, mode)) {
        if (judged.count(fault.key)) continue;
        add(true, where(config.valueLine(fault.key)) + fault.text);
        fine = false;
    }
    // The trained model is written at the very end: a path it cannot be
    // written to is refused before the training starts.
    const std::string modelKey = "strModelFileName";
    if (fine && mode == 0) {
        const std::string fault = modelPathFault(params.strModelFileName);
        if (!fault.empty()) {
            add(true, where(config.valueLine(modelKey)) + modelKey + " = \"" + params.strModelFileName + "\" " + fault);
            fine = false;
        }
    }
    if (!fine) {
        start.fault = StartFault::Configuration;
        return start;
    }
    for (const std::string& w : runParameterWarnings(params, mode)) add(false, where(0) + w);

    // Every stage's options, built once from the checked parameters.
    start.options = runOptionsFrom(params, threads);
    const std::vector<std::string> violations = checkRunOptions(start.options, mode);
    for (const std::string& violation : violations) add(true, violation);
    if (!violations.empty()) {
        start.fault = StartFault::Options;
        return start;
    }
    if (mode != 0 && mode != 1) return start;

    // Nothing is written before the folders are known to take the run's
    // files.
    const std::vector<std::string> folderFaults = workingFolderFaults(mode, resultsFileName(start.options.className));
    for (const std::string& fault : folderFaults) add(true, fault);
    if (!folderFaults.empty()) start.fault = StartFault::Folder;
    return start;
}

}  // namespace partdet
