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

#include "app/RunParameters.h"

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

// The 29 keys in reading order.
extern const char* const ConfigKeys[29];

// True when the word is one of the 29 keys (exact, case-sensitive).
bool isConfigKey(const std::string& word);

// Reads the file into `params` (runParams by default). Returns 1. When
// `found` is given it tells whether the file could be opened; `unknownKeys`
// receives the keys that are not configuration keys, in byte order.
int loadRunParameters(const std::string& fileName, RunParameters& params = runParams, bool* found = nullptr,
                      std::vector<std::string>* unknownKeys = nullptr);

// Upper limits of the values whose cost grows without bound: pyramid levels
// per octave (memory and time grow with it for every picture), the tree
// depth (deeper than 5 levels every part is empty, as roots have at most
// 16 x 12 cells), views, the example store and batch sizes (the kernel of a
// view is MaxViewInstCnt^2 doubles), and iteration counts (CCCP-%04d names
// at most 9999 iteration files).
struct ConfigLimits {
    static constexpr int MaxInterval = 20;
    static constexpr int MaxCellNumberLowBound = 1000;
    static constexpr int MaxBinSize = 64;
    static constexpr int MaxViews = 16;
    static constexpr int MaxTreeLevels = 5;
    static constexpr int MaxBatch = 10000;
    static constexpr int MaxViewSlots = 20000;
    static constexpr int MaxCccpIterations = 9999;
    static constexpr int MaxMiningPasses = 10000;
    // Nodes of the whole model that MaxV and MaxL give together (2 MaxV
    // components, each a root and 9 * 4^(l-1) parts at tree level l): every
    // node holds about 400 kB of scan maps while a picture is scanned.
    static constexpr int MaxTreeNodes = 2048;
};

// Nodes of a model with `views` views and `levels` tree levels, as part
// initialisation builds it (in long long: no overflow for any int input).
long long modelNodeCount(int views, int levels);

// Checks the values a mode needs (mode 0 training, 1 detection; any other
// mode needs nothing). Returns one message per violation, naming the key,
// its value and what is needed, e.g. "BinSize_HoG = 0 (needs a value > 0)",
// "Interval_Test = 1000 (needs a value <= 20)", "Overlap_NMS = nan (needs a
// finite number)".
// The values themselves are never changed.
std::vector<std::string> checkRunParameters(const RunParameters& params, int mode);

// Values a mode runs with but that the user likely did not mean, one line
// each, naming the keys and their values: for training, MinDetectSize above
// MaxDetectSize (the root area clamp then gives MinDetectSize to every view).
std::vector<std::string> runParameterWarnings(const RunParameters& params, int mode);

}  // namespace partdet
