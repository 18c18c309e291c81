#include "app/Runs.h"

#include <iostream>
#include <string>
#include <vector>

#include "app/RunFolder.h"
#include "app/TestSet.h"
#include "core/Errors.h"
#include "data/Dataset.h"
#include "data/ModelInit.h"
#include "data/TrainingData.h"
#include "model/ModelFile.h"
#include "model/ModelSetup.h"
#include "train/Train.h"

namespace partdet {

void runDetection(PartModel& model, const RunOptions& options) {
    readModelFile(model, options.modelFile, options.negativeBias);
    computeWeightLayout(model);
    computeMirrorTables(model);
    const std::string mismatch =
        upsampleMismatch(model, options.modelFile, options.testSet.detect.scan.pyramid.upsampleOctaves);
    if (!mismatch.empty()) std::cerr << "partdet: " << mismatch << std::endl;
    runTestSet(model, options.testList, resultsFileName(options.className), std::cout, options.testSet);
}

void readInitialModel(PartModel& model, TrainingSet& trainingSet, const RunOptions& options) {
    readModelFile(model, "PASCAL_Part_Init.txt", options.negativeBias);
    computeWeightLayout(model);
    computeMirrorTables(model);
    // The samples are read afresh for training.
    trainingSet = TrainingSet();
    readCroppedData(model, options.init.dataPath, trainingSet);
}

void runTraining(PartModel& model, const RunOptions& options) {
    model.classNames.clear();
    model.classNames.push_back(options.className);

    generateTrainingSet(model, options.init.dataPath, options.trainList);
    // The training list is accepted and the training under way: what ended
    // runs left goes now, so that a refused list leaves the folder as it was.
    for (const std::string& removed : removeStaleTemporaryFiles(options.modelFile)) note(removed);
    const std::string earlier = removeEarlierIterationModels();
    if (!earlier.empty()) note(earlier);

    TrainingSet trainingSet;
    // Every model file of the training records the pyramids it uses.
    model.upsampleOctaves = options.train.mining.placement.scan.pyramid.upsampleOctaves;
    initModel(model, trainingSet, options.init);
    readInitialModel(model, trainingSet, options);
    std::cout << "Read LSVM Data --- Finished\n" << std::flush;

    std::vector<std::string> failedLogs;
    trainCccp(model, trainingSet, options.train, &failedLogs);

    writeModelFile(model, options.modelFile);
    // The model is safe; the exit status still tells that a log is incomplete.
    if (!failedLogs.empty()) {
        std::string names;
        for (const std::string& name : failedLogs) names += (names.empty() ? "\"" : ", \"") + name + "\"";
        throw Error("the model \"" + options.modelFile + "\" is written, but " + names +
                        (failedLogs.size() == 1 ? " is" : " are") + " incomplete",
                    1);
    }
}

}  // namespace partdet
