/*
 * Learns, per component, a linear map from node boxes to the edges of an object's box, applies it
 * to new detections, and stores it as text. Fitting and prediction both work in the frame of the
 * first node, the root, so a row learned at one position and scale carries over to others.
 * fitBoxMap builds features and targets and solves one ridge regression per edge; predictEdges
 * evaluates those rows and predictBox turns the result into whole pixels inside the picture.
 * Coefficients are matched to nodes by position alone, so the node lists must agree in content and
 * order, which both fitting and prediction check.
 */
#include "tools/BoxMap.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>

#include "tools/ToolSupport.h"

namespace partdet::tools {

namespace {

// Indexed by row number, and also the literal words of the file format: writeBoxMap prints them
// and readBoxMap demands them in this order.
const char* const kRowNames[4] = {"x1", "y1", "x2", "y2"};

// Row r predicts along axis r % 2 (x1, x2 along x; y1, y2 along y); rows 0
// and 1 are near edges, rows 2 and 3 far edges.
int axisOfRow(int r) { return r % 2; }

// Corners are inclusive, hence the + 1: a root from 10 to 29 gives origin 10 and size 20. The node
// list must not be empty, and callers divide by the size.
void rootFrame(const PlacementLine& d, int axis, double& origin, double& size) {
    const NodeBox& root = d.nodes.front();
    // In double: the corners may lie anywhere in int's range.
    const double near = axis == 0 ? root.x1 : root.y1;
    const double far = axis == 0 ? root.x2 : root.y2;
    origin = near;
    size = far - near + 1.0;
}

// Must keep the same row-to-edge mapping as setEdge, since fitting reads the truth here and
// prediction writes through the other.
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

// Keeps the order of the detection, so comparing two results also tells apart the same nodes
// listed in a different order.
std::vector<int> nodeIds(const PlacementLine& d) {
    std::vector<int> ids;
    for (const NodeBox& n : d.nodes) ids.push_back(n.node);
    return ids;
}

// The separator depends on whether anything was written yet, so {3, 5} gives "3 5" without a
// leading blank.
std::string idList(const std::vector<int>& ids) {
    std::string s;
    for (int id : ids) s += (s.empty() ? "" : " ") + std::to_string(id);
    return s;
}

// Solves (A) x = y for a symmetric positive definite A (row-major, n x n)
// by Cholesky factorisation; false when A is not positive definite.
bool choleskySolve(std::vector<double> A, std::vector<double> y, std::size_t n, std::vector<double>& x) {
    // The factor L overwrites the lower triangle of the local copy of A, column by column; the
    // upper triangle is not read at all.
    for (std::size_t j = 0; j < n; ++j) {
        double d = A[j * n + j];
        for (std::size_t k = 0; k < j; ++k) d -= A[j * n + k] * A[j * n + k];
        // Written as a negated test so that a NaN pivot fails too. On failure x is left untouched.
        if (!(d > 0.0)) return false;
        const double l = std::sqrt(d);
        A[j * n + j] = l;
        for (std::size_t i = j + 1; i < n; ++i) {
            double s = A[i * n + j];
            for (std::size_t k = 0; k < j; ++k) s -= A[i * n + k] * A[j * n + k];
            A[i * n + j] = s / l;
        }
    }
    // Forward substitution, L z = y, in place. With n = 1, A = 4 and y = 8, l is 2 and z becomes
    // 4; the backward pass then gives x = 2.
    for (std::size_t i = 0; i < n; ++i) {
        double s = y[i];
        for (std::size_t k = 0; k < i; ++k) s -= A[i * n + k] * y[k];
        y[i] = s / A[i * n + i];
    }
    // Backward substitution with L transposed, hence the swapped index A[k * n + i]. The loop
    // tests before it decrements, so the unsigned i runs from n - 1 down to 0 and stops.
    for (std::size_t i = n; i-- > 0;) {
        double s = y[i];
        for (std::size_t k = i + 1; k < n; ++k) s -= A[k * n + i] * y[k];
        y[i] = s / A[i * n + i];
    }
    x = std::move(y);
    return true;
}

}  // namespace

// Node k fills features 2k (near edge) and 2k + 1 (far edge), in units of the root's size. With a
// root from 10 to 29 and a second node from 20 to 24, the result is 0, 0.95, 0.5, 0.7.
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

// Returns the bias followed by one weight per feature. Features and target are centred first, so
// the ridge shrinks only the weights and not the bias. X needs at least one row, because the means
// divide by n, and its rows must have equal length.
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

    // C is the covariance of the features, c their covariance with the target. The root's near
    // edge is feature 0 and has the value 0 in each example, so its row of C is zero and only a
    // positive ridge makes the system solvable.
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
    // Scaling by the mean variance makes the ridge relative: a trace of 0.6 over 6 features gives
    // s = 0.1, so ridge 0.01 adds 0.001 to the diagonal. Without any variance, as with a single
    // example, s = 1 keeps the added term above zero for a positive ridge; the weights are then 0
    // and the row predicts the mean target.
    const double s = trace > 0.0 ? trace / static_cast<double>(m) : 1.0;
    for (std::size_t a = 0; a < m; ++a) C[a * m + a] += ridge * s;

    std::vector<double> w;
    if (!choleskySolve(C, c, m, w)) w.assign(m, 0.0);  // only for ridge 0 with degenerate features
    // Undoes the centring: at the mean features the row yields exactly the mean target.
    double b = mt;
    for (std::size_t a = 0; a < m; ++a) b -= w[a] * mf[a];
    std::vector<double> row;
    row.push_back(b);
    row.insert(row.end(), w.begin(), w.end());
    return row;
}

// Builds a map that returns the root's own box. For a root from 10 to 29 the far row evaluates to
// 0.95, and 10 + 20 * 0.95 = 29. The detection must have at least one node, or the index below
// would run past the row.
ComponentMap identityMap(const PlacementLine& d) {
    ComponentMap cm;
    cm.component = d.component;
    cm.nodes = nodeIds(d);
    for (int r = 0; r < 4; ++r) {
        cm.rows[static_cast<size_t>(r)].assign(1 + 2 * cm.nodes.size(), 0.0);
        // The root's near edge is feature 0, its far edge feature 1.
        cm.rows[static_cast<size_t>(r)][r < 2 ? 1 : 2] = 1.0;
    }
    return cm;
}

// Every component that occurs gets an entry, in ascending order because std::map iterates by key.
// The lists hold pointers into the caller's examples, which must stay in place during the call.
BoxMap fitBoxMap(const std::vector<BoxExample>& examples, double ridge, int minExamples) {
    std::map<int, std::vector<const BoxExample*>> byComponent;
    for (const BoxExample& e : examples) {
        if (e.detection.nodes.empty())
            throw ToolError("line " + std::to_string(e.detection.lineNumber) + ": a detection without nodes");
        std::vector<const BoxExample*>& list = byComponent[e.detection.component];
        // The first example of a component sets the node list the others must repeat, since one
        // column of X has to mean the same node edge in all rows.
        if (!list.empty() && nodeIds(list.front()->detection) != nodeIds(e.detection))
            throw ToolError("line " + std::to_string(e.detection.lineNumber) + ": component " +
                            std::to_string(e.detection.component) + " lists nodes " + idList(nodeIds(e.detection)) +
                            ", line " + std::to_string(list.front()->detection.lineNumber) + " lists " +
                            idList(nodeIds(list.front()->detection)));
        list.push_back(&e);
    }
    BoxMap map;
    map.ridge = ridge;
    for (const auto& entry : byComponent) {
        const std::vector<const BoxExample*>& list = entry.second;
        // Starts from the identity, which stays when there are too few examples: 12 examples with
        // minExamples 20 keep the root's box but still record 12.
        ComponentMap cm = identityMap(list.front()->detection);
        cm.examples = static_cast<int>(list.size());
        if (cm.examples >= minExamples) {
            // Features depend on the axis only, so one matrix per axis serves both its near and
            // its far row.
            std::array<std::vector<std::vector<double>>, 2> X;
            for (const BoxExample* e : list)
                for (int axis = 0; axis < 2; ++axis) X[static_cast<size_t>(axis)].push_back(axisFeatures(e->detection, axis));
            for (int r = 0; r < 4; ++r) {
                const int axis = axisOfRow(r);
                std::vector<double> t;
                for (const BoxExample* e : list) {
                    double origin = 0, size = 1;
                    rootFrame(e->detection, axis, origin, size);
                    // The target uses the same frame as the features: a true edge at 39 with a
                    // root from 10 to 29 becomes 1.45, and predictEdges turns it back with 10 + 20
                    // * 1.45.
                    t.push_back((edgeOf(e->truth, r) - origin) / size);
                }
                cm.rows[static_cast<size_t>(r)] = fitRidgeRow(X[static_cast<size_t>(axis)], t, ridge);
            }
        }
        map.components.push_back(std::move(cm));
    }
    return map;
}

// Gives components without an entry the identity map, so that predictEdges finds them; existing
// entries are not changed. The first detection of a new component fixes its node list.
void addIdentityMaps(BoxMap& map, const std::vector<PlacementLine>& detections) {
    for (const PlacementLine& d : detections) {
        if (d.nodes.empty()) continue;
        const bool present = std::any_of(map.components.begin(), map.components.end(),
                                         [&](const ComponentMap& c) { return c.component == d.component; });
        if (!present) map.components.push_back(identityMap(d));
    }
    // Additions go to the end, so sorting restores the ascending order fitBoxMap produces.
    std::sort(map.components.begin(), map.components.end(),
              [](const ComponentMap& a, const ComponentMap& b) { return a.component < b.component; });
}

// Returns unrounded edges that may lie outside the picture; predictBox does the rounding and
// clamping.
EdgeBox predictEdges(const BoxMap& map, const PlacementLine& d) {
    const std::string where = "line " + std::to_string(d.lineNumber) + ": ";
    const ComponentMap* cm = nullptr;
    for (const ComponentMap& c : map.components)
        if (c.component == d.component) cm = &c;
    if (cm == nullptr)
        throw ToolError(where + "the box map has no component " + std::to_string(d.component) +
                        " (it was trained with another model, or no training object was found by that component)");
    // Also guards the loop below: equal lists mean a root exists and the row has a coefficient for
    // each feature.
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
        setEdge(out, r, origin + size * v);
    }
    return out;
}

// A near edge may reach one past the picture and a far edge may drop to 0, so a box wholly outside
// comes out empty: at width 100, edges 120 and 130 become 101 and 100.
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
    // Crossed edges collapse to an empty box instead of a negative extent: 50.4 and 40.2 give x1 =
    // 50 and x2 = 49. x1 must therefore be set first.
    b.x2 = std::max(fit(e.x2, 0, w), b.x1 - 1);
    b.y2 = std::max(fit(e.y2, 0, h), b.y1 - 1);
    return b;
}

// The text is built in memory and handed over in one piece. Seventeen significant digits let each
// finite double read back as the same value.
void writeBoxMap(const std::string& path, const BoxMap& map) {
    std::ostringstream out;
    char buf[40];
    out << "# box map: per component, box edges predicted from node boxes in the root's frame;\n"
           "# rows x1 y1 x2 y2: bias, then per node the near and far edge coefficients\n";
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

// Joins all lines into one stream of words, so line breaks carry no meaning beyond ending a
// comment. A '#' starts a comment only at the first word of a line.
BoxMap readBoxMap(const std::string& path) {
    std::vector<std::string> words;
    for (const std::string& line : readLines(path)) {
        std::vector<std::string> w = splitWords(line);
        if (w.empty() || w[0][0] == '#') continue;
        words.insert(words.end(), w.begin(), w.end());
    }
    std::size_t pos = 0;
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
        if (pos >= words.size() || !parseDouble(words[pos], v) || !std::isfinite(v))
            throw fail(std::string(what) + ": expected a finite number, found " +
                       (pos < words.size() ? "'" + words[pos] + "'" : "the end of the file"));
        ++pos;
        return v;
    };

    BoxMap map;
    expectWord("boxmap");
    // Checked before anything else is interpreted, as another version could arrange the words
    // after it differently.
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
        // predictEdges selects by component number alone, so a second entry would make the choice
        // ambiguous.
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
            // One bias and two coefficients per node: 3 nodes need 7 numbers. A row that is too
            // short fails here, on the next row's name.
            for (int a = 0; a < 1 + 2 * nodes; ++a) c.rows[static_cast<size_t>(r)].push_back(real(kRowNames[r]));
        }
        map.components.push_back(std::move(c));
    }
    // Catches a component count that is too small, which would otherwise drop the remaining
    // components silently.
    if (pos != words.size()) throw fail("unexpected '" + words[pos] + "' after the last component");
    return map;
}

}  // namespace partdet::tools
