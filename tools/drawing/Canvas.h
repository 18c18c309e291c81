#pragma once
// An 8-bit RGB drawing surface for the tools' pictures.
//
// Conventions: x is the column, y the row, origin at the top-left pixel, y
// grows downward. Rectangle corners are inclusive pixels. Drawing outside the
// surface is clipped. Pixel values are 0 ... 255 per channel.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "features/Image.h"

namespace partdet::tools {

struct Rgb {
    unsigned char r = 0, g = 0, b = 0;
};

class Canvas {
public:
    Canvas(int width, int height, Rgb background);
    // Copies a decoded picture (1 or 3 planes, 0 ... 255; values are clamped).
    explicit Canvas(const Image& picture);
    Canvas(const Canvas& other);
    Canvas& operator=(const Canvas& other);
    Canvas(Canvas&&) noexcept;
    Canvas& operator=(Canvas&&) noexcept;
    ~Canvas();

    int width() const;
    int height() const;

    Rgb pixel(int x, int y) const;
    void setPixel(int x, int y, Rgb c);
    // Mixes `c` into the pixel: new = (1 - alpha) * old + alpha * c.
    void blendPixel(int x, int y, Rgb c, double alpha);

    void fill(Rgb c);
    void line(int x0, int y0, int x1, int y1, Rgb c, float opacity = 1.0f);
    // A bar of the given thickness between two points (sub-pixel ends).
    void thickLine(double x0, double y0, double x1, double y1, double thickness, Rgb c, float opacity = 1.0f);
    void dashedLine(int x0, int y0, int x1, int y1, Rgb c, int dash = 4);
    void rect(int x0, int y0, int x1, int y1, Rgb c, int thickness = 1);
    void dashedRect(int x0, int y0, int x1, int y1, Rgb c, int thickness = 1);
    void fillRect(int x0, int y0, int x1, int y1, Rgb c, float opacity = 1.0f);
    void fillCircle(int cx, int cy, int radius, Rgb c, float opacity = 1.0f);
    // Ellipse with radii rx, ry rotated by `angleDegrees` (clockwise on screen).
    void fillEllipse(double cx, double cy, double rx, double ry, double angleDegrees, Rgb c, float opacity = 1.0f);
    void fillPolygon(const std::vector<std::pair<int, int>>& points, Rgb c, float opacity = 1.0f);
    // Text with its top-left corner at (x, y); `background` paints the box
    // behind it when given.
    void text(int x, int y, const std::string& text, Rgb foreground, int fontHeight = 13,
              const Rgb* background = nullptr);
    static int textWidth(const std::string& text, int fontHeight = 13);
    static int textHeight(const std::string& text, int fontHeight = 13);
    // Copies `other` with its top-left corner at (x, y).
    void paste(const Canvas& other, int x, int y);
    // Box blur of the given radius (for soft textures).
    void blur(int radius);

    // The surface as a 3-plane 0 ... 255 image.
    Image toImage() const;
    // Encodes by extension through the project's image writer (".png",
    // ".jpg", ...). Returns false when nothing was written.
    bool save(const std::string& path) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace partdet::tools
