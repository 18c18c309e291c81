#pragma once
// Annotation and list files.
//
// List file: a count line (rest ignored), then that many whole lines; CR
// before LF is dropped. Annotation file: image file line; height width
// channels; object count; per object a free heading line, class line,
// sub-label line, extra and exclude flags, point count and points counted
// from 1 (stored 0-based).

#include <string>
#include <vector>

#include "data/Dataset.h"

namespace partdet {

// Replaces the list with the file's entries. Returns false (list empty) when
// the file cannot be opened.
bool readImageList(const std::string& path, ImageList& list);
// Writes the list (count line, then entries). Throws Error when the file
// cannot be written completely.
void writeImageList(const std::string& path, const ImageList& list);
// Fills imageFile, sizes, channels and objects. Returns false (record
// without objects) when the file cannot be opened.
bool readAnnotation(Annotation& annotation, const std::string& path);
void normalizeLabel(std::string& text);
// Removes excluded objects, objects of other classes and objects without
// points; fills boxes. Returns the number of objects dropped for having no
// points (the caller warns about them).
int selectClassObjects(Annotation& annotation, const std::vector<std::string>& classNames);

// Path helpers: "<data>/Images/<id>.jpg", "<data>/Annotations/<id>.txt".
std::string imagePathFor(const std::string& dataPath, const std::string& id);
std::string annotationPathFor(const std::string& dataPath, const std::string& id);

}  // namespace partdet
