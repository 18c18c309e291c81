#pragma once
// Conversion of other data set layouts into partdet's: "Images/<id>.jpg",
// "Annotations/<id>.txt" and list files with their count line.
//
// Object boxes are kept as written by the source, counted from 1 and both
// corners inclusive; the annotation text stores them as the object's two
// points (the reader makes them 0-based).

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace partdet::tools {

struct ImportedObject {
    std::string className;
    std::string subLabel;
    int extraFlag = 0;
    int excludeFlag = 0;
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // 1-based, inclusive
};

struct ImportedPicture {
    std::string id;
    std::string sourceImage;  // picture file to copy or convert
    int width = 0, height = 0, channels = 0;
    std::vector<ImportedObject> objects;
};

// A training list for one class: a set list without the pictures whose only
// objects of the class are difficult. Training would take such a picture for
// a negative (it holds no object it may learn from) and mine its real
// objects as background.
struct ClassList {
    std::string className;
    std::string setName;           // the set list it is made from ("trainval", ...)
    std::vector<std::string> ids;  // in set list order
    int leftOut = 0;               // pictures of the set list not in `ids`
    // The VOC class list that decided (label 0 = difficult objects only),
    // relative to the VOC folder; empty when the annotations decided.
    std::string source;
    std::string listName() const { return className + "_" + setName; }
};

struct ImportPlan {
    std::vector<ImportedPicture> pictures;
    // List files to write: name without ".txt", identifiers in order.
    std::vector<std::pair<std::string, std::vector<std::string>>> lists;
    // Written as "<class>_<set>.txt" beside the set lists.
    std::vector<ClassList> classLists;
    std::vector<std::string> warnings;
};

// A PASCAL VOC year folder: Annotations/*.xml, JPEGImages/, and the image
// sets ImageSets/Main/{train,val,trainval,test}.txt that exist (all pictures
// as "all" when there is none). Throws ToolError on a missing folder,
// malformed XML or a missing picture.
//
// For every set but "test" and every class (only `onlyClass` when it is not
// empty) it adds a ClassList. A picture is left out when VOC's class list
// ImageSets/Main/<class>_<set>.txt gives it the label 0; without that file,
// or for a picture the file does not name, when every object of the class
// in its annotation is difficult. Disagreements between the class list and
// the annotations become warnings. Throws ToolError on a malformed class
// list, an `onlyClass` that no annotation holds, or a class name that cannot
// name a file.
ImportPlan planVocImport(const std::string& vocDir, const std::string& onlyClass = "");

// True when the picture holds objects of the class and all of them are
// difficult (exclude flag 1).
bool onlyDifficultObjectsOf(const ImportedPicture& picture, const std::string& className);

// Class names become part of list file names: letters, digits, '_', '-',
// '+' and '.', not starting with '.'.
bool usableInFileName(const std::string& name);

// Parses one VOC XML annotation (id = file stem). Throws ToolError.
ImportedPicture parseVocAnnotation(const std::string& xmlPath, const std::string& imageDir);

// Folders of "PASCAL Annotation Version 1.00" text files (*.txt) and their
// pictures; `classMap` maps source labels (case-insensitive) to classes,
// unmapped labels stay as they are. One list "all". Throws ToolError.
ImportPlan planPascal1Import(const std::string& annotationDir, const std::string& imageDir,
                             const std::map<std::string, std::string>& classMap);

// Parses one Version 1.00 file given its lines. Picture paths are resolved
// against `imageDir` (the file's path as written, then its base name).
ImportedPicture parsePascal1Annotation(const std::vector<std::string>& lines, const std::string& path,
                                       const std::string& imageDir,
                                       const std::map<std::string, std::string>& classMap);

// The annotation text of one picture.
std::string formatAnnotation(const ImportedPicture& picture);

struct ClassCount {
    int objects = 0;
    int difficult = 0;
    int truncated = 0;
    int pictures = 0;
};

struct ImportSummary {
    std::map<std::string, ClassCount> classes;
    int pictures = 0;
    int converted = 0;  // re-encoded as JPEG
    int copied = 0;     // JPEG copied or linked unchanged
};

// Writes the plan into outDir (refused when it exists, unless `force`).
// `link` hard-links JPEG pictures instead of copying them (falling back to a
// copy where linking is impossible). Throws ToolError.
ImportSummary writeImport(const ImportPlan& plan, const std::string& outDir, bool force, bool link);

// True when the file starts with the JPEG start-of-image marker.
bool isJpegFile(const std::string& path);

}  // namespace partdet::tools
