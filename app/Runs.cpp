#include "app/Runs.h"

#include <iostream>

#include "core/RunState.h"
#include "data/Dataset.h"
#include "data/ModelInit.h"
#include "data/TrainingData.h"
#include "detect/Detect.h"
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

    trainCccp(model, trainingSet);

    writeModelFile(model, runParams.strModelFileName);
}

}  // namespace partdet
