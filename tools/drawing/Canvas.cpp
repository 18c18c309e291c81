// The one source of the tools that uses CImg: its drawing primitives and
// built-in font. No display, no external programs: files are written through
// the project's own image writer.
#define cimg_display 0
// CImg reads both macros while it is being included, so they must stand above the #include.
// Verbosity 0 keeps the library from printing its messages; its errors still arrive as exceptions.
#define cimg_verbosity 0
#include "CImg.h"

#include "tools/drawing/Canvas.h"

#include <algorithm>
#include <cmath>

#include "features/ImageIO.h"

namespace partdet::tools {

using Surface = cimg_library::CImg<unsigned char>;

// Keeps CImg out of Canvas.h, so that code using a Canvas does not have to compile the library.
struct Canvas::Impl {
    Surface s;
};

namespace {
// CImg's drawing calls take a colour as a pointer to one value per plane, so the array must hold
// three values in plane order.
void color3(Rgb c, unsigned char out[3]) {
    out[0] = c.r;
    out[1] = c.g;
    out[2] = c.b;
}
// Draws the four sides of a rectangle `thickness` times, each pass one pixel
// further inside, with the given line drawer.
template <class DrawLine>
void outlineRect(int x0, int y0, int x1, int y1, int thickness, DrawLine drawLine) {
    // Corners may come in any order. Sorting them first is what makes the inward steps below
    // shrink the rectangle.
    if (x0 > x1) std::swap(x0, x1);
    if (y0 > y1) std::swap(y0, y1);
    // A thickness of zero or less still gives one pass.
    for (int t = 0; t < std::max(thickness, 1); ++t) {
        int a = x0 + t, b = y0 + t, e = x1 - t, f = y1 - t;
        // Stops once the sides have met, so a thick outline of a small box ends up as a filled
        // box. With x from 0 to 2 and thickness 5, the passes cover 0 ... 2 and 1 ... 1, then 2 >
        // 0 ends the loop.
        if (a > e || b > f) break;
        drawLine(a, b, e, b);
        drawLine(a, f, e, f);
        drawLine(a, b, a, f);
        drawLine(e, b, e, f);
    }
}

}  // namespace

Canvas::Canvas(int width, int height, Rgb background) : impl_(std::make_unique<Impl>()) {
    // Sizes below 1 are raised to 1, so the surface has at least one pixel. The new pixels hold no
    // defined values until fill() sets them.
    impl_->s.assign(static_cast<unsigned>(std::max(width, 1)), static_cast<unsigned>(std::max(height, 1)), 1, 3);
    fill(background);
}

Canvas::Canvas(const Image& picture) : impl_(std::make_unique<Impl>()) {
    int w = std::max(picture.width(), 1), h = std::max(picture.height(), 1);
    // The last argument clears the surface to black, which is what an empty picture leaves behind.
    impl_->s.assign(static_cast<unsigned>(w), static_cast<unsigned>(h), 1, 3, 0);
    if (picture.empty()) return;
    for (int c = 0; c < 3; ++c) {
        // With fewer than three planes, plane 0 goes into all three channels and gives a grey
        // picture.
        int src = picture.spectrum() >= 3 ? c : 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                double v = picture(x, y, 0, src);
                // The clamp must come before the cast, which would otherwise wrap: 254.6 rounds to
                // 255, and -3.2 becomes -3 and then 0.
                impl_->s(x, y, 0, c) = static_cast<unsigned char>(std::clamp(std::lround(v), 0L, 255L));
            }
    }
}

// Copies the pixels, not the pointer, so the two canvases share nothing afterwards.
Canvas::Canvas(const Canvas& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}
Canvas& Canvas::operator=(const Canvas& other) {
    if (this != &other) *impl_ = *other.impl_;
    return *this;
}
// A moved-from canvas holds a null impl_, which the other methods dereference. It may only be
// destroyed or given a new surface by move assignment.
Canvas::Canvas(Canvas&&) noexcept = default;
Canvas& Canvas::operator=(Canvas&&) noexcept = default;
// Defined here because unique_ptr can delete an Impl only where its full type is known.
Canvas::~Canvas() = default;

int Canvas::width() const { return impl_->s.width(); }
int Canvas::height() const { return impl_->s.height(); }

Rgb Canvas::pixel(int x, int y) const {
    // Outside the surface the answer is black, which a caller cannot tell from a black pixel.
    if (x < 0 || y < 0 || x >= width() || y >= height()) return {};
    return {impl_->s(x, y, 0, 0), impl_->s(x, y, 0, 1), impl_->s(x, y, 0, 2)};
}

void Canvas::setPixel(int x, int y, Rgb c) {
    if (x < 0 || y < 0 || x >= width() || y >= height()) return;
    impl_->s(x, y, 0, 0) = c.r;
    impl_->s(x, y, 0, 1) = c.g;
    impl_->s(x, y, 0, 2) = c.b;
}

void Canvas::blendPixel(int x, int y, Rgb c, double alpha) {
    if (x < 0 || y < 0 || x >= width() || y >= height()) return;
    // Keeps the mix between the old and the new value, so it fits a byte. Old 100, new 200 and
    // alpha 0.25 give 75 + 50 = 125.
    alpha = std::clamp(alpha, 0.0, 1.0);
    unsigned char v[3];
    color3(c, v);
    for (int k = 0; k < 3; ++k) {
        double o = impl_->s(x, y, 0, k);
        impl_->s(x, y, 0, k) = static_cast<unsigned char>(std::lround((1.0 - alpha) * o + alpha * v[k]));
    }
}

void Canvas::fill(Rgb c) {
    for (int y = 0; y < height(); ++y)
        for (int x = 0; x < width(); ++x) setPixel(x, y, c);
}

void Canvas::line(int x0, int y0, int x1, int y1, Rgb c, float opacity) {
    unsigned char v[3];
    color3(c, v);
    impl_->s.draw_line(x0, y0, x1, y1, v, opacity);
}

void Canvas::thickLine(double x0, double y0, double x1, double y1, double thickness, Rgb c, float opacity) {
    double dx = x1 - x0, dy = y1 - y0;
    double len = std::sqrt(dx * dx + dy * dy);
    // A zero length would divide by zero below, and a bar of one pixel or less is just a line.
    if (len <= 0.0 || thickness <= 1.0) {
        line(static_cast<int>(std::lround(x0)), static_cast<int>(std::lround(y0)), static_cast<int>(std::lround(x1)),
             static_cast<int>(std::lround(y1)), c, opacity);
        return;
    }
    // (nx, ny) is perpendicular to the bar and half its thickness long. From (0, 0) to (10, 0)
    // with thickness 4 it is (0, 2), so the bar's corners lie at y = 2 and y = -2.
    double nx = -dy / len * thickness * 0.5, ny = dx / len * thickness * 0.5;
    // The corners go round the outline in order; exchanging the last two would make the sides
    // cross.
    std::vector<std::pair<int, int>> pts = {
        {static_cast<int>(std::lround(x0 + nx)), static_cast<int>(std::lround(y0 + ny))},
        {static_cast<int>(std::lround(x1 + nx)), static_cast<int>(std::lround(y1 + ny))},
        {static_cast<int>(std::lround(x1 - nx)), static_cast<int>(std::lround(y1 - ny))},
        {static_cast<int>(std::lround(x0 - nx)), static_cast<int>(std::lround(y0 - ny))}};
    fillPolygon(pts, c, opacity);
}

void Canvas::dashedLine(int x0, int y0, int x1, int y1, Rgb c, int dash) {
    unsigned char v[3];
    color3(c, v);
    unsigned int pattern = 0;
    // The pattern has 32 bits and repeats, so 16 is the longest dash that still leaves an equal
    // gap.
    int d = std::clamp(dash, 1, 16);
    // Dash 4 sets bits 0-3, 8-11, 16-19 and 24-27. Lengths that do not divide 16 are uneven at the
    // wrap: dash 3 sets bits 30 and 31, which join bits 0-2 in a run of five.
    for (int i = 0; i < 32; ++i)
        if ((i / d) % 2 == 0) pattern |= 1u << i;
    impl_->s.draw_line(x0, y0, x1, y1, v, 1.0f, pattern);
}

void Canvas::rect(int x0, int y0, int x1, int y1, Rgb c, int thickness) {
    outlineRect(x0, y0, x1, y1, thickness, [&](int a, int b, int e, int f) { line(a, b, e, f, c); });
}

void Canvas::dashedRect(int x0, int y0, int x1, int y1, Rgb c, int thickness) {
    outlineRect(x0, y0, x1, y1, thickness, [&](int a, int b, int e, int f) { dashedLine(a, b, e, f, c); });
}

void Canvas::fillRect(int x0, int y0, int x1, int y1, Rgb c, float opacity) {
    unsigned char v[3];
    color3(c, v);
    impl_->s.draw_rectangle(x0, y0, x1, y1, v, opacity);
}

void Canvas::fillCircle(int cx, int cy, int radius, Rgb c, float opacity) {
    unsigned char v[3];
    color3(c, v);
    impl_->s.draw_circle(cx, cy, radius, v, opacity);
}

void Canvas::fillEllipse(double cx, double cy, double rx, double ry, double angleDegrees, Rgb c, float opacity) {
    unsigned char v[3];
    color3(c, v);
    // Only the centre is rounded to whole pixels; radii and angle keep their fractions.
    impl_->s.draw_ellipse(static_cast<int>(std::lround(cx)), static_cast<int>(std::lround(cy)),
                          static_cast<float>(rx), static_cast<float>(ry), static_cast<float>(angleDegrees), v,
                          opacity);
}

void Canvas::fillPolygon(const std::vector<std::pair<int, int>>& points, Rgb c, float opacity) {
    if (points.size() < 3) return;
    // CImg expects one column per point, with x in row 0 and y in row 1.
    cimg_library::CImg<int> pts(static_cast<unsigned>(points.size()), 2);
    for (size_t i = 0; i < points.size(); ++i) {
        pts(static_cast<unsigned>(i), 0) = points[i].first;
        pts(static_cast<unsigned>(i), 1) = points[i].second;
    }
    unsigned char v[3];
    color3(c, v);
    impl_->s.draw_polygon(pts, v, opacity);
}

void Canvas::text(int x, int y, const std::string& text, Rgb foreground, int fontHeight, const Rgb* background) {
    unsigned char fg[3], bg[3];
    color3(foreground, fg);
    if (background) {
        color3(*background, bg);
        // The text goes in as an argument of "%s" because draw_text formats like printf; a percent
        // sign in it is then drawn as it stands.
        impl_->s.draw_text(x, y, "%s", fg, bg, 1.0f, static_cast<unsigned>(fontHeight), text.c_str());
    } else {
        // The literal 0 selects the CImg overload without a background, which leaves the pixels
        // around the letters alone.
        impl_->s.draw_text(x, y, "%s", fg, 0, 1.0f, static_cast<unsigned>(fontHeight), text.c_str());
    }
}

int Canvas::textWidth(const std::string& text, int fontHeight) {
    if (text.empty()) return 0;
    Surface t;
    unsigned char fg[3] = {255, 255, 255};
    // Drawing on an empty surface makes CImg size it to fit the text, so the measure comes from
    // the same layout that text() uses at this font height.
    t.draw_text(0, 0, "%s", fg, 0, 1.0f, static_cast<unsigned>(fontHeight), text.c_str());
    return t.width();
}

int Canvas::textHeight(const std::string& text, int fontHeight) {
    if (text.empty()) return 0;
    Surface t;
    unsigned char fg[3] = {255, 255, 255};
    t.draw_text(0, 0, "%s", fg, 0, 1.0f, static_cast<unsigned>(fontHeight), text.c_str());
    return t.height();
}

void Canvas::paste(const Canvas& other, int x, int y) { impl_->s.draw_image(x, y, 0, 0, other.impl_->s); }

void Canvas::blur(int radius) {
    if (radius <= 0) return;
    Surface& s = impl_->s;
    int w = s.width(), h = s.height();
    // Holds the unblurred values of the current row or column, since later windows still need
    // pixels that have already been overwritten. The longer side is enough for both passes.
    std::vector<int> row(static_cast<size_t>(std::max(w, h)));
    for (int c = 0; c < 3; ++c) {
        // Horizontal then vertical running means, edges repeated.
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) row[static_cast<size_t>(x)] = s(x, y, 0, c);
            for (int x = 0; x < w; ++x) {
                int sum = 0;
                // With radius 1 the row 10, 20, 60 gives (10 + 10 + 20) / 3 = 13 at its left end.
                // The division drops the fraction.
                for (int k = -radius; k <= radius; ++k) sum += row[static_cast<size_t>(std::clamp(x + k, 0, w - 1))];
                s(x, y, 0, c) = static_cast<unsigned char>(sum / (2 * radius + 1));
            }
        }
        // Works on the result of the horizontal pass, so the two together average a square of 2 *
        // radius + 1 pixels a side.
        for (int x = 0; x < w; ++x) {
            for (int y = 0; y < h; ++y) row[static_cast<size_t>(y)] = s(x, y, 0, c);
            for (int y = 0; y < h; ++y) {
                int sum = 0;
                for (int k = -radius; k <= radius; ++k) sum += row[static_cast<size_t>(std::clamp(y + k, 0, h - 1))];
                s(x, y, 0, c) = static_cast<unsigned char>(sum / (2 * radius + 1));
            }
        }
    }
}

Image Canvas::toImage() const {
    Image img(width(), height(), 1, 3);
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < height(); ++y)
            for (int x = 0; x < width(); ++x) img(x, y, 0, c) = impl_->s(x, y, 0, c);
    return img;
}

bool Canvas::save(const std::string& path) const { return saveImageFile(path, toImage()); }

}  // namespace partdet::tools
