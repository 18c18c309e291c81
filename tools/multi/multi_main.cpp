// partdet-multi: several trained models, one class each, over one test list
// in one run. Every picture is read once, the models that need the same
// pyramid scan one build of it (detectMany in app/TestSet.h), and every
// class gets the results file `partdet 1` writes for its model and
// settings, byte for byte.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/RunFolder.h"
#include "app/RunOptions.h"
#include "app/TestSet.h"
#include "core/WorkerPool.h"
#include "detect/Detect.h"
#include "tools/detect/ModelCard.h"
#include "tools/support/ToolSupport.h"

namespace fs = std::filesystem;
using namespace partdet::tools;

namespace {

constexpr const char* Program = "partdet-multi";

const char* kUsage =
    "usage: partdet-multi [--config CONFIG] [--data DIR] [--list LIST] MODEL[=CLASS]...\n"
    "\n"
    "Runs several models, one class each, over the pictures of one test list and\n"
    "writes comp3_det_test_<CLASS>.txt in the working directory for every class:\n"
    "byte for byte the file `partdet 1` writes with that model and its settings.\n"
    "Every picture is read once; the models whose pyramids agree (Interval_Test,\n"
    "BinSize_HoG, CellNumber_LowBound and whether the model has parts at twice\n"
    "the root's resolution) scan one build of it, so ten models of one setting\n"
    "pay for one pyramid a picture instead of ten.\n"
    "  MODEL          one class, each its own model:\n"
    "                   FILE.card  a model card: the model and its settings\n"
    "                   FILE       a model file; its settings come from --config\n"
    "                              when given, else from its card beside it (the\n"
    "                              model's name with .card), else the built-in\n"
    "                              values (those of examples/Config.txt)\n"
    "                   NAME       (no '/' or '.', no such file) a shipped\n"
    "                              model by name or class, as partdet-detect\n"
    "                              --class NAME takes it\n"
    "                 =CLASS (after the last '=') names the class and so the\n"
    "                 results file; by default the settings' strClassName.\n"
    "                 With --config and no MODEL: the configuration's own model\n"
    "                 and class, as `partdet 1` runs them.\n"
    "  --config CONFIG  a Config.txt as `partdet 1` reads it: the data folder\n"
    "                 (strDataPathName), the test list (strTestSetFileName) and the\n"
    "                 detection settings (Interval_Test, CellNumber_LowBound,\n"
    "                 BinSize_HoG, MinDetectSize, Bias_Node, Bias_Neg, Overlap_NMS,\n"
    "                 strClassName) of the model files named without a card\n"
    "  --data DIR     the data folder of the pictures (DIR/Images/<id>.jpg)\n"
    "                 instead of strDataPathName\n"
    "  --list LIST    the test list instead of strTestSetFileName\n"
    "Without --config both --data and --list are needed. Two models of one class\n"
    "(one results file) are refused: give each its own =CLASS. Like `partdet 1`\n"
    "it holds partdet.lock in the working directory, writes every results file\n"
    "under <name>.partial and renames them all when the last picture is done,\n"
    "prints one timing line per picture (totals over the models) on standard\n"
    "output and takes PARTDET_THREADS. Memory: a picture in flight holds its\n"
    "image, one pyramid and the scan maps of one model at a time.\n"
    "Exit status: 0 on success, 1 when the run fails (a model that cannot be\n"
    "read, a list that is refused, a write that fails), 2 for a usage fault or a\n"
    "place the results cannot be written to.\n";

// One MODEL word of the command line, its settings and its loaded model.
struct ClassEntry {
    std::string word;  // as given
    // Each entry has its own copy, so models with different settings can share a run.
    DetectionSettings settings;
    // Taken from =CLASS or else from the settings. It decides the results file and must be unique
    // in the run.
    std::string className;
    // Owns the model. The scan lists in run hold plain pointers to it, which stay valid when the
    // vector of entries moves its elements, but not after the entries are gone.
    std::unique_ptr<partdet::PartModel> model;
};

// The settings a MODEL word names (without its =CLASS).
DetectionSettings settingsOf(const std::string& name, const DetectionSettings* config) {
    // The extension is tested first, so a word ending in .card is read as a card and never as a
    // model file. Cards and shipped models bring their own settings and ignore config.
    if (fs::path(name).extension() == ".card") {
        if (!isRegularFile(name)) throw ToolError("model card '" + name + "' not found");
        return readModelCard(name);
    }
    // An existing file wins over a shipped model: with a file "car" in the working directory, the
    // word "car" means that file. config may be null, when no --config was given.
    if (isRegularFile(name)) return settingsForModelFile(name, config);
    // A word that could not be a path of a model file names a shipped one.
    if (name.find_first_of("/.") == std::string::npos && !fs::exists(name))
        return findModelCard(shippedModelFolder(), name);
    // Also reached by a plain name that exists but is no regular file, such as a folder.
    throw ToolError("model file '" + name + "' not found");
}

// A class name is the middle of a results file name in the working folder.
void checkClassName(const std::string& className, const std::string& word) {
    // "m.txt=" ends up here: its '=' is present, so the empty text after it is used and not the
    // class from the settings.
    if (className.empty()) throw ToolError("model '" + word + "': the class name is empty", UsageStatus);
    // A slash would move the results file to another folder.
    if (className.find('/') != std::string::npos || className == "." || className == "..")
        throw ToolError("model '" + word + "': the class \"" + className +
                            "\" is no file name (it names comp3_det_test_<class>.txt in the working directory)",
                        UsageStatus);
}

// "interval 5, BinSize_HoG 8, CellNumber_LowBound 5, parts at twice the
// resolution: car, person".
std::string pyramidLine(const std::vector<ClassEntry>& entries, const std::vector<partdet::ModelScan>& scans,
                        const std::vector<std::size_t>& group) {
    // The members of a group share one pyramid, so the first one speaks for them. The group must
    // not be empty, and its numbers index entries and scans alike, so both must be in the same
    // order.
    const partdet::ModelScan& first = scans[group.front()];
    const partdet::PyramidOptions& p = first.detect.scan.pyramid;
    std::ostringstream line;
    line << "interval " << p.interval << ", BinSize_HoG " << p.cellSize << ", CellNumber_LowBound " << p.minCells
         << (first.model->maxOctave == 1 ? ", extra octave" : "") << ":";
    for (std::size_t m : group) line << " " << entries[m].className;
    return line.str();
}

// Goes from cheap checks to costly work: options, settings, class names and results files, then
// model loading, then the lock, then detection. A fault in an early stage thus ends the run before
// models are read or results written.
int run(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const ArgScanner scan(args, {"config", "data", "list"}, {});
    if (scan.help()) {
        std::cout << kUsage;
        return 0;
    }
    // Tested up front so that a bad value is reported as a usage fault; the count itself is read
    // later, just before the models.
    const std::string threadFault = partdet::threadVariableFault(std::getenv("PARTDET_THREADS"));
    if (!threadFault.empty()) throw ToolError(threadFault, UsageStatus);

    // Stays null without --config, and the code below uses that to tell the two cases apart.
    std::unique_ptr<DetectionSettings> config;
    if (scan.has("config")) {
        const std::string path = scan.value("config");
        if (!isRegularFile(path)) throw ToolError("configuration file '" + path + "' not found", UsageStatus);
        config = std::make_unique<DetectionSettings>(readConfigSettings(path));
    }
    // The option wins over the configuration. With neither, the path is empty and refused below.
    const std::string dataPath = scan.value("data", config ? config->params.strDataPathName : "");
    const std::string listPath = scan.value("list", config ? config->params.strTestSetFileName : "");
    if (dataPath.empty())
        throw ToolError(std::string(config ? "the configuration gives no strDataPathName" : "no data folder") +
                            ": give --data DIR\n" + kUsage,
                        UsageStatus);
    if (listPath.empty())
        throw ToolError(std::string(config ? "the configuration gives no strTestSetFileName" : "no test list") +
                            ": give --list LIST\n" + kUsage,
                        UsageStatus);

    // The classes, each checked and its results file placed before any
    // model is read.
    std::vector<std::string> words = scan.positional();
    if (words.empty() && !config) throw ToolError(std::string("no models given\n") + kUsage, UsageStatus);
    std::vector<ClassEntry> entries;
    // With a configuration and no MODEL words, its own model and class make the single entry. The
    // loop below then has nothing to do.
    if (words.empty()) {
        ClassEntry e;
        e.word = config->params.strModelFileName;
        e.settings = *config;
        e.className = config->params.strClassName;
        entries.push_back(std::move(e));
    }
    for (const std::string& word : words) {
        ClassEntry e;
        e.word = word;
        // Splits at the last '=', so "a=b/m.txt=car" gives model "a=b/m.txt" and class "car". A
        // path that itself holds an '=' therefore needs a =CLASS after it, or it is cut at its
        // own.
        const std::size_t equals = word.rfind('=');
        const std::string name = equals == std::string::npos ? word : word.substr(0, equals);
        if (name.empty()) throw ToolError("'" + word + "': no model before the '='", UsageStatus);
        e.settings = settingsOf(name, config.get());
        e.className = equals == std::string::npos ? e.settings.params.strClassName : word.substr(equals + 1);
        entries.push_back(std::move(e));
    }
    // Maps each results file name to the word that claimed it, to catch two models writing one
    // file.
    std::map<std::string, std::string> byResults;
    std::vector<std::string> folderFaults;
    for (const ClassEntry& e : entries) {
        checkClassName(e.className, e.word);
        const std::string results = partdet::resultsFileName(e.className);
        // emplace keeps the existing entry when the name is taken, so earlier still holds the
        // first word and the message can name both models.
        const auto [earlier, fresh] = byResults.emplace(results, e.word);
        if (!fresh)
            throw ToolError("models '" + earlier->second + "' and '" + e.word + "' are both of class \"" +
                                e.className + "\" and would write one results file, " + results +
                                "; name each class with MODEL=CLASS",
                            UsageStatus);
        // Faults are collected over the classes and reported together. One that concerns the
        // folder itself can come back for several classes, so repeats are left out.
        for (const std::string& fault : partdet::workingFolderFaults(1, results))
            if (std::find(folderFaults.begin(), folderFaults.end(), fault) == folderFaults.end())
                folderFaults.push_back(fault);
    }
    if (!folderFaults.empty()) {
        std::string all;
        for (const std::string& f : folderFaults) all += (all.empty() ? "" : "; ") + f;
        throw ToolError(all, UsageStatus);
    }

    // Every model is read before the working folder is taken.
    const int threads = partdet::threadCountFromEnvironment();
    std::vector<partdet::TestSetClass> classes;
    std::vector<partdet::ModelScan> scans;
    for (ClassEntry& e : entries) {
        e.model = std::make_unique<partdet::PartModel>();
        // Loads into the heap object the entry owns, whose address is handed on below.
        loadSettingsModel(e.settings, *e.model);
        // Detection and suppression settings come from the entry's own parameters, while the
        // thread count is the same for the whole run.
        const partdet::TestSetOptions options = partdet::runOptionsFrom(e.settings.params, threads).testSet;
        partdet::TestSetClass c;
        c.model = e.model.get();
        c.resultsPath = partdet::resultsFileName(e.className);
        c.detect = options.detect;
        c.suppression = options.suppression;
        classes.push_back(c);
        // Pushed once per entry in the same order, so that a number in a group finds the same
        // model in entries, classes and scans.
        scans.push_back({e.model.get(), options.detect});
    }
    // Each group lists the models that can scan one build of the pyramid, so the number of groups
    // is the number of pyramids built per picture.
    const std::vector<std::vector<std::size_t>> groups = partdet::pyramidGroups(scans);
    std::cerr << Program << ": " << entries.size() << (entries.size() == 1 ? " model, " : " models, ")
              << groups.size() << (groups.size() == 1 ? " pyramid" : " pyramids") << " per picture\n";
    for (const std::vector<std::size_t>& group : groups)
        std::cerr << Program << ":   " << pyramidLine(entries, scans, group) << "\n";

    // Declared at function level so that it lives through detectMany and the closing messages.
    partdet::RunLock lock;
    // An empty fault text after a failed acquire means another run holds the lock, and the message
    // then names the holder.
    if (!lock.acquire()) throw ToolError(lock.fault().empty() ? partdet::lockHeldText(lock.heldBy()) : lock.fault());
    if (lock.tookOverFrom() > 0)
        std::cerr << Program << ": note: took over \"" << partdet::RunLockFileName << "\", left by a run (process "
                  << lock.tookOverFrom() << ") that has ended\n";

    // classes holds plain pointers into entries, so entries must stay alive and unchanged during
    // this call.
    partdet::detectMany(classes, listPath, std::cout, dataPath, threads);
    // Sends the timing lines out before the closing message, which goes to the other stream and
    // could otherwise overtake them.
    std::cout.flush();
    std::cerr << Program << ": wrote";
    for (const partdet::TestSetClass& c : classes) std::cerr << " " << c.resultsPath;
    std::cerr << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return runTool(Program, [&] { return run(argc, argv); });
}
