/*
 * Turns the whitespace-separated text of a part model into a PartModel and back. Reading goes
 * through three stages: NumberReader splits the whole file into words, parseModel takes them in a
 * fixed order into a LoadedModel, and checkModel tests how the values relate. After that
 * readModelFile moves the result into the caller's model, derives the parent links and caps the
 * threshold. Writing builds the complete text in memory with formatModelFile, whose order of
 * values must stay that of parseModel, and writeModelFile then brings it to disk through a
 * temporary file. Faults are reported by exceptions that name the file or the node concerned.
 */
#include "model/ModelFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Files.h"
#include "core/TempFiles.h"

namespace partdet {

namespace {

std::string quoted(const std::string& fileName) {
    return "model file \"" + fileName + "\"";
}

// Callers pass only the fault, since the file name is put in front here. It does not return, so
// code after a failed test can rely on the tested condition.
[[noreturn]] void fail(const std::string& fileName, const std::string& fault) {
    throw ModelFileError(quoted(fileName) + ": " + fault);
}

// ---------------------------------------------------------------- reading

bool isSpace(char c) {
    // Compared by hand so that the result does not depend on the locale, and bytes above 127 count
    // as ordinary characters even where char is signed.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Whitespace-separated words of the whole file, read in order.
class NumberReader {
public:
    // The text is moved into the member before it is split, because the words must point into
    // text_; a short string can keep its characters inside the object, so views of the parameter
    // would dangle.
    NumberReader(std::string text, std::string fileName) : text_(std::move(text)), fileName_(std::move(fileName)) {
        const char* p = text_.data();
        const char* end = p + text_.size();
        while (p < end) {
            while (p < end && isSpace(*p)) ++p;
            const char* start = p;
            while (p < end && !isSpace(*p)) ++p;
            // After trailing whitespace the scan stops at the end with p == start. An empty word
            // stored there would make remaining() one too large.
            if (p > start) words_.emplace_back(start, static_cast<size_t>(p - start));
        }
    }

    // The subtraction is unsigned and relies on next_ not passing the number of words.
    size_t remaining() const { return words_.size() - next_; }
    // The next word, not consumed ("" at the end), and stepping over it.
    std::string_view peek() const { return next_ < words_.size() ? words_[next_] : std::string_view(); }
    // Does not check for the end itself, so call it only after peek or remaining has shown that a
    // word is there.
    void skip() { ++next_; }

    // Takes [sign] digits and nothing else: "-12" and "+3" pass, "12.0" and "3x" are refused
    // rather than cut short at the first odd character.
    int integer(const std::string& what) {
        std::string_view w = word(what);
        size_t i = 0;
        if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
        // Starts out false for a lone sign, which has no digit for the loop below to reject.
        bool digits = i < w.size();
        for (size_t k = i; k < w.size(); ++k) digits = digits && isDigit(w[k]);
        if (!digits) notNumber(what, w, "an integer");
        // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE
        // would otherwise be taken for a fault of this word.
        errno = 0;
        std::string s(w);
        long long v = std::strtoll(s.c_str(), nullptr, 10);
        // ERANGE catches values beyond long long; the comparisons catch those that fit there but
        // not in an int, such as 3000000000.
        if (errno == ERANGE || v < INT_MIN || v > INT_MAX) fail(fileName_, what + " " + s + " is out of range");
        return static_cast<int>(v);
    }

    // The word is matched against the grammar by hand before strtod sees it, because strtod would
    // also accept "nan", "inf" and hexadecimal forms.
    double real(const std::string& what) {
        std::string_view w = word(what);
        // [sign] (digits [. [digits]] | . digits) [(e|E) [sign] digits]
        size_t i = 0, n = w.size();
        if (i < n && (w[i] == '+' || w[i] == '-')) ++i;
        size_t intDigits = 0, fracDigits = 0;
        while (i < n && isDigit(w[i])) ++i, ++intDigits;
        if (i < n && w[i] == '.') {
            ++i;
            while (i < n && isDigit(w[i])) ++i, ++fracDigits;
        }
        // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
        bool ok = intDigits + fracDigits > 0;
        if (ok && i < n && (w[i] == 'e' || w[i] == 'E')) {
            ++i;
            if (i < n && (w[i] == '+' || w[i] == '-')) ++i;
            size_t expDigits = 0;
            while (i < n && isDigit(w[i])) ++i, ++expDigits;
            ok = expDigits > 0;
        }
        // Characters left over after the number, as in "1.5x", show up as i != n.
        if (!ok || i != n) notNumber(what, w, "a real number");
        std::string s(w);
        double v = std::strtod(s.c_str(), nullptr);
        // The grammar admits no spelled-out infinity, so a non-finite value here comes from
        // overflow, for instance "1e999".
        if (!std::isfinite(v)) fail(fileName_, what + " " + s + " is out of range");
        if (std::fabs(v) > MaxModelValue)
            fail(fileName_, what + " " + s + " is out of range (at most 1e12 in magnitude)");
        return v;
    }

    // Item `index` of a list; the name is only built when the read fails.
    double real(const std::string& list, int index) {
        // The word is consumed only when both tests pass. Otherwise next_ stays put and the
        // checked version reads the same word again, or finds it missing, and words the message
        // with the item's name.
        if (next_ < words_.size() && plainReal(words_[next_])) {
            const double v = std::strtod(std::string(words_[next_]).c_str(), nullptr);
            if (std::fabs(v) <= MaxModelValue) {
                ++next_;
                return v;
            }
        }
        return real(list + " " + std::to_string(index));
    }

    // A count of items that each take at least `wordsPerItem` further numbers.
    int count(const std::string& what, size_t wordsPerItem) {
        int n = integer(what);
        // Tested before the cast below, which would turn -1 into a huge count and report the file
        // as ending early.
        if (n < 0) fail(fileName_, what + " is " + std::to_string(n) + " (a count cannot be negative)");
        // Stops a wrong count before the caller sizes a vector by it: a count of 2000000000 in a
        // file of a few hundred words fails here instead of asking for gigabytes.
        if (static_cast<size_t>(n) * wordsPerItem > remaining())
            fail(fileName_, "ends early: " + what + " is " + std::to_string(n) + " but only " +
                                std::to_string(remaining()) + " numbers follow");
        return n;
    }

private:
    // A word of the writer's own form: [-]digits.digits, parsed without checks.
    static bool plainReal(std::string_view w) {
        // Matches what appendReal writes for finite values, such as "-0.25000000". A plus sign, an
        // exponent or a missing fraction sends the word to the checked version.
        size_t i = 0, n = w.size();
        if (i < n && w[i] == '-') ++i;
        size_t digits = 0;
        while (i < n && isDigit(w[i])) ++i, ++digits;
        if (digits == 0 || i >= n || w[i] != '.') return false;
        ++i;
        size_t fraction = 0;
        while (i < n && isDigit(w[i])) ++i, ++fraction;
        // With fewer than 64 characters the value is far below the overflow limit of a double, so
        // the caller needs no test for infinity, just the one against MaxModelValue.
        return fraction > 0 && i == n && n < 64;
    }

    // Both integer and the checked real take their word here, so running out of words is reported
    // with the name of the value being read.
    std::string_view word(const std::string& what) {
        if (next_ >= words_.size()) fail(fileName_, "ends early: " + what + " is missing");
        return words_[next_++];
    }
    [[noreturn]] void notNumber(const std::string& what, std::string_view w, const char* kind) {
        // A file that is not text can hold one enormous word, so the message shows at most its
        // first 40 characters.
        std::string shown(w.substr(0, 40));
        fail(fileName_, "cannot read " + what + ": \"" + shown + "\" is not " + kind);
    }

    std::string text_;
    std::string fileName_;
    // Views into text_, which must stay unchanged while the reader is in use. A copied reader
    // would still point at the text of the original.
    std::vector<std::string_view> words_;
    size_t next_ = 0;
};

std::string readWholeFile(const std::string& fileName) {
    const std::string fault = inputFileFault(fileName);
    if (!fault.empty()) fail(fileName, "cannot be opened: " + fault);
    std::FILE* f = std::fopen(fileName.c_str(), "rb");
    if (!f) fail(fileName, std::string("cannot be opened: ") + std::strerror(errno));
    // Closes the file on the normal return as well as when fail throws below.
    struct Closer {
        std::FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{f};
    std::string text;
    char buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, got);
    // fread returns 0 both at the end of the file and on an error. Without this test a read error
    // would pass for a shorter file and be reported later as a missing number.
    if (std::ferror(f)) fail(fileName, std::string("cannot be read: ") + std::strerror(errno));
    return text;
}

// Names the position in the file, which may differ from the id read there until checkModel has
// compared the two.
std::string nodeName(int i) {
    return "node " + std::to_string(i);
}

// The file's content before it is checked and moved into the model.
struct LoadedModel {
    int rootGroup = 0, levelCount = 0, componentCount = 0;
    double globalBias = 0.0, threshold = 0.0;
    std::vector<int> componentView, levelOctave;
    std::vector<ModelNode> nodes;
    std::vector<NodeGroup> groups;
    // Stays 0 when the file does not end with an UpsampleRecord.
    int upsampleOctaves = 0;
};

// Checks here cover what is needed to read on: counts against the words left, the node limit and
// the node size. Line breaks in the file carry no meaning, as they are whitespace like the rest.
void parseModel(NumberReader& in, LoadedModel& m, const std::string& fileName) {
    m.rootGroup = in.integer("rootGroup");
    m.levelCount = in.count("levelCount", 1);
    m.componentCount = in.count("componentCount", 1);
    // A node without children or weights still takes 12 numbers: five integers and the bias, four
    // for anchor and size, and two weight counts. A count of 100 thus needs at least 1200 further
    // numbers.
    const int nodeCount = in.count("the node count", 12);
    if (nodeCount > MaxModelNodes)
        fail(fileName, "it has " + std::to_string(nodeCount) + " nodes, more than the " +
                           std::to_string(MaxModelNodes) + " a model may have (while a picture is scanned every node " +
                           "holds about 400 kB of scan maps)");
    // An empty group takes two numbers, its scanGroup and an id count of 0.
    const int groupCount = in.count("the group count", 2);
    m.globalBias = in.real("globalBias");
    m.threshold = in.real("threshold");

    m.componentView.resize(static_cast<size_t>(m.componentCount));
    for (int c = 0; c < m.componentCount; ++c)
        m.componentView[c] = in.integer("componentView of component " + std::to_string(c));
    m.levelOctave.resize(static_cast<size_t>(m.levelCount));
    for (int l = 0; l < m.levelCount; ++l) m.levelOctave[l] = in.integer("levelOctave of level " + std::to_string(l));

    m.nodes.resize(static_cast<size_t>(nodeCount));
    for (int i = 0; i < nodeCount; ++i) {
        ModelNode& n = m.nodes[i];
        const std::string name = nodeName(i);
        n.id = in.integer(name + ": id");
        n.component = in.integer(name + ": component");
        const int childCount = in.integer(name + ": child count");
        n.level = in.integer(name + ": level");
        n.mirrorId = in.integer(name + ": mirrorId");
        n.bias = in.real(name + ": bias");
        n.anchorX = in.integer(name + ": anchorX");
        n.anchorY = in.integer(name + ": anchorY");
        n.width = in.integer(name + ": width");
        n.height = in.integer(name + ": height");
        n.hogCount = in.integer(name + ": hogCount");
        n.shapeCount = in.integer(name + ": shapeCount");
        // Tested before the weights are read, so that a node that is too large raises its own
        // exception type rather than a complaint about counts. Zero and negative sizes pass here
        // and are refused by checkModel.
        if (n.width > MaxNodeWidth || n.height > MaxNodeHeight) {
            char line[96];
            // Three ints of up to 11 characters give at most 46 characters, well within the
            // buffer.
            std::snprintf(line, sizeof line, "Node %4d : (%4d, %4d) ", n.id, n.width, n.height);
            throw OversizedNodeError(line);
        }
        // The same tests as NumberReader::count, separate from the reading because these counts
        // stand in the node's header, ahead of their lists. Each is compared with what remains
        // just before its own list is read.
        auto checkCount = [&](int value, const char* what, size_t perItem) {
            if (value < 0)
                fail(fileName, name + ": " + what + " is " + std::to_string(value) + " (a count cannot be negative)");
            if (static_cast<size_t>(value) * perItem > in.remaining())
                fail(fileName, "ends early: " + name + ": " + what + " is " + std::to_string(value) + " but only " +
                                   std::to_string(in.remaining()) + " numbers follow");
        };
        checkCount(childCount, "child count", 1);
        n.children.resize(static_cast<size_t>(childCount));
        for (int k = 0; k < childCount; ++k) n.children[k] = in.integer(name + ": child " + std::to_string(k));
        checkCount(n.hogCount, "hogCount", 1);
        n.hogWeights.resize(static_cast<size_t>(n.hogCount));
        // Built once per list; the index is appended only if a weight fails to read.
        const std::string hogName = name + ": appearance weight";
        for (int k = 0; k < n.hogCount; ++k) n.hogWeights[k] = in.real(hogName, k);
        checkCount(n.shapeCount, "shapeCount", 1);
        n.shapeWeights.resize(static_cast<size_t>(n.shapeCount));
        const std::string shapeName = name + ": deformation weight";
        for (int k = 0; k < n.shapeCount; ++k) n.shapeWeights[k] = in.real(shapeName, k);
        // The file holds no parent; readModelFile derives it from the child lists.
        n.parentId = -1;
    }

    m.groups.resize(static_cast<size_t>(groupCount));
    for (int g = 0; g < groupCount; ++g) {
        const std::string name = "group " + std::to_string(g);
        m.groups[g].scanGroup = in.integer(name + ": scanGroup");
        const int k = in.count(name + ": id count", 1);
        m.groups[g].nodeIds.resize(static_cast<size_t>(k));
        for (int j = 0; j < k; ++j) m.groups[g].nodeIds[j] = in.integer(name + ": node id " + std::to_string(j));
    }
    // The optional record is exactly a word and a number, so it is recognised only when two words
    // are left. Anything else falls through to the test for surplus numbers below.
    if (in.remaining() == 2 && in.peek() == UpsampleRecord) {
        in.skip();
        m.upsampleOctaves = in.integer(std::string(UpsampleRecord));
        if (m.upsampleOctaves != 0 && m.upsampleOctaves != 1)
            fail(fileName, std::string(UpsampleRecord) + " is " + std::to_string(m.upsampleOctaves) + " (0 or 1)");
    }
    if (in.remaining() > 0)
        fail(fileName,
             std::to_string(in.remaining()) + " numbers follow the last group (the counts do not match the content)");
}

// Invariants of a tree every later step relies on.
void checkModel(const LoadedModel& m, const std::string& fileName) {
    // Throws through fail, so each test may build on the earlier ones: levelOctave[0] can be read
    // below because a levelCount of 0 has already been refused.
    auto bad = [&](const std::string& fault) { fail(fileName, fault); };
    const int N = static_cast<int>(m.nodes.size());
    const int G = static_cast<int>(m.groups.size());
    const int C = m.componentCount;

    if (m.levelCount < 1) bad("levelCount is 0 (a model has at least the root level)");
    if (m.levelOctave[0] != 0) bad("levelOctave of level 0 is " + std::to_string(m.levelOctave[0]) + " (must be 0)");
    // Together with the 0 required at level 0 this allows sequences such as 0 0 1 1 and refuses 0
    // 1 0 or 0 2. The largest octave is then 0 or 1, the two values buildPyramid accepts as
    // extraOctave.
    for (int l = 1; l < m.levelCount; ++l) {
        if (m.levelOctave[l] < m.levelOctave[l - 1]) bad("levelOctave decreases at level " + std::to_string(l));
        if (m.levelOctave[l] > 1)
            bad("levelOctave of level " + std::to_string(l) + " is " + std::to_string(m.levelOctave[l]) +
                " (feature pyramids support octaves 0 and 1 only)");
    }
    // Nodes 0 ... C - 1 are the roots and the rest are parts, a split the tests below make by
    // comparing an index with C.
    if (N < C) bad("it has " + std::to_string(N) + " nodes but " + std::to_string(C) + " components (one root each)");
    for (int c = 0; c < C; ++c)
        if (m.componentView[c] < 0 || m.componentView[c] >= C)
            bad("componentView of component " + std::to_string(c) + " is " + std::to_string(m.componentView[c]) +
                " (must lie in 0 ... " + std::to_string(C - 1) + ")");

    // With no groups at all every rootGroup fails, so the lookup of the root group further down
    // has an element to refer to.
    if (m.rootGroup < 0 || m.rootGroup >= G)
        bad("rootGroup " + std::to_string(m.rootGroup) + " is out of range (" + std::to_string(G) + " groups)");
    for (int g = 0; g < G; ++g) {
        const NodeGroup& group = m.groups[g];
        const std::string name = "group " + std::to_string(g);
        if (group.scanGroup < 0 || group.scanGroup >= G)
            bad(name + ": scanGroup " + std::to_string(group.scanGroup) + " is out of range");
        for (int id : group.nodeIds)
            if (id < 0 || id >= N) bad(name + ": node id " + std::to_string(id) + " is out of range");
    }
    const NodeGroup& roots = m.groups[m.rootGroup];
    // The sizes are compared first, so the loop does not read past a shorter list.
    bool rootsInOrder = static_cast<int>(roots.nodeIds.size()) == C;
    for (int c = 0; rootsInOrder && c < C; ++c) rootsInOrder = roots.nodeIds[c] == c;
    if (!rootsInOrder) bad("the root group does not list the roots 0 ... " + std::to_string(C - 1) + " in order");

    // How often each node is named as a child, counted while the links are followed and judged at
    // the end.
    std::vector<int> parents(static_cast<size_t>(N), 0);
    for (int i = 0; i < N; ++i) {
        const ModelNode& n = m.nodes[i];
        const std::string name = nodeName(i);
        // An id must equal the node's position, which lets child lists, mirrors and groups use ids
        // directly as indexes.
        if (n.id != i) bad(name + ": its id is " + std::to_string(n.id));
        if (n.component < 0 || n.component >= C)
            bad(name + ": component " + std::to_string(n.component) + " is out of range");
        if (n.width < 1 || n.height < 1)
            bad(name + ": size " + std::to_string(n.width) + " x " + std::to_string(n.height) + " is empty");
        // Computed in long long so that the product of the three factors is compared in full. A 5
        // x 4 node needs 20 weights for each of the HogPlaneCount planes.
        if (static_cast<long long>(n.hogCount) != static_cast<long long>(n.width) * n.height * HogPlaneCount)
            bad(name + ": hogCount " + std::to_string(n.hogCount) + " does not match its size " +
                std::to_string(n.width) + " x " + std::to_string(n.height) + " x " + std::to_string(HogPlaneCount));
        if (i < C) {
            if (n.component != i) bad(name + ": a root must be its own component, not " + std::to_string(n.component));
            if (n.level != 0) bad(name + ": a root must be at level 0, not " + std::to_string(n.level));
            if (n.anchorX != 0 || n.anchorY != 0) bad(name + ": a root must have the anchor 0, 0");
            if (n.shapeCount != 0)
                bad(name + ": a root must have no deformation weights, not " + std::to_string(n.shapeCount));
        } else {
            // With a single level the allowed range is empty, so such a model can have no parts.
            if (n.level < 1 || n.level >= m.levelCount)
                bad(name + ": level " + std::to_string(n.level) + " is out of range for a part (1 ... " +
                    std::to_string(m.levelCount - 1) + ")");
            if (n.shapeCount != 4)
                bad(name + ": a part must have 4 deformation weights, not " + std::to_string(n.shapeCount));
            for (const auto& [axis, value] : {std::pair<const char*, int>{"anchorX", n.anchorX}, {"anchorY", n.anchorY}})
                if (value < -MaxPartAnchor || value > MaxPartAnchor)
                    bad(name + ": " + axis + " " + std::to_string(value) + " is out of range (" +
                        std::to_string(-MaxPartAnchor) + " ... " + std::to_string(MaxPartAnchor) + ")");
        }
    }
    // Links between nodes, once every node is known to be sound by itself.
    for (int i = 0; i < N; ++i) {
        const ModelNode& n = m.nodes[i];
        const std::string name = nodeName(i);
        // The range test comes first, because the lines after it index m.nodes with the child's
        // number.
        for (int c : n.children) {
            if (c < 0 || c >= N) bad(name + ": child " + std::to_string(c) + " is out of range");
            const ModelNode& child = m.nodes[c];
            if (c < C) bad(name + ": child " + std::to_string(c) + " is a root");
            if (child.component != n.component)
                bad(name + ": child " + std::to_string(c) + " belongs to another component");
            // Levels rise by one along every link, so following children cannot lead back to the
            // start. With the single parent demanded below, each part hangs from exactly one root.
            if (child.level != n.level + 1) bad(name + ": child " + std::to_string(c) + " is not one level down");
            // A child listed twice by the same node also counts twice and is refused below.
            ++parents[c];
        }
        // The value -1 means no mirror. Otherwise the relation must hold both ways: nodes 3 and 4
        // may name each other, and a node may name itself, but 3 naming 4 while 4 names 5 is
        // refused.
        if (n.mirrorId != -1) {
            if (n.mirrorId < 0 || n.mirrorId >= N)
                bad(name + ": mirrorId " + std::to_string(n.mirrorId) + " is out of range");
            const ModelNode& mirror = m.nodes[n.mirrorId];
            if (mirror.component != n.component || mirror.level != n.level)
                bad(name + ": mirror " + std::to_string(n.mirrorId) + " is in another component or level");
            if (mirror.width != n.width || mirror.height != n.height)
                bad(name + ": mirror " + std::to_string(n.mirrorId) + " has another size");
            if (mirror.mirrorId != i) bad(name + ": mirror " + std::to_string(n.mirrorId) + " does not name it back");
        }
    }
    for (int i = C; i < N; ++i)
        if (parents[i] != 1)
            bad(nodeName(i) +
                (parents[i] == 0 ? ": no node names it as a child" : ": it is the child of several nodes"));
}

// ---------------------------------------------------------------- writing

void appendInt(std::string& out, long long value) {
    // Right-aligned in 8 columns with at least one space in front, since the reader separates
    // numbers by whitespace alone: 42 gets six spaces, while 12345678 fills the width and still
    // gets one.
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%lld", value);
    if (n >= 8)
        out.push_back(' ');
    else
        out.append(static_cast<size_t>(8 - n), ' ');
    out.append(buf, static_cast<size_t>(n));
}

// Fixed notation with 8 decimals in 16 columns: -0.25 becomes "-0.25000000" after five spaces.
// Digits beyond the eighth decimal are rounded away, so 1e-9 is written as zero and a value read
// back can differ slightly.
void appendReal(std::string& out, double value) {
    // The largest double takes 309 digits before the point, so with sign, point and 8 decimals 319
    // characters are enough.
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, "%.8f", value);
    if (n < 0) n = 0;
    if (n >= static_cast<int>(sizeof buf)) n = static_cast<int>(sizeof buf) - 1;
    if (n >= 16)
        out.push_back(' ');
    else
        out.append(static_cast<size_t>(16 - n), ' ');
    out.append(buf, static_cast<size_t>(n));
}

// Closes the descriptor when an exception leaves the scope. A value of -1 means that it owns
// nothing.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// Parsing and checking work on m alone, so a faulty file leaves `model` as it was. storedThreshold
// may be null; otherwise it receives the threshold as written in the file, before the cap.
void readModelFile(PartModel& model, const std::string& fileName, float negativeBias, double* storedThreshold) {
    NumberReader in(readWholeFile(fileName), fileName);
    LoadedModel m;
    parseModel(in, m, fileName);
    checkModel(m, fileName);

    // Everything is read and consistent: move it into the model.
    const int N = static_cast<int>(m.nodes.size());
    model.rootGroup = m.rootGroup;
    model.levelCount = m.levelCount;
    model.componentCount = m.componentCount;
    model.globalBias = m.globalBias;
    model.threshold = m.threshold;
    model.componentView = std::move(m.componentView);
    model.levelOctave = std::move(m.levelOctave);
    // checkModel has ensured at least one level, so there is a maximum to dereference. It is taken
    // from the model's vector because m's has just been moved away.
    model.maxOctave = *std::max_element(model.levelOctave.begin(), model.levelOctave.end());
    model.resizeNodes(N);
    for (int i = 0; i < N; ++i) {
        ModelNode& dst = model.nodes[i];
        ModelNode& src = m.nodes[i];
        dst.children = std::move(src.children);
        dst.level = src.level;
        dst.id = src.id;
        dst.mirrorId = src.mirrorId;
        dst.parentId = -1;
        dst.anchorX = src.anchorX;
        dst.anchorY = src.anchorY;
        dst.width = src.width;
        dst.height = src.height;
        dst.component = src.component;
        dst.hogCount = src.hogCount;
        dst.shapeCount = src.shapeCount;
        dst.hogWeights = std::move(src.hogWeights);
        dst.shapeWeights = std::move(src.shapeWeights);
        dst.bias = src.bias;
    }
    model.groups = std::move(m.groups);
    model.upsampleOctaves = m.upsampleOctaves;
    // Needs a pass of its own: a child can have a higher index than its parent, and the loop above
    // would then reset the link to -1 after it was set. Roots keep -1.
    for (int i = 0; i < N; ++i)
        for (int c : model.nodes[i].children) model.nodes[c].parentId = i;
    // The single-precision 1.1 widened to double.
    const double cap = static_cast<double>(negativeBias) * model.globalBias - static_cast<double>(1.1f);
    if (storedThreshold != nullptr) *storedThreshold = model.threshold;
    // With negativeBias 1 and globalBias 2 the cap is about 0.9: a stored 1.5 is lowered to it, a
    // stored 0.3 stays. Formatting this model later writes the lowered value.
    model.threshold = std::min(model.threshold, cap);
    model.nodeCount = N;
}

// Returns the warning instead of printing or throwing it, and an empty string when the two
// settings agree.
std::string upsampleMismatch(const PartModel& model, const std::string& fileName, int configured) {
    if (model.upsampleOctaves == configured) return "";
    return "warning: " + quoted(fileName) + " was trained with Upsample_Octaves " +
           std::to_string(model.upsampleOctaves) + ", but Config.txt sets Upsample_Octaves " +
           std::to_string(configured) + ": the pictures are scanned with " +
           (configured == 1 ? "an octave enlarged 2x that the model was not trained on"
                            : "no enlarged octave, so objects smaller than its smallest root are missed");
}

std::string formatModelFile(const PartModel& model) {
    std::string out;
    out.reserve(4096);
    auto lineEnd = [&] { out.push_back('\n'); };

    appendInt(out, model.rootGroup);
    appendInt(out, model.levelCount);
    appendInt(out, model.componentCount);
    // Node, group and list counts are taken from the vectors themselves, so that they agree with
    // the number of entries written after them.
    appendInt(out, static_cast<long long>(model.nodes.size()));
    appendInt(out, static_cast<long long>(model.groups.size()));
    appendReal(out, model.globalBias);
    appendReal(out, model.threshold);
    lineEnd();
    // Writes as many values as componentCount announces, with 0 for entries the vector lacks; a
    // shorter line would shift everything the reader takes after it. The levels below are handled
    // alike.
    for (int c = 0; c < model.componentCount; ++c)
        appendInt(out, c < static_cast<int>(model.componentView.size()) ? model.componentView[c] : 0);
    lineEnd();
    for (int l = 0; l < model.levelCount; ++l)
        appendInt(out, l < static_cast<int>(model.levelOctave.size()) ? model.levelOctave[l] : 0);
    lineEnd();
    lineEnd();

    for (const ModelNode& n : model.nodes) {
        appendInt(out, n.id);
        appendInt(out, n.component);
        appendInt(out, static_cast<long long>(n.children.size()));
        appendInt(out, n.level);
        appendInt(out, n.mirrorId);
        appendReal(out, n.bias);
        lineEnd();
        appendInt(out, n.anchorX);
        appendInt(out, n.anchorY);
        appendInt(out, n.width);
        appendInt(out, n.height);
        lineEnd();
        appendInt(out, static_cast<long long>(n.hogWeights.size()));
        appendInt(out, static_cast<long long>(n.shapeWeights.size()));
        lineEnd();
        for (int c : n.children) appendInt(out, c);
        lineEnd();
        // One line per feature plane.
        const long long plane = static_cast<long long>(n.width) * n.height;
        // A 5 x 4 node has planes of 20 weights, so lines end after weights 20, 40 and so on. The
        // test plane > 0 keeps a node of size zero from dividing by zero.
        for (size_t k = 0; k < n.hogWeights.size(); ++k) {
            appendReal(out, n.hogWeights[k]);
            if (plane > 0 && static_cast<long long>(k + 1) % plane == 0) lineEnd();
        }
        for (double w : n.shapeWeights) appendReal(out, w);
        lineEnd();
        lineEnd();
    }
    for (const NodeGroup& g : model.groups) {
        appendInt(out, g.scanGroup);
        appendInt(out, static_cast<long long>(g.nodeIds.size()));
        for (int id : g.nodeIds) appendInt(out, id);
        lineEnd();
    }
    lineEnd();
    // Left out for 0, which is what parseModel assumes without it. The padding of appendInt
    // supplies the space between the word and its number.
    if (model.upsampleOctaves != 0) {
        out += UpsampleRecord;
        appendInt(out, model.upsampleOctaves);
        lineEnd();
    }
    return out;
}

void writeModelFile(const PartModel& model, const std::string& fileName) {
    // The text is complete before a file is created, so running out of memory while formatting
    // leaves nothing on disk.
    const std::string text = formatModelFile(model);
    // Written under a temporary name in the same folder and renamed into
    // place, so an existing file is never left half-written.
    // The temporary file is removed on every failure and when a signal ends
    // the run before the rename.
    const std::string temp = temporaryPathFor(fileName, static_cast<long>(::getpid()));
    // Declared outside the block that owns the descriptor, so on a failure the file is closed
    // first and removed afterwards.
    TemporaryFile guard(temp);
    // The error number comes in as a value because putting the message together may itself change
    // errno.
    auto failWith = [&](const std::string& what, int err) {
        throw ModelFileError(quoted(fileName) + ": " + what + ": " + std::strerror(err));
    };
    {
        FileDescriptor file;
        // O_TRUNC empties a leftover file of the same name, and the process's umask reduces the
        // 0666 permissions.
        file.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (file.fd < 0) {
            const int err = errno;
            throw ModelFileError(quoted(fileName) + ": cannot be created: " + std::strerror(err));
        }
        const char* p = text.data();
        size_t left = text.size();
        while (left > 0) {
            // write may take fewer bytes than asked: if 65536 of 100000 are accepted, the loop
            // goes on with the remaining 34464.
            ssize_t n = ::write(file.fd, p, left);
            if (n < 0) {
                // Interrupted by a signal before anything was written, so the same range is tried
                // again.
                if (errno == EINTR) continue;
                failWith("cannot be written completely", errno);
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
        const int fd = file.fd;
        // Ownership is given up before the close, so that the destructor does not close the same
        // number again when failWith throws.
        file.fd = -1;
        // Some file systems report a failed write only on close, so the result is checked before
        // the file takes its final name.
        if (::close(fd) != 0) failWith("cannot be written completely", errno);
    }
    if (!guard.tryCommit(fileName)) failWith("cannot be put in place", errno);
}

}  // namespace partdet
