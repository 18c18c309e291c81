#include "app/Config.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <variant>

#include "core/Files.h"

namespace partdet {

bool ConfigFile::load() {
    map_.clear();
    if (!isRegularFile(fileName_)) return false;
    std::ifstream in(fileName_);
    if (!in) return false;
    // Strict pairs: a pair that cannot be completed ends the reading.
    std::string key, value;
    while (in >> key >> value) map_[key] = value;
    return true;
}

void ConfigFile::get(const std::string& key, std::string& value) const {
    auto it = map_.find(key);
    value = it == map_.end() ? std::string() : it->second;
}

bool isConfigKey(const std::string& word) {
    for (const ConfigKey& key : ConfigKeys)
        if (word == key.name) return true;
    return false;
}

namespace {

// The conversion of each member type.
void convert(const std::string& text, std::string& member) { member = text; }
void convert(const std::string& text, int& member) { member = std::atoi(text.c_str()); }
void convert(const std::string& text, float& member) { member = static_cast<float>(std::atof(text.c_str())); }
void convert(const std::string& text, double& member) { member = std::atof(text.c_str()); }

}  // namespace

int loadRunParameters(const std::string& fileName, RunParameters& params, bool* found,
                      std::vector<std::string>* unknownKeys) {
    ConfigFile config(fileName);
    const bool opened = config.load();
    if (found) *found = opened;

    std::string v;
    for (const ConfigKey& key : ConfigKeys) {
        config.get(key.name, v);
        std::visit([&](auto member) { convert(v, params.*member); }, key.member);
    }

    if (unknownKeys) {
        unknownKeys->clear();
        for (const auto& entry : config.entries())
            if (!isConfigKey(entry.first)) unknownKeys->push_back(entry.first);
    }
    return 1;
}

long long modelNodeCount(int views, int levels) {
    long long perComponent = 0, level = 1;
    for (int l = 0; l < levels && perComponent <= ConfigLimits::MaxTreeNodes; ++l) {
        perComponent += level;
        level *= l == 0 ? 9 : 4;
    }
    return 2LL * views * perComponent;
}

namespace {

// One message when the row's value misses what the need asks for.
void checkKey(const ConfigKey& key, const KeyNeed& need, const RunParameters& p, std::vector<std::string>& messages) {
    std::ostringstream m;
    switch (need.kind) {
    case KeyNeed::Unchecked:
        return;
    case KeyNeed::NotEmpty:
        if (!(p.*std::get<std::string RunParameters::*>(key.member)).empty()) return;
        m << key.name << " = \"\" (needs " << need.purpose << ")";
        break;
    case KeyNeed::Range: {
        const int value = p.*std::get<int RunParameters::*>(key.member);
        if (value >= need.least && value <= need.most) return;
        m << key.name << " = " << value;
        if (need.least == need.most)
            m << " (needs exactly " << need.least << ")";
        else if (value < need.least && need.least == 1)
            m << " (needs a value > 0)";
        else if (value < need.least)
            m << " (needs a value >= " << need.least << ")";
        else
            m << " (needs a value <= " << need.most << ")";
        break;
    }
    case KeyNeed::Finite: {
        const double value = key.type() == KeyType::Real ? p.*std::get<float RunParameters::*>(key.member)
                                                         : p.*std::get<double RunParameters::*>(key.member);
        if (std::isfinite(value)) return;
        m << key.name << " = " << value << " (needs a finite number)";
        break;
    }
    }
    messages.push_back(m.str());
}

// MaxV and MaxL within their ranges may still give more filter nodes than
// the scan maps can hold.
void checkNodeCount(const RunParameters& p, std::vector<std::string>& messages) {
    if (p.MaxV < 1 || p.MaxV > ConfigLimits::MaxViews || p.MaxL < 1 || p.MaxL > ConfigLimits::MaxTreeLevels) return;
    const long long nodes = modelNodeCount(p.MaxV, p.MaxL);
    if (nodes <= ConfigLimits::MaxTreeNodes) return;
    std::ostringstream m;
    m << "MaxV = " << p.MaxV << " with MaxL = " << p.MaxL << " gives " << nodes << " filter nodes (needs at most "
      << ConfigLimits::MaxTreeNodes << "; each holds about 400 kB of scan maps)";
    messages.push_back(m.str());
}

// Checks that tie keys together: each runs in its mode right after the row
// it follows.
struct JointCheck {
    int mode;
    const char* after;
    void (*check)(const RunParameters&, std::vector<std::string>&);
};
const JointCheck JointChecks[] = {
    {0, "MaxL", checkNodeCount},
};

bool isReal(const ConfigKey& key) { return key.type() == KeyType::Real || key.type() == KeyType::Double; }

}  // namespace

std::vector<std::string> checkRunParameters(const RunParameters& p, int mode) {
    std::vector<std::string> messages;
    // Texts and integers first, then the reals: the order the messages have
    // always come in.
    for (bool reals : {false, true})
        for (const ConfigKey& key : ConfigKeys) {
            if (isReal(key) != reals) continue;
            checkKey(key, key.need(mode), p, messages);
            for (const JointCheck& joint : JointChecks)
                if (joint.mode == mode && std::string(joint.after) == key.name) joint.check(p, messages);
        }
    return messages;
}

std::vector<std::string> runParameterWarnings(const RunParameters& p, int mode) {
    std::vector<std::string> warnings;
    if (mode == 0 && p.MinDetectSize > p.MaxDetectSize) {
        std::ostringstream m;
        m << "MinDetectSize = " << p.MinDetectSize << " is above MaxDetectSize = " << p.MaxDetectSize
          << "; every root filter is sized for an area of " << p.MinDetectSize << " (MinDetectSize wins)";
        warnings.push_back(m.str());
    }
    return warnings;
}

}  // namespace partdet
