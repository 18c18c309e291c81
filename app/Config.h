#pragma once
// "Config.txt": whitespace-separated words taken strictly in pairs (key,
// value); the last occurrence of a key wins; a trailing key without a value
// is dropped. No comments, no quoting: every word is a key or a value.
// Keys are case-sensitive. Integers convert with atoi, reals with atof and
// are stored as float, except SMO_epsilon, which keeps the double. An absent
// key gives "" or 0.

#include <map>
#include <string>
#include <vector>

#include "app/ConfigKeys.h"
#include "core/RunState.h"

namespace partdet {

class ConfigFile {
public:
    explicit ConfigFile(std::string fileName) : fileName_(std::move(fileName)) {}
    // Clears the map and fills it from the file; false when it cannot be opened.
    bool load();
    // The value stored for the key, or "" when absent.
    void get(const std::string& key, std::string& value) const;
    const std::map<std::string, std::string>& entries() const { return map_; }

private:
    std::string fileName_;
    std::map<std::string, std::string> map_;
};

// The keys, their members and what each mode needs of them are the rows of
// ConfigKeys (app/ConfigKeys.h).

// True when the word names a row of ConfigKeys (exact, case-sensitive).
bool isConfigKey(const std::string& word);

// Reads the file into `params` (runParams by default), setting the member of
// every row of ConfigKeys in row order, converted as its type says. Returns 1. When
// `found` is given it tells whether the file could be opened; `unknownKeys`
// receives the keys that are not configuration keys, in byte order.
int loadRunParameters(const std::string& fileName, RunParameters& params = runParams, bool* found = nullptr,
                      std::vector<std::string>* unknownKeys = nullptr);

// Nodes of a model with `views` views and `levels` tree levels, as part
// initialisation builds it (in long long: no overflow for any int input).
long long modelNodeCount(int views, int levels);

// Checks the values a mode needs (mode 0 training, 1 detection; any other
// mode needs nothing), as the rows of ConfigKeys declare them, and that MaxV
// and MaxL together stay within ConfigLimits::MaxTreeNodes. Returns one
// message per violation, naming the key, its value and what is needed: first
// the texts and integers in row order (the joint MaxV/MaxL check right after
// MaxL), then the reals in row order, e.g. "BinSize_HoG = 0 (needs a value > 0)",
// "Interval_Test = 1000 (needs a value <= 20)", "Overlap_NMS = nan (needs a
// finite number)".
// The values themselves are never changed.
std::vector<std::string> checkRunParameters(const RunParameters& params, int mode);

// Values a mode runs with but that the user likely did not mean, one line
// each, naming the keys and their values: for training, MinDetectSize above
// MaxDetectSize (the root area clamp then gives MinDetectSize to every view).
std::vector<std::string> runParameterWarnings(const RunParameters& params, int mode);

}  // namespace partdet
