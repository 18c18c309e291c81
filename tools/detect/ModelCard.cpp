// Model cards and the settings of a detection run.

#include "tools/detect/ModelCard.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "app/Config.h"
#include "model/ModelFile.h"
#include "model/ModelSetup.h"
#include "tools/support/ToolSupport.h"

namespace fs = std::filesystem;

namespace partdet::tools {

namespace {

// The keys of Config.txt a card holds, all needed.
const char* const DetectionKeys[] = {"strClassName",        "strModelFileName", "Interval_Test",
                                     "CellNumber_LowBound", "BinSize_HoG",      "MinDetectSize",
                                     "Bias_Node",           "Bias_Neg",         "Overlap_NMS"};
// The two keys a card may hold beyond DetectionKeys. They stand apart from that list because
// everything in it is required, while a card without these two is complete.
constexpr const char* DrawMinScoreKey = "Draw_MinScore";
constexpr const char* ClassDefaultKey = "Class_Default";

bool isDetectionKey(const std::string& key) {
    return std::any_of(std::begin(DetectionKeys), std::end(DetectionKeys), [&](const char* k) { return key == k; });
}

std::string at(const std::string& path, int line) {
    return path + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": ";
}

// Gathers the faults of the whole file and throws them as one ToolError, so that a user can mend
// them in one go. `card` switches on what sets a card apart from a Config.txt: foreign keys are
// faults, the two optional keys are read, a relative model path is taken from the card's folder,
// and the settings get a name.
DetectionSettings readSettings(const std::string& path, bool card) {
    ConfigFile config(path);
    if (!config.load()) throw ToolError("cannot read \"" + path + "\": " + config.fault());

    std::vector<std::string> faults;
    // Filled from the review below and consulted by the two later checks, so that one bad value is
    // not reported a second time as missing or out of range.
    std::set<std::string> judged;  // keys whose value a finding already condemns
    if (!config.loneWord().empty())
        faults.push_back(at(path, config.loneWordLine()) + "lone word \"" + config.loneWord() +
                         "\" at the end (keys and values come in pairs)");
    // Malformed numbers and pairs shifted by a missing or extra word, as
    // partdet reports them; the keys a card may not hold are named below.
    for (const ConfigIssue& issue : reviewConfigFile(config, 1)) {
        // Findings without a line are passed over here; missing detection keys get their own check
        // further down.
        if (!issue.error || issue.line == 0) continue;
        faults.push_back(at(path, issue.line) + issue.text);
        judged.insert(issue.keys.begin(), issue.keys.end());
    }
    if (card)
        for (const ConfigPair& pair : config.pairs())
            if (!isDetectionKey(pair.key) && pair.key != DrawMinScoreKey && pair.key != ClassDefaultKey)
                faults.push_back(at(path, pair.keyLine) + "\"" + pair.key + "\" is no key of a model card");
    // A valueLine of 0 means the file gives the key no value. A key already in `judged` has its
    // fault listed, so it is not called missing as well.
    for (const char* key : DetectionKeys)
        if (config.valueLine(key) == 0 && !judged.count(key))
            faults.push_back(at(path, 0) + "key \"" + key + "\" is missing (detection needs it)");

    DetectionSettings s;
    s.source = path;
    // Runs even when faults are already known. That does no harm, because the throw below keeps
    // such half-valid settings from being returned.
    applyRunParameters(config, s.params);
    // The folder and list keys are not a card's business; only the values
    // the scan uses are judged.
    RunParameters judgedParams = s.params;
    // Placeholders go into the copy alone, so s.params keeps what the file gave for the folder and
    // the list.
    judgedParams.strDataPathName = judgedParams.strTestSetFileName = "-";
    // A fault counts here when it concerns a detection key that is present and not yet judged; a
    // missing key would otherwise be blamed for its preset value.
    for (const ValueFault& fault : valueFaults(judgedParams, 1))
        if (isDetectionKey(fault.key) && config.valueLine(fault.key) != 0 && !judged.count(fault.key))
            faults.push_back(at(path, config.valueLine(fault.key)) + fault.text);

    if (card) {
        std::string text;
        config.get(DrawMinScoreKey, text);
        // The line number, not the text, tells whether the key is there: `text` is shared by both
        // optional keys and its content means nothing for an absent one.
        if (config.valueLine(DrawMinScoreKey) != 0) {
            // The finite test turns away words such as "inf" or "nan" that a number parser may
            // accept; against a NaN bound no box would be drawn.
            if (parseDouble(text, s.drawMinScore) && std::isfinite(s.drawMinScore))
                s.haveDrawMinScore = true;
            else
                faults.push_back(at(path, config.valueLine(DrawMinScoreKey)) + DrawMinScoreKey + " = \"" + text +
                                 "\" (needs a finite number)");
        }
        config.get(ClassDefaultKey, text);
        if (config.valueLine(ClassDefaultKey) != 0) {
            // The comparison is by text, so "01" or "true" is a fault rather than a silent 1 or 0.
            if (text == "0" || text == "1")
                s.classDefault = text == "1";
            else
                faults.push_back(at(path, config.valueLine(ClassDefaultKey)) + ClassDefaultKey + " = \"" + text +
                                 "\" (needs 0 or 1)");
        }
    }
    if (!faults.empty()) {
        std::string all;
        for (const std::string& f : faults) all += (all.empty() ? "" : "; ") + f;
        throw ToolError(all);
    }
    const fs::path model(s.params.strModelFileName);
    // With the card "models/car.card", the name "car.txt" becomes "models/car.txt"; an absolute
    // path stays as it is. params.strModelFileName keeps the words of the file, so code that opens
    // the model must use modelFile.
    s.modelFile = card && model.is_relative() ? (fs::path(path).parent_path() / model).string() : model.string();
    if (card) s.name = fs::path(path).stem().string();
    return s;
}

}  // namespace

DetectionSettings readModelCard(const std::string& path) {
    return readSettings(path, true);
}

DetectionSettings readConfigSettings(const std::string& path) {
    return readSettings(path, false);
}

// drawMinScore is left at its preset of minus infinity, which is what lets every box be drawn for
// a model without a card.
DetectionSettings defaultSettings(const std::string& modelFile) {
    DetectionSettings s;
    s.source = "the built-in values of examples/Config.txt";
    s.modelFile = modelFile;
    RunParameters& p = s.params;
    p.strClassName = "object";
    p.strModelFileName = modelFile;
    p.Interval_Test = 5;
    p.CellNumber_LowBound = 5;
    p.BinSize_HoG = 8;
    p.MinDetectSize = 1000;
    p.Bias_Node = 10.0f;
    p.Bias_Neg = 10.0f;
    p.Overlap_NMS = 0.5f;
    return s;
}

DetectionSettings settingsForModelFile(const std::string& modelFile, const DetectionSettings* config) {
    // The extension is replaced, not appended: "models/car.txt" looks for "models/car.card".
    const std::string card = fs::path(modelFile).replace_extension(".card").string();
    DetectionSettings s;
    if (config != nullptr)
        s = *config;
    else if (isRegularFile(card))
        s = readModelCard(card);
    else
        s = defaultSettings(modelFile);
    // Needed because a card or Config.txt may name another model; the file the caller gave wins,
    // while source still tells where the settings came from.
    s.modelFile = modelFile;
    return s;
}

std::vector<DetectionSettings> listModelCards(const std::string& folder) {
    std::vector<std::string> paths;
    std::error_code ec;
    // The error_code forms do not throw. A failure ends the loop instead, which is why `ec` is
    // judged after it.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".card" && isRegularFile(it->path().string()))
            paths.push_back(it->path().string());
    if (ec) throw ToolError("cannot list the models in \"" + folder + "\": " + ec.message());
    // Directory order is unspecified; sorting makes listings, and the choice among several cards
    // in findModelCard, repeatable.
    std::sort(paths.begin(), paths.end());
    std::vector<DetectionSettings> cards;
    for (const std::string& path : paths) cards.push_back(readModelCard(path));
    return cards;
}

DetectionSettings findModelCard(const std::string& folder, const std::string& word) {
    if (!isDirectory(folder))
        throw ToolError("no models folder \"" + folder + "\" (set PARTDET_MODELS to the folder of the .card files)");
    const std::string named = (fs::path(folder) / (word + ".card")).string();
    // A card's name is tried before any class, and without reading the other cards, so a fault in
    // a neighbour does not block it. A word with a slash is never joined into a card path to open.
    if (!word.empty() && word.find('/') == std::string::npos && isRegularFile(named)) return readModelCard(named);
    std::vector<DetectionSettings> ofClass;
    std::string known;
    for (DetectionSettings& card : listModelCards(folder)) {
        // Has to come before the move below, which empties the card's strings.
        known += (known.empty() ? "" : ", ") + card.name + " (" + card.params.strClassName + ")";
        if (card.params.strClassName == word) ofClass.push_back(std::move(card));
    }
    // A lone card of the class is taken whatever its Class_Default says; the flag matters from two
    // cards on.
    if (ofClass.size() == 1) return ofClass.front();
    for (DetectionSettings& card : ofClass)
        if (card.classDefault) return card;
    if (!ofClass.empty())
        throw ToolError(
            "class \"" + word + "\" has several models and none says " + ClassDefaultKey + " 1; name one: " + known,
            UsageStatus);
    throw ToolError("no model named \"" + word + "\" and none of class \"" + word + "\" in \"" + folder +
                        "\"; the models there: " + (known.empty() ? "none" : known),
                    UsageStatus);
}

void loadSettingsModel(const DetectionSettings& settings, PartModel& model) {
    const std::string namedBy = settings.source.empty() ? "" : " (named by " + settings.source + ")";
    if (!isRegularFile(settings.modelFile))
        throw ToolError("model file '" + settings.modelFile + "' not found" + namedBy);
    try {
        readModelFile(model, settings.modelFile, settings.params.Bias_Neg);
    } catch (const OversizedNodeError& e) {
        // The refusal of partdet names only the node.
        throw ToolError("model file '" + settings.modelFile + "'" + namedBy + ": a node is too large to scan: " +
                        e.what());
    }
    // Both tables are derived from the model just read, so they must follow readModelFile.
    computeWeightLayout(model);
    computeMirrorTables(model);
}

std::string shippedModelFolder() {
    // A variable that is set but empty counts as unset.
    const char* folder = std::getenv("PARTDET_MODELS");
    if (folder && *folder) return folder;
    return PARTDET_MODELS_DIR;
}

}  // namespace partdet::tools
