// The staged scan of a learned cascade and its file: read, written, checked
// against the model it was made for.

#include "detect/Cascade.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <limits>
#include <sstream>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/Errors.h"
#include "core/HogLayout.h"
#include "core/StopWatch.h"
#include "detect/Scan.h"

namespace partdet {

namespace {

// 2^(levelOctave[level + 1] - levelOctave[level]): a position of tree level
// `level` times this is the same place in its children's grid.
int rootLevelStep(const PartModel& model, int level) {
    // A level outside the table, or the last one, gives step 1, so a root without a deeper level
    // maps to its own position. Otherwise the octave difference becomes a power of two: a
    // difference of 1 gives 2, of 2 gives 4. The shift requires that octaves do not fall from one
    // level to the next.
    if (level + 1 >= static_cast<int>(model.levelOctave.size()) || level < 0) return 1;
    return 1 << (model.levelOctave[static_cast<size_t>(level + 1)] - model.levelOctave[static_cast<size_t>(level)]);
}

// Feature planes both the map and the node's weights provide.
int planesOf(const ModelNode& node, const FeatureMap& M) {
    // The weights lie plane after plane, each plane holding width x height values, so dividing by
    // the cells gives the plane count: 1152 weights on a 6 x 6 node are 32 planes. Taking the
    // smaller of this and the map's own count keeps the filter loops inside both arrays; a node
    // without cells gives 0 and avoids the division.
    const std::size_t cells = static_cast<size_t>(node.width) * static_cast<size_t>(node.height);
    return cells == 0 ? 0 : static_cast<int>(std::min(static_cast<size_t>(M.spectrum()), node.hogWeights.size() / cells));
}

}  // namespace

// FNV-1a: each byte is XORed in before the multiplication, and the product wraps modulo 2^64. The
// loop variable is unsigned char so that bytes above 127 do not sign-extend and change the upper
// bits. An empty string returns the starting value. Cascade files store this number, so any change
// here makes existing ones mismatch their models.
std::uint64_t fnv1a64(const std::string& bytes) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char b : bytes) {
        h ^= b;
        h *= 1099511628211ull;
    }
    return h;
}

std::uint64_t fileHash(const std::string& path) {
    // Binary mode keeps line ends untranslated, so the hash covers the bytes on disk and comes out
    // alike on every platform.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("cannot read model file \"" + path + "\" to check the cascade against it", 1);
    std::ostringstream all;
    all << in.rdbuf();
    if (in.bad()) throw Error("cannot read model file \"" + path + "\" to check the cascade against it", 1);
    return fnv1a64(all.str());
}

// Builds a cascade that rejects nothing: each component's stages are its root, node r for
// component r, then the root's children in model order, all with threshold minus infinity. It also
// lays out the components that chooseStages later overwrites, so it has to run before that. Keep
// share, overlap and rule stay at the defaults of Cascade.
Cascade openCascade(const PartModel& model, std::uint64_t modelHash) {
    Cascade c;
    c.modelHash = modelHash;
    c.nodeCount = static_cast<int>(model.nodes.size());
    c.componentCount = model.componentCount;
    c.viewCount = model.viewCount;
    for (int r = 0; r < model.componentCount; ++r) {
        CascadeComponent comp;
        comp.nodes.push_back(r);
        for (int ch : model.nodes[static_cast<size_t>(r)].children) comp.nodes.push_back(ch);
        comp.thresholds.assign(comp.nodes.size(), -std::numeric_limits<double>::infinity());
        c.components.push_back(std::move(comp));
    }
    return c;
}

namespace {

// The zero padding matters because the parser accepts a hash of exactly 16 digits: 255 is written
// as 00000000000000ff.
std::string hex16(std::uint64_t v) {
    std::ostringstream s;
    s << std::hex << std::setw(16) << std::setfill('0') << v;
    return s.str();
}

std::string thresholdText(double t) {
    // Minus infinity gets a fixed word, the one CascadeParser::threshold looks for, since the
    // parser's number() refuses values that are not finite. Other thresholds get 17 significant
    // digits, enough for a double to be read back as the same value.
    if (std::isinf(t) && t < 0) return "-inf";
    std::ostringstream s;
    s << std::setprecision(17) << t;
    return s.str();
}

// A cascade file's lines with their numbers, comments and blank lines left out.
struct CascadeLines {
    // words[i] and numbers[i] describe the same line and are pushed together. The numbers are
    // those of the original text, so a message can point at the right line even after comments and
    // blanks were dropped.
    std::vector<std::vector<std::string>> words;
    std::vector<int> numbers;
};

CascadeLines splitLines(const std::string& text) {
    CascadeLines out;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream ws(line);
        std::vector<std::string> words;
        std::string w;
        while (ws >> w) words.push_back(w);
        // A comment is recognised by the first character of the line's first word. A # further
        // along is an ordinary word and counts toward the line's length, which expect() then
        // checks.
        if (words.empty() || words[0][0] == '#') continue;
        out.words.push_back(std::move(words));
        out.numbers.push_back(number);
    }
    return out;
}

// Walks the kept lines with one cursor, at_. Each step calls expect() to confirm the line's first
// word and its word count, then reads words by index, then calls next(). This order is what keeps
// word(i) in bounds, as word() itself checks nothing. The first error throws, so a caller receives
// either a complete cascade or none.
class CascadeParser {
public:
    CascadeParser(const std::string& text, const std::string& name) : lines_(splitLines(text)), name_(name) {}

    Cascade parse() {
        Cascade c;
        expect("partdet-cascade", 2);
        if (word(1) != "1") fail("unknown cascade file version \"" + word(1) + "\" (this program reads 1)");
        next();
        expect("model", 8);
        keyword(2, "nodes");
        keyword(4, "components");
        keyword(6, "views");
        c.modelHash = hash(word(1));
        c.nodeCount = count(3, "node count", 1);
        c.componentCount = count(5, "component count", 1);
        c.viewCount = count(7, "view count", 1);
        // Component r is rooted at node r, so there cannot be more components than nodes.
        if (c.componentCount > c.nodeCount) fail("more components than nodes");
        next();
        expect("made", 9);
        keyword(1, "keep");
        keyword(3, "overlap");
        keyword(5, "positives");
        keyword(7, "rule");
        if (word(8) != "remainder" && word(8) != "partial")
            fail("rule \"" + word(8) + "\" is neither remainder nor partial");
        c.rule = word(8);
        c.keep = number(2, "keep share");
        if (!(c.keep >= 0.0 && c.keep <= 1.0)) fail("keep share " + word(2) + " is not in 0 ... 1");
        c.overlap = number(4, "overlap");
        // Zero is excluded because scorePicture tests overlap >= this value, and with 0 every
        // placement would count as hitting every object. The keep share has no such limit and may
        // be 0 or 1.
        if (!(c.overlap > 0.0 && c.overlap <= 1.0)) fail("overlap " + word(4) + " is not in (0, 1]");
        // Zero positives is legal: a cascade fresh from openCascade, or one learned without usable
        // positives, is still a working one with thresholds of minus infinity.
        c.positives = count(6, "positive count", 0);
        next();
        for (int comp = 0; comp < c.componentCount; ++comp) {
            expect("component", 4);
            keyword(2, "stages");
            const int id = count(1, "component id", 0);
            if (id != comp)
                fail("component " + word(1) + " where component " + std::to_string(comp) +
                     " comes (components are listed in order)");
            // At least one stage, since a component has at least its root. The checks here are on
            // form and range; that the stages are the root and exactly its parts needs the model
            // and is left to cascadeMismatches.
            const int stages = count(3, "stage count", 1);
            if (stages > c.nodeCount) fail("stage count " + word(3) + " exceeds the node count");
            next();
            CascadeComponent cc;
            for (int s = 0; s < stages; ++s) {
                expect("stage", 3);
                const int node = count(1, "node id", 0);
                if (node >= c.nodeCount)
                    fail("node id " + word(1) + " is not below the node count " + std::to_string(c.nodeCount));
                cc.nodes.push_back(node);
                cc.thresholds.push_back(threshold(2));
                next();
            }
            c.components.push_back(std::move(cc));
        }
        // The projection block is optional. Without it the basis stays empty, which is how
        // cascadeDetectInImage knows to run the stages on the full cells.
        if (at_ < lines_.words.size() && word(0) == "projection") {
            expect("projection", 4);
            keyword(2, "planes");
            const int dims = count(1, "projection size", 1);
            c.projectionPlanes = count(3, "plane count", 1);
            if (dims > c.projectionPlanes)
                fail("projection size " + word(1) + " exceeds the plane count " + word(3));
            next();
            for (int k = 0; k < dims; ++k) {
                // A basis line holds the head word, its index and one value per plane, hence the
                // plane count plus 2: with 3 planes it has 5 words, and value p is word p + 2.
                expect("basis", static_cast<std::size_t>(c.projectionPlanes) + 2);
                if (count(1, "basis index", 0) != k)
                    fail("basis " + word(1) + " where basis " + std::to_string(k) + " comes");
                std::vector<double> b;
                for (int p = 0; p < c.projectionPlanes; ++p) b.push_back(number(static_cast<std::size_t>(p) + 2, "basis value"));
                c.basis.push_back(std::move(b));
                next();
            }
        }
        if (at_ < lines_.words.size()) fail("unexpected \"" + word(0) + "\" after the last component");
        return c;
    }

private:
    CascadeLines lines_;
    std::string name_;
    // Index of the current line among the kept ones, not its number in the file. It equals the
    // line count once everything has been read, and fail() then leaves the line number out.
    std::size_t at_ = 0;

    // Relies on at_ still standing on the offending line, so values must be checked before next()
    // is called. The message reads name:line: what, and the error carries code 2, as unreadable
    // cascade files do; a model file that cannot be hashed carries 1.
    [[noreturn]] void fail(const std::string& what) const {
        const std::string where = at_ < lines_.numbers.size() ? ":" + std::to_string(lines_.numbers[at_]) : "";
        throw Error(name_ + where + ": " + what, 2);
    }
    const std::string& word(std::size_t i) const { return lines_.words[at_][i]; }
    void next() { ++at_; }
    void expect(const std::string& head, std::size_t words) {
        // The end of the file is handled before word(0) is touched, because there is no line left
        // to index.
        if (at_ >= lines_.words.size()) {
            throw Error(name_ + ": ends before its \"" + head + "\" line", 2);
        }
        if (word(0) != head) fail("\"" + head + "\" line expected, found \"" + word(0) + "\"");
        if (lines_.words[at_].size() != words)
            fail("a \"" + head + "\" line has " + std::to_string(words) + " words, this one " +
                 std::to_string(lines_.words[at_].size()));
    }
    void keyword(std::size_t i, const std::string& k) {
        if (word(i) != k) fail("\"" + k + "\" expected as word " + std::to_string(i + 1) + ", found \"" + word(i) + "\"");
    }
    std::uint64_t hash(const std::string& w) {
        // Length and digits are checked first, so strtoull needs no error handling: 16 hex digits
        // fill 64 bits exactly and cannot overflow. Upper-case digits are refused, matching what
        // hex16 writes.
        if (w.size() != 16 || w.find_first_not_of("0123456789abcdef") != std::string::npos)
            fail("model hash \"" + w + "\" is not 16 lower-case hex digits");
        return std::strtoull(w.c_str(), nullptr, 16);
    }
    int count(std::size_t i, const std::string& what, int least) {
        const std::string& w = word(i);
        // At most nine digits, so the largest value, 999999999, fits an int and atoi cannot
        // overflow. Signs, points and blanks are refused by the digit test, so a negative count
        // fails here rather than at the minimum below.
        if (w.empty() || w.size() > 9 || w.find_first_not_of("0123456789") != std::string::npos)
            fail(what + " \"" + w + "\" is not a whole number");
        const int v = std::atoi(w.c_str());
        if (v < least) fail(what + " " + w + " is below " + std::to_string(least));
        return v;
    }
    double number(std::size_t i, const std::string& what) {
        const std::string& w = word(i);
        char* end = nullptr;
        // strtod sets errno on a range error but does not clear it on success, so a value left
        // from an earlier call would be mistaken for a failure. The end pointer must reach the
        // terminator, which refuses 1.5x; isfinite refuses the words inf and nan, which strtod
        // itself accepts.
        errno = 0;
        const double v = std::strtod(w.c_str(), &end);
        if (end == w.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(v))
            fail(what + " \"" + w + "\" is not a finite number");
        return v;
    }
    double threshold(std::size_t i) {
        // Minus infinity is the one infinite value allowed, and only in this spelling; it marks a
        // stage that rejects nothing.
        if (word(i) == "-inf") return -std::numeric_limits<double>::infinity();
        return number(i, "threshold");
    }
};

}  // namespace

// Writes the form CascadeParser reads: same line order, same keywords, same word counts. A change
// on one side needs the same change on the other, and a new version number if older files would be
// misread.
std::string cascadeText(const Cascade& c) {
    std::ostringstream out;
    out << "partdet-cascade 1\n";
    out << "model " << hex16(c.modelHash) << " nodes " << c.nodeCount << " components " << c.componentCount
        << " views " << c.viewCount << "\n";
    // The precision set here stays on the stream, so the basis values further down are also
    // written with 17 digits and survive the round trip. The rule is written as it stands and must
    // be one of the two words the parser knows.
    out << "made keep " << std::setprecision(17) << c.keep << " overlap " << c.overlap << " positives " << c.positives
        << " rule " << c.rule << "\n";
    for (std::size_t comp = 0; comp < c.components.size(); ++comp) {
        const CascadeComponent& cc = c.components[comp];
        out << "component " << comp << " stages " << cc.nodes.size() << "\n";
        for (std::size_t s = 0; s < cc.nodes.size(); ++s)
            out << "stage " << cc.nodes[s] << " " << thresholdText(cc.thresholds[s]) << "\n";
    }
    // Each basis vector must hold exactly projectionPlanes values, or the line written for it has
    // a word count the parser refuses.
    if (!c.basis.empty()) {
        out << "projection " << c.basis.size() << " planes " << c.projectionPlanes << "\n";
        for (std::size_t k = 0; k < c.basis.size(); ++k) {
            out << "basis " << k;
            for (double v : c.basis[k]) out << " " << v;
            out << "\n";
        }
    }
    return out.str();
}

Cascade parseCascade(const std::string& text, const std::string& name) { return CascadeParser(text, name).parse(); }

Cascade readCascadeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("cannot read cascade file \"" + path + "\"", 2);
    std::ostringstream all;
    all << in.rdbuf();
    if (in.bad()) throw Error("cannot read cascade file \"" + path + "\"", 2);
    return parseCascade(all.str(), path);
}

// Returns one sentence per disagreement, and an empty list when the cascade fits. The scan indexes
// components and nodes by the cascade's ids without checking them, so it relies on this list
// having been empty.
std::vector<std::string> cascadeMismatches(const Cascade& c, const PartModel& model, std::uint64_t modelHash) {
    std::vector<std::string> out;
    if (c.modelHash != modelHash)
        out.push_back("made for a model file of hash " + hex16(c.modelHash) + ", this one hashes to " +
                      hex16(modelHash));
    if (c.nodeCount != static_cast<int>(model.nodes.size()))
        out.push_back("made for " + std::to_string(c.nodeCount) + " nodes, the model has " +
                      std::to_string(model.nodes.size()));
    if (c.componentCount != model.componentCount)
        out.push_back("made for " + std::to_string(c.componentCount) + " components, the model has " +
                      std::to_string(model.componentCount));
    if (c.viewCount != model.viewCount)
        out.push_back("made for " + std::to_string(c.viewCount) + " views, the model has " +
                      std::to_string(model.viewCount));
    // Compared with the fixed plane count of the features, since the basis is multiplied with the
    // cells of the feature map. A cascade without a basis skips this.
    if (!c.basis.empty() && c.projectionPlanes != HogPlaneCount)
        out.push_back("its projection takes cells of " + std::to_string(c.projectionPlanes) + " planes, the model's have " +
                      std::to_string(HogPlaneCount));
    // The checks below index components and nodes by the model's counts, which is valid only once
    // these counts agree, so any mismatch so far ends the comparison.
    if (!out.empty()) return out;
    for (int r = 0; r < model.componentCount; ++r) {
        const CascadeComponent& cc = c.components[static_cast<size_t>(r)];
        const ModelNode& root = model.nodes[static_cast<size_t>(r)];
        const std::string name = "component " + std::to_string(r) + ": ";
        if (cc.nodes.empty() || cc.nodes[0] != r) {
            out.push_back(name + "its first stage is not its root " + std::to_string(r));
            continue;
        }
        // Both lists are sorted before comparing, so the stage order is free while missing,
        // foreign and repeated parts are caught. With children 5, 6, 7 the stages 7, 5, 6 pass and
        // 5, 5, 6 do not. Copies are sorted because the real order carries meaning in both places.
        std::vector<int> parts(cc.nodes.begin() + 1, cc.nodes.end());
        std::vector<int> children = root.children;
        std::sort(parts.begin(), parts.end());
        std::sort(children.begin(), children.end());
        if (parts != children) {
            out.push_back(name + "its stages after the root are not its root's parts, each once");
            continue;
        }
        // LazyPart builds a part's message from that part's own filter responses and never adds
        // messages from below, so a part with children would get a score different from the dense
        // scan's.
        for (int ch : children)
            if (!model.nodes[static_cast<size_t>(ch)].children.empty())
                out.push_back(name + "part " + std::to_string(ch) +
                              " has parts of its own (the staged scan takes one level of parts)");
    }
    return out;
}

namespace {

// IoU of two boxes with 1-based inclusive corners.
double inclusiveOverlap(const BoxI& a, const BoxI& b) {
    // The + 1 comes from the inclusive corners: columns 1 ... 10 are ten wide. Two 10 x 10 boxes
    // shifted by five columns share 10 - 6 + 1 = 5 columns and 10 rows, so 50 over 100 + 100 - 50
    // gives one third. Adding 1.0 also moves the arithmetic to double before the products can
    // overflow an int.
    const double iw = std::min(a.x2, b.x2) - std::max(a.x1, b.x1) + 1.0;
    const double ih = std::min(a.y2, b.y2) - std::max(a.y1, b.y1) + 1.0;
    if (iw <= 0 || ih <= 0) return 0.0;
    const double inter = iw * ih;
    const double ua = (a.x2 - a.x1 + 1.0) * (a.y2 - a.y1 + 1.0) + (b.x2 - b.x1 + 1.0) * (b.y2 - b.y1 + 1.0) - inter;
    return ua > 0 ? inter / ua : 0.0;
}

}  // namespace

PictureScores scorePicture(DetectorWorkspace& workspace, const PartModel& model, FeaturePyramid& pyramid,
                           const std::vector<BoxI>& objects, double overlap, int backgroundStride,
                           const DetectOptions& options, const PartModel* projected,
                           const std::vector<std::vector<double>>* basis, bool moments) {
    PictureScores out;
    // One slot per object, in the order of the objects. A slot keeps a component below 0 until a
    // placement overlaps its object enough, and consumers skip such slots.
    out.positives.resize(objects.size());
    if (pyramid.image.empty()) {
        pyramid.discardLevels(workspace.pyramidBuffers);
        return out;
    }
    const int interval = options.scan.pyramid.interval;
    const int threads = options.scan.threads;
    buildPyramid(pyramid, options.scan.pyramid, model.maxOctave, workspace.pyramidBuffers, threads);
    const int levelCount = static_cast<int>(pyramid.levels.size());
    // Taken from the original maps before any projection, on every second cell both ways. All
    // levels contribute, including those below the first root level.
    if (moments)
        for (const PyramidLevel& level : pyramid.levels) addCellMoments(level.map, 2, out.cellMoments);
    // The projected scan, when asked, runs beside the exact one level by
    // level; the staged scores are read from it.
    DetectorWorkspace projectedWorkspace;
    FeaturePyramid projectedPyramid;
    if (projected) {
        prepareWorkspace(projectedWorkspace, *projected);
        projectPyramid(pyramid, *basis, projectedPyramid);
    }
    // The root and part values handed to training come from the scan the stages will run on, while
    // the total score and the choice of best placement come from the exact model in either case.
    DetectorWorkspace& stageWorkspace = projected ? projectedWorkspace : workspace;
    std::vector<Grid<double>> rootResponses(model.nodes.size());
    // Captures one placement. It is valid only after passMessages, when the children's maps hold
    // messages, and reads them at the root position times G: with G = 2, root column 3 and row 5
    // read column 6 and row 10. Grids are indexed row first, so the arguments are (j, k). Messages
    // are stored in children order, which chooseStages relies on.
    const auto scoresAt = [&](int r, int k, int j, double score) {
        const ModelNode& root = model.nodes[static_cast<size_t>(r)];
        const int G = rootLevelStep(model, root.level);
        StagedScores s;
        s.component = r;
        s.score = score;
        s.root = rootResponses[static_cast<size_t>(r)](j, k);
        for (int c : root.children)
            s.messages.push_back(stageWorkspace.nodes[static_cast<size_t>(c)].score(j * G, k * G));
        return s;
    };
    // Roots start after the first maxOctave octaves: with interval 10 and maxOctave 1 the first
    // root level is 10. Within a level the order is fixed: ranges, responses, a copy of the root
    // responses, then messages.
    for (int l = interval * model.maxOctave; l < levelCount; ++l) {
        computeScanRanges(workspace, model, pyramid, l);
        computeLevelResponses(workspace, model, pyramid, options.scan, threads);
        if (projected) {
            computeScanRanges(projectedWorkspace, *projected, projectedPyramid, l);
            computeLevelResponses(projectedWorkspace, *projected, projectedPyramid, options.scan, threads);
        }
        // Must be copied before passMessages, which turns the root's map into the total score;
        // afterwards the root's own response can no longer be read from it.
        for (int r : scannedRoots(model, workspace))
            rootResponses[static_cast<size_t>(r)] = stageWorkspace.nodes[static_cast<size_t>(r)].score;
        passMessages(model, pyramid, workspace, threads);
        if (projected) passMessages(*projected, projectedPyramid, projectedWorkspace, threads);
        for (int r : scannedRoots(model, workspace)) {
            const NodeWorkspace& rw = workspace.nodes[static_cast<size_t>(r)];
            for (int j = 0; j < rw.rangeY; ++j)
                for (int k = 0; k < rw.rangeX; ++k) {
                    const double score = rw.score(j, k);
                    const BoxI b = placementBox(rw, model, pyramid, k, j);
                    // Clips to the picture and changes convention: left and top become 1-based by
                    // adding 1, while an exclusive 0-based right or bottom already equals the
                    // inclusive 1-based one. In a picture 100 wide, x from -4 to 20 becomes 1 ...
                    // 20.
                    const BoxI box{std::clamp(b.x1, 0, pyramid.width) + 1, std::clamp(b.y1, 0, pyramid.height) + 1,
                                   std::clamp(b.x2, 0, pyramid.width), std::clamp(b.y2, 0, pyramid.height)};
                    bool hits = false;
                    for (std::size_t o = 0; o < objects.size(); ++o) {
                        if (!(inclusiveOverlap(box, objects[o]) >= overlap)) continue;
                        hits = true;
                        StagedScores& best = out.positives[o];
                        // An object keeps its highest-scoring placement and, on a tie, the one met
                        // first. A placement overlapping several objects competes for each of them
                        // separately.
                        if (best.component >= 0 && !(score > best.score)) continue;
                        best = scoresAt(r, k, j, score);
                    }
                    // Picks roughly one in backgroundStride of the placements that hit no object,
                    // by arithmetic on position and level instead of random numbers, so repeated
                    // runs sample the same ones. Column 3, row 2, level 10 gives 23757 + 209458 +
                    // 310 = 233525, which a stride of 5 takes and a stride of 1000 does not. A
                    // stride of 0 or less switches sampling off.
                    if (!hits && backgroundStride > 0 &&
                        (static_cast<long long>(k) * 7919 + static_cast<long long>(j) * 104729 +
                         static_cast<long long>(l) * 31) %
                                backgroundStride ==
                            0)
                        out.background.push_back(scoresAt(r, k, j, score));
                }
        }
    }
    pyramid.discardLevels(workspace.pyramidBuffers);
    // Measures how far the projected root plus messages strays from the exact score, on the best
    // placement of each object that was hit. With no hits the figure keeps its starting value.
    if (projected)
        for (const StagedScores& p : out.positives) {
            if (p.component < 0) continue;
            double approx = p.root;
            for (double m : p.messages) approx += m;
            out.largestError = std::max(out.largestError, std::fabs(approx - p.score));
        }
    return out;
}

void addPictureMoments(FeaturePyramid& pyramid, const PyramidOptions& options, int extraOctave,
                       PyramidBuffers& buffers, std::vector<double>& moments) {
    // Adds to moments without clearing it, so calls over several pictures accumulate. The levels
    // are handed back to the buffers at the end even for an empty picture.
    if (!pyramid.image.empty()) {
        buildPyramid(pyramid, options, extraOctave, buffers, 1);
        for (const PyramidLevel& level : pyramid.levels) addCellMoments(level.map, 2, moments);
    }
    pyramid.discardLevels(buffers);
}

std::vector<std::vector<double>> leadingBasis(const std::vector<double>& moments, int planes, int dims) {
    std::vector<double> values, vectors;
    symmetricEigen(moments, planes, values, vectors);
    std::vector<std::vector<double>> basis;
    // symmetricEigen returns the vectors as consecutive rows with the largest eigenvalue first, so
    // the leading vectors are simply the first rows: with 32 planes, vector 1 is entries 32 ...
    // 63. Asking for more than planes gives planes vectors.
    for (int k = 0; k < dims && k < planes; ++k)
        basis.emplace_back(vectors.begin() + static_cast<std::ptrdiff_t>(k) * planes,
                           vectors.begin() + static_cast<std::ptrdiff_t>(k + 1) * planes);
    return basis;
}

namespace {

// The threshold a stage gets from the partial scores of the positives still
// kept: the lowest after dropping at most `drop` of them.
double stageThreshold(std::vector<double> values, std::size_t drop) {
    // Takes its values by copy because it sorts them. They must not be empty, or size() - 1 would
    // wrap. Values 3, 1, 2 with drop 1 give 2, so only the 1 falls below; equal values at the cut
    // all pass, so fewer than drop may go. Limiting the index means at least one positive remains
    // whatever the drop.
    std::sort(values.begin(), values.end());
    return values[std::min(drop, values.size() - 1)];
}

}  // namespace

// Learns the stage order and thresholds from the scores scorePicture collected. For each pool it
// sets the root's threshold, then greedily picks as next stage the part that lets the fewest
// surviving background samples through, dropping positives within the budget given by keep. The
// cascade must already have its components, as from openCascade; the rule and overlap fields are
// left to the caller.
void chooseStages(Cascade& cascade, const PartModel& model, const std::vector<StagedScores>& positives,
                  const std::vector<StagedScores>& background, double keep, ThresholdRule rule) {
    // What a positive's partial score p asks of the stage threshold.
    const auto ruleValue = [&](double p, const StagedScores& positive) {
        // p - score is minus what the remaining parts still added for this positive, so the
        // remainder rule asks for the partial score that, with the same remainder, just reaches
        // the model's threshold. With threshold -1, p = 0.5 and score 0.25 the value is -0.75. As
        // kept positives score above the threshold, this lies below p, making it the looser of the
        // two rules.
        return rule == ThresholdRule::Remainder ? model.threshold + (p - positive.score) : p;
    };
    // Pools: a view's components with as many parts as its first one share it.
    const auto parts = [&](int c) { return model.nodes[static_cast<size_t>(c)].children.size(); };
    std::vector<int> poolOf(static_cast<size_t>(model.componentCount));
    for (int c = 0; c < model.componentCount; ++c) {
        const int first = model.viewFirstComponent[static_cast<size_t>(model.componentView[static_cast<size_t>(c)])];
        // A pool is named after its first component. A view with components 2, 3, 4 of 8, 8 and 6
        // parts gives pools 2, 2 and 4: the odd one learns alone, because stage choices are child
        // indices and need equal child counts.
        poolOf[static_cast<size_t>(c)] = parts(first) == parts(c) ? first : c;
    }
    int used = 0;
    // Runs over all component ids, though some are not the name of a pool. For those nothing
    // matches, no samples are gathered and no component is written.
    for (int pool = 0; pool < model.componentCount; ++pool) {
        const auto inPool = [&](const StagedScores& s) {
            return s.component >= 0 && poolOf[static_cast<size_t>(s.component)] == pool;
        };
        std::vector<const StagedScores*> kept, alive;
        // Only positives the full model itself would report are used, by the same strict
        // comparison as the scan. The others would be lost anyway and would only pull the
        // thresholds down.
        for (const StagedScores& p : positives)
            if (inPool(p) && p.score > model.threshold) kept.push_back(&p);
        for (const StagedScores& b : background)
            if (inPool(b)) alive.push_back(&b);
        used += static_cast<int>(kept.size());
        const std::size_t n = parts(pool);
        std::vector<std::size_t> order;  // children indices
        std::vector<double> thresholds(n + 1, -std::numeric_limits<double>::infinity());
        std::vector<double> keptPartial, alivePartial;
        for (const StagedScores* p : kept) keptPartial.push_back(p->root);
        for (const StagedScores* b : alive) alivePartial.push_back(b->root);
        // Number of positives that may be lost over all stages. The small addend repairs rounding:
        // (1 - 0.9) x 10 comes out just below 1 in doubles, and floor would turn it into 0.
        std::size_t dropLeft = kept.empty() ? 0 : static_cast<std::size_t>(std::floor((1.0 - keep) * kept.size() + 1e-9));
        std::vector<char> taken(n, 0);
        for (std::size_t s = 0; s <= n; ++s) {
            // Without positives there is nothing to learn from, so the parts keep their children
            // order and the thresholds stay at minus infinity. This can only occur at the first
            // pass, as stageThreshold lets at least one positive through each stage.
            if (kept.empty()) {
                for (std::size_t i = 0; i < n; ++i)
                    if (!taken[i]) order.push_back(i), taken[i] = 1;
                break;
            }
            // Shares the remaining budget evenly over the stages still to come, rounded down. A
            // budget of 7 with two parts allows 2 at the root; if both go, 5 / 2 = 2 follow, and
            // the last stage may use the 3 left.
            const std::size_t drop = dropLeft / (n + 1 - s);
            // The part of this stage (none for the root stage) and its threshold.
            std::size_t choice = n;
            double t = 0.0;
            if (s == 0) {
                std::vector<double> values(kept.size());
                for (std::size_t q = 0; q < kept.size(); ++q) values[q] = ruleValue(keptPartial[q], *kept[q]);
                t = stageThreshold(values, drop);
            } else {
                long long fewest = -1;
                for (std::size_t i = 0; i < n; ++i) {
                    if (taken[i]) continue;
                    // Each candidate is tried with the threshold it would really get, so parts are
                    // compared at an equal allowed loss of positives. What differs is how much
                    // background would pass.
                    std::vector<double> values(kept.size());
                    for (std::size_t q = 0; q < kept.size(); ++q)
                        values[q] = ruleValue(keptPartial[q] + kept[q]->messages[i], *kept[q]);
                    const double ti = stageThreshold(values, drop);
                    long long passing = 0;
                    for (std::size_t q = 0; q < alive.size(); ++q)
                        passing += alivePartial[q] + alive[q]->messages[i] >= ti ? 1 : 0;
                    // Without background the first part left: children order.
                    if (fewest < 0 || (!alive.empty() && passing < fewest)) {
                        // The first candidate is taken because fewest starts below 0; later ones
                        // must be strictly better, so ties go to the lower child index and the
                        // result is reproducible.
                        fewest = passing;
                        choice = i;
                        t = ti;
                    }
                }
                taken[choice] = 1;
                order.push_back(choice);
                // The chosen part's messages are added before the filtering below, so both partial
                // lists hold the sum the scan will compare at this stage.
                for (std::size_t q = 0; q < kept.size(); ++q) keptPartial[q] += kept[q]->messages[choice];
                for (std::size_t q = 0; q < alive.size(); ++q) alivePartial[q] += alive[q]->messages[choice];
            }
            thresholds[s] = t;
            std::vector<const StagedScores*> keptNext, aliveNext;
            std::vector<double> keptPartialNext, alivePartialNext;
            // Samples and their partial sums are filtered together and stay aligned by index.
            // Rejected ones take no part in later stages, as in the scan, where a rejected
            // position is never evaluated again.
            for (std::size_t q = 0; q < kept.size(); ++q)
                if (keptPartial[q] >= t) keptNext.push_back(kept[q]), keptPartialNext.push_back(keptPartial[q]);
            for (std::size_t q = 0; q < alive.size(); ++q)
                if (alivePartial[q] >= t) aliveNext.push_back(alive[q]), alivePartialNext.push_back(alivePartial[q]);
            // Charges the positives actually lost, which can be fewer than allowed when values tie
            // or the remainder rule is lenient. The unused share passes on to later stages.
            dropLeft -= kept.size() - keptNext.size();
            kept = std::move(keptNext);
            keptPartial = std::move(keptPartialNext);
            alive = std::move(aliveNext);
            alivePartial = std::move(alivePartialNext);
        }
        for (int c = 0; c < model.componentCount; ++c) {
            if (poolOf[static_cast<size_t>(c)] != pool) continue;
            CascadeComponent& cc = cascade.components[static_cast<size_t>(c)];
            const std::vector<int>& children = model.nodes[static_cast<size_t>(c)].children;
            cc.nodes = {c};
            // order holds indices into the children list, not node ids, so each component of the
            // pool translates them through its own children. The thresholds are the same for all
            // of them.
            for (std::size_t i : order) cc.nodes.push_back(children[i]);
            cc.thresholds = thresholds;
        }
    }
    cascade.keep = keep;
    cascade.positives = used;
}

// Cyclic Jacobi method: plane rotations zero one off-diagonal pair after another until the matrix
// is nearly diagonal. The diagonal then holds the eigenvalues and the accumulated rotations the
// eigenvectors. The input must be symmetric, n x n, row by row; it is copied and left unchanged.
void symmetricEigen(const std::vector<double>& input, int n, std::vector<double>& values,
                    std::vector<double>& vectors) {
    std::vector<double> a = input;
    std::vector<double> v(static_cast<size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i) * n + i] = 1.0;
    const auto at = [n](std::vector<double>& m, int i, int j) -> double& { return m[static_cast<size_t>(i) * n + j]; };
    // The sum of squares does not change under rotations, so it serves as the scale for the
    // stopping test and makes it independent of the size of the input. An all-zero matrix stops at
    // once, as 0 <= 0. The sweep limit bounds the work if rounding keeps the test from being met.
    double total = 0.0;
    for (double x : a) total += x * x;
    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0.0;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                if (i != j) off += at(a, i, j) * at(a, i, j);
        if (off <= 1e-22 * total) break;
        for (int p = 0; p < n; ++p)
            for (int q = p + 1; q < n; ++q) {
                const double apq = at(a, p, q);
                // Already zero, so no rotation is needed, and the division below would fail.
                if (apq == 0.0) continue;
                const double theta = (at(a, q, q) - at(a, p, p)) / (2.0 * apq);
                // The smaller of the two possible tangents, keeping the rotation within 45
                // degrees, which the method needs to converge well. For diagonal 2, 2 and
                // off-diagonal 1, theta is 0, t is 1 and c = sn = 0.7071; the diagonal becomes 1
                // and 3.
                const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0), sn = t * c;
                // a <- J^T a J with J the rotation in the (p, q) plane.
                for (int k = 0; k < n; ++k) {
                    // Both old values are read before either is written, since each new value
                    // needs both. The columns are combined first and the rows after, on the
                    // already changed matrix.
                    const double akp = at(a, k, p), akq = at(a, k, q);
                    at(a, k, p) = c * akp - sn * akq;
                    at(a, k, q) = sn * akp + c * akq;
                }
                for (int k = 0; k < n; ++k) {
                    const double apk = at(a, p, k), aqk = at(a, q, k);
                    at(a, p, k) = c * apk - sn * aqk;
                    at(a, q, k) = sn * apk + c * aqk;
                }
                // Applies the same rotation to the columns of v, so that column i stays the vector
                // belonging to diagonal entry i.
                for (int k = 0; k < n; ++k) {
                    const double vkp = at(v, k, p), vkq = at(v, k, q);
                    at(v, k, p) = c * vkp - sn * vkq;
                    at(v, k, q) = sn * vkp + c * vkq;
                }
            }
    }
    std::vector<int> order(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i;
    // Largest eigenvalue first, which leadingBasis depends on. The sort is stable, so equal
    // eigenvalues keep their index order.
    std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return at(a, x, x) > at(a, y, y); });
    values.assign(static_cast<size_t>(n), 0.0);
    vectors.assign(static_cast<size_t>(n) * n, 0.0);
    for (int k = 0; k < n; ++k) {
        const int col = order[static_cast<size_t>(k)];
        values[static_cast<size_t>(k)] = at(a, col, col);
        // Transposes on the way out: v has the vectors as columns, the result as rows, so vector k
        // is the contiguous stretch from k x n.
        for (int i = 0; i < n; ++i) vectors[static_cast<size_t>(k) * n + i] = at(v, i, col);
    }
}

void projectLevel(const FeatureMap& map, const std::vector<std::vector<double>>& basis, FeatureMap& out) {
    const int D = static_cast<int>(basis.size());
    const int W = map.width();
    // Zero-filled because the loops below add into it. The map keeps its width and height and
    // changes only its plane count to the number of basis vectors, so cell positions mean the same
    // in both maps.
    out.assign(W, map.height(), 1, D, 0.0);
    // Row by row, so that the row's planes stay in cache while every output
    // plane takes them.
    for (int y = 0; y < map.height(); ++y)
        for (int k = 0; k < D; ++k) {
            double* dst = out.plane(k) + static_cast<size_t>(y) * W;
            const std::vector<double>& b = basis[static_cast<size_t>(k)];
            // A basis vector longer than the map's planes is cut to what the map has.
            const int P = std::min(map.spectrum(), static_cast<int>(b.size()));
            for (int p = 0; p < P; ++p) {
                const double w = b[static_cast<size_t>(p)];
                const double* src = map.plane(p) + static_cast<size_t>(y) * W;
                for (int x = 0; x < W; ++x) dst[x] += w * src[x];
            }
        }
}

// Copies the sizes and scales along with the projected maps, so that ranges and box positions come
// out as on the original pyramid. The picture's pixels are not copied. Levels are resized rather
// than rebuilt, and every field of a level set here is overwritten on each call.
void projectPyramid(const FeaturePyramid& pyramid, const std::vector<std::vector<double>>& basis,
                    FeaturePyramid& out) {
    out.imagePath = pyramid.imagePath;
    out.imageIndex = pyramid.imageIndex;
    out.label = pyramid.label;
    out.interval = pyramid.interval;
    out.cellSize = pyramid.cellSize;
    out.width = pyramid.width;
    out.height = pyramid.height;
    out.levels.resize(pyramid.levels.size());
    for (std::size_t l = 0; l < pyramid.levels.size(); ++l) {
        const PyramidLevel& from = pyramid.levels[l];
        PyramidLevel& to = out.levels[l];
        to.scale = from.scale;
        to.imageWidth = from.imageWidth;
        to.imageHeight = from.imageHeight;
        to.mapWidth = from.mapWidth;
        to.mapHeight = from.mapHeight;
        projectLevel(from.map, basis, to.map);
    }
}

// Projects each filter with the same basis as the cells, so that a filter response becomes a sum
// over D planes instead of all of them. For an orthonormal basis this equals the full response
// when the cells lie in its span, and is close when they nearly do. Everything else, such as
// biases, anchors and shape weights, is copied from the model.
PartModel projectModel(const PartModel& model, const std::vector<std::vector<double>>& basis) {
    PartModel out = model;
    const int D = static_cast<int>(basis.size());
    for (ModelNode& n : out.nodes) {
        const int cells = n.width * n.height;
        if (cells <= 0) continue;
        const int P = static_cast<int>(n.hogWeights.size()) / cells;
        // Same layout as the original weights, plane after plane, with D planes. A 6 x 6 filter of
        // 32 planes shrinks from 1152 to 180 weights with D = 5. A node without cells was passed
        // over and keeps what it had.
        std::vector<double> w(static_cast<size_t>(D) * cells, 0.0);
        for (int k = 0; k < D; ++k)
            for (int p = 0; p < P && p < static_cast<int>(basis[static_cast<size_t>(k)].size()); ++p) {
                const double b = basis[static_cast<size_t>(k)][static_cast<size_t>(p)];
                for (int i = 0; i < cells; ++i)
                    w[static_cast<size_t>(k) * cells + i] += b * n.hogWeights[static_cast<size_t>(p) * cells + i];
            }
        n.hogWeights = std::move(w);
        n.hogCount = D * cells;
    }
    return out;
}

// Adds the outer product of each sampled cell with itself to a P x P matrix, row by row. Nothing
// is centred or divided by a count; scaling would not alter the eigenvectors. A step of 2 visits
// about a quarter of the cells.
void addCellMoments(const FeatureMap& map, int step, std::vector<double>& m) {
    const int P = map.spectrum();
    // Sizes the matrix on first use. A map with another plane count also restarts it from zero, so
    // all maps summed together must have the same number of planes.
    if (m.size() != static_cast<size_t>(P) * P) m.assign(static_cast<size_t>(P) * P, 0.0);
    std::vector<double> x(static_cast<size_t>(P));
    for (int y = 0; y < map.height(); y += step)
        for (int c = 0; c < map.width(); c += step) {
            bool zero = true;
            for (int p = 0; p < P; ++p) {
                x[static_cast<size_t>(p)] = map(c, y, 0, p);
                zero = zero && x[static_cast<size_t>(p)] == 0.0;
            }
            // An all-zero cell would add nothing, so the P x P products are spared.
            if (zero) continue;
            for (int p = 0; p < P; ++p)
                for (int q = 0; q < P; ++q) m[static_cast<size_t>(p) * P + q] += x[static_cast<size_t>(p)] * x[static_cast<size_t>(q)];
        }
}

// One workspace per thread, created on first use and kept between pictures so that its large grids
// are allocated once. The reference must not be handed to another thread.
CascadeWorkspace& threadCascadeWorkspace() {
    static thread_local CascadeWorkspace workspace;
    return workspace;
}

namespace {

#if defined(__GNUC__) && defined(__x86_64__)
// Marks that the AVX2 routines are compiled in. Whether the processor can run them is a separate
// question, asked at run time through cascadeAvx2(), so each use needs both tests.
#define PARTDET_CASCADE_AVX2 1
// Eight neighbouring positions in two 4-lane sums, one lane per position:
// every lane multiplies, then adds (no fused multiply-add), one term per
// plane, filter row and filter column in that order, so it rounds exactly
// as the scalar loop does.
__attribute__((target("avx2"))) void eightResponsesAvx2(double* out, const double* base, std::size_t planeStride,
                                                        std::size_t rowStride, const double* w, int planes,
                                                        int height, int width, double bias) {
    __m256d a = _mm256_setzero_pd(), b = _mm256_setzero_pd();
    for (int p = 0; p < planes; ++p) {
        const double* plane = base + static_cast<std::size_t>(p) * planeStride;
        for (int r = 0; r < height; ++r) {
            const double* src = plane + static_cast<std::size_t>(r) * rowStride;
            // Weights are ordered by plane, filter row, filter column, so row r of plane p starts
            // at (p x height + r) x width. In a filter 6 high and 5 wide, plane 2, row 1 starts at
            // 65.
            const double* wr = w + (p * height + r) * width;
            for (int c = 0; c < width; ++c) {
                const __m256d wc = _mm256_broadcast_sd(wr + c);
                // The loads are unaligned because a position may begin at any column. Together
                // they read eight cells from src + c, so the eighth position's filter must still
                // lie inside the map row.
                a = _mm256_add_pd(a, _mm256_mul_pd(_mm256_loadu_pd(src + c), wc));
                b = _mm256_add_pd(b, _mm256_mul_pd(_mm256_loadu_pd(src + c + 4), wc));
            }
        }
    }
    // The bias is added after the whole sum, as in the scalar path; starting the sums with it
    // would change the rounding.
    const __m256d bv = _mm256_set1_pd(bias);
    _mm256_storeu_pd(out, _mm256_add_pd(a, bv));
    _mm256_storeu_pd(out + 4, _mm256_add_pd(b, bv));
}

// The same for two rows of eight (row j and j + 1): four independent sums
// keep the adder busy.
__attribute__((target("avx2"))) void sixteenResponsesAvx2(double* out0, double* out1, const double* base,
                                                          std::size_t planeStride, std::size_t rowStride,
                                                          const double* w, int planes, int height, int width,
                                                          double bias) {
    __m256d a = _mm256_setzero_pd(), b = _mm256_setzero_pd();
    __m256d c0 = _mm256_setzero_pd(), d0 = _mm256_setzero_pd();
    for (int p = 0; p < planes; ++p) {
        const double* plane = base + static_cast<std::size_t>(p) * planeStride;
        for (int r = 0; r < height; ++r) {
            const double* src = plane + static_cast<std::size_t>(r) * rowStride;
            // The same filter row one map row further down, for the position in row j + 1. Each
            // broadcast weight thus serves sixteen positions.
            const double* below = src + rowStride;
            const double* wr = w + (p * height + r) * width;
            for (int c = 0; c < width; ++c) {
                const __m256d wc = _mm256_broadcast_sd(wr + c);
                a = _mm256_add_pd(a, _mm256_mul_pd(_mm256_loadu_pd(src + c), wc));
                b = _mm256_add_pd(b, _mm256_mul_pd(_mm256_loadu_pd(src + c + 4), wc));
                c0 = _mm256_add_pd(c0, _mm256_mul_pd(_mm256_loadu_pd(below + c), wc));
                d0 = _mm256_add_pd(d0, _mm256_mul_pd(_mm256_loadu_pd(below + c + 4), wc));
            }
        }
    }
    const __m256d bv = _mm256_set1_pd(bias);
    _mm256_storeu_pd(out0, _mm256_add_pd(a, bv));
    _mm256_storeu_pd(out0 + 4, _mm256_add_pd(b, bv));
    _mm256_storeu_pd(out1, _mm256_add_pd(c0, bv));
    _mm256_storeu_pd(out1 + 4, _mm256_add_pd(d0, bv));
}

bool cascadeAvx2() {
    // The processor is asked once, at the first call; later calls read the stored answer.
    static const bool available = __builtin_cpu_supports("avx2") != 0;
    return available;
}
#endif

// a[i] += the terms of the filter at base + i for i < lanes (Fixed lanes
// when Fixed > 0), planes, filter rows, filter columns in that order.
template <int Fixed>
void laneSums(double* a, int lanes, const double* base, std::size_t planeStride, std::size_t rowStride,
              const double* w, int planes, int height, int width) {
    // With Fixed above 0 the lane count is a compile-time constant and the argument is ignored.
    // The sums are added to a, which the caller has to zero.
    const int n = Fixed > 0 ? Fixed : lanes;
    for (int p = 0; p < planes; ++p) {
        const double* plane = base + static_cast<size_t>(p) * planeStride;
        for (int r = 0; r < height; ++r) {
            const double* src = plane + static_cast<size_t>(r) * rowStride;
            const double* wr = w + (p * height + r) * width;
            for (int c = 0; c < width; ++c) {
                const double wc = wr[c];
                const double* s = src + c;
                for (int i = 0; i < n; ++i) a[i] += s[i] * wc;
            }
        }
    }
}

}  // namespace

// Computes the responses at columns k ... k + count - 1 of row j, with count from 1 to 8 because
// the local sums have eight lanes. Nothing checks the positions against the map, so callers must
// stay within the node's ranges. The node workspace must already carry the level and offsets of
// the current scan level.
void filterResponsesAt(double* out, const NodeWorkspace& nw, const PartModel& model, const FeaturePyramid& pyramid,
                       float nodeBias, int k, int j, int count) {
    const ModelNode& node = model.nodes[static_cast<size_t>(nw.nodeId)];
    const FeatureMap& M = pyramid.levels[static_cast<size_t>(nw.pyramidLevel)].map;
    const int P = planesOf(node, M);
    const std::size_t rowStride = static_cast<size_t>(M.width());
    // Turns a scan position into a map cell: the node's offset shifts the grid and the padding
    // skips the border cells around the feature map.
    const int x0 = k + nw.offsetX + FeaturePadX, y0 = j + nw.offsetY + FeaturePadY;
    double a[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const double* w = node.hogWeights.data();
    const int width = node.width, height = node.height;
#if defined(PARTDET_CASCADE_AVX2)
    if (count == 8 && cascadeAvx2()) {
        eightResponsesAvx2(out, M.plane(0) + static_cast<size_t>(y0) * rowStride + x0,
                           static_cast<size_t>(M.width()) * static_cast<size_t>(M.height()), rowStride, w, P, height,
                           width, static_cast<double>(nodeBias) * node.bias);
        return;
    }
#endif
    // Independent sums, each adding its terms in the scalar order; eight
    // lanes with a fixed count so that the compiler keeps them in registers.
    const double* base = M.plane(0) + static_cast<size_t>(y0) * rowStride + x0;
    const std::size_t planeStride = static_cast<size_t>(M.width()) * static_cast<size_t>(M.height());
    if (count == 8)
        laneSums<8>(a, 8, base, planeStride, rowStride, w, P, height, width);
    else
        laneSums<0>(a, count, base, planeStride, rowStride, w, P, height, width);
    const double bias = static_cast<double>(nodeBias) * node.bias;
    for (int i = 0; i < count; ++i) out[i] = a[i] + bias;
}

double filterResponseAt(const NodeWorkspace& nw, const PartModel& model, const FeaturePyramid& pyramid,
                        float nodeBias, int k, int j) {
    double value = 0.0;
    // One lane of the shared routine, so the terms are added in the same order as in a block of
    // eight.
    filterResponsesAt(&value, nw, model, pyramid, nodeBias, k, j, 1);
    return value;
}

void filterResponsePairAt(double* out0, double* out1, const NodeWorkspace& nw, const PartModel& model,
                          const FeaturePyramid& pyramid, float nodeBias, int k, int j) {
#if defined(PARTDET_CASCADE_AVX2)
    // Both rows must be within the node's range, eight positions each. Without AVX2 the two calls
    // below do the same work one row at a time.
    if (cascadeAvx2()) {
        const ModelNode& node = model.nodes[static_cast<size_t>(nw.nodeId)];
        const FeatureMap& M = pyramid.levels[static_cast<size_t>(nw.pyramidLevel)].map;
        const int P = planesOf(node, M);
        const std::size_t rowStride = static_cast<size_t>(M.width());
        const int x0 = k + nw.offsetX + FeaturePadX, y0 = j + nw.offsetY + FeaturePadY;
        sixteenResponsesAvx2(out0, out1, M.plane(0) + static_cast<size_t>(y0) * rowStride + x0,
                             static_cast<size_t>(M.width()) * static_cast<size_t>(M.height()), rowStride,
                             node.hogWeights.data(), P, node.height, node.width,
                             static_cast<double>(nodeBias) * node.bias);
        return;
    }
#endif
    filterResponsesAt(out0, nw, model, pyramid, nodeBias, k, j, 8);
    filterResponsesAt(out1, nw, model, pyramid, nodeBias, k, j + 1, 8);
}

namespace {

void ensureGrid(Grid<double>& g) {
    // Grids have one fixed size large enough for any level, so after the first use nothing is
    // allocated. Old contents are not cleared; the stamps tell which cells are current.
    if (g.rows() != ScoreMapSize) g.assign(ScoreMapSize, ScoreMapSize);
}
void ensureGrid(Grid<int>& g) {
    if (g.rows() != ScoreMapSize) g.assign(ScoreMapSize, ScoreMapSize);
}

// One pass of the windowed distance transform at expected position a:
// max over x' = max(a - half, 0) ... min(a + half, range - 1), in
// increasing order, of value(x') - wq (a - x')^2 - wl (a - x'), a later
// candidate winning only when strictly larger; an empty window (lo > hi)
// has the single candidate hi (0 when hi < 0). The transform's own
// candidates, values and tie rule (detect/Scan.h).
template <typename Value>
double windowBest(int a, int half, int range, double wq, double wl, const Value& value) {
    // For a = 5, half 2 and range 20 the window is 3 ... 7. For a = 12, half 2 and range 10 it is
    // empty (10 ... 9) and collapses to 9, so an expected position outside the grid still gets the
    // nearest candidate with its full displacement cost.
    int lo = std::max(a - half, 0);
    int hi = std::min(a + half, range - 1);
    if (lo > hi) lo = hi = hi < 0 ? 0 : hi;
    double best = 0.0;
    for (int xp = lo; xp <= hi; ++xp) {
        const int d = a - xp;
        const double v = value(xp) - wq * static_cast<double>(d * d) - wl * static_cast<double>(d);
        // The first candidate is taken unconditionally, so the 0.0 that best starts with never
        // beats scores that are all negative.
        if (xp == lo || v > best) best = v;
    }
    return best;
}

// Lazily evaluated maps of one part for the current root level.
class LazyPart {
public:
    // Build it after newStamp: that call sizes the per-node grids and sets the stamp copied here.
    // The object keeps pointers into the workspace and references to the model and pyramid, so
    // they must outlive it. After a later newStamp a new object is needed, as the old one still
    // accepts its old stamp.
    LazyPart(CascadeWorkspace& ws, const NodeWorkspace& nw, const PartModel& model, const FeaturePyramid& pyramid,
             float nodeBias, CascadeCounts* counts)
        : nw_(nw), model_(model), pyramid_(pyramid), node_(model.nodes[static_cast<size_t>(nw.nodeId)]),
          nodeBias_(nodeBias), counts_(counts), stamp_(ws.stamp) {
        const size_t id = static_cast<size_t>(nw.nodeId);
        response_ = &ws.response[id];
        responseMark_ = &ws.responseMark[id];
        rowPass_ = &ws.rowPass[id];
        rowMark_ = &ws.rowMark[id];
        ensureGrid(*response_);
        ensureGrid(*responseMark_);
        ensureGrid(*rowPass_);
        ensureGrid(*rowMark_);
    }

    // The response at (x, y), computed with its neighbours in blocks of
    // eight aligned columns on first need.
    double response(int x, int y) {
        int* mark = responseMark_->row(y);
        if (mark[x] != stamp_) {
            // Clearing the low three bits gives the block start: x = 13 lies in 8 ... 15. At the
            // right edge the block is shortened to the range, so with rangeX 14 it has 6 columns.
            // Clearing the low bit of y finds the even row of the pair.
            const int x0 = x & ~7;
            const int n = std::min(8, nw_.rangeX - x0);
            const int y0 = y & ~1;
            // The pair is used for a full block with both rows in range and neither computed yet.
            // Blocks are marked as a whole, so testing column x0 speaks for all of its columns. In
            // the other cases only the row asked for is computed.
            if (n == 8 && y0 + 1 < nw_.rangeY && responseMark_->row(y0)[x0] != stamp_ &&
                responseMark_->row(y0 + 1)[x0] != stamp_) {
                // Two rows of eight at once.
                filterResponsePairAt(response_->row(y0) + x0, response_->row(y0 + 1) + x0, nw_, model_, pyramid_,
                                     nodeBias_, x0, y0);
                for (int i = 0; i < 8; ++i) responseMark_->row(y0)[x0 + i] = responseMark_->row(y0 + 1)[x0 + i] = stamp_;
                if (counts_) counts_->partResponses += 16;
            } else {
                double values[8];
                filterResponsesAt(values, nw_, model_, pyramid_, nodeBias_, x0, y, n);
                double* row = response_->row(y);
                for (int i = 0; i < n; ++i) {
                    row[x0 + i] = values[i];
                    mark[x0 + i] = stamp_;
                }
                if (counts_) counts_->partResponses += n;
            }
        }
        return (*response_)(y, x);
    }

    // The message at the part's grid position (X, Y): the distance
    // transform's value there (the plain response for a part without four
    // shape weights).
    double message(int X, int Y) {
        // The transform is separable: the best over rows of the best over columns equals the best
        // over the whole window. Shape weights 0 and 1 price the column shift, 2 and 3 the row
        // shift. The message itself is not stored, but the row passes are, and neighbouring
        // positions share most of them: for a part 6 high, up to 11 rows are asked for and 10
        // reappear one row down.
        if (node_.shapeWeights.size() != 4) return response(X, Y);
        return windowBest(Y + node_.anchorY, node_.height - 1, nw_.rangeY, node_.shapeWeights[2],
                          node_.shapeWeights[3], [&](int yp) { return rowPass(X, yp); });
    }

private:
    const NodeWorkspace& nw_;
    const PartModel& model_;
    const FeaturePyramid& pyramid_;
    const ModelNode& node_;
    float nodeBias_;
    CascadeCounts* counts_;
    int stamp_;
    Grid<double>* response_;
    Grid<int>* responseMark_;
    Grid<double>* rowPass_;
    Grid<int>* rowMark_;

    // T(y, X) of the row pass: the best over the column window.
    double rowPass(int X, int y) {
        // Marked per position rather than per block, as each value depends on its own column
        // window. The reference stays valid across the calls below because the grids are not
        // resized while a LazyPart works.
        int& mark = (*rowMark_)(y, X);
        if (mark == stamp_) return (*rowPass_)(y, X);
        const double best = windowBest(X + node_.anchorX, node_.width - 1, nw_.rangeX, node_.shapeWeights[0],
                                       node_.shapeWeights[1], [&](int xp) { return response(xp, y); });
        (*rowPass_)(y, X) = best;
        mark = stamp_;
        return best;
    }
};

}  // namespace

namespace {

// A new stamp: every cached value of the previous one is stale.
void newStamp(CascadeWorkspace& ws, std::size_t nodeCount) {
    // Raising the stamp invalidates all cached maps at once without touching them, since a cell
    // counts as filled only if its mark equals the current stamp. A different node count rebuilds
    // the per-node lists.
    if (ws.response.size() != nodeCount) {
        ws.response.assign(nodeCount, Grid<double>());
        ws.responseMark.assign(nodeCount, Grid<int>());
        ws.rowPass.assign(nodeCount, Grid<double>());
        ws.rowMark.assign(nodeCount, Grid<int>());
        ws.stamp = 0;
    }
    if (++ws.stamp == std::numeric_limits<int>::max()) {
        // Before the counter can overflow, the mark grids are dropped and counting restarts at 1;
        // otherwise marks from long ago could equal a new stamp. The value grids may stay, and
        // ensureGrid gives the marks their size again.
        for (std::size_t n = 0; n < nodeCount; ++n) {
            ws.responseMark[n] = Grid<int>();
            ws.rowMark[n] = Grid<int>();
        }
        ws.stamp = 1;
    }
}

// The roots' responses in one call (the map extents found once per level):
// every other node's ranges are 0 for it, then restored.
void rootResponses(DetectorWorkspace& workspace, const PartModel& model, const FeaturePyramid& pyramid,
                   const ScanOptions& options) {
    const std::size_t nodeCount = model.nodes.size();
    std::vector<int> isRoot(nodeCount, 0);
    for (int r : scannedRoots(model, workspace)) isRoot[static_cast<size_t>(r)] = 1;
    std::vector<std::pair<int, int>> ranges(nodeCount);
    for (std::size_t n = 0; n < nodeCount; ++n) {
        NodeWorkspace& nw = workspace.nodes[n];
        ranges[n] = {nw.rangeX, nw.rangeY};
        // A zero range keeps computeLevelResponses from filling the part maps, the work the staged
        // scan is meant to save. The true ranges must come back afterwards, because LazyPart
        // limits its windows by them.
        if (!isRoot[n]) nw.rangeX = nw.rangeY = 0;
    }
    watches.filtersAndKernels.start();
    computeLevelResponses(workspace, model, pyramid, options, 1);
    watches.filtersAndKernels.stop();
    for (std::size_t n = 0; n < nodeCount; ++n) {
        workspace.nodes[n].rangeX = ranges[n].first;
        workspace.nodes[n].rangeY = ranges[n].second;
    }
}

// One root level: the stages on `stage` (the exact scan's own workspace,
// model and pyramid, or their projections), then the survivors' exact
// scores on `exact`.
struct ScanSide {
    // Holds references only, so the workspace, model and pyramid must outlive the call. In a scan
    // without projection both sides name the same objects.
    DetectorWorkspace& workspace;
    const PartModel& model;
    const FeaturePyramid& pyramid;
};

void stagedLevel(ScanSide exact, ScanSide stage, bool projected, CascadeWorkspace& ws, const Cascade& cascade,
                 const ScanOptions& options, CascadeCounts* counts) {
    const PartModel& model = exact.model;
    const size_t nodeCount = model.nodes.size();
    newStamp(ws, nodeCount);
    // Only the stage side's root maps are filled. In a projected scan the exact workspace
    // therefore has no current root responses, which is why survivors are scored through
    // filterResponseAt further down.
    rootResponses(stage.workspace, stage.model, stage.pyramid, options);
    for (int r : scannedRoots(model, exact.workspace)) {
        NodeWorkspace& rw = exact.workspace.nodes[static_cast<size_t>(r)];
        const NodeWorkspace& sw = stage.workspace.nodes[static_cast<size_t>(r)];
        if (rw.rangeX <= 0 || rw.rangeY <= 0) continue;
        if (rw.pyramidLevel < 0 || rw.pyramidLevel >= static_cast<int>(exact.pyramid.levels.size())) continue;
        const ModelNode& root = model.nodes[static_cast<size_t>(r)];
        const CascadeComponent& cc = cascade.components[static_cast<size_t>(r)];
        const size_t stages = cc.nodes.size();

        watches.inference.start();
        // hx, hy and partial form one list of hypotheses by index: root column, root row and the
        // score so far. Clearing keeps their memory for the next root.
        ws.hx.clear();
        ws.hy.clear();
        ws.partial.clear();
        const double t0 = cc.thresholds[0];
        for (int j = 0; j < rw.rangeY; ++j) {
            const double* row = sw.score.row(j);
            for (int k = 0; k < rw.rangeX; ++k)
                if (row[k] >= t0) {
                    ws.hx.push_back(k);
                    ws.hy.push_back(j);
                    ws.partial.push_back(row[k]);
                }
        }
        // The dense figure is what a full scan would compute for these parts, for comparison with
        // the responses LazyPart really computed. A part shared by several roots is counted for
        // each.
        if (counts) {
            counts->rootPositions += static_cast<long long>(rw.rangeX) * rw.rangeY;
            for (size_t s = 1; s < stages; ++s) {
                const NodeWorkspace& pw = exact.workspace.nodes[static_cast<size_t>(cc.nodes[s])];
                counts->densePartResponses += static_cast<long long>(pw.rangeX) * pw.rangeY;
            }
        }
        // One row of stages values per hypothesis: with 9 stages, stage 3 of hypothesis 2 is entry
        // 2 x 9 + 3 = 21. Column 0 stays 0, as the root's response is kept elsewhere.
        ws.messages.assign(ws.hx.size() * stages, 0.0);
        const int G = rootLevelStep(model, root.level);
        // Stage s keeps the hypotheses whose partial score reaches its
        // threshold, in their order; their messages move with them.
        size_t alive = ws.hx.size();
        // Compacts the lists in place. kept never exceeds h, so nothing unread is overwritten: if
        // the second of four hypotheses fails, the third moves to slot 1 and the fourth to slot 2.
        // The list is not shortened; entries from alive onward are leftovers.
        for (size_t s = 1; s < stages && alive > 0; ++s) {
            const int part = cc.nodes[s];
            const NodeWorkspace& pw = stage.workspace.nodes[static_cast<size_t>(part)];
            LazyPart lazy(ws, pw, stage.model, stage.pyramid, options.nodeBias, counts);
            const double t = cc.thresholds[s];
            size_t kept = 0;
            for (size_t h = 0; h < alive; ++h) {
                const double m = lazy.message(ws.hx[h] * G, ws.hy[h] * G);
                const double p = ws.partial[h] + m;
                ws.messages[h * stages + s] = m;
                // Written as a negated comparison, so a partial score that is not a number is
                // rejected too.
                if (!(p >= t)) continue;
                if (kept != h) {
                    ws.hx[kept] = ws.hx[h];
                    ws.hy[kept] = ws.hy[h];
                    std::copy(ws.messages.begin() + static_cast<std::ptrdiff_t>(h * stages),
                              ws.messages.begin() + static_cast<std::ptrdiff_t>((h + 1) * stages),
                              ws.messages.begin() + static_cast<std::ptrdiff_t>(kept * stages));
                }
                ws.partial[kept] = p;
                ++kept;
            }
            if (counts) counts->partEvaluations += static_cast<long long>(alive);
            alive = kept;
        }

        // The survivors' exact scores as the dense scan sums them: the root
        // response, then each child's message in children order. Without a
        // projection the stages' values are those; with one they are
        // computed afresh on the full cells.
        std::vector<size_t> stageOf(nodeCount, 0);
        // Stages run in learned order, but floating-point sums depend on order. This table finds
        // each child's stage so that the messages can be added in children order, giving the dense
        // scan's rounding.
        for (size_t s = 1; s < stages; ++s) stageOf[static_cast<size_t>(cc.nodes[s])] = s;
        std::vector<LazyPart> parts;
        if (projected) {
            // The cached responses so far belong to the projected model under the same node ids,
            // so they must be made stale before the exact parts fill the same grids. The LazyPart
            // objects are created after it and take the new stamp.
            newStamp(ws, nodeCount);
            for (int ch : root.children)
                parts.emplace_back(ws, exact.workspace.nodes[static_cast<size_t>(ch)], model, exact.pyramid,
                                   options.nodeBias, counts);
        }
        watches.inference.stop();
        watches.bookkeeping.start();
        for (size_t h = 0; h < alive; ++h) {
            const int k = ws.hx[h], j = ws.hy[h];
            double score = 0.0;
            if (projected) {
                score = filterResponseAt(rw, model, exact.pyramid, options.nodeBias, k, j);
                for (LazyPart& part : parts) score += part.message(k * G, j * G);
            } else {
                score = rw.score(j, k);
                for (int ch : root.children) score += ws.messages[h * stages + stageOf[static_cast<size_t>(ch)]];
            }
            // The learned stages can only remove candidates; what is reported still has to beat
            // the model's own threshold on its exact score. Detections are appended, roots in turn
            // and positions row by row, without any suppression of overlaps here.
            if (!(score > model.threshold)) continue;
            exact.workspace.detections.push_back(makeDetection(rw, model, exact.pyramid, k, j, score));
        }
        watches.bookkeeping.stop();
        if (projected) newStamp(ws, nodeCount);  // the next root's stages use the projected caches again
    }
}

}  // namespace

void cascadeScanLevel(DetectorWorkspace& workspace, CascadeWorkspace& ws, const PartModel& model,
                      const FeaturePyramid& pyramid, const Cascade& cascade, const ScanOptions& options,
                      CascadeCounts* counts) {
    // Expects computeScanRanges to have been run for this level and adds to the detections already
    // present. Both sides are the full model, whatever projection the cascade carries.
    stagedLevel({workspace, model, pyramid}, {workspace, model, pyramid}, false, ws, cascade, options, counts);
}

void cascadeDetectInImage(DetectorWorkspace& workspace, const PartModel& model, FeaturePyramid& pyramid,
                          const Cascade& cascade, const DetectOptions& options, CascadeCounts* counts) {
    // Clears first, so even an empty picture leaves a correct, empty result instead of the
    // previous picture's detections.
    workspace.detections.clear();
    if (pyramid.image.empty()) {
        pyramid.discardLevels(workspace.pyramidBuffers);
        return;
    }
    const int interval = options.scan.pyramid.interval;
    watches.solverAndTransforms.start();
    buildPyramid(pyramid, options.scan.pyramid, model.maxOctave, workspace.pyramidBuffers, options.scan.threads);
    watches.solverAndTransforms.stop();
    CascadeWorkspace& ws = threadCascadeWorkspace();
    const bool projected = !cascade.basis.empty();
    if (projected) {
        // The projected model is made afresh per picture (a few multiply-adds
        // per weight); its workspace's maps are allocated once per node count
        // and take their offsets and scan groups from the picture's own.
        ws.projectedModel = projectModel(model, cascade.basis);
        // Prepared again only when the node count changes, as this allocates the large maps. The
        // workspace passed in must already be prepared for the model, since its node ids, offsets
        // and scan groups are copied below.
        if (ws.projected.nodes.size() != model.nodes.size()) prepareWorkspace(ws.projected, ws.projectedModel);
        for (std::size_t n = 0; n < model.nodes.size(); ++n) {
            ws.projected.nodes[n].nodeId = workspace.nodes[n].nodeId;
            ws.projected.nodes[n].offsetX = workspace.nodes[n].offsetX;
            ws.projected.nodes[n].offsetY = workspace.nodes[n].offsetY;
        }
        ws.projected.scanGroupIds = workspace.scanGroupIds;
        watches.solverAndTransforms.start();
        projectPyramid(pyramid, cascade.basis, ws.projectedPyramid);
        watches.solverAndTransforms.stop();
    }
    const int levelCount = static_cast<int>(pyramid.levels.size());
    for (int l = interval * model.maxOctave; l < levelCount; ++l) {
        // Ranges are computed for the exact side in both cases, as stagedLevel takes its root
        // loops and detection boxes from it. The projected side needs its own call because its
        // parts are scanned there.
        computeScanRanges(workspace, model, pyramid, l);
        if (projected) {
            computeScanRanges(ws.projected, ws.projectedModel, ws.projectedPyramid, l);
            stagedLevel({workspace, model, pyramid}, {ws.projected, ws.projectedModel, ws.projectedPyramid}, true, ws,
                        cascade, options.scan, counts);
        } else {
            stagedLevel({workspace, model, pyramid}, {workspace, model, pyramid}, false, ws, cascade, options.scan,
                        counts);
        }
    }
    // Returns the level maps to the buffers for the next picture. Detections remain in the
    // workspace for the caller.
    pyramid.discardLevels(workspace.pyramidBuffers);
}

}  // namespace partdet
