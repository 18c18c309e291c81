/*
 * Turns command-line words and files into checked values, and every failure into one exception
 * type that carries an exit status. ArgScanner sorts the words once in its constructor; its
 * lookups then search the stored pairs and convert text to numbers only when asked, through the
 * strict parsers. The file helpers query the file system through error codes and throw ToolError
 * where a step cannot be completed. runTool sits around a whole program and is the one place where
 * exceptions become messages and statuses.
 */
#include "tools/support/ToolSupport.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/Errors.h"
#include "core/Numbers.h"

namespace fs = std::filesystem;

namespace partdet::tools {

bool parseDouble(const std::string& text, double& value) {
    // strtod would skip leading white space by itself, so it is refused here; trailing characters
    // are caught by the end pointer.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return false;
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(begin, &end);
    // ERANGE rejects overflow such as 1e999. Words strtod knows, such as -inf, pass. On any
    // failure value keeps what it held.
    if (end == begin || *end != '\0' || errno == ERANGE) return false;
    value = v;
    return true;
}

bool parseInt(const std::string& text, int& value) {
    return partdet::parseWholeNumber(text, value) == partdet::WholeNumberFault::None;
}

std::string toLower(std::string text) {
    // A plain range test instead of std::tolower keeps the result independent of the locale and
    // leaves the bytes of UTF-8 letters alone.
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string trim(const std::string& text) {
    const char* ws = " \t\r\n";
    size_t b = text.find_first_not_of(ws);
    // Text of blanks only has no first character to keep, and npos must not reach substr.
    // Otherwise "  car " gives b = 2, e = 4 and a length of 3.
    if (b == std::string::npos) return "";
    size_t e = text.find_last_not_of(ws);
    return text.substr(b, e - b + 1);
}

std::vector<std::string> splitWords(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

ArgScanner::ArgScanner(const std::vector<std::string>& args, const std::vector<std::string>& valueOptions,
                       const std::vector<std::string>& flagOptions) {
    auto contains = [](const std::vector<std::string>& list, const std::string& s) {
        for (const auto& x : list)
            if (x == s) return true;
        return false;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Scanning goes on after a help word, so a later unknown option still throws.
        if (a == "--help" || a == "-h") {
            help_ = true;
        } else if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
            std::string name = a.substr(2);
            std::string inlineValue;
            bool hasInline = false;
            // Only the first equals sign separates, so --config=a=b gives the value a=b. A bare
            // "--" or a word with a single dash, such as -5, never gets here and counts as
            // positional.
            size_t eq = name.find('=');
            if (eq != std::string::npos) {
                inlineValue = name.substr(eq + 1);
                name = name.substr(0, eq);
                hasInline = true;
            }
            if (contains(valueOptions, name)) {
                if (hasInline) {
                    options_.emplace_back(name, inlineValue);
                } else {
                    if (i + 1 >= args.size()) throw ToolError("option --" + name + " needs a value", UsageStatus);
                    // The next word is taken as it stands, even with a leading dash, so
                    // --min-score -inf works; advancing i keeps it from being scanned again.
                    options_.emplace_back(name, args[++i]);
                }
            } else if (contains(flagOptions, name) && !hasInline) {
                // A flag written with an equals sign fails the condition above and is reported as
                // an unknown option.
                options_.emplace_back(name, "");
            } else {
                throw ToolError("unknown option '" + a + "' (see --help)", UsageStatus);
            }
        } else {
            positional_.push_back(a);
        }
    }
}

bool ArgScanner::has(const std::string& name) const {
    for (const auto& o : options_)
        if (o.first == name) return true;
    return false;
}

std::string ArgScanner::value(const std::string& name, const std::string& fallback) const {
    std::string v = fallback;
    // Runs to the end instead of stopping at the first match, which is what makes the last value
    // win.
    for (const auto& o : options_)
        if (o.first == name) v = o.second;
    return v;
}

std::vector<std::string> ArgScanner::values(const std::string& name) const {
    std::vector<std::string> v;
    for (const auto& o : options_)
        if (o.first == name) v.push_back(o.second);
    return v;
}

double ArgScanner::number(const std::string& name, double fallback) const {
    if (!has(name)) return fallback;
    double v = 0;
    std::string text = value(name);
    if (!parseDouble(text, v)) throw ToolError("option --" + name + ": '" + text + "' is not a number", UsageStatus);
    return v;
}

int ArgScanner::integer(const std::string& name, int fallback) const {
    if (!has(name)) return fallback;
    int v = 0;
    std::string text = value(name);
    if (!parseInt(text, v)) throw ToolError("option --" + name + ": '" + text + "' is not a whole number", UsageStatus);
    return v;
}

std::vector<std::string> readLines(const std::string& path) {
    // On some systems a folder opens as a stream and fails only when read, so it is refused first
    // with a clearer message.
    if (isDirectory(path)) throw ToolError("cannot read '" + path + "': it is a folder");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ToolError("cannot open '" + path + "'");
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    // The loop ends through the fail bit at a normal end of file too; only the bad bit tells a
    // real read error apart.
    if (in.bad()) throw ToolError("error reading '" + path + "'");
    return lines;
}

void prepareOutputFolder(const std::string& path, bool force) {
    std::error_code ec;
    if (fs::exists(path, ec)) {
        // With force, existing contents stay in place; nothing is deleted.
        if (!force) throw ToolError("output folder '" + path + "' already exists (use --force to write into it)");
        if (!fs::is_directory(path, ec)) throw ToolError("'" + path + "' exists and is not a folder");
        return;
    }
    ensureFolder(path);
}

void ensureFolder(const std::string& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return;
    fs::create_directories(path, ec);
    if (ec || !fs::is_directory(path)) throw ToolError("cannot create folder '" + path + "': " + ec.message());
}

bool isDirectory(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool isRegularFile(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

void writeTextFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw ToolError("cannot write '" + path + "'");
    out << text;
    // Closing flushes the buffer, so a failure such as a full disk may show only now; the stream
    // is tested after it for that reason.
    out.close();
    if (!out) throw ToolError("error writing '" + path + "'");
}

void writeTextFileReplacing(const std::string& path, const std::string& text) {
    // Placed beside the target so that the rename stays within one file system.
    const std::string part = path + ".part";
    writeTextFile(part, text);
    std::error_code ec;
    fs::rename(part, path, ec);
    if (ec) {
        fs::remove(part, ec);
        throw ToolError("cannot write '" + path + "'");
    }
}

void printWarnings(const std::string& program, const std::vector<std::string>& warnings) {
    for (const std::string& w : warnings) std::cerr << program << ": warning: " << w << "\n";
}

int runTool(const std::string& program, const std::function<int()>& body) {
    try {
        // ToolError derives from std::runtime_error, so its handler must stand before the
        // std::exception one or its status would be lost.
        return body();
    } catch (const ToolError& e) {
        std::cerr << program << ": error: " << e.what() << std::endl;
        // A failure must never look like success to the caller, so a status of 0 in the exception
        // becomes 1.
        return e.exitStatus == 0 ? 1 : e.exitStatus;
    } catch (const partdet::Error& e) {
        std::cerr << program << ": error: " << e.what() << std::endl;
        return e.exitStatus == 0 ? 1 : e.exitStatus;
    } catch (const std::exception& e) {
        std::cerr << program << ": error: " << e.what() << std::endl;
        return 1;
    }
}

}  // namespace partdet::tools
