// The marks of detection pictures.

#include "tools/drawing/DetectionMarks.h"

#include <algorithm>
#include <cstdio>

namespace partdet::tools {

int labelFontFor(const Canvas& canvas) {
    return canvas.height() >= 300 ? 13 : 11;
}

std::string scoreLabel(double score) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", score);
    return buf;
}

void drawDetectionMark(Canvas& canvas, int x1, int y1, int x2, int y2, double score, int font) {
    const int x0 = x1 - 1, y0 = y1 - 1;
    canvas.rect(x0, y0, x2 - 1, y2 - 1, DetectionColour, 2);
    const std::string label = scoreLabel(score);
    const int th = Canvas::textHeight(label, font);
    // The label needs its height plus one row above the box. With th = 13, y0 = 20 puts it at 6;
    // y0 = 10 would give -4, so it moves to 12, just below the two-pixel border.
    const int ty = y0 - th - 1 >= 0 ? y0 - th - 1 : y0 + 2;
    // A box starting left of the canvas still shows the beginning of its score.
    canvas.text(std::max(x0, 0), ty, label, LabelTextColour, font, &DetectionColour);
}

void drawPartMark(Canvas& canvas, int x1, int y1, int x2, int y2) {
    canvas.rect(x1 - 1, y1 - 1, x2 - 1, y2 - 1, PartColour, 1);
}

}  // namespace partdet::tools
