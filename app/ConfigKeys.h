#pragma once
// The keys of "Config.txt", each declared once, in one row of
// PARTDET_CONFIG_KEYS: the member's type, its name (which is also the key),
// its value before the file is read, and what each run mode needs of it.
// The RunParameters struct (one member per row) and the ConfigKeys table are
// both made from those rows, so a key and its member cannot disagree. The
// reader, the unknown-key report, the per-mode checks and the tests of the
// README tables and the example configurations all walk the table; adding a
// key means adding its row (and handing its value to the stage that uses
// it, app/RunOptions.cpp).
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
//   need is `unused` or `optional(...)`; `anyValue` is needed but takes any
//   value. Every other need both requires the key and checks its value.

#include <climits>
#include <cstddef>
#include <iterator>
#include <string>
#include <variant>

#include "core/HogLayout.h"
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
// The same check of a value the file may leave out (the member then keeps
// its value before reading): for a key added later, whose absence must
// keep the earlier behaviour, e.g. optional(inRange(0, 1)).
constexpr KeyNeed optional(KeyNeed need) {
    need.needed = false;
    return need;
}

// The value types, in the order of ConfigKey::Member's alternatives.
enum class KeyType { Text, Integer, Real, Double };

// Every key, in reading order: KEY(member type, name, value before the file
// is read, training need, detection need). SMO_epsilon is preset to 0.01,
// which reading the file always overwrites.
#define PARTDET_CONFIG_KEYS(KEY) \
    KEY(std::string, strDataPathName, {}, notEmpty("the dataset folder"), notEmpty("the dataset folder")) \
    KEY(std::string, strClassName, {}, notEmpty("the object class name"), notEmpty("the class name that names the results file")) \
    KEY(std::string, strModelFileName, {}, notEmpty("a file name for the trained model"), notEmpty("the model file name")) \
    KEY(std::string, strTrainSetFileName, {}, notEmpty("the training list file name"), unused) \
    KEY(std::string, strTestSetFileName, {}, unused, notEmpty("the test list file name")) \
    KEY(int, Interval_Train, 0, inRange(1, ConfigLimits::MaxInterval), unused) \
    KEY(int, Interval_Test, 0, unused, inRange(1, ConfigLimits::MaxInterval)) \
    KEY(int, CellNumber_LowBound, 0, inRange(1, ConfigLimits::MaxCellNumberLowBound), inRange(1, ConfigLimits::MaxCellNumberLowBound)) \
    KEY(int, BinSize_HoG, 0, inRange(1, ConfigLimits::MaxBinSize), inRange(1, ConfigLimits::MaxBinSize)) \
    KEY(int, Dim_HoG, 0, exactly(HogPlaneCount), unused) /* the planes of a feature map */ \
    KEY(int, Dim_Shape, 0, exactly(4), unused) /* four deformation terms per part */ \
    KEY(int, MaxV, 0, inRange(1, ConfigLimits::MaxViews), unused) \
    KEY(int, MaxL, 0, inRange(1, ConfigLimits::MaxTreeLevels), unused) \
    KEY(int, MaxR, 0, unused, unused) /* read and stored, not used */ \
    KEY(int, MaxDetectSize, 0, anyValue, unused) /* root sizing */ \
    KEY(int, MinDetectSize, 0, anyValue, anyValue) /* root sizing; detection drops boxes below half */ \
    KEY(float, SVM_C, 0.0f, finite(), unused) \
    KEY(double, SMO_epsilon, 0.01, finite(), unused) \
    KEY(float, Bias_Node, 0.0f, finite(), anyValue) /* detection adds Bias_Node x each node's bias */ \
    KEY(float, Bias_Neg, 0.0f, finite(), finite()) \
    KEY(int, MaxPerInstCnt, 0, inRange(1, ConfigLimits::MaxBatch), unused) \
    KEY(int, MaxViewInstCnt, 0, inRange(1, ConfigLimits::MaxViewSlots), unused) \
    KEY(int, Max_CCCP_Iter, 0, atMost(ConfigLimits::MaxCccpIterations), unused) \
    KEY(int, Max_SMO_Iter, 0, atMost(ConfigLimits::MaxMiningPasses), unused) \
    KEY(int, Max_KKT_Iter, 0, atLeast(1), unused) \
    KEY(int, NegPicCnt_Start, 0, anyValue, unused) \
    KEY(float, NegPicCnt_Ratio, 0.0f, finite(), unused) \
    KEY(float, Overlap_Root, 0.0f, finite(), unused) \
    KEY(int, Upsample_Octaves, 0, optional(inRange(0, 1)), optional(inRange(0, 1))) /* 1: pyramids add an octave enlarged 2x */ \
    KEY(float, Overlap_NMS, 0.0f, unused, finite()) \
    /* end of the keys */

// The run parameters read from "Config.txt": one member per key, named
// exactly like the key. Texts are narrow strings, integers 32-bit, reals
// single precision except SMO_epsilon. Only app/ (and the tools) hold them:
// library code never sees this struct (app/RunOptions.h builds the stage
// options from it once).
struct RunParameters {
#define PARTDET_CONFIG_MEMBER(type, name, preset, training, detection) type name = preset;
    PARTDET_CONFIG_KEYS(PARTDET_CONFIG_MEMBER)
#undef PARTDET_CONFIG_MEMBER
};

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

// Every key, in reading order; the key and the member share the name.
inline constexpr ConfigKey ConfigKeys[] = {
#define PARTDET_CONFIG_ROW(type, name, preset, training, detection) ConfigKey{#name, &RunParameters::name, training, detection},
    PARTDET_CONFIG_KEYS(PARTDET_CONFIG_ROW)
#undef PARTDET_CONFIG_ROW
};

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
