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

struct ImportPlan {
    std::vector<ImportedPicture> pictures;
    // List files to write: name without ".txt", identifiers in order.
    std::vector<std::pair<std::string, std::vector<std::string>>> lists;
    std::vector<std::string> warnings;
};

// A PASCAL VOC year folder: Annotations/*.xml, JPEGImages/, and the image
// sets ImageSets/Main/{train,val,trainval,test}.txt that exist (all pictures
// as "all" when there is none). Throws ToolError on a missing folder,
// malformed XML or a missing picture.
ImportPlan planVocImport(const std::string& vocDir);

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
