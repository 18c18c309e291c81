/*
 * Scores the detections of one class against the objects known to be in a set of pictures. Either
 * loader builds a GroundTruth; evaluateDetections then walks the detections from the highest score
 * down, matches each to an object of its picture, and grows a recall and precision curve that the
 * two average precision functions condense to single numbers. The remaining functions read a
 * finished EvaluationResult, so evaluateDetections has to run first. Results are tied to their
 * inputs by position alone: outcomes follows the detections vector and found follows the boxes of
 * each picture, so neither may be reordered in between.
 */
#include "tools/evaluation/Evaluation.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include "data/Annotations.h"
#include "tools/support/ToolSupport.h"

namespace partdet::tools {

GroundTruth loadGroundTruth(const std::string& datasetDir, const std::vector<std::string>& ids,
                            const std::string& className) {
    // Only the requested name is normalised here; object.className is compared exactly as
    // readAnnotation delivers it.
    std::string wanted = toLower(trim(className));
    GroundTruth truth;
    for (const std::string& id : ids) {
        if (id.empty()) continue;
        if (truth.images.count(id)) continue;  // a picture listed twice counts once
        std::string path = annotationPathFor(datasetDir, id);
        Annotation annotation;
        if (!isRegularFile(path) || !readAnnotation(annotation, path))
            throw ToolError("no annotation for '" + id + "' (" + path + ")");
        // Indexing creates the entry even when no object of the class follows. Such a picture
        // still counts as listed, so detections in it become false positives instead of
        // OutsideList.
        std::vector<TruthBox>& boxes = truth.images[id];
        for (const AnnotatedObject& object : annotation.objects) {
            if (object.className != wanted || object.points.empty()) continue;
            // A warning does not drop the object: the box is still built and counted below.
            const std::string odd = oddBoxWarning(object, annotation.imageWidth, annotation.imageHeight, path);
            if (!odd.empty()) truth.warnings.push_back(odd);
            TruthBox b;
            // Taking extremes over all points makes the result independent of their order and
            // number. The empty check above is what makes points[0] valid.
            int minX = object.points[0].first, maxX = minX;
            int minY = object.points[0].second, maxY = minY;
            for (const auto& p : object.points) {
                minX = std::min(minX, p.first);
                maxX = std::max(maxX, p.first);
                minY = std::min(minY, p.second);
                maxY = std::max(maxY, p.second);
            }
            // From 0-based points to 1-based inclusive corners: points (10,20) and (59,99) give x
            // 11 to 60 and y 21 to 100, a box 50 wide and 80 high.
            b.x1 = minX + 1.0;
            b.y1 = minY + 1.0;
            b.x2 = maxX + 1.0;
            b.y2 = maxY + 1.0;
            b.difficult = object.excludeFlag == 1;
            // Difficult boxes stay in the list so that detections can match them, but they are
            // kept out of truth.objects, the denominator of recall.
            if (b.difficult)
                ++truth.difficultObjects;
            else
                ++truth.objects;
            boxes.push_back(b);
        }
    }
    truth.pictures = static_cast<int>(truth.images.size());
    if (truth.pictures == 0) throw ToolError("the list names no picture");
    return truth;
}

// Intersection over union with inclusive corners, hence the + 1 in each extent. Example: x 1 to 10
// against x 6 to 15, both y 1 to 10, gives iw 5 and ih 10, so 50 / (100 + 100 - 50) = 1/3. Two
// negative extents would multiply to a positive area, which is why both are tested before the
// product.
double boxOverlap(const TruthBox& a, const TruthBox& b) {
    double iw = std::min(a.x2, b.x2) - std::max(a.x1, b.x1) + 1.0;
    double ih = std::min(a.y2, b.y2) - std::max(a.y1, b.y1) + 1.0;
    if (iw <= 0.0 || ih <= 0.0) return 0.0;
    double inter = iw * ih;
    double uni = (a.x2 - a.x1 + 1.0) * (a.y2 - a.y1 + 1.0) + (b.x2 - b.x1 + 1.0) * (b.y2 - b.y1 + 1.0) - inter;
    return uni > 0.0 ? inter / uni : 0.0;
}

// Both vectors run parallel, one entry per counted detection. With recall 0.5, 0.5, 1 and
// precision 1, 0.5, 2/3, the six levels 0 to 0.5 take 1 and the five above take 2/3, giving about
// 0.848.
double averagePrecision11(const std::vector<double>& recall, const std::vector<double>& precision) {
    double ap = 0.0;
    for (int i = 0; i <= 10; ++i) {
        // Dividing afresh for each level avoids the rounding drift of adding 0.1 repeatedly, which
        // could move a level past a recall that equals it.
        double t = i / 10.0;
        double best = 0.0;
        for (size_t k = 0; k < recall.size(); ++k)
            if (recall[k] >= t) best = std::max(best, precision[k]);
        ap += best / 11.0;
    }
    return ap;
}

// Entries must come in rank order, so that recall never falls. With recall 0.5, 0.5, 1 and
// precision 1, 0.5, 2/3 the sum is 0.5 * 1 + 0.5 * 2/3, about 0.833.
double averagePrecisionArea(const std::vector<double>& recall, const std::vector<double>& precision) {
    std::vector<double> r, p;
    r.push_back(0.0);
    p.push_back(0.0);
    r.insert(r.end(), recall.begin(), recall.end());
    p.insert(p.end(), precision.begin(), precision.end());
    // The closing point has precision 0, so the stretch of recall that was never reached adds
    // nothing.
    r.push_back(1.0);
    p.push_back(0.0);
    // Runs from the last but one entry down to 0, so each entry takes the maximum of all that
    // follow. The decrement inside the condition lets the unsigned index stop after 0 without
    // wrapping.
    for (size_t i = p.size() - 1; i-- > 0;) p[i] = std::max(p[i], p[i + 1]);
    double ap = 0.0;
    for (size_t i = 1; i < r.size(); ++i)
        if (r[i] != r[i - 1]) ap += (r[i] - r[i - 1]) * p[i];
    return ap;
}

GroundTruth loadWindowLocations(const std::string& path, const std::vector<std::string>& ids, int windowWidth,
                                int windowHeight) {
    GroundTruth truth;
    // Registers every listed picture up front, so one that the file never mentions still counts
    // and holds no boxes.
    for (const std::string& id : ids)
        if (!id.empty()) truth.images[id];
    const std::vector<std::string> lines = readLines(path);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string where = path + ":" + std::to_string(i + 1) + ": ";
        std::string text = lines[i];
        // Turning the punctuation into blanks reduces "0: (12,34) (5,6)" to the words 0 12 34 5 6.
        for (char& c : text)
            if (c == '(' || c == ')' || c == ',' || c == ':') c = ' ';
        std::vector<std::string> f = splitWords(text);
        if (f.empty()) continue;
        int n = 0;
        // The number indexes ids as passed in, blanks and repeats included, so the caller must not
        // compact the list first.
        if (!parseInt(f[0], n) || n < 0 || n >= static_cast<int>(ids.size()))
            throw ToolError(where + "'" + f[0] + "' is not a picture number of the list (0 ... " +
                            std::to_string(static_cast<int>(ids.size()) - 1) + ")");
        // One picture number plus whole pairs is an odd count. A line with the number alone passes
        // and adds no object.
        if (f.size() % 2 != 1) throw ToolError(where + "expected \"<n>: (<row>,<col>) ...\"");
        std::vector<TruthBox>& boxes = truth.images[ids[static_cast<size_t>(n)]];
        for (size_t k = 1; k + 1 < f.size(); k += 2) {
            int row = 0, col = 0;
            if (!parseInt(f[k], row) || !parseInt(f[k + 1], col))
                throw ToolError(where + "'(" + f[k] + "," + f[k + 1] + ")' is not a pair of integers");
            TruthBox b;
            b.x1 = col + 1.0;
            b.y1 = row + 1.0;
            // The + 1 of the 1-based corner and the - 1 of the inclusive end cancel: column 4 and
            // width 100 give x 5 to 104.
            b.x2 = col + static_cast<double>(windowWidth);
            b.y2 = row + static_cast<double>(windowHeight);
            boxes.push_back(b);
            ++truth.objects;
        }
    }
    truth.pictures = static_cast<int>(truth.images.size());
    if (truth.pictures == 0) throw ToolError("the list names no picture");
    return truth;
}

bool equalErrorRate(const EvaluationResult& result, int objects, double& value) {
    value = 0.0;
    if (objects <= 0) return false;
    // After N counted detections, with N objects, recall and precision are both hits / N. Rank N
    // sits at index N - 1, so objects must be the count the curve was made with.
    if (static_cast<int>(result.curve.size()) >= objects) {
        value = result.curve[static_cast<size_t>(objects) - 1].recall;
        return true;
    }
    if (!result.curve.empty()) value = result.curve.back().recall;
    return false;
}

EvaluationResult evaluateDetections(const GroundTruth& truth, const std::vector<ResultLine>& detections,
                                    double overlapLimit) {
    MatchCriterion criterion;
    criterion.overlapLimit = overlapLimit;
    return evaluateDetections(truth, detections, criterion);
}

namespace {

// Closeness of a detection to an object (larger is closer) and whether it is
// close enough to match.
double closeness(const TruthBox& d, const TruthBox& o, const MatchCriterion& c, bool& qualifies) {
    if (!c.byCentre) {
        const double overlap = boxOverlap(d, o);
        qualifies = overlap >= c.overlapLimit;
        return overlap;
    }
    // Offset between the centres in units of the ellipse's semi-axis. For an object 100 wide and
    // 40 high with fraction 0.25 the semi-axes are 25 and 10; an offset of 15 and 6 gives 0.36 +
    // 0.36 = 0.72, which qualifies.
    const double dx = ((d.x1 + d.x2) - (o.x1 + o.x2)) / 2.0 / (c.ellipseFraction * (o.x2 - o.x1 + 1.0));
    const double dy = ((d.y1 + d.y2) - (o.y1 + o.y2)) / 2.0 / (c.ellipseFraction * (o.y2 - o.y1 + 1.0));
    const double dist = dx * dx + dy * dy;
    qualifies = dist <= 1.0;
    // Negated so that larger means closer, as with overlap, and the caller can use one comparison
    // for both criteria.
    return -dist;
}

}  // namespace

EvaluationResult evaluateDetections(const GroundTruth& truth, const std::vector<ResultLine>& detections,
                                    const MatchCriterion& criterion) {
    // Also guards the division by truth.objects that yields recall below.
    if (truth.objects <= 0)
        throw ToolError("the listed pictures hold no object of the class that is not difficult; "
                        "average precision is undefined");
    EvaluationResult result;
    result.outcomes.assign(detections.size(), Outcome::FalsePositive);

    // Sorting indices instead of the detections keeps the input positions, by which outcomes is
    // filled.
    std::vector<size_t> order(detections.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return detections[a].score > detections[b].score; });

    std::map<std::string, std::vector<bool>> taken;
    for (const auto& entry : truth.images) taken[entry.first].assign(entry.second.size(), false);

    std::vector<double> recall, precision;
    int hits = 0, falsePositives = 0;
    for (size_t idx : order) {
        const ResultLine& d = detections[idx];
        auto it = truth.images.find(d.id);
        if (it == truth.images.end()) {
            result.outcomes[idx] = Outcome::OutsideList;
            ++result.outsideList;
            continue;
        }
        TruthBox box;
        box.x1 = d.x1;
        box.y1 = d.y1;
        box.x2 = d.x2;
        box.y2 = d.y2;
        const std::vector<TruthBox>& objects = it->second;
        double best = 0.0;
        bool bestQualifies = false;
        int bestIndex = -1;
        for (size_t k = 0; k < objects.size(); ++k) {
            bool qualifies = false;
            const double o = closeness(box, objects[k], criterion, qualifies);
            // The index test admits the first object whatever its closeness; centre distances are
            // zero or negative and would not beat the initial 0. The strict comparison keeps the
            // earlier object on a tie.
            if (bestIndex < 0 || o > best) {
                best = o;
                bestQualifies = qualifies;
                bestIndex = static_cast<int>(k);
            }
        }
        Outcome outcome = Outcome::FalsePositive;
        if (bestIndex >= 0 && bestQualifies) {
            // Only the closest object is considered: if it is difficult or taken, the detection
            // does not fall back to another one that would also qualify. Difficult objects are
            // never marked taken, so several detections can be ignored on the same one.
            if (objects[static_cast<size_t>(bestIndex)].difficult) {
                outcome = Outcome::Ignored;
            } else if (!taken[d.id][static_cast<size_t>(bestIndex)]) {
                taken[d.id][static_cast<size_t>(bestIndex)] = true;
                outcome = Outcome::Hit;
            } else {
                outcome = Outcome::Duplicate;
            }
        }
        result.outcomes[idx] = outcome;
        if (outcome == Outcome::Ignored) {
            ++result.ignored;
            continue;
        }
        // A duplicate is counted in falsePositives as well as in duplicates. With two objects, the
        // outcomes hit, duplicate, hit give recall 0.5, 0.5, 1 and precision 1, 0.5, 2/3.
        if (outcome == Outcome::Hit)
            ++hits;
        else
            ++falsePositives;
        if (outcome == Outcome::Duplicate) ++result.duplicates;
        CurvePoint point;
        point.rank = hits + falsePositives;
        point.score = d.score;
        point.hits = hits;
        point.falsePositives = falsePositives;
        point.recall = static_cast<double>(hits) / truth.objects;
        point.precision = static_cast<double>(hits) / (hits + falsePositives);
        result.curve.push_back(point);
        recall.push_back(point.recall);
        precision.push_back(point.precision);
    }
    result.hits = hits;
    result.falsePositives = falsePositives;
    result.found = std::move(taken);
    result.ap11 = averagePrecision11(recall, precision);
    result.apArea = averagePrecisionArea(recall, precision);
    return result;
}

ThresholdPoint pointAtThreshold(const EvaluationResult& result, const std::vector<ResultLine>& detections,
                                int objects, double threshold) {
    ThresholdPoint point;
    // Outcomes are looked up by input position, so detections must be the same vector, in the same
    // order, that produced result.
    for (size_t i = 0; i < detections.size() && i < result.outcomes.size(); ++i) {
        if (!(detections[i].score > threshold)) continue;
        Outcome o = result.outcomes[i];
        if (o == Outcome::Ignored || o == Outcome::OutsideList) continue;
        ++point.detections;
        if (o == Outcome::Hit) ++point.hits;
    }
    point.recall = objects > 0 ? static_cast<double>(point.hits) / objects : 0.0;
    point.precision = point.detections > 0 ? static_cast<double>(point.hits) / point.detections : 0.0;
    return point;
}

std::vector<SizeBucket> recallBySize(const GroundTruth& truth, const EvaluationResult& result,
                                     const std::vector<double>& edges) {
    // Edges must ascend, which is not checked. Edges 1024 and 9216 give [0, 1024), [1024, 9216)
    // and [9216, infinity); a box of 32 x 32 has area 1024 and lands in the second.
    std::vector<double> bounds;
    if (edges.empty() || edges.front() > 0.0) bounds.push_back(0.0);
    bounds.insert(bounds.end(), edges.begin(), edges.end());
    std::vector<SizeBucket> buckets(bounds.size());
    for (std::size_t b = 0; b < bounds.size(); ++b) {
        buckets[b].least = bounds[b];
        buckets[b].below = b + 1 < bounds.size() ? bounds[b + 1] : std::numeric_limits<double>::infinity();
    }
    for (const auto& [id, objects] : truth.images) {
        const auto hit = result.found.find(id);
        for (std::size_t k = 0; k < objects.size(); ++k) {
            const TruthBox& o = objects[k];
            if (o.difficult) continue;
            const double area = (o.x2 - o.x1 + 1.0) * (o.y2 - o.y1 + 1.0);
            for (SizeBucket& b : buckets)
                if (area >= b.least && area < b.below) {
                    ++b.objects;
                    // Flag k belongs to box k of the same picture. An object without a flag counts
                    // as not found.
                    if (hit != result.found.end() && k < hit->second.size() && hit->second[k]) ++b.found;
                }
        }
    }
    return buckets;
}

}  // namespace partdet::tools
