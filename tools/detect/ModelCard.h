#pragma once
// Model cards: the settings a shipped model is run with, in a small file
// beside it (models/<name>.card for models/<name>.txt), and the settings of
// a detection run taken from a card or from a Config.txt.
//
// A card is written like Config.txt: whitespace-separated words taken in
// pairs, key then value, read by the same reader and converted the same way
// (integers as atoi, reals as atof narrowed to float), so that a run with a
// card's values scans exactly as `partdet 1` with a Config.txt holding them.
// It holds the detection keys of Config.txt that are not about lists and
// folders:
//   strClassName, strModelFileName (a path relative to the card's folder),
//   Interval_Test, CellNumber_LowBound, BinSize_HoG, MinDetectSize,
//   Bias_Node, Bias_Neg, Overlap_NMS
// and two keys of its own, both optional:
//   Draw_MinScore  the least score of the boxes drawn by default: the score of
//                  the detection whose rank is the number of objects on the
//                  model's held-out pictures (there recall equals precision)
//   Class_Default  1 for the model that a class name picks (at most one card
//                  of a class says 1); 0 or absent otherwise
// Any other key, a value that is not a number of its key's type, a lone word
// or a missing detection key is a fault of the card (ToolError naming the
// file and, where there is one, the line).
//
// A Config.txt gives the same detection keys with the same checks; its other
// keys are ignored, and its strModelFileName is taken as written (relative
// to the working directory, as `partdet 1` takes it).

#include <limits>
#include <string>
#include <vector>

#include "app/RunParameters.h"
#include "model/PartModel.h"

namespace partdet::tools {

struct DetectionSettings {
    std::string name;       // the card's file name without ".card" ("" for a Config.txt)
    std::string source;     // the file the settings come from
    std::string modelFile;  // the model file, resolved as above
    RunParameters params;   // the detection keys as read; every other member as preset
    bool haveDrawMinScore = false;
    double drawMinScore = -std::numeric_limits<double>::infinity();  // Draw_MinScore
    bool classDefault = false;                                       // Class_Default 1
};

// Reads a card. Throws ToolError (status 1) for a card that cannot be read
// or holds a fault.
DetectionSettings readModelCard(const std::string& path);
// Reads the detection keys of a Config.txt. Throws ToolError (status 1) as
// readModelCard does.
DetectionSettings readConfigSettings(const std::string& path);

// The settings a model file is run with: those of `config` when given,
// else those of its card beside it (the model's name with .card) when there
// is one, else defaultSettings; modelFile is the given file.
DetectionSettings settingsForModelFile(const std::string& modelFile, const DetectionSettings* config);

// The settings of a model without a card or configuration: the values of
// examples/Config.txt (Interval_Test 5, CellNumber_LowBound 5, BinSize_HoG 8,
// MinDetectSize 1000, Bias_Node 10, Bias_Neg 10, Overlap_NMS 0.5), class
// "object", every box drawn.
DetectionSettings defaultSettings(const std::string& modelFile);

// Every card of the folder ("*.card"), sorted by name. Throws ToolError for
// a card with a fault.
std::vector<DetectionSettings> listModelCards(const std::string& folder);

// The card a --class word picks in the folder: the card named so
// ("<word>.card"), else the one card whose strClassName is the word, else
// among several such the one with Class_Default 1. Throws ToolError with
// status 2 naming the models there are when none fits.
DetectionSettings findModelCard(const std::string& folder, const std::string& word);

// Loads the model the settings name (settings.modelFile, its threshold
// capped with the settings' Bias_Neg as `partdet 1` caps it) and derives its
// tables. Throws ToolError (status 1) naming the model file (and the file
// that named it) when it is missing or cannot be read, is refused, or holds
// a node too large to scan.
void loadSettingsModel(const DetectionSettings& settings, PartModel& model);

// The folder of the shipped models: $PARTDET_MODELS when set and not empty,
// else the folder given at build time (the project's models/).
std::string shippedModelFolder();

}  // namespace partdet::tools
