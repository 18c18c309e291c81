#include "app/Config.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace partdet {

const char* const ConfigKeys[29] = {
    "strDataPathName", "strClassName",   "strModelFileName", "strTrainSetFileName", "strTestSetFileName",
    "Interval_Train",  "Interval_Test",  "CellNumber_LowBound", "BinSize_HoG",      "Dim_HoG",
    "Dim_Shape",       "MaxV",           "MaxL",             "MaxR",                "MaxDetectSize",
    "MinDetectSize",   "SVM_C",          "SMO_epsilon",      "Bias_Node",           "Bias_Neg",
    "MaxPerInstCnt",   "MaxViewInstCnt", "Max_CCCP_Iter",    "Max_SMO_Iter",        "Max_KKT_Iter",
    "NegPicCnt_Start", "NegPicCnt_Ratio", "Overlap_Root",    "Overlap_NMS",
};

bool ConfigFile::load() {
    map_.clear();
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
    for (const char* key : ConfigKeys)
        if (word == key) return true;
    return false;
}

int loadRunParameters(const std::string& fileName, RunParameters& params, bool* found,
                      std::vector<std::string>* unknownKeys) {
    ConfigFile config(fileName);
    const bool opened = config.load();
    if (found) *found = opened;

    std::string v;
    auto text = [&](const char* key, std::string& member) { config.get(key, member); };
    auto integer = [&](const char* key, int& member) {
        config.get(key, v);
        member = std::atoi(v.c_str());
    };
    auto real = [&](const char* key, float& member) {
        config.get(key, v);
        member = static_cast<float>(std::atof(v.c_str()));
    };

    // Fixed reading order of the keys.
    text("strDataPathName", params.strDataPathName);
    text("strClassName", params.strClassName);
    text("strModelFileName", params.strModelFileName);
    text("strTrainSetFileName", params.strTrainSetFileName);
    text("strTestSetFileName", params.strTestSetFileName);
    integer("Interval_Train", params.Interval_Train);
    integer("Interval_Test", params.Interval_Test);
    integer("CellNumber_LowBound", params.CellNumber_LowBound);
    integer("BinSize_HoG", params.BinSize_HoG);
    integer("Dim_HoG", params.Dim_HoG);
    integer("Dim_Shape", params.Dim_Shape);
    integer("MaxV", params.MaxV);
    integer("MaxL", params.MaxL);
    integer("MaxR", params.MaxR);
    integer("MaxDetectSize", params.MaxDetectSize);
    integer("MinDetectSize", params.MinDetectSize);
    real("SVM_C", params.SVM_C);
    config.get("SMO_epsilon", v);
    params.SMO_epsilon = std::atof(v.c_str());
    real("Bias_Node", params.Bias_Node);
    real("Bias_Neg", params.Bias_Neg);
    integer("MaxPerInstCnt", params.MaxPerInstCnt);
    integer("MaxViewInstCnt", params.MaxViewInstCnt);
    integer("Max_CCCP_Iter", params.Max_CCCP_Iter);
    integer("Max_SMO_Iter", params.Max_SMO_Iter);
    integer("Max_KKT_Iter", params.Max_KKT_Iter);
    integer("NegPicCnt_Start", params.NegPicCnt_Start);
    real("NegPicCnt_Ratio", params.NegPicCnt_Ratio);
    real("Overlap_Root", params.Overlap_Root);
    real("Overlap_NMS", params.Overlap_NMS);

    if (unknownKeys) {
        unknownKeys->clear();
        for (const auto& entry : config.entries())
            if (!isConfigKey(entry.first)) unknownKeys->push_back(entry.first);
    }
    return 1;
}

namespace {

struct Checker {
    std::vector<std::string> messages;

    void atLeast(const char* key, int value, int least) {
        if (value >= least) return;
        std::ostringstream m;
        if (least == 1)
            m << key << " = " << value << " (needs a value > 0)";
        else
            m << key << " = " << value << " (needs a value >= " << least << ")";
        messages.push_back(m.str());
    }
    void equals(const char* key, int value, int wanted) {
        if (value == wanted) return;
        std::ostringstream m;
        m << key << " = " << value << " (needs exactly " << wanted << ")";
        messages.push_back(m.str());
    }
    void fileName(const char* key, const std::string& value, const char* purpose) {
        if (!value.empty()) return;
        std::ostringstream m;
        m << key << " = \"\" (needs " << purpose << ")";
        messages.push_back(m.str());
    }
};

}  // namespace

std::vector<std::string> checkRunParameters(const RunParameters& p, int mode) {
    Checker c;
    if (mode == 0) {
        c.fileName("strDataPathName", p.strDataPathName, "the dataset folder");
        c.fileName("strClassName", p.strClassName, "the object class name");
        c.fileName("strModelFileName", p.strModelFileName, "a file name for the trained model");
        c.fileName("strTrainSetFileName", p.strTrainSetFileName, "the training list file name");
        c.atLeast("Interval_Train", p.Interval_Train, 1);
        c.atLeast("CellNumber_LowBound", p.CellNumber_LowBound, 1);
        c.atLeast("BinSize_HoG", p.BinSize_HoG, 1);
        c.equals("Dim_HoG", p.Dim_HoG, 32);
        c.equals("Dim_Shape", p.Dim_Shape, 4);
        c.atLeast("MaxV", p.MaxV, 1);
        c.atLeast("MaxL", p.MaxL, 1);
        c.atLeast("MaxPerInstCnt", p.MaxPerInstCnt, 1);
        c.atLeast("MaxViewInstCnt", p.MaxViewInstCnt, 1);
        c.atLeast("Max_KKT_Iter", p.Max_KKT_Iter, 1);
    } else if (mode == 1) {
        c.fileName("strDataPathName", p.strDataPathName, "the dataset folder");
        c.fileName("strClassName", p.strClassName, "the class name that names the results file");
        c.fileName("strModelFileName", p.strModelFileName, "the model file name");
        c.fileName("strTestSetFileName", p.strTestSetFileName, "the test list file name");
        c.atLeast("Interval_Test", p.Interval_Test, 1);
        c.atLeast("CellNumber_LowBound", p.CellNumber_LowBound, 1);
        c.atLeast("BinSize_HoG", p.BinSize_HoG, 1);
    }
    return c.messages;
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
