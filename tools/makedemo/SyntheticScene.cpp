/*
 * Draws a seeded set of house pictures with matching annotations, picture lists and a
 * configuration text. makeSyntheticDataset makes one SceneGenerator and sends each picture through
 * the same path: background, clutter, the houses if there are some, then grain, saving and
 * annotation. The generator's engine is shared state that runs on from picture to picture, so an
 * added, removed or reordered draw changes what comes after it. Boxes stay 0-based with exclusive
 * right and bottom edges until they are written, when they become 1-based and inclusive. The two
 * lists are written last, after the pictures they name.
 */
#include "tools/makedemo/SyntheticScene.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iomanip>
#include <sstream>

#include "core/HogLayout.h"
#include "data/Annotations.h"
#include "tools/dataimport/DatasetImport.h"
#include "tools/support/ToolSupport.h"

namespace fs = std::filesystem;

namespace partdet::tools {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Rounds before clamping, so -3.2 becomes 0 and 254.6 becomes 255. The bounds are long to match
// what lround returns, since std::clamp needs one common type.
unsigned char clampByte(double v) { return static_cast<unsigned char>(std::clamp(std::lround(v), 0L, 255L)); }

Rgb mix(Rgb a, Rgb b, double t) {
    return {clampByte(a.r + (b.r - a.r) * t), clampByte(a.g + (b.g - a.g) * t), clampByte(a.b + (b.b - a.b) * t)};
}

Rgb shade(Rgb c, double f) { return {clampByte(c.r * f), clampByte(c.g * f), clampByte(c.b * f)}; }

// Joins neighbouring points; a closed line also joins the last point to the first through the
// modulo. Three points give three lines when closed and two when open.
void polyline(Canvas& canvas, const std::vector<std::pair<int, int>>& pts, Rgb c, int thickness, bool closed) {
    size_t n = pts.size();
    // The 1 is added to i rather than taken from n, because n is unsigned and n - 1 would wrap
    // round for an empty list.
    for (size_t i = 0; i + (closed ? 0 : 1) < n; ++i) {
        const auto& a = pts[i];
        const auto& b = pts[(i + 1) % n];
        canvas.thickLine(a.first, a.second, b.first, b.second, thickness, c);
    }
}

std::string numbered(const std::string& prefix, int i) {
    std::ostringstream s;
    // setw holds just for the next output, so the prefix goes first and the number is padded: 7
    // becomes "007". From 1000 on, the number simply grows wider.
    s << prefix << std::setw(3) << std::setfill('0') << i;
    return s.str();
}

}  // namespace

double SceneGenerator::uniform(double lo, double hi) {
    // One 32-bit draw divided by 2^32 gives a fraction from 0 to just under 1, which is then
    // stretched over the range from lo to hi.
    return lo + (hi - lo) * (static_cast<double>(rng_()) / 4294967296.0);
}

int SceneGenerator::integer(int lo, int hi) {
    // An empty or single-value range returns lo without a draw, which also keeps the modulo below
    // away from a zero or negative span.
    if (hi <= lo) return lo;
    // Both ends can come up: for -2 to 2 the span is 5, so a draw of 13 leaves 3 and gives 1.
    return lo + static_cast<int>(rng_() % static_cast<std::uint32_t>(hi - lo + 1));
}

Rgb SceneGenerator::colour() {
    // Braces evaluate left to right, so red, green and blue take their draws in that order.
    return {static_cast<unsigned char>(integer(0, 255)), static_cast<unsigned char>(integer(0, 255)),
            static_cast<unsigned char>(integer(0, 255))};
}

// Takes one draw per pixel, row by row, so the picture size decides how far the engine moves on.
void SceneGenerator::grain(Canvas& canvas, double amplitude) {
    for (int y = 0; y < canvas.height(); ++y)
        for (int x = 0; x < canvas.width(); ++x) {
            Rgb p = canvas.pixel(x, y);
            // The same offset goes to the three channels, which changes the brightness and leaves
            // the tint nearly as it was.
            double n = uniform(-amplitude, amplitude);
            canvas.setPixel(x, y, {clampByte(p.r + n), clampByte(p.g + n), clampByte(p.b + n)});
        }
}

Canvas SceneGenerator::background(int width, int height) {
    // Pulls the random colour 20 to 60 percent of the way to mid-grey. The patterns below mix
    // their second colours from this base, so the texture stays related in tone.
    Rgb base = mix(colour(), Rgb{128, 128, 128}, uniform(0.2, 0.6));
    Canvas canvas(width, height, base);
    switch (integer(0, 3)) {
        case 0: {  // smooth blotches: a coarse random grid, interpolated
            int gw = integer(3, 6), gh = integer(3, 6);
            // gw by gh cells need one more node each way, so that the last cell also has a right
            // and a lower neighbour.
            std::vector<Rgb> grid(static_cast<size_t>((gw + 1) * (gh + 1)));
            for (auto& g : grid) g = mix(base, colour(), uniform(0.1, 0.5));
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) {
                    double gx = static_cast<double>(x) / width * gw, gy = static_cast<double>(y) / height * gh;
                    // Capping the cell index keeps ix + 1 and iy + 1 inside the grid. With width
                    // 100, gw 4 and x 37, gx is 1.48, so the pixel lies 0.48 of the way from node
                    // 1 to node 2.
                    int ix = std::min(static_cast<int>(gx), gw - 1), iy = std::min(static_cast<int>(gy), gh - 1);
                    double fx = gx - ix, fy = gy - iy;
                    auto at = [&](int a, int b) { return grid[static_cast<size_t>(b * (gw + 1) + a)]; };
                    // Blends along x on the node rows above and below the pixel, then between
                    // those two results along y. Neighbouring cells share nodes, so no seams
                    // appear between them.
                    Rgb top = mix(at(ix, iy), at(ix + 1, iy), fx);
                    Rgb bottom = mix(at(ix, iy + 1), at(ix + 1, iy + 1), fx);
                    canvas.setPixel(x, y, mix(top, bottom, fy));
                }
            break;
        }
        case 1: {  // stripes at a random angle
            Rgb other = mix(base, colour(), uniform(0.2, 0.6));
            // Half a turn covers every stripe direction, as a further half turn gives the same
            // stripes again. The period is in pixels.
            double angle = uniform(0.0, kPi), period = uniform(5.0, 22.0);
            double ca = std::cos(angle), sa = std::sin(angle);
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) {
                    // Projects the pixel on the stripe direction and moves the sine from -1..1 to
                    // 0..1, the range mix expects.
                    double t = 0.5 + 0.5 * std::sin(2.0 * kPi * (x * ca + y * sa) / period);
                    canvas.setPixel(x, y, mix(base, other, t));
                }
            break;
        }
        case 2: {  // tiles
            int tw = integer(6, 24), th = integer(6, 24);
            // Steps until a tile would start outside, so the last ones can reach past the edge:
            // with width 200 and tw 24 the ninth tile covers columns 192 to 215.
            for (int ty = 0; ty * th < height; ++ty)
                for (int tx = 0; tx * tw < width; ++tx)
                    canvas.fillRect(tx * tw, ty * th, tx * tw + tw - 1, ty * th + th - 1,
                                    mix(base, colour(), uniform(0.05, 0.4)));
            canvas.blur(1);
            break;
        }
        default: {  // scattered soft blobs
            // The number of blobs follows the area, which keeps the density alike for different
            // picture sizes. A 200 by 180 picture gets 60 to 144.
            int blobs = width * height / integer(250, 600);
            for (int i = 0; i < blobs; ++i)
                canvas.fillEllipse(uniform(0, width), uniform(0, height), uniform(2, 14), uniform(2, 14),
                                   uniform(0, 180), mix(base, colour(), uniform(0.2, 0.6)), 0.8f);
            canvas.blur(1);
            break;
        }
    }
    return canvas;
}

// Draws count shapes, later ones over earlier ones. Centres lie inside the canvas, but a shape may
// stick out over its border.
void SceneGenerator::clutter(Canvas& canvas, int count) {
    int w = canvas.width(), h = canvas.height();
    for (int i = 0; i < count; ++i) {
        Rgb fillColour = colour();
        // The edge is a darkened fill colour, at 10 to 50 percent of its brightness. The zig-zag
        // line uses it as its main colour, and the bar does without it.
        Rgb edge = shade(fillColour, uniform(0.1, 0.5));
        bool outlined = uniform(0, 1) < 0.6;
        int cx = integer(0, w - 1), cy = integer(0, h - 1);
        switch (integer(0, 4)) {
            case 0: {  // rectangle
                int rw = integer(6, 40), rh = integer(6, 40);
                canvas.fillRect(cx - rw / 2, cy - rh / 2, cx + rw / 2, cy + rh / 2, fillColour);
                if (outlined) canvas.rect(cx - rw / 2, cy - rh / 2, cx + rw / 2, cy + rh / 2, edge, integer(1, 2));
                break;
            }
            case 1: {  // disc
                int r = integer(3, 18);
                // The outline is a disc one pixel larger, drawn first so that the fill leaves a
                // ring of it showing. In the other order it would cover the fill.
                if (outlined) canvas.fillCircle(cx, cy, r + 1, edge);
                canvas.fillCircle(cx, cy, r, fillColour);
                break;
            }
            case 2: {  // triangle
                std::vector<std::pair<int, int>> pts;
                for (int k = 0; k < 3; ++k) pts.emplace_back(cx + integer(-20, 20), cy + integer(-20, 20));
                canvas.fillPolygon(pts, fillColour);
                if (outlined) polyline(canvas, pts, edge, integer(1, 2), true);
                break;
            }
            case 3: {  // bar
                double a = uniform(0, kPi), len = uniform(10, 50);
                canvas.thickLine(cx, cy, cx + std::cos(a) * len, cy + std::sin(a) * len, uniform(2, 6), fillColour);
                break;
            }
            default: {  // thin zig-zag line
                std::vector<std::pair<int, int>> pts = {{cx, cy}};
                int segments = integer(2, 4);
                for (int k = 0; k < segments; ++k)
                    pts.emplace_back(pts.back().first + integer(-25, 25), pts.back().second + integer(-25, 25));
                polyline(canvas, pts, edge, 1, false);
                break;
            }
        }
    }
}

// Paints from back to front: chimney, walls, roof, door, windows. The measures derive from w and
// h, with lower limits that keep small details visible.
SyntheticBox SceneGenerator::object(Canvas& canvas, int x, int y, int w, int h) {
    Rgb wall = mix(colour(), Rgb{230, 220, 200}, uniform(0.0, 0.5));
    Rgb roof = mix(colour(), Rgb{150, 40, 30}, uniform(0.3, 0.8));
    Rgb outline = shade(mix(wall, roof, 0.5), uniform(0.05, 0.3));
    Rgb door = shade(mix(colour(), Rgb{90, 50, 20}, 0.6), uniform(0.4, 0.8));
    Rgb window = mix(colour(), Rgb{200, 230, 255}, uniform(0.6, 0.9));
    // Houses at least 60 wide get the thicker outline without a draw; smaller ones pick 1 or 2.
    int line = w >= 60 ? 2 : integer(1, 2);

    double roofShare = uniform(0.32, 0.46);
    // The roof takes 32 to 46 percent of the height. With y 10, h 100 and a share of 0.4 the walls
    // start at row 50.
    int wallTop = y + static_cast<int>(std::lround(h * roofShare));
    int inset = static_cast<int>(std::lround(w * uniform(0.06, 0.13)));
    // These are the last rows and columns drawn, hence the -1. With x 10, w 80 and inset 8 the
    // walls run from column 18 to 81, inside the roof's 10 to 89.
    int wl = x + inset, wr = x + w - 1 - inset, wb = y + h - 1;
    int wallH = wb - wallTop;
    int apexX = x + w / 2 + integer(-w / 16, w / 16);

    // Chimney behind the roof (some houses only), kept inside the box.
    if (uniform(0, 1) < 0.35) {
        int cw = std::max(3, w / 10);
        int side = uniform(0, 1) < 0.5 ? -1 : 1;
        int chx = apexX + side * w / 4 - cw / 2;
        // The chimney stands a quarter of the width from the apex, where the roof slope is about
        // halfway down. Starting a quarter of the way down therefore lets its top show, while the
        // roof, painted later, hides its foot.
        int chTop = y + static_cast<int>(std::lround((wallTop - y) * 0.25));
        canvas.fillRect(chx, chTop, chx + cw, wallTop, shade(roof, 0.7));
        canvas.rect(chx, chTop, chx + cw, wallTop, outline, line);
    }
    // Walls.
    canvas.fillRect(wl, wallTop, wr, wb, wall);
    canvas.rect(wl, wallTop, wr, wb, outline, line);
    // Roof: the eaves span the whole box width.
    std::vector<std::pair<int, int>> roofPts = {{x, wallTop + line}, {x + w - 1, wallTop + line}, {apexX, y}};
    canvas.fillPolygon(roofPts, roof);
    polyline(canvas, roofPts, outline, line, true);
    // Door on the left, middle or right of the front.
    int wallW = wr - wl;
    int dw = std::max(3, static_cast<int>(std::lround(wallW * uniform(0.18, 0.28))));
    int dh = std::max(4, static_cast<int>(std::lround(wallH * uniform(0.45, 0.65))));
    int slot = integer(0, 2);
    // With wallW 60 and dw 14 the door starts 10 right of wl, 23 right of wl, or 24 left of wr,
    // which mirrors the left place.
    int dl = slot == 0 ? wl + wallW / 6 : slot == 1 ? wl + (wallW - dw) / 2 : wr - wallW / 6 - dw;
    canvas.fillRect(dl, wb - dh, dl + dw, wb, door);
    canvas.rect(dl, wb - dh, dl + dw, wb, outline, 1);
    // Windows beside the door.
    int ws = std::max(3, static_cast<int>(std::lround(wallH * uniform(0.22, 0.32))));
    int wy = wallTop + std::max(2, wallH / 5);
    std::vector<int> windowX;
    // A side door leaves a window on the opposite side, and a middle door leaves one on each.
    if (slot != 0) windowX.push_back(wl + wallW / 8);
    if (slot != 2) windowX.push_back(wr - wallW / 8 - ws);
    for (int wx : windowX) {
        // Drops a window that would touch the door in both directions. With wallW 60 and a middle
        // door 14 wide, the door starts at 23 and the left window at 7: a 15-pixel window ends at
        // 22 and stays, a 16-pixel one reaches 23 and goes if it also hangs down to the door's
        // top.
        if (wx + ws >= dl && wx <= dl + dw && wy + ws >= wb - dh) continue;
        canvas.fillRect(wx, wy, wx + ws, wy + ws, window);
        canvas.rect(wx, wy, wx + ws, wy + ws, outline, 1);
        canvas.line(wx + ws / 2, wy, wx + ws / 2, wy + ws, outline);
        canvas.line(wx, wy + ws / 2, wx + ws, wy + ws / 2, outline);
    }
    // Right and bottom are exclusive, one past the last column and row of the house.
    return {x, y, x + w, y + h};
}

SyntheticSummary makeSyntheticDataset(const std::string& outDir, const SyntheticOptions& options, bool force) {
    // Comes before the rest because it may refuse the folder, and the subfolders are made inside
    // it.
    prepareOutputFolder(outDir, force);
    ensureFolder((fs::path(outDir) / "Images").string());
    ensureFolder((fs::path(outDir) / "Annotations").string());
    SceneGenerator gen(options.seed);
    SyntheticSummary summary;

    // Finishes one picture: adds grain, saves it and writes its annotation. It changes the canvas
    // and moves the shared generator on.
    auto write = [&](const std::string& id, Canvas& canvas, const std::vector<SyntheticBox>& boxes) {
        // Grain goes on last, so background, clutter and house carry the same noise and a house
        // does not stand out by being smoother.
        gen.grain(canvas, 5.0);
        std::string imagePath = imagePathFor(outDir, id);
        if (!canvas.save(imagePath)) throw ToolError("cannot write '" + imagePath + "'");
        ImportedPicture p;
        p.id = id;
        p.width = canvas.width();
        p.height = canvas.height();
        p.channels = 3;
        for (const SyntheticBox& b : boxes) {
            ImportedObject o;
            o.className = options.className;
            o.subLabel = "front";
            // Turns 0-based exclusive edges into 1-based inclusive ones. Columns 10 to 89, held as
            // left 10 and right 90, become 11 to 90, so right and bottom need no change.
            o.x1 = b.left + 1;
            o.y1 = b.top + 1;
            o.x2 = b.right;
            o.y2 = b.bottom;
            p.objects.push_back(o);
        }
        // Pictures without objects get an annotation too, with an empty object list.
        writeTextFile(annotationPathFor(outDir, id), formatAnnotation(p));
    };

    ImageList train, test;
    // Training pictures with one object each and pictures without objects,
    // interleaved.
    int pos = 0, neg = 0;
    while (pos < options.trainPositives || neg < options.trainNegatives) {
        // Takes a positive while its finished share is no larger than the negatives' share,
        // compared by cross-multiplying to stay in integers. With 80 and 60 the order begins P N P
        // N P N P P N. Once one kind is used up, the other fills the rest.
        bool positive = neg >= options.trainNegatives ||
                        (pos < options.trainPositives && pos * options.trainNegatives <= neg * options.trainPositives);
        if (positive) {
            int w = gen.integer(48, 80);
            int h = static_cast<int>(std::lround(w * gen.uniform(0.85, 1.2)));
            // The margin of at least 24 pixels leaves room for the 2-pixel border kept on each
            // side below.
            int cw = w + gen.integer(24, 60), ch = h + gen.integer(24, 60);
            Canvas canvas = gen.background(cw, ch);
            // Clutter comes before the house, so it never covers the object that the annotation
            // describes.
            gen.clutter(canvas, gen.integer(3, 7));
            int x = gen.integer(2, cw - w - 2), y = gen.integer(2, ch - h - 2);
            std::vector<SyntheticBox> boxes = {gen.object(canvas, x, y, w, h)};
            std::string id = numbered("train-pos-", pos++);
            write(id, canvas, boxes);
            train.push_back(id);
            ++summary.trainObjects;
        } else {
            Canvas canvas = gen.background(gen.integer(140, 200), gen.integer(140, 200));
            gen.clutter(canvas, gen.integer(8, 16));
            std::string id = numbered("train-neg-", neg++);
            write(id, canvas, {});
            train.push_back(id);
        }
    }
    summary.trainPictures = static_cast<int>(train.size());

    for (int i = 0; i < options.testPictures; ++i) {
        int cw = gen.integer(220, 300), ch = gen.integer(170, 230);
        Canvas canvas = gen.background(cw, ch);
        gen.clutter(canvas, gen.integer(6, 14));
        double r = gen.uniform(0, 1);
        // Gives no house in 10 percent of the pictures, one in 45, two in 35 and three in 10.
        int wanted = r < 0.1 ? 0 : r < 0.55 ? 1 : r < 0.9 ? 2 : 3;
        std::vector<SyntheticBox> boxes;
        // Tries random places up to 60 times. A crowded picture may end with fewer houses than
        // wanted, so the summary counts the boxes placed.
        for (int attempt = 0; attempt < 60 && static_cast<int>(boxes.size()) < wanted; ++attempt) {
            int w = gen.integer(52, 110);
            int h = static_cast<int>(std::lround(w * gen.uniform(0.85, 1.2)));
            // Without room for the 2-pixel borders the position range would be reversed, and
            // integer() would return its lower end. The present ranges stay clear of this: h
            // reaches at most 132 and ch is at least 170.
            if (w + 4 > cw || h + 4 > ch) continue;
            int x = gen.integer(2, cw - w - 2), y = gen.integer(2, ch - h - 2);
            bool clear = true;
            for (const SyntheticBox& b : boxes)
                if (x < b.right + 4 && b.left < x + w + 4 && y < b.bottom + 4 && b.top < y + h + 4) clear = false;
            if (!clear) continue;
            boxes.push_back(gen.object(canvas, x, y, w, h));
        }
        std::string id = numbered("test-", i);
        write(id, canvas, boxes);
        test.push_back(id);
        summary.testObjects += static_cast<int>(boxes.size());
    }
    summary.testPictures = static_cast<int>(test.size());

    writeImageList((fs::path(outDir) / "train.txt").string(), train);
    writeImageList((fs::path(outDir) / "test.txt").string(), test);
    return summary;
}

// Each line is a key, a blank and a value, which is why the paths must hold no blanks. The lists
// are placed under dataPath, while modelFile is written as given.
std::string syntheticConfigText(const std::string& dataPath, const std::string& className,
                                const std::string& modelFile) {
    std::ostringstream c;
    c << "strDataPathName " << dataPath << "\n"
      << "strClassName " << className << "\n"
      << "strModelFileName " << modelFile << "\n"
      << "strTrainSetFileName " << dataPath << "/train.txt\n"
      << "strTestSetFileName " << dataPath << "/test.txt\n"
      << "Interval_Train 4\n"
      << "Interval_Test 5\n"
      << "CellNumber_LowBound 3\n"
      << "BinSize_HoG 8\n"
      << "Dim_HoG " << HogPlaneCount << "\n"
      << "Dim_Shape 4\n"
      << "MaxV 1\n"
      << "MaxL 2\n"
      << "MaxR 3\n"
      << "MaxDetectSize 2500\n"
      << "MinDetectSize 1600\n"
      << "SVM_C 0.01\n"
      << "SMO_epsilon 0.01\n"
      << "Bias_Node 10\n"
      << "Bias_Neg 10\n"
      << "MaxPerInstCnt 200\n"
      << "MaxViewInstCnt 1000\n"
      << "Max_CCCP_Iter 3\n"
      << "Max_SMO_Iter 2\n"
      << "Max_KKT_Iter 200\n"
      << "NegPicCnt_Start 30\n"
      << "NegPicCnt_Ratio 1.5\n"
      << "Overlap_Root 0.6\n"
      << "Overlap_NMS 0.5\n";
    return c.str();
}

}  // namespace partdet::tools
