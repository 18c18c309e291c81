#include "app/Runs.h"

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/RunFolder.h"
#include "app/TestSet.h"
#include "core/Errors.h"
#include "detect/Cascade.h"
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
    if (options.cascadeFile.empty()) {
        runTestSet(model, options.testList, resultsFileName(options.className), std::cout, options.testSet);
        return;
    }
    // The staged scan works on score maps of the plain pyramid's size.
    if (options.testSet.detect.scan.pyramid.upsampleOctaves != 0)
        throw Error("cascade file \"" + options.cascadeFile + "\": a cascade scan needs Upsample_Octaves 0", 2);
    // The cascade is read and checked against the model before any picture.
    auto cascade = std::make_shared<Cascade>(readCascadeFile(options.cascadeFile));
    const std::vector<std::string> faults = cascadeMismatches(*cascade, model, fileHash(options.modelFile));
    if (!faults.empty()) {
        std::string all;
        for (const std::string& f : faults) all += (all.empty() ? "" : "; ") + f;
        throw Error("cascade file \"" + options.cascadeFile + "\" does not fit the model \"" + options.modelFile +
                        "\": " + all,
                    2);
    }
    TestSetOptions testSet = options.testSet;
    testSet.cascade = std::move(cascade);
    runTestSet(model, options.testList, resultsFileName(options.className), std::cout, testSet);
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
