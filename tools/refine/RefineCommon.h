#pragma once
// What the sub-commands of partdet-refine (detect, train, apply, select)
// share: the usage text, the configuration, the objects of a picture, the
// output files, the scan of a picture as `partdet 1` runs it, bounded in how
// far it runs ahead of the writing, and the summary of a fitted map.
//
// Conventions
// - Boxes are image pixels counted from 1, corners inclusive (the results
//   file's convention); pictures are named by their identifier in the list.
// - Errors are thrown as ToolError (tools/support/ToolSupport.h) with the
//   exit status they stand for (1 a failed run, 2 a usage fault).
// - Everything works on the run parameters loaded by loadConfig
//   (partdet::runParams), as `partdet` does.

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <functional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "app/RunParameters.h"
#include "app/TestSet.h"
#include "core/WorkerPool.h"
#include "data/Annotations.h"
#include "detect/Detect.h"
#include "detect/Scan.h"
#include "model/ModelSetup.h"
#include "tools/evaluation/Evaluation.h"
#include "tools/refine/BoxMap.h"
#include "tools/results/Placements.h"
#include "tools/support/ToolSupport.h"

namespace partdet::tools::refine {

// The --help text of partdet-refine, also appended to every usage fault.
extern const char* const kUsage;

// Loads the configuration file into partdet::runParams and, for mode >= 0,
// checks it as `partdet <mode>` would (a fault is a usage fault).
void loadConfig(const std::string& path, int mode);

// The objects of the class on the picture, difficult ones included (none
// when it has no annotation); their odd-box warnings are added to `warnings`.
std::vector<TruthBox> truthOf(const std::string& dataDir, const std::string& id, const std::string& className,
                              std::vector<std::string>* warnings = nullptr);

// The objects of the class on the picture that are not difficult.
std::vector<TruthBox> objectsOf(const std::string& dataDir, const std::string& id, const std::string& className);

// A file written under "<path>.part" and renamed into place by commit().
class PendingFile {
public:
    explicit PendingFile(std::string path) : path_(std::move(path)), part_(path_ + ".part"), out_(part_, std::ios::trunc) {
        if (!out_) throw ToolError("cannot create '" + part_ + "'");
    }
    ~PendingFile() {
        if (!committed_) {
            out_.close();
            std::remove(part_.c_str());
        }
    }
    std::ostream& stream() { return out_; }
    void commit() {
        out_.close();
        if (!out_ || std::rename(part_.c_str(), path_.c_str()) != 0) throw ToolError("cannot write '" + path_ + "'");
        committed_ = true;
    }

private:
    std::string path_, part_;
    std::ofstream out_;
    bool committed_ = false;
};

// What tells one detection of a picture from another: its root's component,
// level and cell.
using DetectionKey = std::tuple<int, int, int, int>;
DetectionKey keyOf(const partdet::Detection& d);
std::set<DetectionKey> keysOf(const std::vector<partdet::Detection>& list);

// What `detect` and `select` share: the model, the test-set options of the
// configuration and the detection of one picture as `partdet 1` runs it.
struct PictureScanner {
    partdet::PartModel model;
    partdet::TestSetOptions options;
    partdet::SuppressionOptions iouSuppression;  // by IoU at the candidate limit
    bool candidates = false;                     // also suppress by IoU (iouKept)

    explicit PictureScanner(const partdet::RunParameters& rp, bool withCandidates, double candidateLimit);

    // Whether the picture could be read, reported when its turn comes.
    struct Load {
        std::string path;
        bool unreadable = false;
        std::string reason;
        void report() const;
    };
    struct Picture {
        Load load;
        int width = 0, height = 0;
        std::set<DetectionKey> ownKept, iouKept;
    };

    // Leaves the picture's detections (scan order, nodes recovered) in
    // worker.workspace.detections and the detection run's kept ones in
    // worker.workspace.kept.
    Picture scan(const std::string& dataDir, const std::string& id, std::size_t index,
                 partdet::PictureWorker& worker) const;
};

// Pictures scanned ahead of the one being written, per worker of
// scanPictures: a picture's placements can run to megabytes, so detect and
// select hold few of them.
constexpr std::size_t RefinePicturesAhead = 2;

// Reads the list file into ids (a missing or unreadable one is a failed run).
void readList(const std::string& list, partdet::ImageList& ids);

// The placements lines of one picture held as text until its turn to be
// written comes: in pieces of some 2000 lines, so that a picture of many
// candidates is held once, without the copies a growing buffer makes.
class PlacementText {
public:
    void add(const PlacementLine& line);
    void cut();
    void writeTo(std::ostream& out) const;

private:
    std::vector<std::string> pieces_;
    std::ostringstream current_;
    long lines_ = 0;
};

// What train and select print about a fitted map: the examples found, per
// component, and the mean overlap with the objects before and after.
void printFitSummary(const BoxMap& map, const std::vector<BoxExample>& examples, int objects, double minIou,
                     int minExamples);

}  // namespace partdet::tools::refine
