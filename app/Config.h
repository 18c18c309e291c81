#pragma once
// "Config.txt": whitespace-separated key/value pairs, last occurrence wins.

#include <map>
#include <string>
#include <vector>

#include "app/RunState.h"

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

// Reads the file into `params` (runParams by default). Returns 1. When
// `found` is given it tells whether the file could be opened; `unknownKeys`
// receives the keys that are not configuration keys.
int loadRunParameters(const std::string& fileName, RunParameters& params = runParams, bool* found = nullptr,
                      std::vector<std::string>* unknownKeys = nullptr);

// Checks the values a mode needs (mode 0 training, 1 detection). Returns one
// message per violation, naming the key, its value and what is needed.
std::vector<std::string> checkRunParameters(const RunParameters& params, int mode);

}  // namespace partdet
