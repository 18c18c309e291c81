// partdet-refine select: the settings of train and apply chosen on the two
// halves of the training pictures, and the box map of the best fitted on all.
//
// The run goes in stages, each a step of SelectRun in this order: read the
// objects, scan every picture once into the scratch file, fit the maps of
// each half, score the grid, choose the setting, print the table, fit and
// write the chosen setting.

#include "tools/refine/RefineCommands.h"

#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

#include "app/RunParameters.h"
#include "core/WorkerPool.h"
#include "detect/Detect.h"
#include "tools/evaluation/Evaluation.h"
#include "tools/refine/BoxMap.h"
#include "tools/refine/RefineCommon.h"
#include "tools/refine/Selection.h"
#include "tools/results/Placements.h"

namespace partdet::tools::refine {

namespace {

// A file of the working folder that lives as long as the run: removed when
// it goes out of scope.
class ScratchFile {
public:
    explicit ScratchFile(std::string path) : path_(std::move(path)), out_(path_, std::ios::trunc) {
        if (!out_) throw ToolError("cannot create '" + path_ + "'");
    }
    ~ScratchFile() {
        out_.close();
        std::remove(path_.c_str());
    }
    std::ostream& stream() { return out_; }
    const std::string& path() const { return path_; }
    void close() {
        out_.close();
        if (!out_) throw ToolError("error writing '" + path_ + "'");
    }

private:
    std::string path_;
    std::ofstream out_;
};

// One line of progress on the console: rewritten in place on a terminal,
// else printed at every tenth of the way.
class Progress {
public:
    Progress(std::string what, std::size_t total)
        : what_(std::move(what)), total_(total), terminal_(isatty(fileno(stderr)) != 0) {}
    void step(std::size_t done) {
        if (terminal_) {
            std::cerr << "\rpartdet-refine: " << what_ << " " << done << " / " << total_ << std::flush;
            if (done == total_) std::cerr << "\n";
        } else if (done == total_ || (done * 10 / std::max<std::size_t>(total_, 1)) != ((done - 1) * 10 / std::max<std::size_t>(total_, 1))) {
            std::cerr << "partdet-refine: " << what_ << " " << done << " / " << total_ << "\n";
        }
    }

private:
    std::string what_;
    std::size_t total_;
    bool terminal_;
};

std::string signedPoints(double gain) {
    char text[32];
    std::snprintf(text, sizeof text, "%+.2f", 100.0 * gain);
    return text;
}

// The settings of a select run: the arguments, checked, over the
// configuration loaded from --config.
struct SelectOptions {
    std::string mapFile, list;
    SelectionGrid grid;
    int minExamples = 10;
    bool anyCandidates = false, anyPooled = false;
    double lowestIou = 0;
};

SelectOptions selectOptionsOf(const ArgScanner& scan) {
    const auto& pos = scan.positional();
    if (pos.size() != 2) throw ToolError(std::string("select needs MAP_FILE\n") + kUsage, 2);
    SelectOptions o;
    o.mapFile = pos[1];
    loadConfig(scan.value("config", "Config.txt"), 1);
    const partdet::RunParameters& rp = partdet::runParams;
    o.list = scan.value("list", rp.strTrainSetFileName);
    SelectionGrid& grid = o.grid;
    if (scan.has("min-ious")) grid.minIous = parseMinIous(scan.value("min-ious"));
    if (scan.has("ridges")) grid.ridges = parseRidges(scan.value("ridges"));
    if (scan.has("pooling")) grid.pooled = parsePooling(scan.value("pooling"));
    if (scan.has("inputs")) grid.candidates = parseInputs(scan.value("inputs"));
    if (scan.has("suppressions")) grid.suppressions = parseSuppressions(scan.value("suppressions"));
    grid.candidateLimit = scan.number("candidates", grid.candidateLimit);
    if (!(grid.candidateLimit >= 0.0 && grid.candidateLimit <= 1.0))
        throw ToolError("--candidates must lie in 0 ... 1", 2);
    o.minExamples = scan.integer("min-examples", 10);
    if (o.minExamples < 1) throw ToolError("--min-examples must be at least 1", 2);
    o.anyCandidates = std::find(grid.candidates.begin(), grid.candidates.end(), true) != grid.candidates.end();
    o.anyPooled = std::find(grid.pooled.begin(), grid.pooled.end(), true) != grid.pooled.end();
    o.lowestIou = *std::min_element(grid.minIous.begin(), grid.minIous.end());
    return o;
}

// One select run: what the stages share, filled in stage by stage.
class SelectRun {
public:
    // Reads the model and the list (each picture once, at least two).
    SelectRun(const SelectOptions& o, std::string program);
    void readObjects();
    void scanOnce();
    void fitHalves();
    void scoreGrid();
    void chooseSetting();
    void printTable() const;
    void writeChosen() const;

private:
    // The examples of a set of pictures for min-iou number m, in the order
    // train takes them (pictures by identifier, objects in file order);
    // half -1: all the pictures.
    std::vector<BoxExample> examplesOf(int half, std::size_t m) const;
    // The map of one setting fitted on the examples, with identity maps for
    // the components without one.
    BoxMap fit(const std::vector<BoxExample>& examples, bool pooled, double ridge) const;

    const std::string program, mapFile, list;
    const SelectionGrid grid;
    const int minExamples;
    const double lowestIou;
    const partdet::RunParameters& rp = partdet::runParams;
    const PictureScanner scanner;
    const std::vector<MirrorPair> pairs;
    partdet::ImageList ids;
    std::map<std::string, std::size_t> indexOf;
    // readObjects: per picture (list order) all objects and those not difficult.
    std::vector<std::vector<TruthBox>> truthById, objectsById;
    std::array<GroundTruth, 2> halfTruth;
    GroundTruth allTruth;
    // scanOnce: the scratch file (removed with the run), per picture the
    // detection train would take [min-iou][object], per half the plain
    // results, one placements line per component seen.
    std::unique_ptr<ScratchFile> scratch;
    std::vector<std::vector<std::vector<PlacementLine>>> bestById;
    std::array<std::vector<ResultLine>, 2> plain;
    std::vector<PlacementLine> samples;
    // fitHalves
    std::size_t mapCount = 0;
    std::array<std::vector<BoxMap>, 2> maps;
    // scoreGrid: per setting and half the judged results lines.
    std::vector<std::array<std::vector<JudgedLine>, 2>> refined;
    // chooseSetting
    std::array<double, 2> plainAp{};
    std::vector<std::array<double, 2>> ap;
    std::size_t chosen = 0;
};

SelectRun::SelectRun(const SelectOptions& o, std::string programName)
    : program(std::move(programName)),
      mapFile(o.mapFile),
      list(o.list),
      grid(o.grid),
      minExamples(o.minExamples),
      lowestIou(o.lowestIou),
      scanner(rp, o.anyCandidates, grid.candidateLimit),
      pairs(o.anyPooled ? mirrorPairsOf(scanner.model) : std::vector<MirrorPair>()) {
    readList(list, ids);
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (!indexOf.emplace(ids[i], i).second)
            throw ToolError("list file '" + list + "' holds picture " + ids[i] + " twice; the halves need each once");
    if (ids.size() < 2) throw ToolError("list file '" + list + "' needs at least 2 pictures, one for each half");
}

void SelectRun::readObjects() {
    // The objects of every picture, read first on this thread.
    truthById.resize(ids.size());
    objectsById.resize(ids.size());
    std::vector<std::string> warnings;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        truthById[i] = truthOf(rp.strDataPathName, ids[i], rp.strClassName, &warnings);
        for (const TruthBox& b : truthById[i])
            if (!b.difficult) objectsById[i].push_back(b);
    }
    printWarnings("partdet-refine", warnings);
    for (std::size_t i = 0; i < ids.size(); ++i)
        for (GroundTruth* t : {&halfTruth[i % 2], &allTruth}) {
            t->images[ids[i]] = truthById[i];
            ++t->pictures;
            t->objects += static_cast<int>(objectsById[i].size());
            t->difficultObjects += static_cast<int>(truthById[i].size() - objectsById[i].size());
        }
    for (int h = 0; h < 2; ++h)
        if (halfTruth[static_cast<size_t>(h)].objects == 0)
            throw ToolError("the " + std::string(h == 0 ? "odd" : "even") + " lines of '" + list +
                            "' hold no object of class '" + rp.strClassName + "' that is not difficult");
}

void SelectRun::scanOnce() {
    // One scan of every picture. What apply would be given (the kept
    // detections and, when the grid has them, the candidates) goes to a
    // scratch file; what training needs is, per object and per min-iou, the
    // one detection train would take, held in memory.
    scratch = std::make_unique<ScratchFile>(mapFile + ".select-placements.tmp");
    writePlacementsHeader(scratch->stream());
    struct PictureOutput {
        PictureScanner::Load load;
        PlacementText lines;
        std::vector<ResultLine> plain;
        std::vector<std::vector<PlacementLine>> best;  // [min-iou][object]; no nodes: none found
        std::map<int, PlacementLine> samples;          // one line per component seen
    };
    std::vector<PictureOutput> outputs(ids.size());
    bestById.resize(ids.size());
    std::map<int, PlacementLine> componentSamples;
    Progress scanning("scanned", ids.size());
    const auto scanOne = [&](std::size_t i, partdet::PictureWorker& worker) {
        PictureOutput& out = outputs[i];
        const std::string& id = ids[i];
        const std::vector<TruthBox>& objects = objectsById[i];
        const PictureScanner::Picture picture = scanner.scan(rp.strDataPathName, id, i, worker);
        out.load = picture.load;
        std::vector<PlacementLine> near;
        for (const partdet::Detection& d : worker.workspace.detections) {
            const bool isKept = picture.ownKept.count(keyOf(d)) != 0;
            const bool forApply = isKept || picture.iouKept.count(keyOf(d)) != 0;
            if (!forApply && objects.empty()) continue;
            PlacementLine line = placementOf(d, id, isKept, picture.width, picture.height);
            if (line.nodes.empty()) continue;
            if (forApply) out.lines.add(line);
            const bool isNear = std::any_of(objects.begin(), objects.end(), [&](const TruthBox& o) {
                return boxOverlap(resultBoxOf(line), o) >= lowestIou;
            });
            if (forApply || isNear) out.samples.emplace(line.component, line);
            if (isNear) near.push_back(std::move(line));
        }
        out.lines.cut();
        std::vector<const PlacementLine*> nearLines;
        for (const PlacementLine& l : near) nearLines.push_back(&l);
        out.best.resize(grid.minIous.size());
        for (std::size_t m = 0; m < grid.minIous.size(); ++m)
            for (const TruthBox& o : objects) {
                const PlacementLine* best = bestDetectionFor(o, nearLines, grid.minIous[m]);
                out.best[m].push_back(best != nullptr ? *best : PlacementLine());
            }
        appendResultLines(worker.workspace, id, out.plain);
    };
    const auto emitOne = [&](std::size_t i) {
        PictureOutput& out = outputs[i];
        out.load.report();
        out.lines.writeTo(scratch->stream());
        if (!scratch->stream()) throw ToolError("error writing '" + scratch->path() + "'");
        std::vector<ResultLine>& half = plain[i % 2];
        half.insert(half.end(), out.plain.begin(), out.plain.end());
        bestById[i] = std::move(out.best);
        componentSamples.insert(out.samples.begin(), out.samples.end());
        out = PictureOutput();
        scanning.step(i + 1);
    };
    partdet::scanPictures(scanner.model, ids.size(), scanner.options.threads, scanOne, emitOne, RefinePicturesAhead);
    scratch->close();
#ifdef __GLIBC__
    // The scan's workspaces were freed in the arenas of the threads that
    // used them; hand those pages back before the scoring grows its own.
    malloc_trim(0);
#endif
    for (const auto& entry : componentSamples) samples.push_back(entry.second);
}

std::vector<BoxExample> SelectRun::examplesOf(int half, std::size_t m) const {
    std::vector<BoxExample> examples;
    for (const auto& entry : indexOf) {
        const std::size_t i = entry.second;
        if (half >= 0 && static_cast<int>(i % 2) != half) continue;
        for (std::size_t k = 0; k < objectsById[i].size(); ++k) {
            const PlacementLine& line = bestById[i][m][k];
            if (line.nodes.empty()) continue;
            const TruthBox& o = objectsById[i][k];
            examples.push_back(BoxExample{line, EdgeBox{o.x1, o.y1, o.x2, o.y2}});
        }
    }
    return examples;
}

BoxMap SelectRun::fit(const std::vector<BoxExample>& examples, bool pooled, double ridge) const {
    BoxMap map = examples.empty() ? BoxMap() : fitBoxMap(examples, ridge, minExamples, pooled ? pairs : std::vector<MirrorPair>());
    map.ridge = ridge;
    addIdentityMaps(map, samples);
    return map;
}

void SelectRun::fitHalves() {
    // Maps fitted on each half: [half][min-iou][pooling][ridge], flattened.
    mapCount = grid.minIous.size() * grid.pooled.size() * grid.ridges.size();
    for (int h = 0; h < 2; ++h)
        for (std::size_t m = 0; m < grid.minIous.size(); ++m) {
            const std::vector<BoxExample> examples = examplesOf(h, m);
            for (bool pooled : grid.pooled)
                for (double ridge : grid.ridges) maps[static_cast<size_t>(h)].push_back(fit(examples, pooled, ridge));
        }
}

void SelectRun::scoreGrid() {
    // Every map applied to the pictures of the other half, one picture's
    // lines at a time; per setting and half the results lines, judged
    // picture by picture (16 bytes a line).
    const std::size_t perMap = grid.candidates.size() * grid.suppressions.size();
    refined.resize(grid.size());
    const int threads = std::max(1, scanner.options.threads);
    std::vector<partdet::DetectorWorkspace> slotSpace(static_cast<size_t>(threads));
    PictureBlockReader reader(scratch->path());
    Progress scoring("scored", ids.size());
    std::size_t scored = 0;
    for (bool more = true; more;) {
        std::vector<std::vector<PlacementLine>> blocks;
        for (std::vector<PlacementLine> block; blocks.size() < static_cast<size_t>(2 * threads) && (more = reader.next(block));)
            blocks.push_back(std::move(block));
        // [block][map][input][suppression]
        std::vector<std::vector<std::vector<JudgedLine>>> batch(blocks.size() * mapCount);
        partdet::sharedWorkerPool().run(static_cast<int>(batch.size()), threads, [&](int task, int slot) {
            const std::size_t b = static_cast<size_t>(task) / mapCount, j = static_cast<size_t>(task) % mapCount;
            const std::vector<PlacementLine>& block = blocks[b];
            const int half = static_cast<int>(indexOf.at(block.front().id) % 2);
            const std::vector<partdet::Detection> all = predictedDetections(maps[static_cast<size_t>(1 - half)][j], block, scratch->path());
            partdet::DetectorWorkspace& workspace = slotSpace[static_cast<size_t>(slot)];
            const std::vector<TruthBox>& truth = truthById[indexOf.at(block.front().id)];
            std::vector<std::vector<JudgedLine>>& out = batch[static_cast<size_t>(task)];
            std::vector<ResultLine> lines;
            out.resize(perMap);
            for (std::size_t in = 0; in < grid.candidates.size(); ++in) {
                std::vector<partdet::Detection> input;
                for (std::size_t k = 0; k < block.size(); ++k)
                    if (grid.candidates[in] || block[k].kept) input.push_back(all[k]);
                for (std::size_t sup = 0; sup < grid.suppressions.size(); ++sup) {
                    partdet::SuppressionOptions options;
                    options.overlapLimit = static_cast<float>(grid.suppressions[sup].overlap);
                    options.minDetectSize = rp.MinDetectSize;
                    options.rule = grid.suppressions[sup].rule;
                    workspace.detections = input;
                    partdet::suppressOverlaps(workspace, options);
                    lines.clear();
                    appendResultLines(workspace, block.front().id, lines);
                    appendJudgedLines(lines, truth, 0.5, out[in * grid.suppressions.size() + sup]);
                }
            }
        });
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            const int half = static_cast<int>(indexOf.at(blocks[b].front().id) % 2);
            for (std::size_t j = 0; j < mapCount; ++j)
                for (std::size_t k = 0; k < perMap; ++k) {
                    std::vector<JudgedLine>& dst = refined[j * perMap + k][static_cast<size_t>(half)];
                    const std::vector<JudgedLine>& src = batch[b * mapCount + j][k];
                    dst.insert(dst.end(), src.begin(), src.end());
                }
            scoring.step(++scored);
        }
    }
    if (scored < ids.size()) scoring.step(ids.size());
}

void SelectRun::chooseSetting() {
    // The scores side by side; the setting of the best mean gain.
    for (int h = 0; h < 2; ++h)
        plainAp[static_cast<size_t>(h)] =
            evaluateDetections(halfTruth[static_cast<size_t>(h)], plain[static_cast<size_t>(h)], 0.5).ap11;
    ap.resize(grid.size());
    double bestGain = 0;
    for (std::size_t k = 0; k < grid.size(); ++k) {
        for (int h = 0; h < 2; ++h)
            ap[k][static_cast<size_t>(h)] =
                averagePrecision11Of(refined[k][static_cast<size_t>(h)], halfTruth[static_cast<size_t>(h)].objects);
        const double gain = (ap[k][0] - plainAp[0] + ap[k][1] - plainAp[1]) / 2;
        if (k == 0 || gain > bestGain) {
            chosen = k;
            bestGain = gain;
        }
        refined[k] = {};
    }
}

void SelectRun::printTable() const {
    std::size_t width = 7;
    for (std::size_t k = 0; k < grid.size(); ++k) width = std::max(width, settingLabel(settingAt(grid, k)).size());
    char cell[64];
    std::cout << "AP11 at IoU 0.5 on the halves of " << list << " (" << halfTruth[0].objects << " and "
              << halfTruth[1].objects << " objects), each scored with the map fitted on the other half\n";
    std::cout << std::left << std::setw(static_cast<int>(width)) << "setting" << std::right
              << "   odd lines (gain)   even lines (gain)   mean gain\n";
    std::snprintf(cell, sizeof cell, "   %.4f             %.4f", plainAp[0], plainAp[1]);
    std::cout << std::left << std::setw(static_cast<int>(width)) << "plain results" << std::right << cell << "\n";
    for (std::size_t k = 0; k < grid.size(); ++k) {
        const double g0 = ap[k][0] - plainAp[0], g1 = ap[k][1] - plainAp[1];
        std::snprintf(cell, sizeof cell, "   %.4f (%s)    %.4f (%s)     %s%s", ap[k][0], signedPoints(g0).c_str(), ap[k][1],
                      signedPoints(g1).c_str(), signedPoints((g0 + g1) / 2).c_str(), k == chosen ? "  <- chosen" : "");
        std::cout << std::left << std::setw(static_cast<int>(width)) << settingLabel(settingAt(grid, k)) << std::right
                  << cell << "\n";
    }
    std::cout << "(gains in AP11 points)\n";
}

void SelectRun::writeChosen() const {
    // The chosen setting fitted on the whole list.
    const RefineSetting best = settingAt(grid, chosen);
    const std::size_t m = static_cast<size_t>(std::find(grid.minIous.begin(), grid.minIous.end(), best.minIou) - grid.minIous.begin());
    const std::vector<BoxExample> examples = examplesOf(-1, m);
    if (examples.empty())
        throw ToolError("no detection on the pictures of '" + list + "' overlaps an object of class '" + rp.strClassName +
                        "' by IoU >= " + std::to_string(best.minIou));
    const BoxMap map = fit(examples, best.pooled, best.ridge);
    writeBoxMap(mapFile, map);
    std::cout << "chosen: " << settingLabel(best) << "; fitted on all " << ids.size() << " pictures:\n";
    printFitSummary(map, examples, allTruth.objects, best.minIou, minExamples);
    const std::string placements = "test-placements.txt";
    // A shell script: the setting in comment lines, then the two commands.
    const std::string detectCommand = detectCommandFor(program, best, grid.candidateLimit, placements, rp.strClassName);
    const std::string applyCommand = applyCommandFor(program, best, mapFile, placements);
    std::ostringstream settings;
    settings << "# partdet-refine select over " << commentText(list) << ": the setting of the best mean gain in AP11 on its two"
             << " halves\n# setting " << settingLabel(best) << "\n# min-iou " << best.minIou << "\n# pooling "
             << (best.pooled ? "pooled" : "component") << "\n# ridge " << best.ridge << "\n# input "
             << (best.candidates ? "candidates" : "kept") << "\n";
    if (best.candidates) settings << "# candidates " << grid.candidateLimit << "\n";
    settings << "# nms " << (best.suppression.rule == partdet::OverlapRule::Union ? "iou" : "own") << "\n# overlap "
             << best.suppression.overlap << "\n";
    char cell[64];
    std::snprintf(cell, sizeof cell, "# gain %s %s\n", signedPoints(ap[chosen][0] - plainAp[0]).c_str(),
                  signedPoints(ap[chosen][1] - plainAp[1]).c_str());
    settings << cell << "# The test pictures (strTestSetFileName) refined with it; run in this folder\n"
             << "# (sh " << commentText(mapFile) << ".settings):\n"
             << detectCommand << "\n" << applyCommand << "\n";
    writeTextFileReplacing(mapFile + ".settings", settings.str());
    std::cout << "wrote " << mapFile << " and " << mapFile << ".settings; on the test pictures (sh " << mapFile
              << ".settings):\n  " << detectCommand << "\n  " << applyCommand << "\n";
}

}  // namespace

int runSelect(const ArgScanner& scan, const std::string& program) {
    SelectRun run(selectOptionsOf(scan), program);
    run.readObjects();
    run.scanOnce();
    run.fitHalves();
    run.scoreGrid();
    run.chooseSetting();
    run.printTable();
    run.writeChosen();
    return 0;
}

}  // namespace partdet::tools::refine
