#pragma once
// The marks of detection pictures, shared by partdet-show and partdet-detect:
// a detection box in red with its score on a red label, a part box in thin
// blue.
//
// Conventions: boxes are given as results lines hold them, image pixels
// counted from 1 with both corners inclusive; they are drawn on the
// canvas's 0-based pixels (one less on each coordinate). Marks outside the
// canvas are clipped.

#include <string>

#include "tools/drawing/Canvas.h"

namespace partdet::tools {

const Rgb DetectionColour{255, 40, 40};
const Rgb PartColour{60, 140, 255};
const Rgb LabelTextColour{255, 255, 255};

// The label font for a picture: 13 pixels for pictures of 300 rows or more,
// else 11.
int labelFontFor(const Canvas& canvas);

// "%.3f" of the score: the text of a detection's label.
std::string scoreLabel(double score);

// A 2-pixel red box and, above its top-left corner (inside the box when
// there is no room above), the score on a red label. Draw the weakest
// detection first so that the strongest boxes and labels end up on top.
void drawDetectionMark(Canvas& canvas, int x1, int y1, int x2, int y2, double score, int font);
// A 1-pixel blue box.
void drawPartMark(Canvas& canvas, int x1, int y1, int x2, int y2);

}  // namespace partdet::tools
