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
// list, where its count and first entry stand. Counts are trusted only as
// far as the content goes: a count larger than what follows gives the
// entries or objects the file holds, and `declared` tells the caller how
// many it promised.
struct FileReadInfo {
    std::string fault;          // "" when the file was read
    int declared = 0;           // the count line's value (0 when unreadable or negative)
    int firstLine = 0;          // 1-based line of the first list entry
    int countLine = 0;          // 1-based line of a list's count (0: the file holds no word)
    std::string countWord;      // the first word of a list, as it stands
    std::string countFault;     // why that word is no count: "missing", "not a whole number",
                                // "out of range", "negative"; "" when it is one
    bool contentAfter = false;  // a list holds more than white space after the entries read
};

// Replaces the list with the file's entries. Returns false (list empty) when
// the file cannot be opened or is not a regular file. One UTF-8 byte order
// mark at the start of the file is skipped. A first word that is not a whole
// number gives no entries, one with trailing characters ("3x") the count it
// starts with; info->countFault says what is wrong either way.
bool readImageList(const std::string& path, ImageList& list, FileReadInfo* info = nullptr);
// The warning for a list whose count line promises more entries than the
// file holds, or "" when it holds them all.
std::string listShortfall(const std::string& path, const ImageList& list, const FileReadInfo& info);
// Throws Error naming the list file and line of the first identifier that
// is empty (a blank line: its paths would name no picture) or contains white
// space (its results line would have more than six fields and its paths
// would not be the picture's).
void checkIdentifiers(const std::string& path, const ImageList& ids, const FileReadInfo& info);
// readImageList for the lists a run depends on, refusing what no sound list
// could mean before the caller writes anything. Throws Error
// - "cannot read <purpose> "<path>": <reason>" for a missing or unreadable
//   file (a directory, a FIFO, ...);
// - naming the file and line when the count is missing, not a whole number
//   (a word such as "two" or "3x"), out of range or negative.
// A count beyond the content is warned about once, and so are lines after
// the counted entries that are not blank (they are ignored). When `identifiers` is set
// (the training and test lists) it also throws, naming the file and line,
// for an identifier with white space (checkIdentifiers) or an empty one (a
// blank line among the counted entries), and warns about every identifier
// listed again, naming both lines (the repeat is kept; the warning names
// the list by `purpose`, not by its path, so that it reads the same
// wherever the list lies). Blank lines that end
// the file inside the counted entries are no entries: the count then
// promises more than the file holds.
void readRunList(const std::string& path, ImageList& list, const std::string& purpose, bool identifiers);
// Writes the list (count line, then entries). Throws Error when the file
// cannot be written completely.
void writeImageList(const std::string& path, const ImageList& list);

// Largest magnitude of an annotated size or coordinate (2^24): keeps every
// box, crop window and mirrored box inside int (a mirrored box reaches about
// 3 * 2^24), and every annotated value itself exact in float.
constexpr int MaxAnnotationCoordinate = 1 << 24;

// Fills imageFile, sizes, channels and objects (each with the line of its
// first point); one UTF-8 byte order mark at the start is skipped. Returns
// false (record without objects) when the file cannot be opened or is not a
// regular file. Throws Error naming the file, the line and the text where a
// number is due but something else stands (the file may end early: the
// numbers read so far count), and naming the file, the value and the limit
// when a size lies outside 0 ... 2^24 or a point coordinate outside
// -2^24 ... 2^24.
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
