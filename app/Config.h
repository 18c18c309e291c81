#pragma once
// "Config.txt": whitespace-separated words taken strictly in pairs (key,
// value); the last occurrence of a key wins; a trailing key without a value
// is dropped. No comments, no quoting: every word is a key or a value.
// Keys are case-sensitive. Integers convert with atoi, reals with atof and
// are stored as float, except SMO_epsilon, which keeps the double. An absent
// key gives "" or 0. A UTF-8 byte order mark (EF BB BF) at the very start of
// the file is skipped; anywhere else it is part of a word.
//
// Lines are numbered from 1; a word stands on the line it starts on.
//
// The reader itself only reads; `reviewConfigFile` judges what was read
// (unknown and misspelt keys, malformed numbers, pairs shifted by a missing
// or extra word, repeats, keys a mode needs) and `valueFaults` judges the
// converted values. Neither prints: the program does.

#include <map>
#include <string>
#include <vector>

#include "app/ConfigKeys.h"
#include "app/RunParameters.h"

namespace partdet {

// One complete pair, with the lines its two words start on.
struct ConfigPair {
    std::string key, value;
    int keyLine = 0, valueLine = 0;
};

class ConfigFile {
public:
    explicit ConfigFile(std::string fileName) : fileName_(std::move(fileName)) {}
    // Clears what was read and reads the file; false when it is not a
    // regular file that can be read, and then fault() tells why
    // ("No such file or directory", "is a directory", ...).
    bool load();
    // Clears what was read and reads the words of `text` as the file's
    // content (a configuration given in memory; the name stays for messages).
    void loadText(const std::string& text);
    const std::string& fault() const { return fault_; }
    // The value stored for the key (its last occurrence), or "" when absent.
    void get(const std::string& key, std::string& value) const;
    const std::map<std::string, std::string>& entries() const { return map_; }
    // Every complete pair, in file order.
    const std::vector<ConfigPair>& pairs() const { return pairs_; }
    // The last word when the words do not pair up ("" when they do), and
    // its line.
    const std::string& loneWord() const { return loneWord_; }
    int loneWordLine() const { return loneWordLine_; }
    // The line of the value that `get` returns for the key; 0 when absent.
    int valueLine(const std::string& key) const;

private:
    std::string fileName_, fault_;
    std::map<std::string, std::string> map_;
    std::vector<ConfigPair> pairs_;
    std::string loneWord_;
    int loneWordLine_ = 0;
};

// The keys, their members and what each mode needs of them are the rows of
// ConfigKeys (app/ConfigKeys.h).

// True when the word names a row of ConfigKeys (exact, case-sensitive).
bool isConfigKey(const std::string& word);

// The key a word not in the table was most likely meant to be, or nullptr:
// the nearest key that differs only in letter case, or by at most two
// edits (one for keys of up to five letters; an edit inserts, deletes or
// replaces one letter or swaps two neighbours; letter case is ignored).
// Ties go to the key that comes first in the table.
const char* nearestConfigKey(const std::string& word);

// Sets the member of every row of ConfigKeys, in row order, from the value
// read (converted as its type says; "" or 0 when absent).
void applyRunParameters(const ConfigFile& config, RunParameters& params);

// Reads the file into `params` (runParams by default): load, then
// applyRunParameters. When `found` is given it tells whether the
// file could be read; `unknownKeys` receives the keys that are not
// configuration keys, in byte order.
void loadRunParameters(const std::string& fileName, RunParameters& params = runParams, bool* found = nullptr,
                       std::vector<std::string>* unknownKeys = nullptr);

// One finding of reviewConfigFile.
struct ConfigIssue {
    int line = 0;              // the line it concerns; 0 for the file as a whole (a missing key)
    bool error = false;        // false: a warning, the run goes on
    std::vector<std::string> keys;  // the table keys whose values it condemns (a malformed number,
                                    // a missing key, the keys of shifted pairs); their values are
                                    // not judged again
    std::string text;          // without the file name and line
};

// Judges what the file holds for a mode (0 training, 1 detection; any other
// mode runs nothing, and every finding is then a warning). Findings of the
// pairs come in line order, then the missing keys in row order:
// - a pair whose value is a key name: an error naming both words; the
//   pairs right after it that are shifted the same way are counted in the
//   same message, not reported one by one, and it condemns every table key
//   among their words;
// - an unknown key near a table key (nearestConfigKey): an error,
//   `unknown key "Overlap_NSM" (did you mean "Overlap_NMS"?)`; any other
//   unknown key: a warning, `unknown key "foo" (ignored)`;
// - an integer value that is not a whole decimal number within the 32-bit
//   range, or a real value that is not a decimal number (digits, an
//   optional point and exponent): an error, `BinSize_HoG = "8px" (not a
//   whole number)`; a well-formed value converts exactly as atoi / atof do;
// - a table key given again: a warning naming the line before (the later
//   value wins);
// - a lone word at the end: an error when it is a table key (its value is
//   missing), else a warning;
// - a key the mode needs that no word of the file names: an error.
std::vector<ConfigIssue> reviewConfigFile(const ConfigFile& config, int mode);

// Nodes of a model with `views` views and `levels` tree levels, as part
// initialisation builds it (in long long: no overflow for any int input).
long long modelNodeCount(int views, int levels);

// A value a mode cannot run with: the key (the first one named, for a
// check of two keys) and the message.
struct ValueFault {
    const char* key;
    std::string text;
};

// Checks the values a mode needs (mode 0 training, 1 detection; any other
// mode needs nothing), as the rows of ConfigKeys declare them, and that MaxV
// and MaxL together stay within ConfigLimits::MaxTreeNodes. Returns one
// fault per violation, naming the key, its value and what is needed: first
// the texts and integers in row order (the joint MaxV/MaxL check right after
// MaxL), then the reals in row order, e.g. "BinSize_HoG = 0 (needs a value > 0)",
// "Interval_Test = 1000 (needs a value <= 20)", "Overlap_NMS = nan (needs a
// finite number)".
// The values themselves are never changed.
std::vector<ValueFault> valueFaults(const RunParameters& params, int mode);

// The messages of valueFaults.
std::vector<std::string> checkRunParameters(const RunParameters& params, int mode);

// Values a mode runs with but that the user likely did not mean, one line
// each, naming the keys and their values: for training, MinDetectSize above
// MaxDetectSize (the root area clamp then gives MinDetectSize to every view).
std::vector<std::string> runParameterWarnings(const RunParameters& params, int mode);

}  // namespace partdet
