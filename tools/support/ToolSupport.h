#pragma once
// Helpers shared by the companion tools: the typed failure they throw, strict
// number parsing, command-line option scanning and small file-system steps.
//
// Only the tools' main functions print errors and choose exit statuses; the
// code here reports through ToolError.

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace partdet::tools {

// A failure that ends a tool: what() is the complete message (without the
// program prefix), exitStatus the status the program returns.
struct ToolError : std::runtime_error {
    explicit ToolError(const std::string& what, int status = 1) : std::runtime_error(what), exitStatus(status) {}
    int exitStatus;
};

// The exit status of every usage fault (an unknown option, an option without
// its value or with a value that is not a number, missing or extra
// arguments); 1 is left for a run that fails.
constexpr int UsageStatus = 2;

// Strict conversions: the whole text must be the number (surrounding blanks
// are not accepted). Return false when it is not.
bool parseDouble(const std::string& text, double& value);
bool parseInt(const std::string& text, int& value);

// Lower-cases ASCII letters, leaves every other byte.
std::string toLower(std::string text);
// Removes leading and trailing blanks, tabs, CR and LF.
std::string trim(const std::string& text);
// Splits on runs of blanks and tabs.
std::vector<std::string> splitWords(const std::string& text);

// Command-line scanning: positional words and "--name value" / "--flag"
// options. Options may appear anywhere after the sub-command.
class ArgScanner {
public:
    // valueOptions take one following word; flagOptions take none. "--help"
    // and "-h" are always recognised. Throws ToolError (UsageStatus) on an
    // unknown option or a value option at the end of the line.
    ArgScanner(const std::vector<std::string>& args, const std::vector<std::string>& valueOptions,
               const std::vector<std::string>& flagOptions);

    bool help() const { return help_; }
    const std::vector<std::string>& positional() const { return positional_; }
    bool has(const std::string& name) const;
    // Last value given for the option, or `fallback`.
    std::string value(const std::string& name, const std::string& fallback = "") const;
    // Every value given for a repeatable option, in order.
    std::vector<std::string> values(const std::string& name) const;
    // Parsed numeric value; throws ToolError (UsageStatus) naming the option
    // when the value is not a number.
    double number(const std::string& name, double fallback) const;
    int integer(const std::string& name, int fallback) const;

private:
    std::vector<std::string> positional_;
    std::vector<std::pair<std::string, std::string>> options_;
    bool help_ = false;
};

// Reads a whole text file into lines (LF ends a line, a CR before it is
// dropped). Throws ToolError when the file cannot be read.
std::vector<std::string> readLines(const std::string& path);

// Creates OUT_DIR for writing. Refuses (ToolError) an existing path unless
// `force`; creates missing parents.
void prepareOutputFolder(const std::string& path, bool force);
// Creates the folder (and parents) when missing; ToolError on failure.
void ensureFolder(const std::string& path);

bool isDirectory(const std::string& path);
bool isRegularFile(const std::string& path);

// Writes `text` to the file, replacing it; ToolError on failure.
void writeTextFile(const std::string& path, const std::string& text);
// Same, through "<path>.part" renamed into place once complete, so that the
// file is never left half-written.
void writeTextFileReplacing(const std::string& path, const std::string& text);

// Prints each line as "<program>: warning: <line>" on stderr.
void printWarnings(const std::string& program, const std::vector<std::string>& warnings);

// Runs `body`, printing a ToolError, partdet::Error or other exception as
// "<program>: error: <message>" on stderr and returning its exit status (1
// for exceptions without one). Returns body's result otherwise.
int runTool(const std::string& program, const std::function<int()>& body);

}  // namespace partdet::tools
