#pragma once
// The run parameters read from "Config.txt": one member per configuration
// key, named exactly like the key. Texts are narrow strings, integers
// 32-bit, reals single precision except SMO_epsilon.
//
// Only app/ (and the tools) hold them: the driver reads the file into
// `runParams`, checks it, and builds the option structs of every stage from
// it once (app/RunOptions.h); library code never sees this struct.

#include <string>

namespace partdet {

struct RunParameters {
    std::string strDataPathName;
    std::string strClassName;
    std::string strModelFileName;
    std::string strTrainSetFileName;
    std::string strTestSetFileName;
    int Interval_Train = 0;
    int Interval_Test = 0;
    int CellNumber_LowBound = 0;
    int BinSize_HoG = 0;
    int Dim_HoG = 0;
    int Dim_Shape = 0;
    int MaxV = 0;
    int MaxL = 0;
    int MaxR = 0;
    int MaxDetectSize = 0;
    int MinDetectSize = 0;
    float SVM_C = 0.0f;
    double SMO_epsilon = 0.01;  // preset; reading the file always overwrites it
    float Bias_Node = 0.0f;
    float Bias_Neg = 0.0f;
    int MaxPerInstCnt = 0;
    int MaxViewInstCnt = 0;
    int Max_CCCP_Iter = 0;
    int Max_SMO_Iter = 0;
    int Max_KKT_Iter = 0;
    int NegPicCnt_Start = 0;
    float NegPicCnt_Ratio = 0.0f;
    float Overlap_Root = 0.0f;
    float Overlap_NMS = 0.0f;
};

// The parameters of this run, filled by the configuration reader.
inline RunParameters runParams;

}  // namespace partdet
