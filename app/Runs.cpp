#include "app/Runs.h"

#include <iostream>
#include <string>
#include <vector>

#include "app/TestSet.h"
#include "core/Errors.h"
#include "core/RunState.h"
#include "data/Dataset.h"
#include "data/ModelInit.h"
#include "data/TrainingData.h"
#include "model/ModelFile.h"
#include "model/ModelSetup.h"
#include "train/Train.h"

namespace partdet {

void runDetection(PartModel& model) {
    readModelFile(model, runParams.strModelFileName);
    computeWeightLayout(model);
    computeMirrorTables(model);
    runTestSet(model, runParams.strTestSetFileName);
}

void runTraining(PartModel& model) {
    model.classNames.clear();
    model.classNames.push_back(runParams.strClassName);

    generateTrainingSet(model, runParams.strTrainSetFileName);

    TrainingSet trainingSet;
    initModel(model, trainingSet);

    readModelFile(model, "PASCAL_Part_Init.txt");
    computeWeightLayout(model);
    computeMirrorTables(model);

    // The samples are read afresh for training.
    trainingSet = TrainingSet();
    readCroppedData(model, trainingSet);
    std::cout << "Read LSVM Data --- Finished\n" << std::flush;

    std::vector<std::string> failedLogs;
    trainCccp(model, trainingSet, &failedLogs);

    writeModelFile(model, runParams.strModelFileName);
    // The model is safe; the exit status still tells that a log is incomplete.
    if (!failedLogs.empty()) {
        std::string names;
        for (const std::string& name : failedLogs) names += (names.empty() ? "\"" : ", \"") + name + "\"";
        throw Error("the model \"" + runParams.strModelFileName + "\" is written, but " + names +
                        (failedLogs.size() == 1 ? " is" : " are") + " incomplete",
                    1);
    }
}

}  // namespace partdet
