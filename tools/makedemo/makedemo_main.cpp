// partdet-makedemo: writes the synthetic demo data set and a Config.txt
// suited to it.

#include <filesystem>
#include <iostream>

#include "tools/makedemo/SyntheticScene.h"
#include "tools/support/ToolSupport.h"

namespace fs = std::filesystem;
using namespace partdet::tools;

namespace {

const char* kUsage =
    "usage: partdet-makedemo OUT_DIR [--config CONFIG_FILE] [--data-path PATH] [--seed N]\n"
    "                        [--train-positives N] [--train-negatives N] [--test N] [--force]\n"
    "\n"
    "Draws a synthetic data set of one object class (\"house\") on textured, cluttered\n"
    "backgrounds into OUT_DIR (Images/, Annotations/, train.txt, test.txt). With\n"
    "--config, also writes a configuration for training and detection on it; PATH is\n"
    "the data set folder as seen from where partdet runs (default OUT_DIR).\n"
    "OUT_DIR must not exist unless --force is given.\n"
    "Exit status: 0 on success, 1 when the run fails, 2 for a usage fault.\n";

// Checks the whole command line before a file is written. Wrong counts, a missing OUT_DIR or a
// blank in the data path end with status 2.
int run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    ArgScanner scan(args, {"config", "data-path", "seed", "train-positives", "train-negatives", "test"}, {"force"});
    if (scan.help()) {
        std::cout << kUsage;
        return 0;
    }
    const auto& pos = scan.positional();
    if (pos.size() != 1) throw ToolError(std::string("expected OUT_DIR\n") + kUsage, 2);
    SyntheticOptions options;
    // The cast wraps a negative seed round, so -1 becomes 4294967295.
    options.seed = static_cast<std::uint32_t>(scan.integer("seed", 1));
    options.trainPositives = scan.integer("train-positives", options.trainPositives);
    options.trainNegatives = scan.integer("train-negatives", options.trainNegatives);
    options.testPictures = scan.integer("test", options.testPictures);
    // Zero negatives are allowed; the data set then has training pictures with objects only.
    if (options.trainPositives < 1 || options.trainNegatives < 0 || options.testPictures < 1)
        throw ToolError("need at least one training positive and one test picture", 2);
    // Falls back to OUT_DIR. The blank check applies even without --config, so an OUT_DIR with a
    // blank in its name needs a --data-path.
    std::string dataPath = scan.value("data-path", pos[0]);
    if (dataPath.find_first_of(" \t\r\n") != std::string::npos)
        throw ToolError("the data path '" + dataPath + "' holds a blank, which a configuration cannot express", 2);

    // The data set comes before the configuration, so a failure here throws and leaves no new
    // configuration pointing at an unfinished set.
    SyntheticSummary s = makeSyntheticDataset(pos[0], options, scan.has("force"));
    std::cout << "training: " << s.trainPictures << " pictures, " << s.trainObjects << " objects; test: "
              << s.testPictures << " pictures, " << s.testObjects << " objects (class " << options.className
              << ") in " << pos[0] << "\n";
    if (scan.has("config")) {
        std::string config = scan.value("config");
        // No option changes the class name here, so the model file is named "house_model.txt".
        writeTextFile(config, syntheticConfigText(dataPath, options.className, options.className + "_model.txt"));
        std::cout << "configuration: " << config << "\n";
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // run returns 0 or throws; the faults it finds leave as ToolError, with status 2 given for
    // usage faults.
    return runTool("partdet-makedemo", [&] { return run(argc, argv); });
}
