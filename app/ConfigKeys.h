#pragma once
// The keys of "Config.txt", each declared once, in one row: its name (which
// is also the name of its RunParameters member), the member it sets, and what
// each run mode needs of its value. The reader, the unknown-key report, the
// per-mode checks and the tests of the README tables and the example
// configurations all walk this table; adding a key means adding its row.
//
// Laws:
// - Rows stand in the fixed reading order: the reader sets the members in
//   this order, one `get` each.
// - The member's C++ type is the conversion: std::string takes the value text
//   unchanged, int converts with atoi, float with atof narrowed to float,
//   double with atof. An absent key therefore reads as "" or 0.
// - A range need [least, most] is inclusive at both ends; least == most means
//   "exactly". INT_MIN / INT_MAX stand for "no bound on that side".
// - A mode needs the key in the file (an absent key is an error) unless its
//   need is `unused`; `anyValue` is needed but takes any value. Every other
//   need both requires the key and checks its value.

#include <climits>
#include <cstddef>
#include <iterator>
#include <string>
#include <variant>

#include "core/HogLayout.h"
#include "core/RunState.h"
#include "model/ModelFile.h"

namespace partdet {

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
    // node holds about 400 kB of scan maps while a picture is scanned. The
    // model reader's bound, so that every model training makes can be run.
    static constexpr int MaxTreeNodes = MaxModelNodes;
};

// What one run mode needs of a key: to be in the file, and of its value.
struct KeyNeed {
    enum Kind { Unchecked, NotEmpty, Range, Finite };
    Kind kind = Unchecked;           // the check of the value
    int least = INT_MIN;             // Range: smallest allowed value
    int most = INT_MAX;              // Range: largest allowed value
    const char* purpose = nullptr;   // NotEmpty: what the text names, "the dataset folder"
    bool needed = false;             // the key must be in the file
};

constexpr KeyNeed unused{};
constexpr KeyNeed anyValue{KeyNeed::Unchecked, INT_MIN, INT_MAX, nullptr, true};
constexpr KeyNeed notEmpty(const char* purpose) { return {KeyNeed::NotEmpty, INT_MIN, INT_MAX, purpose, true}; }
constexpr KeyNeed inRange(int least, int most) { return {KeyNeed::Range, least, most, nullptr, true}; }
constexpr KeyNeed atLeast(int least) { return inRange(least, INT_MAX); }
constexpr KeyNeed atMost(int most) { return inRange(INT_MIN, most); }
constexpr KeyNeed exactly(int value) { return inRange(value, value); }
constexpr KeyNeed finite() { return {KeyNeed::Finite, INT_MIN, INT_MAX, nullptr, true}; }

// The value types, in the order of ConfigKey::Member's alternatives.
enum class KeyType { Text, Integer, Real, Double };

struct ConfigKey {
    using Member = std::variant<std::string RunParameters::*, int RunParameters::*, float RunParameters::*,
                                double RunParameters::*>;
    const char* name;
    Member member;
    KeyNeed training;   // mode 0
    KeyNeed detection;  // mode 1

    constexpr KeyType type() const { return static_cast<KeyType>(member.index()); }
    // The need of a mode; any mode other than 0 and 1 needs nothing.
    constexpr const KeyNeed& need(int mode) const {
        return mode == 0 ? training : mode == 1 ? detection : unused;
    }
};

// One row; the key and the member share the name.
#define PARTDET_CONFIG_KEY(name, training, detection) \
    ConfigKey { #name, &RunParameters::name, training, detection }

// Every key, in reading order.
inline constexpr ConfigKey ConfigKeys[] = {
    PARTDET_CONFIG_KEY(strDataPathName, notEmpty("the dataset folder"), notEmpty("the dataset folder")),
    PARTDET_CONFIG_KEY(strClassName, notEmpty("the object class name"),
                       notEmpty("the class name that names the results file")),
    PARTDET_CONFIG_KEY(strModelFileName, notEmpty("a file name for the trained model"),
                       notEmpty("the model file name")),
    PARTDET_CONFIG_KEY(strTrainSetFileName, notEmpty("the training list file name"), unused),
    PARTDET_CONFIG_KEY(strTestSetFileName, unused, notEmpty("the test list file name")),
    PARTDET_CONFIG_KEY(Interval_Train, inRange(1, ConfigLimits::MaxInterval), unused),
    PARTDET_CONFIG_KEY(Interval_Test, unused, inRange(1, ConfigLimits::MaxInterval)),
    PARTDET_CONFIG_KEY(CellNumber_LowBound, inRange(1, ConfigLimits::MaxCellNumberLowBound),
                       inRange(1, ConfigLimits::MaxCellNumberLowBound)),
    PARTDET_CONFIG_KEY(BinSize_HoG, inRange(1, ConfigLimits::MaxBinSize), inRange(1, ConfigLimits::MaxBinSize)),
    PARTDET_CONFIG_KEY(Dim_HoG, exactly(HogPlaneCount), unused),  // the planes of a feature map
    PARTDET_CONFIG_KEY(Dim_Shape, exactly(4), unused),  // four deformation terms per part
    PARTDET_CONFIG_KEY(MaxV, inRange(1, ConfigLimits::MaxViews), unused),
    PARTDET_CONFIG_KEY(MaxL, inRange(1, ConfigLimits::MaxTreeLevels), unused),
    PARTDET_CONFIG_KEY(MaxR, unused, unused),  // read and stored, not used
    PARTDET_CONFIG_KEY(MaxDetectSize, anyValue, unused),   // root sizing
    PARTDET_CONFIG_KEY(MinDetectSize, anyValue, anyValue),  // root sizing; detection drops boxes below half
    PARTDET_CONFIG_KEY(SVM_C, finite(), unused),
    PARTDET_CONFIG_KEY(SMO_epsilon, finite(), unused),
    PARTDET_CONFIG_KEY(Bias_Node, finite(), anyValue),  // detection adds Bias_Node x each node's bias
    PARTDET_CONFIG_KEY(Bias_Neg, finite(), finite()),
    PARTDET_CONFIG_KEY(MaxPerInstCnt, inRange(1, ConfigLimits::MaxBatch), unused),
    PARTDET_CONFIG_KEY(MaxViewInstCnt, inRange(1, ConfigLimits::MaxViewSlots), unused),
    PARTDET_CONFIG_KEY(Max_CCCP_Iter, atMost(ConfigLimits::MaxCccpIterations), unused),
    PARTDET_CONFIG_KEY(Max_SMO_Iter, atMost(ConfigLimits::MaxMiningPasses), unused),
    PARTDET_CONFIG_KEY(Max_KKT_Iter, atLeast(1), unused),
    PARTDET_CONFIG_KEY(NegPicCnt_Start, anyValue, unused),
    PARTDET_CONFIG_KEY(NegPicCnt_Ratio, finite(), unused),
    PARTDET_CONFIG_KEY(Overlap_Root, finite(), unused),
    PARTDET_CONFIG_KEY(Overlap_NMS, unused, finite()),
};

#undef PARTDET_CONFIG_KEY

namespace configkeys_detail {

constexpr bool sameText(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

// A need applies to the type it can judge: a text is empty or not, an
// integer lies in a range, a real is finite or not.
constexpr bool needFits(const KeyNeed& need, KeyType type) {
    switch (need.kind) {
    case KeyNeed::Unchecked: return need.purpose == nullptr;
    case KeyNeed::NotEmpty: return type == KeyType::Text && need.purpose != nullptr;
    case KeyNeed::Range: return type == KeyType::Integer && need.least <= need.most;
    case KeyNeed::Finite: return type == KeyType::Real || type == KeyType::Double;
    }
    return false;
}

constexpr bool tableIsConsistent() {
    for (std::size_t i = 0; i < std::size(ConfigKeys); ++i) {
        if (!needFits(ConfigKeys[i].training, ConfigKeys[i].type()) ||
            !needFits(ConfigKeys[i].detection, ConfigKeys[i].type()))
            return false;
        for (std::size_t j = 0; j < i; ++j)
            if (sameText(ConfigKeys[i].name, ConfigKeys[j].name)) return false;
    }
    return true;
}

}  // namespace configkeys_detail

static_assert(configkeys_detail::tableIsConsistent(),
              "each key once, and each need of a type it can judge (texts, integer ranges, finite reals)");

}  // namespace partdet
