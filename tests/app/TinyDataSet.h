#pragma once
// A tiny data set for end-to-end runs of the partdet program: two
// 100 x 40 pictures whose car fills them and two without one, their
// annotations, the training and test lists and a Config.txt that trains
// one CCCP iteration on them in about a second; and running the program
// in a folder with its console captured.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "features/Image.h"
#include "features/ImageIO.h"
#include "tests/support/Files.h"

namespace partdet::testing {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out, err;
};

inline Outcome runPartdet(const fs::path& dir, const std::string& mode) {
    const fs::path out = dir / "console.out", err = dir / "console.err";
    const std::string command = "cd '" + dir.string() + "' && '" + PARTDET_BINARY + "' " + mode + " >'" +
                                out.string() + "' 2>'" + err.string() + "'";
    const int raw = std::system(command.c_str());
    Outcome o;
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    o.out = readFile(out);
    o.err = readFile(err);
    fs::remove(out);
    fs::remove(err);
    return o;
}

inline void savePicture(const fs::path& path, std::mt19937& gen) {
    Image image(100, 40, 1, 3);
    std::uniform_int_distribution<int> value(0, 255);
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 100; ++x) image(x, y, 0, c) = value(gen);
    ASSERT_TRUE(saveImageFile(path.string(), image)) << path;
}

// Two pictures whose object fills them and two without one; every picture
// is 100 x 40 pixels.
inline void writeDataSet(const fs::path& run) {
    std::mt19937 gen(5);
    const fs::path data = run / "data";
    const char* const ids[] = {"pos0", "neg0", "pos1", "neg1"};
    fs::create_directories(data / "Images");
    for (const char* id : ids) {
        savePicture(data / "Images" / (std::string(id) + ".jpg"), gen);
        std::string annotation = std::string(id) + ".jpg\n40 100 3\n";
        if (id[0] == 'p')
            annotation += "1\nObject 1\nCar\nside\n0 0\n2\n1 1 100 40\n";
        else
            annotation += "0\n";
        writeFile(data / "Annotations" / (std::string(id) + ".txt"), annotation);
    }
    writeFile(data / "train.txt", "4\npos0\nneg0\npos1\nneg1\n");
    writeFile(data / "test.txt", "2\npos1\nneg1\n");
    writeFile(run / "Config.txt",
              "strDataPathName data\nstrClassName car\nstrModelFileName Model.txt\n"
              "strTrainSetFileName data/train.txt\nstrTestSetFileName data/test.txt\n"
              "Interval_Train 2\nInterval_Test 2\nCellNumber_LowBound 5\nBinSize_HoG 8\nDim_HoG 32\nDim_Shape 4\n"
              "MaxV 1\nMaxL 2\nMaxR 1\nMaxDetectSize 3900\nMinDetectSize 1000\nSVM_C 0.01\nSMO_epsilon 0.01\n"
              "Bias_Node 10\nBias_Neg 10\nMaxPerInstCnt 20\nMaxViewInstCnt 200\nMax_CCCP_Iter 1\nMax_SMO_Iter 1\n"
              "Max_KKT_Iter 100\nNegPicCnt_Start 2\nNegPicCnt_Ratio 1\nOverlap_Root 0.7\nOverlap_NMS 0.5\n");
}

}  // namespace partdet::testing
