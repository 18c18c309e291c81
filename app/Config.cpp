/*
 * Splits a text into words, pairs them as key and value, judges the pairs for a run mode, converts
 * them into RunParameters and judges the converted values. A ConfigFile keeps what it read twice:
 * a map that answers lookups, and a list in file order with line numbers that the findings are
 * built from. Loading replaces all of that state, and until then every key reads as absent. Review
 * and value checks both follow the ConfigKeys table but see different things: the review sees the
 * words, the value checks only the numbers they became, so a malformed number shows only in the
 * review.
 */
#include "app/Config.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <variant>

#include "core/Files.h"
#include "core/Numbers.h"

namespace partdet {

namespace {

// The separators of `std::istream >> std::string` in the classic locale.
bool isSeparator(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

bool ConfigFile::load() {
    // The old state goes before the file is looked at, so a failed load leaves no pairs of an
    // earlier one behind.
    map_.clear();
    pairs_.clear();
    loneWord_.clear();
    loneWordLine_ = 0;
    fault_ = inputFileFault(fileName_);
    if (!fault_.empty()) return false;
    // errno keeps the value of earlier calls; without the reset an old error could be reported as
    // the reason. The stream need not set it, hence the fixed text as fallback.
    errno = 0;
    // Binary mode passes the bytes on unchanged; a CR LF line end is then two separators, of which
    // only the LF counts a line.
    std::ifstream in(fileName_, std::ios::binary);
    if (!in) {
        fault_ = errno != 0 ? std::strerror(errno) : "cannot be opened";
        return false;
    }
    std::ostringstream bytes;
    // Copying an empty file sets the fail bit of `bytes`, not of `in`; the text is then "" and the
    // load still succeeds, with no pairs.
    bytes << in.rdbuf();
    loadText(bytes.str());
    return true;
}

void ConfigFile::loadText(const std::string& text) {
    map_.clear();
    pairs_.clear();
    loneWord_.clear();
    loneWordLine_ = 0;
    fault_.clear();

    // Words, each with the line it starts on; strict pairs.
    std::string word;
    int line = 1, wordLine = 0;
    bool keyPending = false;
    ConfigPair pair;
    // Words alternate between key and value, with keyPending telling which comes next. An empty
    // word is ignored, so runs of separators and blank lines do no harm.
    auto endWord = [&] {
        if (word.empty()) return;
        if (!keyPending) {
            pair.key.swap(word);
            pair.keyLine = wordLine;
            keyPending = true;
        } else {
            pair.value.swap(word);
            pair.valueLine = wordLine;
            // The map overwrites an earlier value while the list below keeps every occurrence;
            // that is how a lookup gives the last value and repeats can still be reported.
            map_[pair.key] = pair.value;
            pairs_.push_back(pair);
            keyPending = false;
        }
        // The swap left the previous pair's text in `word`, so it must be emptied before the next
        // word is gathered.
        word.clear();
    };
    auto feed = [&](char c) {
        if (isSeparator(c)) {
            endWord();
            if (c == '\n') ++line;
            return;
        }
        if (word.empty()) wordLine = line;
        word += c;
    };
    // A byte order mark at the very start is skipped.
    const std::size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    for (std::size_t i = start; i < text.size(); ++i) feed(text[i]);
    // The last word may have no separator after it; without this call it would be lost.
    endWord();
    if (keyPending) {
        loneWord_ = pair.key;
        loneWordLine_ = pair.keyLine;
    }
}

// Stored words are never empty, so "" can only mean that the key is absent.
void ConfigFile::get(const std::string& key, std::string& value) const {
    auto it = map_.find(key);
    value = it == map_.end() ? std::string() : it->second;
}

int ConfigFile::valueLine(const std::string& key) const {
    // Searched from the end, so that the line belongs to the same occurrence whose value the map
    // kept.
    for (auto it = pairs_.rbegin(); it != pairs_.rend(); ++it)
        if (it->key == key) return it->valueLine;
    return 0;
}

bool isConfigKey(const std::string& word) {
    for (const ConfigKey& key : ConfigKeys)
        if (word == key.name) return true;
    return false;
}

namespace {

std::string lowerCase(std::string text) {
    // Only ASCII letters change, whatever the locale; the bytes of other characters stay as they
    // are.
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Edits (insert, delete, replace, swap of neighbours) from a to b, each
// position edited once; `limit` + 1 when more than `limit`.
int editDistance(const std::string& a, const std::string& b, int limit) {
    const int n = static_cast<int>(a.size()), m = static_cast<int>(b.size());
    // Each edit changes the length by at most one, so the difference in length is a lower bound
    // and the table need not be built.
    if (std::abs(n - m) > limit) return limit + 1;
    // d[i][j] is the number of edits between the first i letters of a and the first j of b; row
    // and column 0 stand for the empty prefix.
    std::vector<std::vector<int>> d(n + 1, std::vector<int>(m + 1));
    for (int i = 0; i <= n; ++i) d[i][0] = i;
    for (int j = 0; j <= m; ++j) d[0][j] = j;
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= m; ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            // The swap of neighbours: "nsm" to "nms" costs d[1][1] + 1 = 1 here, where two
            // replacements would cost 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return std::min(d[n][m], limit + 1);
}

}  // namespace

const char* nearestConfigKey(const std::string& word) {
    if (isConfigKey(word)) return nullptr;
    const std::string lower = lowerCase(word);
    const char* nearest = nullptr;
    // One more than the largest limit below, so the first key within its limit is taken.
    int best = 3;
    for (const ConfigKey& key : ConfigKeys) {
        const std::string name = lowerCase(key.name);
        const int limit = name.size() <= 5 ? 1 : 2;
        const int distance = editDistance(lower, name, limit);
        // The strict comparison keeps the earlier row on a tie: "MaxX" is one edit from MaxV, MaxL
        // and MaxR, and MaxV is returned.
        if (distance <= limit && distance < best) {
            best = distance;
            nearest = key.name;
        }
    }
    return nearest;
}

namespace {

// The conversion of each member type.
void convert(const std::string& text, std::string& member) { member = text; }
// atoi reads the leading digits and ignores the rest: "8px" becomes 8, and "" or "px" becomes 0.
// Nothing is reported here; numberFault judges the text itself.
void convert(const std::string& text, int& member) { member = std::atoi(text.c_str()); }
void convert(const std::string& text, float& member) { member = static_cast<float>(std::atof(text.c_str())); }
void convert(const std::string& text, double& member) { member = std::atof(text.c_str()); }

}  // namespace

void applyRunParameters(const ConfigFile& config, RunParameters& params) {
    std::string v;
    for (const ConfigKey& key : ConfigKeys) {
        config.get(key.name, v);
        // The pointer type held by the row selects the `convert` overload, so a new member type
        // needs both a variant alternative and an overload.
        std::visit([&](auto member) { convert(v, params.*member); }, key.member);
    }
}

void loadRunParameters(const std::string& fileName, RunParameters& params, bool* found,
                       std::vector<std::string>* unknownKeys) {
    ConfigFile config(fileName);
    const bool opened = config.load();
    if (found) *found = opened;
    // Applied even when the load failed: every member then becomes "" or 0, so a caller must look
    // at `found` to tell this from a file that was read.
    applyRunParameters(config, params);
    if (unknownKeys) {
        unknownKeys->clear();
        // Walks the map, not the pairs, so a repeated unknown key is listed once.
        for (const auto& entry : config.entries())
            if (!isConfigKey(entry.first)) unknownKeys->push_back(entry.first);
    }
}

namespace {

const ConfigKey* tableKey(const std::string& name) {
    for (const ConfigKey& key : ConfigKeys)
        if (name == key.name) return &key;
    return nullptr;
}

// Returns i itself when no digit stands there, so the difference of the two positions is the
// number of digits.
size_t skipDigits(const std::string& text, size_t i) {
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i;
}

// Why the text is no number of the type, or "" when it is one (texts are
// always fine). An integer is an optional sign and decimal digits within
// the 32-bit range; a real an optional sign, digits with an optional point
// (at least one digit) and an optional exponent with digits.
std::string numberFault(KeyType type, const std::string& text) {
    if (type == KeyType::Text) return std::string();
    size_t i = text.empty() || (text[0] != '+' && text[0] != '-') ? 0 : 1;
    if (type == KeyType::Integer) {
        int value = 0;
        // Each case returns, so an integer never reaches the parsing of reals below.
        switch (parseWholeNumber(text, value)) {
        case WholeNumberFault::None: return std::string();
        case WholeNumberFault::NotWhole: return "not a whole number";
        case WholeNumberFault::OutOfRange: return "out of range: integers lie in -2147483648 ... 2147483647";
        }
    }
    // For "-1.5e-3": the sign makes i 1, intEnd is 2, the fraction ends at 4 with two digits
    // counted, and the exponent ends at 7, the length of the text, so it is accepted.
    const size_t intEnd = skipDigits(text, i);
    size_t end = intEnd, digits = intEnd - i;
    if (end < text.size() && text[end] == '.') {
        const size_t fracEnd = skipDigits(text, end + 1);
        digits += fracEnd - end - 1;
        end = fracEnd;
    }
    bool ok = digits > 0;
    if (ok && end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
        size_t e = end + 1;
        if (e < text.size() && (text[e] == '+' || text[e] == '-')) ++e;
        const size_t expEnd = skipDigits(text, e);
        // At least one exponent digit is required: "1e" is refused although the scan reached its
        // end.
        ok = expEnd > e;
        end = expEnd;
    }
    if (!ok || end != text.size()) return "not a decimal number; write it like 0.5 or 1e-3";
    return std::string();
}

std::string quoted(const std::string& word) { return "\"" + word + "\""; }

// Any mode but 0 reads as "detection", so call it only for modes 0 and 1.
const char* modeName(int mode) { return mode == 0 ? "training" : "detection"; }

}  // namespace

std::vector<ConfigIssue> reviewConfigFile(const ConfigFile& config, int mode) {
    const bool runs = mode == 0 || mode == 1;
    std::vector<ConfigIssue> issues;
    auto add = [&](int line, bool error, std::vector<std::string> keys, std::string text) {
        // When the mode runs nothing, errors are lowered to warnings here, in one place for all
        // findings.
        issues.push_back({line, error && runs, std::move(keys), std::move(text)});
    };
    std::set<std::string> named;      // every word of the file, and the keys misspelt words stand for
    std::map<std::string, int> seen;  // table key -> line it was last set on
    const std::vector<ConfigPair>& pairs = config.pairs();
    for (size_t i = 0; i < pairs.size(); ++i) {
        const ConfigPair& p = pairs[i];
        // The value is noted as well: a key pushed into a value's place by a shift is present in
        // the file and must not also be reported as missing.
        named.insert(p.key);
        named.insert(p.value);
        const ConfigKey* key = tableKey(p.key);
        if (key) {
            auto before = seen.find(p.key);
            if (before != seen.end())
                add(p.keyLine, false, {},
                    p.key + " is set again (before on line " + std::to_string(before->second) +
                        "); the later value wins");
            // Updated at each repeat, so a third occurrence names the line of the second, not the
            // first.
            seen[p.key] = p.keyLine;
        }
        if (isConfigKey(p.value)) {
            // A missing or extra word pairs every later value with the
            // next key, until a second such word: one message for the run.
            size_t last = i;
            // For the words "MaxV MaxL 3 MaxR 4 SVM_C 1" the pairs are (MaxV, MaxL), (3, MaxR) and
            // (4, SVM_C), with 1 left over: the run covers all three pairs and gives one message
            // condemning the four keys.
            while (last + 1 < pairs.size() && isConfigKey(pairs[last + 1].value)) {
                ++last;
                named.insert(pairs[last].key);
                named.insert(pairs[last].value);
            }
            std::vector<std::string> shiftedKeys;
            for (size_t k = i; k <= last; ++k)
                for (const std::string* word : {&pairs[k].key, &pairs[k].value})
                    if (isConfigKey(*word)) shiftedKeys.push_back(*word);
            std::string text = quoted(p.value) + " is a key but stands as the value of " + quoted(p.key) +
                               ": a missing or extra word before it shifts the pairs";
            if (last == i + 1)
                text += " (the next pair, on line " + std::to_string(pairs[last].valueLine) + ", is shifted too)";
            else if (last > i)
                text += " (the next " + std::to_string(last - i) + " pairs, up to line " +
                        std::to_string(pairs[last].valueLine) + ", are shifted too)";
            add(p.valueLine, true, shiftedKeys, text);
            // The loop's own increment moves on to the first pair after the run; the pairs inside
            // it get no further findings.
            i = last;
            continue;
        }
        if (!key) {
            if (const char* nearest = nearestConfigKey(p.key)) {
                // Counts the intended key as named, so one misspelling does not also give a
                // missing-key error.
                named.insert(nearest);
                add(p.keyLine, true, {},
                    "unknown key " + quoted(p.key) + " (did you mean " + quoted(nearest) + "?)");
            } else {
                add(p.keyLine, false, {}, "unknown key " + quoted(p.key) + " (ignored)");
            }
            continue;
        }
        const std::string fault = numberFault(key->type(), p.value);
        if (!fault.empty()) add(p.valueLine, true, {key->name}, p.key + " = " + quoted(p.value) + " (" + fault + ")");
    }
    if (!config.loneWord().empty()) {
        const std::string& word = config.loneWord();
        // Noted before the missing keys are sought: a key without a value is reported once, as
        // such.
        named.insert(word);
        if (const ConfigKey* key = tableKey(word))
            add(config.loneWordLine(), true, {key->name}, "key " + quoted(word) + " has no value (ignored)");
        else
            add(config.loneWordLine(), false, {}, "lone word " + quoted(word) + " at the end (ignored)");
    }
    if (runs)
        for (const ConfigKey& key : ConfigKeys) {
            const KeyNeed& need = key.need(mode);
            if (!need.needed || named.count(key.name)) continue;
            add(0, true, {key.name},
                "key " + quoted(key.name) + " is missing (" + modeName(mode) + " needs " +
                    (need.purpose ? need.purpose : "it") + ")");
        }
    return issues;
}

long long modelNodeCount(int views, int levels) {
    long long perComponent = 0, level = 1;
    // Stops once one component alone exceeds the limit, which keeps the sums small for any depth.
    // Beyond that point the result is no exact count, but for one view or more it still lies above
    // the limit.
    for (int l = 0; l < levels && perComponent <= ConfigLimits::MaxTreeNodes; ++l) {
        perComponent += level;
        // The root has 9 parts, each later node 4: the levels hold 1, 9, 36, ... nodes. Two views
        // with three levels give 2 * 2 * 46 = 184.
        level *= l == 0 ? 9 : 4;
    }
    return 2LL * views * perComponent;
}

namespace {

// One fault when the row's value misses what the need asks for.
void checkKey(const ConfigKey& key, const KeyNeed& need, const RunParameters& p, std::vector<ValueFault>& faults) {
    std::ostringstream m;
    switch (need.kind) {
    case KeyNeed::Unchecked:
        return;
    case KeyNeed::NotEmpty:
        // std::get throws when the member has another type; the static_assert on the table
        // guarantees that each kind of need stands only on a type it can judge.
        if (!(p.*std::get<std::string RunParameters::*>(key.member)).empty()) return;
        m << key.name << " = \"\" (needs " << need.purpose << ")";
        break;
    case KeyNeed::Range: {
        const int value = p.*std::get<int RunParameters::*>(key.member);
        if (value >= need.least && value <= need.most) return;
        m << key.name << " = " << value;
        // Tested first, as a value below an exact need would otherwise be told only the lower
        // bound.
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
        // NaN and both infinities fail; widening a float to double does not change that.
        if (std::isfinite(value)) return;
        m << key.name << " = " << value << " (needs a finite number)";
        break;
    }
    }
    // Reached only through a `break`, that is with a message written; values that pass have
    // returned above.
    faults.push_back({key.name, m.str()});
}

// MaxV and MaxL within their ranges may still give more filter nodes than
// the scan maps can hold.
void checkNodeCount(const RunParameters& p, std::vector<ValueFault>& faults) {
    // A value outside its own range already gets a fault from its row, so the product is judged
    // only when both are valid.
    if (p.MaxV < 1 || p.MaxV > ConfigLimits::MaxViews || p.MaxL < 1 || p.MaxL > ConfigLimits::MaxTreeLevels) return;
    const long long nodes = modelNodeCount(p.MaxV, p.MaxL);
    if (nodes <= ConfigLimits::MaxTreeNodes) return;
    std::ostringstream m;
    m << "MaxV = " << p.MaxV << " with MaxL = " << p.MaxL << " gives " << nodes << " filter nodes (needs at most "
      << ConfigLimits::MaxTreeNodes << "; each holds about 400 kB of scan maps)";
    faults.push_back({"MaxV", m.str()});
}

// Checks that tie keys together: each runs in its mode right after the row
// it follows.
struct JointCheck {
    int mode;
    // Must equal a row's name exactly; with any other text the check would never run.
    const char* after;
    void (*check)(const RunParameters&, std::vector<ValueFault>&);
};
const JointCheck JointChecks[] = {
    {0, "MaxL", checkNodeCount},
};

bool isReal(const ConfigKey& key) { return key.type() == KeyType::Real || key.type() == KeyType::Double; }

}  // namespace

std::vector<ValueFault> valueFaults(const RunParameters& p, int mode) {
    std::vector<ValueFault> faults;
    // Texts and integers first, then the reals: the order the messages have
    // always come in.
    for (bool reals : {false, true})
        for (const ConfigKey& key : ConfigKeys) {
            if (isReal(key) != reals) continue;
            checkKey(key, key.need(mode), p, faults);
            // Within the loop over the rows, so a joint fault directly follows that of its row,
            // and runs once, in the pass that handles the row's type.
            for (const JointCheck& joint : JointChecks)
                if (joint.mode == mode && std::string(joint.after) == key.name) joint.check(p, faults);
        }
    return faults;
}

std::vector<std::string> checkRunParameters(const RunParameters& p, int mode) {
    std::vector<std::string> messages;
    for (const ValueFault& f : valueFaults(p, mode)) messages.push_back(f.text);
    return messages;
}

std::vector<std::string> runParameterWarnings(const RunParameters& p, int mode) {
    std::vector<std::string> warnings;
    // Equal sizes give no warning, and the other modes are not judged here.
    if (mode == 0 && p.MinDetectSize > p.MaxDetectSize) {
        std::ostringstream m;
        m << "MinDetectSize = " << p.MinDetectSize << " is above MaxDetectSize = " << p.MaxDetectSize
          << "; every root filter is sized for an area of " << p.MinDetectSize << " (MinDetectSize wins)";
        warnings.push_back(m.str());
    }
    return warnings;
}

}  // namespace partdet
