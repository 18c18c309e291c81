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

// What a reader found besides the content: why the file could not be read,
// the count the file declares (list entries, annotation objects) and, for a
// list, the line of its first entry. Counts are trusted only as far as the
// content goes: a count larger than what follows gives the entries or
// objects the file holds, and `declared` tells the caller how many it
// promised.
struct FileReadInfo {
    std::string fault;   // "" when the file was read
    int declared = 0;    // the count line's value (0 when unreadable or negative)
    int firstLine = 0;   // 1-based line of the first list entry
};

// Replaces the list with the file's entries. Returns false (list empty) when
// the file cannot be opened or is not a regular file.
bool readImageList(const std::string& path, ImageList& list, FileReadInfo* info = nullptr);
// The warning for a list whose count line promises more entries than the
// file holds, or "" when it holds them all.
std::string listShortfall(const std::string& path, const ImageList& list, const FileReadInfo& info);
// Throws Error naming the list file and line of the first identifier that
// contains white space (its results line would have more than six fields
// and its paths would not be the picture's).
void checkIdentifiers(const std::string& path, const ImageList& ids, const FileReadInfo& info);
// readImageList for the lists a run depends on: a file that cannot be read
// is warned about ("cannot read <purpose> ...; taken as empty"), a count
// beyond the content is warned about once, and when `identifiers` is set
// (the training and test lists) checkIdentifiers refuses white space.
void readRunList(const std::string& path, ImageList& list, const std::string& purpose, bool identifiers);
// Writes the list (count line, then entries). Throws Error when the file
// cannot be written completely.
void writeImageList(const std::string& path, const ImageList& list);

// Largest magnitude of an annotated size or coordinate (2^24): keeps every
// box, crop window and mirrored box inside int and exact in float.
constexpr int MaxAnnotationCoordinate = 1 << 24;

// Fills imageFile, sizes, channels and objects (each with the line of its
// first point). Returns false (record without objects) when the file cannot
// be opened or is not a regular file. Throws Error naming the file, the line
// and the text where a number is due but something else stands (the file
// may end early: the numbers read so far count), and naming the file, the
// value and the limit when a size lies outside 0 ... 2^24 or a point
// coordinate outside -2^24 ... 2^24.
bool readAnnotation(Annotation& annotation, const std::string& path, FileReadInfo* info = nullptr);
void normalizeLabel(std::string& text);
// What is odd about an object's box, or "" when nothing is (an object
// without points has no box: ""). Its box runs from the smallest to the
// largest coordinate of its points whatever their order; the note tells
// - two points whose second lies left of or above the first: corners in
//   reverse order, taken from the smaller to the larger;
// - points all in one column or one row: corners that enclose no area, the
//   box being one pixel wide or high;
// - a box reaching beyond the annotated width x height picture (when that
//   size is not 0), or lying wholly outside it.
// Coordinates in the note are the file's, counted from 1. The object's
// handling stays as it is; callers add it and warn.
std::string oddBoxNote(const AnnotatedObject& object, int imageWidth, int imageHeight);
// "annotation file "<path>", line <n>: the <class> box <note>", or "" when
// the box is not odd.
std::string oddBoxWarning(const AnnotatedObject& object, int imageWidth, int imageHeight, const std::string& path);
// Removes excluded objects, objects of other classes and objects without
// points; fills boxes. Returns the number of objects dropped for having no
// points (the caller warns about them).
int selectClassObjects(Annotation& annotation, const std::vector<std::string>& classNames);

// Path helpers: "<data>/Images/<id>.jpg", "<data>/Annotations/<id>.txt".
std::string imagePathFor(const std::string& dataPath, const std::string& id);
std::string annotationPathFor(const std::string& dataPath, const std::string& id);

}  // namespace partdet
