/*
 * Draws a part model as one picture, with a row for each root. A row shows the root's filter, a
 * panel for each deeper level that has parts, and a tile per part for its deformation cost.
 * renderModelPicture first validates the model, then places the parts of each tree relative to
 * their root, measures the rows and finally draws them. The measuring and drawing passes repeat
 * the same layout arithmetic, so a change to gaps, panels or tiles has to be made in both.
 */
#include "tools/show/ModelPicture.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "tools/support/ToolSupport.h"

namespace partdet::tools {

namespace {

constexpr double kPi = 3.14159265358979323846;
const Rgb kBackground{32, 32, 40};
const Rgb kPanel{0, 0, 0};
const Rgb kTextColour{230, 230, 230};
// Nine colours; the modulo 9 where colours are picked must follow this count.
const Rgb kPalette[] = {{255, 80, 80},  {80, 200, 255}, {120, 255, 120}, {255, 200, 60}, {230, 120, 255},
                        {255, 140, 40}, {60, 255, 220}, {255, 90, 180},  {180, 180, 255}};

// Counted from the root's top-left corner, so a root stays at 0, 0.
struct Placed {
    int x = 0, y = 0;  // top-left cell in the node's level grid
};

// Runs before anything else because the drawing code indexes nodes, levels and weights without
// further checks. Requiring a child to lie exactly one level below its parent also rules out
// cycles, so the walk over children ends.
void checkModel(const PartModel& model) {
    int n = static_cast<int>(model.nodes.size());
    if (n == 0) throw ToolError("the model has no node");
    if (model.levelCount < 1 || static_cast<int>(model.levelOctave.size()) < model.levelCount)
        throw ToolError("the model's level table is inconsistent");
    for (int i = 0; i < n; ++i) {
        const ModelNode& node = model.nodes[static_cast<size_t>(i)];
        if (node.level < 0 || node.level >= model.levelCount)
            throw ToolError("node " + std::to_string(i) + " has level " + std::to_string(node.level) +
                            " outside the model's levels");
        // Guarantees that the plane offsets in cellOrientationStrengths stay inside the weights.
        if (node.width < 1 || node.height < 1 ||
            node.hogWeights.size() != static_cast<size_t>(node.width) * static_cast<size_t>(node.height) * HogPlaneCount)
            throw ToolError("node " + std::to_string(i) + " has an appearance filter of the wrong size");
        // Roots are exempt: deformation pictures, which read four weights, are drawn for parts
        // alone.
        if (node.level > 0 && node.shapeWeights.size() != 4)
            throw ToolError("part node " + std::to_string(i) + " does not have four deformation weights");
        for (int c : node.children)
            if (c < 0 || c >= n || model.nodes[static_cast<size_t>(c)].level != node.level + 1)
                throw ToolError("node " + std::to_string(i) + " has an invalid child " + std::to_string(c));
    }
}

// How many cells of this level fit along one cell of level 0. An octave difference of 2 gives 4;
// the clamp limits the result to 1 to 16.
int levelFactor(const PartModel& model, int level) {
    int octaves = model.levelOctave[static_cast<size_t>(level)] - model.levelOctave[0];
    return 1 << std::clamp(octaves, 0, 4);
}

// Returns 0 when no weight is positive, which makes drawGlyph draw nothing.
double filterMaximum(const ModelNode& node) {
    double best = 0.0;
    double s[HogInsensitiveCount];
    for (int r = 0; r < node.height; ++r)
        for (int c = 0; c < node.width; ++c) {
            cellOrientationStrengths(node, c, r, s);
            for (double v : s) best = std::max(best, v);
        }
    return best;
}

// Draws a star of strokes per cell, brighter for stronger orientations. The normaliser is the
// strength shown as full white; passing one value for several filters makes their brightness
// comparable.
void drawGlyph(Canvas& canvas, const ModelNode& node, int x0, int y0, double cellPx, double normaliser) {
    if (normaliser <= 0.0) return;
    double s[HogInsensitiveCount];
    for (int r = 0; r < node.height; ++r)
        for (int c = 0; c < node.width; ++c) {
            cellOrientationStrengths(node, c, r, s);
            int order[HogInsensitiveCount];
            for (int o = 0; o < HogInsensitiveCount; ++o) order[o] = o;
            // Weakest first, so that stronger strokes are painted over weaker ones where they
            // cross at the centre.
            std::sort(order, order + HogInsensitiveCount, [&](int a, int b) { return s[a] < s[b]; });
            double cx = x0 + (c + 0.5) * cellPx, cy = y0 + (r + 0.5) * cellPx;
            double half = cellPx * 0.5;
            for (int k = 0; k < HogInsensitiveCount; ++k) {
                int o = order[k];
                double v = std::min(s[o] / normaliser, 1.0);
                // Strokes at or below 2 % of the maximum would be nearly black on the black panel.
                if (v <= 0.02) continue;
                // Bins are 20 degrees apart. The quarter turn makes bin 0, a horizontal gradient,
                // a vertical stroke, the way the edge itself runs.
                double angle = o * 20.0 * kPi / 180.0 + kPi / 2.0;  // across the gradient
                double dx = std::cos(angle) * half, dy = std::sin(angle) * half;
                auto g = static_cast<unsigned char>(std::lround(255.0 * v));
                canvas.thickLine(cx - dx, cy - dy, cx + dx, cy + dy, std::max(1.0, cellPx / 10.0), Rgb{g, g, g});
            }
        }
}

// Maps the cost of moving a part by up to its own size less one cell in each direction: a part 3
// cells wide gives offsets -2 to 2, hence 5 columns.
Canvas deformationPicture(const ModelNode& node, int cellPx) {
    int hx = node.width - 1, hy = node.height - 1;
    int w = 2 * hx + 1, h = 2 * hy + 1;
    Canvas pic(w * cellPx, h * cellPx, kPanel);
    const std::vector<double>& d = node.shapeWeights;
    // The linear terms are subtracted, so they shift the cheapest offset away from the anchor:
    // d[0] = 0.1 and d[1] = 0.2 cost 0 at dx = 0, -0.1 at dx = 1 and 0 again at dx = 2.
    auto cost = [&](int dx, int dy) { return d[0] * dx * dx - d[1] * dx + d[2] * dy * dy - d[3] * dy; };
    double lo = 0.0, hi = 0.0;
    bool first = true;
    for (int dy = -hy; dy <= hy; ++dy)
        for (int dx = -hx; dx <= hx; ++dx) {
            double v = cost(dx, dy);
            if (first || v < lo) lo = v;
            if (first || v > hi) hi = v;
            first = false;
        }
    for (int dy = -hy; dy <= hy; ++dy)
        for (int dx = -hx; dx <= hx; ++dx) {
            // A constant cost, as with a part of a single cell, would divide by zero; it is drawn
            // white throughout.
            double v = hi > lo ? (cost(dx, dy) - lo) / (hi - lo) : 0.0;
            // Inverted, so bright cells are cheap offsets and the dearest is black.
            auto g = static_cast<unsigned char>(std::lround(255.0 * (1.0 - v)));
            int px = (dx + hx) * cellPx, py = (dy + hy) * cellPx;
            pic.fillRect(px, py, px + cellPx - 1, py + cellPx - 1, Rgb{g, g, g});
        }
    // Mark the anchor position.
    int ax = hx * cellPx, ay = hy * cellPx;
    pic.rect(ax, ay, ax + cellPx - 1, ay + cellPx - 1, Rgb{255, 60, 60});
    return pic;
}

}  // namespace

// Weights lie plane after plane, row by row within a plane. An orientation adds up its two
// sensitive planes, o and o + HogInsensitiveCount, and its insensitive one. Negative weights are
// cut to zero one by one so they cannot cancel positive ones: 0.5, -0.3 and 0.2 give 0.7.
void cellOrientationStrengths(const ModelNode& node, int column, int row, double strengths[HogInsensitiveCount]) {
    size_t plane = static_cast<size_t>(node.width) * static_cast<size_t>(node.height);
    size_t at = static_cast<size_t>(row) * static_cast<size_t>(node.width) + static_cast<size_t>(column);
    for (int o = 0; o < HogInsensitiveCount; ++o) {
        double a = node.hogWeights[static_cast<size_t>(HogSensitiveFirst + o) * plane + at];
        double b = node.hogWeights[static_cast<size_t>(HogSensitiveFirst + o + HogInsensitiveCount) * plane + at];
        double c = node.hogWeights[static_cast<size_t>(HogInsensitiveFirst + o) * plane + at];
        strengths[o] = std::max(a, 0.0) + std::max(b, 0.0) + std::max(c, 0.0);
    }
}

// The canvas needs its size at construction, so the rows are laid out completely before the first
// pixel is drawn.
Canvas renderModelPicture(const PartModel& model, const std::string& title, int rootCellPixels) {
    checkModel(model);
    const int margin = 12, gap = 16, font = 13;
    // Root cells are never drawn smaller than 4 pixels, whatever the caller asks for.
    const int cp = std::max(rootCellPixels, 4);
    int n = static_cast<int>(model.nodes.size());

    // Roots: nodes whose level is 0, in id order (the root group lists them).
    std::vector<int> roots;
    for (int i = 0; i < n; ++i)
        if (model.nodes[static_cast<size_t>(i)].level == 0) roots.push_back(i);

    // Place every node of each tree.
    std::vector<Placed> place(static_cast<size_t>(n));
    // Root of the tree a node belongs to; -1 means not reached. A part that no root leads to keeps
    // -1 and appears in no row.
    std::vector<int> owner(static_cast<size_t>(n), -1);
    for (int r : roots) {
        std::vector<int> stack = {r};
        owner[static_cast<size_t>(r)] = r;
        while (!stack.empty()) {
            int id = stack.back();
            stack.pop_back();
            const ModelNode& node = model.nodes[static_cast<size_t>(id)];
            for (int c : node.children) {
                // Catches a node shared by two parents and one listed twice by the same parent;
                // either would otherwise be placed again.
                if (owner[static_cast<size_t>(c)] != -1) throw ToolError("node " + std::to_string(c) + " has two parents");
                const ModelNode& child = model.nodes[static_cast<size_t>(c)];
                // Scales the parent's position to the child's finer grid before adding the anchor:
                // parent x = 3, g = 2 and anchor 1 give 7. The parent's place is final by now,
                // because a node is pushed after its own place is set.
                int g = levelFactor(model, child.level) / levelFactor(model, node.level);
                place[static_cast<size_t>(c)].x = place[static_cast<size_t>(id)].x * g + child.anchorX;
                place[static_cast<size_t>(c)].y = place[static_cast<size_t>(id)].y * g + child.anchorY;
                owner[static_cast<size_t>(c)] = r;
                stack.push_back(c);
            }
        }
    }

    struct RowLayout {
        int root;
        int panelW, panelH;
        std::vector<std::vector<int>> levels;  // parts per level >= 1
        std::vector<int> parts;                // all parts in id order
        int deformCell;
        int deformCols, deformW, deformH;
        int width, height;
    };
    std::vector<RowLayout> rows;
    int pictureW = Canvas::textWidth(title, font) + 2 * margin;
    int totalH = margin + Canvas::textHeight(title, font) + gap;
    for (int r : roots) {
        RowLayout row;
        row.root = r;
        const ModelNode& rootNode = model.nodes[static_cast<size_t>(r)];
        row.panelW = rootNode.width * cp;
        row.panelH = rootNode.height * cp;
        // Indexed by level directly; entry 0 stays empty because parts start at level 1.
        row.levels.assign(static_cast<size_t>(model.levelCount), {});
        for (int i = 0; i < n; ++i)
            if (owner[static_cast<size_t>(i)] == r && i != r) {
                row.levels[static_cast<size_t>(model.nodes[static_cast<size_t>(i)].level)].push_back(i);
                row.parts.push_back(i);
            }
        int levelPanels = 0;
        // Levels without parts take no panel, matching the skip in the drawing loop.
        for (int l = 1; l < model.levelCount; ++l)
            if (!row.levels[static_cast<size_t>(l)].empty()) ++levelPanels;
        // Deformation pictures: squares of about 48 pixels in a grid beside the panels.
        int maxSpan = 1;
        for (int p : row.parts) {
            const ModelNode& node = model.nodes[static_cast<size_t>(p)];
            maxSpan = std::max({maxSpan, 2 * node.width - 1, 2 * node.height - 1});
        }
        // One cell size serves the whole row, set by its largest part: a 6 x 6 part spans 11
        // offsets, giving 4-pixel cells and a tile of 44 + 8 = 52. The minimum of 2 lets very
        // large parts exceed 48 pixels.
        row.deformCell = std::max(2, 48 / maxSpan);
        int tile = maxSpan * row.deformCell + 8;
        int tilesPerColumn = std::max(1, row.panelH / tile);
        // Rounds up: 5 parts at 2 tiles per column need 3 columns.
        row.deformCols = row.parts.empty() ? 0 : (static_cast<int>(row.parts.size()) + tilesPerColumn - 1) / tilesPerColumn;
        row.deformW = row.deformCols * tile;
        row.deformH = row.parts.empty() ? 0 : std::min(static_cast<int>(row.parts.size()), tilesPerColumn) * tile;
        // Must equal the steps x takes while drawing: one root panel, a gap and a panel per used
        // level, then a gap and the tiles if there are parts.
        row.width = margin + row.panelW * (1 + levelPanels) + gap * levelPanels + (row.parts.empty() ? 0 : gap + row.deformW) + margin;
        row.height = font + 6 + std::max(row.panelH, row.deformH) + gap;
        pictureW = std::max(pictureW, row.width);
        totalH += row.height;
        rows.push_back(std::move(row));
    }
    totalH += margin;

    Canvas canvas(pictureW, totalH, kBackground);
    int y = margin;
    canvas.text(margin, y, title, kTextColour, font);
    y += Canvas::textHeight(title, font) + gap;
    for (const RowLayout& row : rows) {
        const ModelNode& rootNode = model.nodes[static_cast<size_t>(row.root)];
        // The view table is looked up by the root's node id; a missing or negative entry leaves
        // the view out of the caption.
        int view = row.root < static_cast<int>(model.componentView.size()) ? model.componentView[static_cast<size_t>(row.root)] : -1;
        std::string caption = "component " + std::to_string(row.root) + (view >= 0 ? " (view " + std::to_string(view) + ")" : "") +
                              ": root " + std::to_string(rootNode.width) + "x" + std::to_string(rootNode.height) + " cells, " +
                              std::to_string(row.parts.size()) + " parts";
        canvas.text(margin, y, caption, kTextColour, font);
        int top = y + font + 6;
        int x = margin;
        canvas.fillRect(x, top, x + row.panelW - 1, top + row.panelH - 1, kPanel);
        drawGlyph(canvas, rootNode, x, top, cp, filterMaximum(rootNode));
        x += row.panelW;
        for (int l = 1; l < model.levelCount; ++l) {
            const std::vector<int>& parts = row.levels[static_cast<size_t>(l)];
            if (parts.empty()) continue;
            x += gap;
            // Finer levels get smaller cells so that their panel covers the same area as the
            // root's: 20-pixel root cells at factor 2 become 10. Kept fractional, with rounding
            // left to the final pixel positions.
            double cellPx = static_cast<double>(cp) / levelFactor(model, l);
            canvas.fillRect(x, top, x + row.panelW - 1, top + row.panelH - 1, kPanel);
            // The maximum is shared by the parts of a level, so brightness compares within a panel
            // but not between panels.
            double norm = 0.0;
            for (int p : parts) norm = std::max(norm, filterMaximum(model.nodes[static_cast<size_t>(p)]));
            for (int p : parts) {
                const Placed& pl = place[static_cast<size_t>(p)];
                drawGlyph(canvas, model.nodes[static_cast<size_t>(p)], x + static_cast<int>(std::lround(pl.x * cellPx)),
                          top + static_cast<int>(std::lround(pl.y * cellPx)), cellPx, norm);
            }
            // A separate pass after the glyphs, so that no overlapping part paints over an
            // outline.
            for (size_t k = 0; k < parts.size(); ++k) {
                const ModelNode& node = model.nodes[static_cast<size_t>(parts[k])];
                const Placed& pl = place[static_cast<size_t>(parts[k])];
                int x0 = x + static_cast<int>(std::lround(pl.x * cellPx));
                int y0 = top + static_cast<int>(std::lround(pl.y * cellPx));
                // Rounding the next cell's edge and stepping back one pixel makes neighbours meet
                // exactly: with 2.5-pixel cells, a part at 1 of width 2 ends at offset 7 and one
                // at 3 starts at 8.
                int x1 = x + static_cast<int>(std::lround((pl.x + node.width) * cellPx)) - 1;
                int y1 = top + static_cast<int>(std::lround((pl.y + node.height) * cellPx)) - 1;
                canvas.rect(x0, y0, x1, y1, kPalette[k % 9]);
            }
            x += row.panelW;
        }
        if (!row.parts.empty()) {
            x += gap;
            int maxSpan = 1;
            for (int p : row.parts) {
                const ModelNode& node = model.nodes[static_cast<size_t>(p)];
                maxSpan = std::max({maxSpan, 2 * node.width - 1, 2 * node.height - 1});
            }
            int tile = maxSpan * row.deformCell + 8;
            int perColumn = std::max(1, row.panelH / tile);
            // Tiles run in id order across levels, while outline colours were picked by position
            // within a level; this lookup gives a tile the colour of its part's outline.
            std::vector<int> indexInLevel(static_cast<size_t>(n), 0);
            for (int l = 1; l < model.levelCount; ++l)
                for (size_t k = 0; k < row.levels[static_cast<size_t>(l)].size(); ++k)
                    indexInLevel[static_cast<size_t>(row.levels[static_cast<size_t>(l)][k])] = static_cast<int>(k);
            for (size_t k = 0; k < row.parts.size(); ++k) {
                int p = row.parts[k];
                Canvas pic = deformationPicture(model.nodes[static_cast<size_t>(p)], row.deformCell);
                // Filled column by column: with 2 per column, tile 3 goes to column 1, row 1.
                int tx = x + static_cast<int>(k) / perColumn * tile;
                int ty = top + static_cast<int>(k) % perColumn * tile;
                canvas.paste(pic, tx, ty);
                // The frame lies one pixel outside the picture, in the 8 pixels the tile size
                // keeps spare.
                canvas.rect(tx - 1, ty - 1, tx + pic.width(), ty + pic.height(),
                            kPalette[static_cast<size_t>(indexInLevel[static_cast<size_t>(p)]) % 9]);
            }
        }
        y += row.height;
    }
    return canvas;
}

}  // namespace partdet::tools
