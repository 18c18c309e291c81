#pragma once
// Average precision of detections of one class against annotated pictures.
//
// Boxes follow the evaluation convention of the PASCAL VOC development kit:
// corners counted from 1 and inclusive, so a box from x1 to x2 is
// x2 - x1 + 1 pixels wide, and
//   overlap(a, b) = |a n b| / |a u b|, with
//   iw = min(a.x2, b.x2) - max(a.x1, b.x1) + 1, ih likewise,
//   |a n b| = iw * ih when iw > 0 and ih > 0 (else the overlap is 0),
//   |a u b| = (a.x2 - a.x1 + 1)(a.y2 - a.y1 + 1) + (b.x2 - b.x1 + 1)(b.y2 - b.y1 + 1) - |a n b|.
// Annotated points are stored 0-based, so an object's box is its point
// extremes plus 1.
//
// Matching: detections are taken by score, highest first; equal scores keep
// their order in the results file. A detection is matched to the object of
// its picture with the largest overlap (difficult objects included; the first
// such object on a tie). When that overlap reaches the limit (>=): a
// difficult object makes the detection ignored (neither hit nor miss), an
// object not yet taken makes it a hit and takes the object, an object already
// taken makes it a false positive (a duplicate). Otherwise it is a false
// positive. Objects with exclude flag 1 are the difficult ones; they do not
// count among the objects to find.
//
// Matching by centres instead of overlap (the customary criterion of the
// UIUC car set): a detection matches an object when the centre of its box
// lies inside the ellipse around the object's centre whose semi-axes are
// `ellipseFraction` (0.25) of the object's width and height, i.e. when
//   d = ((cx - ox) / (f * ow))^2 + ((cy - oy) / (f * oh))^2 <= 1,
// centres (x1 + x2) / 2, sizes x2 - x1 + 1; it is matched to the object of
// smallest d (the first on a tie), then as above.
//
// Scores: after the k-th counted detection, recall = hits / objects and
// precision = hits / k.
//   AP11   = (1/11) * sum over t = 0, 0.1, ..., 1 (t = i/10 exactly) of the
//            largest precision at a recall >= t (0 when there is none).
//   AParea = area under the precision envelope (each precision replaced by
//            the largest precision at the same or a higher recall), summed
//            over the steps where recall grows, from recall 0.
//   EER    = recall at the equal-error point, where precision equals recall:
//            with N objects that is after the N-th counted detection
//            (hits / N there); with fewer counted detections there is no
//            such point.

#include <map>
#include <string>
#include <vector>

#include "tools/results/Results.h"

namespace partdet::tools {

struct TruthBox {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // 1-based, inclusive
    bool difficult = false;
};

struct GroundTruth {
    std::map<std::string, std::vector<TruthBox>> images;  // every listed picture, possibly without boxes
    int objects = 0;           // objects of the class that are not difficult
    int difficultObjects = 0;
    int pictures = 0;          // listed pictures
    // One line (oddBoxWarning) per object of the class whose box is odd:
    // corners in reverse order, no area, or beyond the annotated picture.
    // Such boxes are scored as they stand; the tools print the lines.
    std::vector<std::string> warnings;
};

// Reads the annotation of every listed identifier from
// "<datasetDir>/Annotations/<id>.txt" and keeps the objects of `className`
// (compared after trimming and lower-casing). Throws ToolError when an
// annotation is missing or the list holds no identifier.
GroundTruth loadGroundTruth(const std::string& datasetDir, const std::vector<std::string>& ids,
                            const std::string& className);

double boxOverlap(const TruthBox& a, const TruthBox& b);

enum class Outcome { Hit, FalsePositive, Duplicate, Ignored, OutsideList };

struct CurvePoint {
    int rank = 0;  // 1-based among counted detections
    double score = 0.0;
    int hits = 0;
    int falsePositives = 0;
    double recall = 0.0;
    double precision = 0.0;
};

struct EvaluationResult {
    std::vector<CurvePoint> curve;   // one point per counted detection, by rank
    std::vector<Outcome> outcomes;   // per input detection, in input order
    double ap11 = 0.0;
    double apArea = 0.0;
    int hits = 0;
    int falsePositives = 0;
    int duplicates = 0;
    int ignored = 0;
    int outsideList = 0;
    // Per picture, per object of GroundTruth::images: taken by a hit.
    std::map<std::string, std::vector<bool>> found;
};

// The objects of the listed pictures from a file of window locations, one
// line per picture: "<n>: (<row>,<col>) (<row>,<col>) ...", n the picture's
// 0-based position in `ids`, each pair the top-left pixel (0-based) of a
// window of windowWidth x windowHeight pixels around one object; windows may
// reach beyond the picture. Throws ToolError naming the file and line.
GroundTruth loadWindowLocations(const std::string& path, const std::vector<std::string>& ids, int windowWidth,
                                int windowHeight);

struct MatchCriterion {
    bool byCentre = false;        // false: overlap (IoU) >= overlapLimit
    double overlapLimit = 0.5;
    double ellipseFraction = 0.25;
};

// Needs truth.objects > 0 (ToolError otherwise: the scores are undefined).
EvaluationResult evaluateDetections(const GroundTruth& truth, const std::vector<ResultLine>& detections,
                                    double overlapLimit);
EvaluationResult evaluateDetections(const GroundTruth& truth, const std::vector<ResultLine>& detections,
                                    const MatchCriterion& criterion);

// Recall at the equal-error point; false when there are fewer counted
// detections than objects (then `value` is the final recall).
bool equalErrorRate(const EvaluationResult& result, int objects, double& value);

double averagePrecision11(const std::vector<double>& recall, const std::vector<double>& precision);
double averagePrecisionArea(const std::vector<double>& recall, const std::vector<double>& precision);

// Recall and precision over the detections scoring strictly above `threshold`.
struct ThresholdPoint {
    int detections = 0;
    int hits = 0;
    double recall = 0.0;
    double precision = 0.0;
};
ThresholdPoint pointAtThreshold(const EvaluationResult& result, const std::vector<ResultLine>& detections,
                                int objects, double threshold);

// Recall by object area: the objects that are not difficult, by the area
// (x2 - x1 + 1)(y2 - y1 + 1) of their box, in the buckets [edges[i],
// edges[i + 1]) and [edges.back(), infinity) (from 0 below edges[0] when it is
// above 0), with the number a hit took.
struct SizeBucket {
    double least = 0.0, below = 0.0;  // below is infinity for the last bucket
    int objects = 0, found = 0;
};
std::vector<SizeBucket> recallBySize(const GroundTruth& truth, const EvaluationResult& result,
                                     const std::vector<double>& edges);

}  // namespace partdet::tools
