/*
 * Learns and applies linear maps that correct a detection's box. Fitting groups examples by
 * component, expresses node boxes and true boxes as fractions of the root box, and solves one
 * ridge regression per edge; examples of paired components are pooled by reflecting one side, and
 * the fitted map is reflected back for it. Prediction builds the same features, applies the rows
 * and returns to pixels, then rounds and clamps. The feature order, root first and near before
 * far, is shared by fitting, mirroring, prediction and the text format, so it can only change in
 * all of them together.
 */
#include "tools/refine/BoxMap.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>

#include "tools/support/ToolSupport.h"

namespace partdet::tools {

namespace {

// Both the writer and the reader take the row labels from here, so changing one changes the file
// format. The index is the row number used throughout.
const char* const kRowNames[4] = {"x1", "y1", "x2", "y2"};

// Row r predicts along axis r % 2 (x1, x2 along x; y1, y2 along y); rows 0
// and 1 are near edges, rows 2 and 3 far edges.
int axisOfRow(int r) { return r % 2; }

// Needs at least one node, since the root is the front of the list. Corners are inclusive, so a
// root from 11 to 30 has origin 11 and size 20, and a root one pixel wide has size 1, not 0, which
// keeps the later divisions defined.
void rootFrame(const PlacementLine& d, int axis, double& origin, double& size) {
    const NodeBox& root = d.nodes.front();
    // In double: the corners may lie anywhere in int's range.
    const double near = axis == 0 ? root.x1 : root.y1;
    const double far = axis == 0 ? root.x2 : root.y2;
    origin = near;
    size = far - near + 1.0;
}

double edgeOf(const EdgeBox& b, int r) {
    switch (r) {
        case 0: return b.x1;
        case 1: return b.y1;
        case 2: return b.x2;
        default: return b.y2;
    }
}

void setEdge(EdgeBox& b, int r, double v) {
    switch (r) {
        case 0: b.x1 = v; break;
        case 1: b.y1 = v; break;
        case 2: b.x2 = v; break;
        default: b.y2 = v; break;
    }
}

// The order is kept as listed, because comparing two such lists checks the feature layout and not
// just the set of nodes.
std::vector<int> nodeIds(const PlacementLine& d) {
    std::vector<int> ids;
    for (const NodeBox& n : d.nodes) ids.push_back(n.node);
    return ids;
}

std::string idList(const std::vector<int>& ids) {
    std::string s;
    for (int id : ids) s += (s.empty() ? "" : " ") + std::to_string(id);
    return s;
}

// Solves (A) x = y for a symmetric positive definite A (row-major, n x n)
// by Cholesky factorisation; false when A is not positive definite.
bool choleskySolve(std::vector<double> A, std::vector<double> y, std::size_t n, std::vector<double>& x) {
    for (std::size_t j = 0; j < n; ++j) {
        double d = A[j * n + j];
        for (std::size_t k = 0; k < j; ++k) d -= A[j * n + k] * A[j * n + k];
        // Written as a negation so that a NaN pivot fails as well as a zero or negative one. x is
        // left untouched in that case.
        if (!(d > 0.0)) return false;
        const double l = std::sqrt(d);
        A[j * n + j] = l;
        for (std::size_t i = j + 1; i < n; ++i) {
            double s = A[i * n + j];
            for (std::size_t k = 0; k < j; ++k) s -= A[i * n + k] * A[j * n + k];
            A[i * n + j] = s / l;
        }
    }
    // Forward substitution solves L z = y in place; entries before i already hold z when row i
    // needs them.
    for (std::size_t i = 0; i < n; ++i) {
        double s = y[i];
        for (std::size_t k = 0; k < i; ++k) s -= A[i * n + k] * y[k];
        y[i] = s / A[i * n + i];
    }
    // Back substitution solves with the transpose of L, hence the swapped index A[k * n + i]. The
    // test decrements after comparing, so the unsigned counter runs from n - 1 down to 0 without
    // wrapping.
    for (std::size_t i = n; i-- > 0;) {
        double s = y[i];
        for (std::size_t k = i + 1; k < n; ++k) s -= A[k * n + i] * y[k];
        y[i] = s / A[i * n + i];
    }
    x = std::move(y);
    return true;
}

}  // namespace

// The root's own pair comes out as 0 and (size - 1) / size: for a root from 11 to 30 that is 0 and
// 0.95. A part may lie outside the root, so values below 0 or above 1 are normal.
std::vector<double> axisFeatures(const PlacementLine& d, int axis) {
    double origin = 0, size = 1;
    rootFrame(d, axis, origin, size);
    std::vector<double> f;
    f.reserve(2 * d.nodes.size());
    for (const NodeBox& n : d.nodes) {
        f.push_back(((axis == 0 ? n.x1 : n.y1) - origin) / size);
        f.push_back(((axis == 0 ? n.x2 : n.y2) - origin) / size);
    }
    return f;
}

// Needs at least one example, as the means divide by n; fitBoxMap skips components without any.
// All rows of X must have the length of the first.
std::vector<double> fitRidgeRow(const std::vector<std::vector<double>>& X, const std::vector<double>& t,
                                double ridge) {
    const std::size_t n = X.size();
    const std::size_t m = n == 0 ? 0 : X[0].size();
    std::vector<double> mf(m, 0.0);
    double mt = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t a = 0; a < m; ++a) mf[a] += X[i][a];
        mt += t[i];
    }
    for (double& v : mf) v /= static_cast<double>(n);
    mt /= static_cast<double>(n);

    // Working with deviations from the means takes the bias out of the system, so the ridge added
    // below shrinks only the weights.
    std::vector<double> C(m * m, 0.0), c(m, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double dt = t[i] - mt;
        for (std::size_t a = 0; a < m; ++a) {
            const double da = X[i][a] - mf[a];
            c[a] += da * dt;
            for (std::size_t b = 0; b < m; ++b) C[a * m + b] += da * (X[i][b] - mf[b]);
        }
    }
    double trace = 0.0;
    for (std::size_t a = 0; a < m; ++a) {
        c[a] /= static_cast<double>(n);
        for (std::size_t b = 0; b < m; ++b) C[a * m + b] /= static_cast<double>(n);
        trace += C[a * m + a];
    }
    // Scaling by the mean diagonal entry makes the ridge independent of how widely the features
    // vary: with a trace of 0.08 over 4 features, s is 0.02 and a ridge of 0.01 adds 0.0002. A
    // single example has no variance at all, so s falls back to 1, the weights become 0 and the
    // bias is that example's target.
    const double s = trace > 0.0 ? trace / static_cast<double>(m) : 1.0;
    // The root's near feature is exactly 0 in every unmirrored example, which leaves its row and
    // column of C zero. Without a positive ridge on the diagonal such a matrix cannot be
    // factorised.
    for (std::size_t a = 0; a < m; ++a) C[a * m + a] += ridge * s;

    std::vector<double> w;
    if (!choleskySolve(C, c, m, w)) w.assign(m, 0.0);  // only for ridge 0 with degenerate features
    // With all weights 0 the bias is simply the mean target, so the failed solve still yields a
    // usable constant row.
    double b = mt;
    for (std::size_t a = 0; a < m; ++a) b -= w[a] * mf[a];
    std::vector<double> row;
    row.push_back(b);
    row.insert(row.end(), w.begin(), w.end());
    return row;
}

namespace {

// Needs a node list with at least the root, because the coefficient set below sits at index 1 or
// 2, behind the bias at index 0. The example count stays 0 until the caller sets it.
ComponentMap identityOf(int component, std::vector<int> nodes) {
    ComponentMap cm;
    cm.component = component;
    cm.nodes = std::move(nodes);
    for (int r = 0; r < 4; ++r) {
        cm.rows[static_cast<size_t>(r)].assign(1 + 2 * cm.nodes.size(), 0.0);
        // The root's near edge is feature 0, its far edge feature 1.
        cm.rows[static_cast<size_t>(r)][r < 2 ? 1 : 2] = 1.0;
    }
    return cm;
}

}  // namespace

ComponentMap identityMap(const PlacementLine& d) { return identityOf(d.component, nodeIds(d)); }

// Relies on two numbering rules of the model: the root of component c is the node with id c, and a
// node's id is its index in model.nodes. With an odd number of components the last one gets no
// pair.
std::vector<MirrorPair> mirrorPairsOf(const PartModel& model) {
    auto nodesOf = [&](int c) {
        std::vector<int> ids;
        for (const ModelNode& n : model.nodes)
            if (n.component == c && n.id != c) ids.push_back(n.id);
        std::sort(ids.begin(), ids.end());
        // The root goes in after sorting, so it leads the list even when a part has a smaller id.
        ids.insert(ids.begin(), c);
        return ids;
    };
    int components = 0;
    for (const ModelNode& n : model.nodes) components = std::max(components, n.component + 1);
    std::vector<MirrorPair> pairs;
    for (int c = 0; c + 1 < components; c += 2) {
        // A view of one component has no mirror to pool with.
        const std::vector<int>& view = model.componentView;
        // When componentView is too short to cover c + 1, the test is skipped and the two
        // components count as a pair.
        if (static_cast<std::size_t>(c + 1) < view.size() && view[static_cast<size_t>(c)] != view[static_cast<size_t>(c + 1)])
            continue;
        MirrorPair p;
        p.primary = c;
        p.mirrored = c + 1;
        p.primaryNodes = nodesOf(c);
        p.mirroredNodes = nodesOf(c + 1);
        if (p.primaryNodes.size() != p.mirroredNodes.size())
            throw ToolError("model: components " + std::to_string(c) + " and " + std::to_string(c + 1) +
                            " have different node counts, they are no mirror pair");
        for (int id : p.mirroredNodes) {
            const int m = model.nodes[static_cast<size_t>(id)].mirrorId;
            // A node without a mirror id is its own mirror image, as a part on the symmetry axis
            // would be.
            const int image = m >= 0 ? m : id;
            const auto at = std::find(p.mirroredNodes.begin(), p.mirroredNodes.end(), image);
            if (at == p.mirroredNodes.end())
                throw ToolError("model: node " + std::to_string(id) + " mirrors node " + std::to_string(image) +
                                " of another component");
            // The image is looked up within the mirrored component, and its position is then used
            // for the primary, whose list is ordered the same way. For mirrored nodes 1, 20, 21
            // where 20 and 21 mirror each other, counterpart is 0, 2, 1, so node 20 plays the role
            // of the primary's third node.
            p.counterpart.push_back(static_cast<int>(at - p.mirroredNodes.begin()));
        }
        pairs.push_back(std::move(p));
    }
    return pairs;
}

namespace {

// Features and targets of the rows of one map.
struct FitData {
    // Entry i of each of these lists belongs to the same example. Rows r and r + 2 share the
    // features of their axis, so those are stored once.
    std::array<std::vector<std::vector<double>>, 2> X;  // per axis
    std::array<std::vector<double>, 4> t;               // per row
    int count = 0;
};

// A null mirror adds the example as it stands; otherwise it is converted to the primary's frame
// first. The detection's nodes must then be in the order of mirror->mirroredNodes, which fitBoxMap
// checks beforehand.
void addExample(FitData& data, const BoxExample& e, const MirrorPair* mirror) {
    for (int axis = 0; axis < 2; ++axis) {
        std::vector<double> f = axisFeatures(e.detection, axis);
        if (mirror != nullptr) {
            std::vector<double> g(f.size());
            for (std::size_t k = 0; k < mirror->counterpart.size(); ++k) {
                const std::size_t j = static_cast<std::size_t>(mirror->counterpart[k]);
                // Along x a node spanning 0.1 to 0.4 becomes one spanning 0.6 to 0.9, so the new
                // near edge comes from the old far edge. Along y only the node's position in the
                // list changes.
                g[2 * j] = axis == 0 ? 1.0 - f[2 * k + 1] : f[2 * k];
                g[2 * j + 1] = axis == 0 ? 1.0 - f[2 * k] : f[2 * k + 1];
            }
            f = std::move(g);
        }
        data.X[static_cast<size_t>(axis)].push_back(std::move(f));
    }
    for (int r = 0; r < 4; ++r) {
        const int axis = axisOfRow(r);
        double origin = 0, size = 1;
        rootFrame(e.detection, axis, origin, size);
        // Mirrored along x, the far edge becomes the near one.
        const bool swap = mirror != nullptr && axis == 0;
        // The target gets the same reflection as the features: for row 0 the true x2 is read, and
        // 0.7 in the root's frame becomes a near edge at 0.3. Reflecting only one of the two would
        // teach the map a false relation.
        const double v = (edgeOf(e.truth, swap ? (r + 2) % 4 : r) - origin) / size;
        data.t[static_cast<size_t>(r)].push_back(swap ? 1.0 - v : v);
    }
    ++data.count;
}

void fitRows(ComponentMap& cm, const FitData& data, double ridge) {
    for (int r = 0; r < 4; ++r)
        cm.rows[static_cast<size_t>(r)] =
            fitRidgeRow(data.X[static_cast<size_t>(axisOfRow(r))], data.t[static_cast<size_t>(r)], ridge);
}

// The primary's map read through the mirror (see the header).
void mirrorRows(ComponentMap& out, const ComponentMap& primary, const MirrorPair& pair) {
    for (int r = 0; r < 4; ++r) {
        const bool xAxis = axisOfRow(r) == 0;
        const std::vector<double>& src = primary.rows[static_cast<size_t>(xAxis ? (r + 2) % 4 : r)];
        std::vector<double>& row = out.rows[static_cast<size_t>(r)];
        row.assign(src.size(), 0.0);
        double sum = 0.0;
        for (std::size_t a = 1; a < src.size(); ++a) sum += src[a];
        row[0] = xAxis ? 1.0 - src[0] - sum : src[0];
        for (std::size_t k = 0; k < pair.counterpart.size(); ++k) {
            const std::size_t j = static_cast<std::size_t>(pair.counterpart[k]);
            // Here k counts the mirrored component's nodes and j the primary's, the same direction
            // as in addExample. The offset of 1 picks the opposite edge's coefficient on the x
            // axis.
            row[1 + 2 * k] = src[1 + 2 * j + (xAxis ? 1 : 0)];
            row[2 + 2 * k] = src[2 + 2 * j - (xAxis ? 1 : 0)];
        }
    }
}

}  // namespace

BoxMap fitBoxMap(const std::vector<BoxExample>& examples, double ridge, int minExamples,
                 const std::vector<MirrorPair>& pairs) {
    // Holds pointers into `examples`, which stays unchanged for the whole call.
    std::map<int, std::vector<const BoxExample*>> byComponent;
    for (const BoxExample& e : examples) {
        if (e.detection.nodes.empty())
            throw ToolError("line " + std::to_string(e.detection.lineNumber) + ": a detection without nodes");
        std::vector<const BoxExample*>& list = byComponent[e.detection.component];
        // Comparing with the first example of the component is enough to make all of its lists
        // equal, and it lets checkNodes look at that first one alone.
        if (!list.empty() && nodeIds(list.front()->detection) != nodeIds(e.detection))
            throw ToolError("line " + std::to_string(e.detection.lineNumber) + ": component " +
                            std::to_string(e.detection.component) + " lists nodes " + idList(nodeIds(e.detection)) +
                            ", line " + std::to_string(list.front()->detection.lineNumber) + " lists " +
                            idList(nodeIds(list.front()->detection)));
        list.push_back(&e);
    }
    auto checkNodes = [&](int component, const std::vector<int>& expected) {
        auto it = byComponent.find(component);
        if (it != byComponent.end() && nodeIds(it->second.front()->detection) != expected)
            throw ToolError("line " + std::to_string(it->second.front()->detection.lineNumber) + ": component " +
                            std::to_string(component) + " lists nodes " +
                            idList(nodeIds(it->second.front()->detection)) + ", the model has " + idList(expected));
    };

    BoxMap map;
    map.ridge = ridge;
    std::map<int, ComponentMap> fitted;
    for (const MirrorPair& pair : pairs) {
        checkNodes(pair.primary, pair.primaryNodes);
        checkNodes(pair.mirrored, pair.mirroredNodes);
        FitData data;
        // Either side may be absent; the examples of one are enough to give both components a map.
        for (const int c : {pair.primary, pair.mirrored}) {
            auto it = byComponent.find(c);
            if (it == byComponent.end()) continue;
            for (const BoxExample* e : it->second) addExample(data, *e, c == pair.mirrored ? &pair : nullptr);
        }
        if (data.count == 0) continue;
        ComponentMap primary = identityOf(pair.primary, pair.primaryNodes);
        ComponentMap mirrored = identityOf(pair.mirrored, pair.mirroredNodes);
        primary.examples = mirrored.examples = data.count;
        // The threshold applies to the pooled count: 6 and 5 examples reach a minimum of 10
        // together though neither does alone. Below it both keep the identity map but still report
        // the count.
        if (data.count >= minExamples) {
            fitRows(primary, data, ridge);
            mirrorRows(mirrored, primary, pair);
        }
        fitted[pair.primary] = std::move(primary);
        fitted[pair.mirrored] = std::move(mirrored);
    }
    for (const auto& entry : byComponent) {
        // Components already handled through a pair must not be fitted again on their own examples
        // only.
        if (fitted.count(entry.first) != 0) continue;
        const std::vector<const BoxExample*>& list = entry.second;
        ComponentMap cm = identityMap(list.front()->detection);
        cm.examples = static_cast<int>(list.size());
        if (cm.examples >= minExamples) {
            FitData data;
            for (const BoxExample* e : list) addExample(data, *e, nullptr);
            fitRows(cm, data, ridge);
        }
        fitted[entry.first] = std::move(cm);
    }
    // std::map iterates by key, which puts the components in increasing order.
    for (auto& entry : fitted) map.components.push_back(std::move(entry.second));
    return map;
}

void addIdentityMaps(BoxMap& map, const std::vector<PlacementLine>& detections) {
    for (const PlacementLine& d : detections) {
        // A row without nodes would hold only its bias, leaving no place for the root's
        // coefficient in the identity map.
        if (d.nodes.empty()) continue;
        // The search also sees maps added earlier in this loop, so a component gets one map
        // however many detections it has.
        const bool present = std::any_of(map.components.begin(), map.components.end(),
                                         [&](const ComponentMap& c) { return c.component == d.component; });
        if (!present) map.components.push_back(identityMap(d));
    }
    std::sort(map.components.begin(), map.components.end(),
              [](const ComponentMap& a, const ComponentMap& b) { return a.component < b.component; });
}

EdgeBox predictEdges(const BoxMap& map, const PlacementLine& d) {
    const std::string where = "line " + std::to_string(d.lineNumber) + ": ";
    const ComponentMap* cm = nullptr;
    for (const ComponentMap& c : map.components)
        if (c.component == d.component) cm = &c;
    if (cm == nullptr)
        throw ToolError(where + "the box map has no component " + std::to_string(d.component) +
                        " (it was trained with another model, or no training object was found by that component)");
    // Equal node lists also ensure that the row has a coefficient for each feature, as the loop
    // below indexes the row by the feature count.
    if (cm->nodes != nodeIds(d))
        throw ToolError(where + "component " + std::to_string(d.component) + " lists nodes " + idList(nodeIds(d)) +
                        ", the box map expects " + idList(cm->nodes));
    EdgeBox out;
    for (int r = 0; r < 4; ++r) {
        const int axis = axisOfRow(r);
        const std::vector<double> f = axisFeatures(d, axis);
        const std::vector<double>& row = cm->rows[static_cast<size_t>(r)];
        double v = row[0];
        for (std::size_t a = 0; a < f.size(); ++a) v += row[a + 1] * f[a];
        double origin = 0, size = 1;
        rootFrame(d, axis, origin, size);
        // Undoes the scaling of axisFeatures: with origin 11 and size 20, a value of 0.95 lands on
        // pixel 30.
        setEdge(out, r, origin + size * v);
    }
    return out;
}

EdgeBox predictBox(const BoxMap& map, const PlacementLine& d) {
    const EdgeBox e = predictEdges(map, d);
    // A prediction that overflowed to NaN (inf - inf) gets the near bound.
    auto fit = [](double v, double lo, double hi) {
        return std::isnan(v) ? lo : std::clamp(std::round(v), lo, hi);
    };
    // Bounds in double, so that width + 1 cannot overflow for any int width.
    const double w = d.width, h = d.height;
    EdgeBox b;
    b.x1 = fit(e.x1, 1, w + 1);
    b.y1 = fit(e.y1, 1, h + 1);
    // In a picture 100 wide, edges 40 and 30 become 40 and 39, and a box wholly to the right
    // becomes 101 and 100. As x1 is at most w + 1, raising x2 to x1 - 1 cannot push it past w.
    b.x2 = std::max(fit(e.x2, 0, w), b.x1 - 1);
    b.y2 = std::max(fit(e.y2, 0, h), b.y1 - 1);
    return b;
}

void writeBoxMap(const std::string& path, const BoxMap& map) {
    std::ostringstream out;
    char buf[40];
    out << "# box map: per component, box edges predicted from node boxes in the root's frame;\n"
           "# rows x1 y1 x2 y2: bias, then per node the near and far edge coefficients\n";
    // 17 significant digits are enough for a double to be read back exactly, so a stored map
    // predicts the same as the one just fitted.
    std::snprintf(buf, sizeof buf, "%.17g", map.ridge);
    out << "boxmap 1 ridge " << buf << " components " << map.components.size() << "\n";
    for (const ComponentMap& c : map.components) {
        out << "component " << c.component << " examples " << c.examples << " nodes " << c.nodes.size();
        for (int id : c.nodes) out << ' ' << id;
        out << "\n";
        for (int r = 0; r < 4; ++r) {
            out << kRowNames[r];
            for (double v : c.rows[static_cast<size_t>(r)]) {
                std::snprintf(buf, sizeof buf, "%.17g", v);
                out << ' ' << buf;
            }
            out << "\n";
        }
    }
    writeTextFileReplacing(path, out.str());
}

// Flattens the file into one list of words and parses it from front to back, so line breaks and
// spacing carry no meaning. Only a line whose first word starts with # is a comment; a # later in
// a line is treated as data and will be rejected.
BoxMap readBoxMap(const std::string& path) {
    std::vector<std::string> words;
    for (const std::string& line : readLines(path)) {
        std::vector<std::string> w = splitWords(line);
        if (w.empty() || w[0][0] == '#') continue;
        words.insert(words.end(), w.begin(), w.end());
    }
    std::size_t pos = 0;
    // Returns the error instead of throwing it, so that each call site shows its own throw.
    auto fail = [&](const std::string& what) -> ToolError {
        return ToolError("box map '" + path + "': " + what);
    };
    auto expectWord = [&](const char* word) {
        if (pos >= words.size() || words[pos] != word)
            throw fail(std::string("expected '") + word + "', found " +
                       (pos < words.size() ? "'" + words[pos] + "'" : "the end of the file"));
        ++pos;
    };
    auto integer = [&](const char* what) {
        int v = 0;
        if (pos >= words.size() || !parseInt(words[pos], v))
            throw fail(std::string(what) + ": expected an integer, found " +
                       (pos < words.size() ? "'" + words[pos] + "'" : "the end of the file"));
        ++pos;
        return v;
    };
    auto real = [&](const char* what) {
        double v = 0;
        // Infinity and NaN are refused even if they parse, since one such coefficient would spoil
        // every box of its component.
        if (pos >= words.size() || !parseDouble(words[pos], v) || !std::isfinite(v))
            throw fail(std::string(what) + ": expected a finite number, found " +
                       (pos < words.size() ? "'" + words[pos] + "'" : "the end of the file"));
        ++pos;
        return v;
    };

    BoxMap map;
    expectWord("boxmap");
    if (integer("version") != 1) throw fail("unknown version (this program reads version 1)");
    expectWord("ridge");
    map.ridge = real("ridge");
    expectWord("components");
    const int count = integer("component count");
    if (count < 0) throw fail("negative component count");
    for (int i = 0; i < count; ++i) {
        ComponentMap c;
        expectWord("component");
        c.component = integer("component");
        // Prediction finds a map by component number alone, so a second entry with the same number
        // would be ambiguous.
        for (const ComponentMap& seen : map.components)
            if (seen.component == c.component) throw fail("component " + std::to_string(c.component) + " appears twice");
        expectWord("examples");
        c.examples = integer("examples");
        expectWord("nodes");
        const int nodes = integer("node count");
        if (nodes < 1) throw fail("component " + std::to_string(c.component) + ": needs at least the root node");
        for (int n = 0; n < nodes; ++n) c.nodes.push_back(integer("node id"));
        for (int r = 0; r < 4; ++r) {
            expectWord(kRowNames[r]);
            // The node count read above fixes the row length: 3 nodes mean 7 numbers, the bias and
            // 6 coefficients. A row that is too short fails here on the next label, one that is
            // too long fails at the next expectWord or at the final check.
            for (int a = 0; a < 1 + 2 * nodes; ++a) c.rows[static_cast<size_t>(r)].push_back(real(kRowNames[r]));
        }
        map.components.push_back(std::move(c));
    }
    // Also catches a header whose component count is smaller than the number of components that
    // follow.
    if (pos != words.size()) throw fail("unexpected '" + words[pos] + "' after the last component");
    return map;
}

}  // namespace partdet::tools
