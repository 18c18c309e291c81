#pragma once
// The tiny training set of the identity pin: 8 pictures of one drawn house
// each and 6 pictures without one (tests/data/golden/tiny: drawn by
// partdet-makedemo with seed 3, then stored as grey JPEG files of quality
// 85 to keep them small), one test picture, and the
// configuration tests/data/golden/Config.txt: two views of 3 x 3 cell roots
// with 3 x 3 parts, two CCCP iterations (two mining passes, then one), a
// candidate buffer of 24 records that every negative picture fills, views
// of 34 slots that mining fills up (so the second relabelling meets "No
// Free Slot" and logs "PosSkip:"), a starting negative count above the
// number of negatives, and Bias_Node / Bias_Neg values that single and
// double precision round differently.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/Config.h"
#include "app/RunOptions.h"
#include "app/Runs.h"
#include "core/WorkerPool.h"
#include "data/ModelInit.h"
#include "data/TrainingData.h"
#include "model/ModelFile.h"
#include "model/ModelSetup.h"
#include "tests/support/Files.h"

namespace partdet::testing {

inline std::filesystem::path goldenDir() { return std::filesystem::path(PARTDET_TEST_DATA_DIR) / "golden"; }

// Puts the data set (as "data") and "Config.txt" into the run folder, with
// the empty "PosSet" and "DetModel" folders a training run writes into.
inline void prepareTinyRun(const std::filesystem::path& run) {
    namespace fs = std::filesystem;
    fs::copy(goldenDir() / "tiny", run / "data", fs::copy_options::recursive);
    fs::copy_file(goldenDir() / "Config.txt", run / "Config.txt");
    fs::create_directories(run / "PosSet");
    fs::create_directories(run / "DetModel");
}

// In a prepared run folder (the working directory): the run parameters of
// "Config.txt" and the options built from them, the training set cut from
// the list, the initial part model written and read back with its tables,
// and the cropped samples read back: what a training run has when it starts
// its CCCP loop.
inline void loadTinyTraining(PartModel& model, TrainingSet& set, RunParameters& params, RunOptions& options) {
    params = RunParameters();
    loadRunParameters("Config.txt", params);
    ASSERT_TRUE(checkRunParameters(params, 0).empty());
    options = runOptionsFrom(params, threadCountFromEnvironment());
    model = PartModel();
    model.classNames = {options.className};
    generateTrainingSet(model, options.init.dataPath, options.trainList);
    set = TrainingSet();
    initModel(model, set, options.init);
    readInitialModel(model, set, options);
    ASSERT_GT(set.positiveCount, 0);
}

}  // namespace partdet::testing
