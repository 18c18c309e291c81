/*
 * Reads two annotation formats, VOC XML folders and PASCAL Version 1.00 text files, into an
 * ImportPlan in memory, then writes that plan as partdet's dataset layout. Planning writes no
 * files, so a faulty annotation throws ToolError before the output folder is touched. A VOC plan
 * parses the pictures first, filters the image sets against their identifiers, and last derives
 * the lists per class; the text format yields one list, "all". Both parsers deliver lower-cased
 * class names and whole-pixel corners, which writeImport formats without checking them again.
 */
#include "tools/dataimport/DatasetImport.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <pugixml.hpp>

#include "data/Annotations.h"
#include "data/Dataset.h"
#include "features/ImageIO.h"
#include "tools/support/ToolSupport.h"

namespace fs = std::filesystem;

namespace partdet::tools {

namespace {

// Matches the extension without regard to case, so ext must be passed in lower case with its dot:
// ".xml" also finds "A.XML". Folders and other non-files are skipped.
std::vector<std::string> filesWithExtension(const std::string& dir, const std::string& ext) {
    std::vector<std::string> files;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        if (toLower(it->path().extension().string()) == ext) files.push_back(it->path().string());
    }
    // The loop also ends when listing fails, so the error is tested here; without it a half-read
    // folder would pass for a complete one.
    if (ec) throw ToolError("cannot list folder '" + dir + "': " + ec.message());
    // Directory order is unspecified. Sorting fixes the order of the pictures in the plan, and so
    // that of the "all" lists and of the written output.
    std::sort(files.begin(), files.end());
    return files;
}

// The stem drops only the last extension: "a.b.xml" gives "a.b".
std::string stemOf(const std::string& path) { return fs::path(path).stem().string(); }

// Whole-text number of a child element. Sizes, flags and coordinates are
// rounded to whole pixels, so a value must be finite and round into int's
// range (false otherwise, as for text that is no number).
bool childNumber(const pugi::xml_node& node, const char* name, double& value) {
    // On failure value keeps what the caller put there. parseVocAnnotation depends on this: a
    // missing width stays 0 and leads to the size being read from the picture.
    pugi::xml_node child = node.child(name);
    if (!child) return false;
    double v = 0;
    if (!parseDouble(trim(child.text().get()), v) || !std::isfinite(v) || std::fabs(v) >= 2147483647.0) return false;
    value = v;
    return true;
}

// Halves go away from zero: 45.5 becomes 46 and -0.5 becomes -1. The rounded value must fit an
// int, which childNumber ensures for the XML fields.
int roundPixel(double v) { return static_cast<int>(std::lround(v)); }

}  // namespace

// Decides by content rather than extension: a JPEG stream starts with the bytes FF D8 FF. A file
// that cannot be opened or has fewer than three bytes counts as no JPEG, so writeImport will try
// to decode it.
bool isJpegFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char head[3] = {0, 0, 0};
    if (!in.read(reinterpret_cast<char*>(head), 3)) return false;
    return head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

// Turns one VOC XML file into a picture record whose identifier is the XML file's stem, not the
// name inside <filename>. Corners are taken over without a shift, because VOC already counts
// pixels from 1 with both corners inclusive.
ImportedPicture parseVocAnnotation(const std::string& xmlPath, const std::string& imageDir) {
    pugi::xml_document doc;
    pugi::xml_parse_result parsed = doc.load_file(xmlPath.c_str());
    if (!parsed)
        throw ToolError(xmlPath + ": malformed XML (" + parsed.description() + " at byte " +
                        std::to_string(parsed.offset) + ")");
    pugi::xml_node root = doc.child("annotation");
    if (!root) throw ToolError(xmlPath + ": no <annotation> element");

    ImportedPicture picture;
    picture.id = stemOf(xmlPath);
    std::string fileName = trim(root.child("filename").text().get());
    if (fileName.empty()) fileName = picture.id + ".jpg";
    picture.sourceImage = (fs::path(imageDir) / fileName).string();
    // The picture named in the XML comes first; if it is absent, "<id>.jpg" in the same folder is
    // tried. An XML file may thus carry an outdated name as long as the picture shares its stem.
    if (!isRegularFile(picture.sourceImage)) {
        std::string byId = (fs::path(imageDir) / (picture.id + ".jpg")).string();
        if (!isRegularFile(byId)) throw ToolError(xmlPath + ": picture '" + picture.sourceImage + "' not found");
        picture.sourceImage = byId;
    }

    pugi::xml_node size = root.child("size");
    double w = 0, h = 0, d = 3;
    if (size) {
        childNumber(size, "width", w);
        childNumber(size, "height", h);
        // A missing, unreadable or non-positive depth is no fault and becomes 3 channels, unlike
        // width and height, which are then looked up in the picture.
        if (!childNumber(size, "depth", d) || d <= 0) d = 3;
    }
    // One unusable dimension is enough to replace both by the picture's own, so width and height
    // come from the same source.
    if (w <= 0 || h <= 0) {
        int iw = 0, ih = 0;
        if (!readImageSize(picture.sourceImage, iw, ih))
            throw ToolError(xmlPath + ": no picture size and '" + picture.sourceImage + "' cannot be read");
        w = iw;
        h = ih;
    }
    picture.width = roundPixel(w);
    picture.height = roundPixel(h);
    picture.channels = roundPixel(d);

    int index = 0;
    // Walks only the direct <object> children of the root, so boxes nested inside an object, such
    // as body parts, do not become objects of their own. The index counts from 1 for the messages.
    for (pugi::xml_node obj = root.child("object"); obj; obj = obj.next_sibling("object")) {
        ++index;
        std::string where = xmlPath + ": object " + std::to_string(index) + ": ";
        ImportedObject o;
        o.className = toLower(trim(obj.child("name").text().get()));
        if (o.className.empty()) throw ToolError(where + "no <name>");
        o.subLabel = trim(obj.child("pose").text().get());
        double flag = 0;
        // An absent flag keeps the object's default, while one that is present but not numeric is
        // a fault. Here the rounded number is kept as it is; <difficult> below is reduced to 0 or
        // 1, since later code compares excludeFlag with 1.
        if (obj.child("truncated")) {
            if (!childNumber(obj, "truncated", flag)) throw ToolError(where + "<truncated> is not a number");
            o.extraFlag = roundPixel(flag);
        }
        if (obj.child("difficult")) {
            if (!childNumber(obj, "difficult", flag)) throw ToolError(where + "<difficult> is not a number");
            o.excludeFlag = roundPixel(flag) != 0 ? 1 : 0;
        }
        pugi::xml_node box = obj.child("bndbox");
        double x1, y1, x2, y2;
        if (!box || !childNumber(box, "xmin", x1) || !childNumber(box, "ymin", y1) || !childNumber(box, "xmax", x2) ||
            !childNumber(box, "ymax", y2))
            throw ToolError(where + "<bndbox> needs numeric xmin, ymin, xmax and ymax (finite, within +-2147483646)");
        o.x1 = roundPixel(x1);
        o.y1 = roundPixel(y1);
        o.x2 = roundPixel(x2);
        o.y2 = roundPixel(y2);
        // Equal corners are accepted: with inclusive corners, x1 = x2 = 7 is a box one pixel wide.
        if (o.x2 < o.x1 || o.y2 < o.y1) throw ToolError(where + "box corners are reversed");
        picture.objects.push_back(o);
    }
    return picture;
}

// True when the picture has at least one object of the class and each of them is flagged. Flags
// {1, 1} give true and {1, 0} give false; a picture without the class also gives false, so it
// stays in the class list as a picture without objects of that class.
bool onlyDifficultObjectsOf(const ImportedPicture& picture, const std::string& className) {
    bool any = false;
    for (const ImportedObject& o : picture.objects) {
        if (o.className != className) continue;
        if (o.excludeFlag != 1) return false;
        any = true;
    }
    return any;
}

// Upper case is refused because class names arrive here lower-cased. Refusing separators, spaces
// and a leading dot keeps the list a plain, visible file directly in the output folder.
bool usableInFileName(const std::string& name) {
    if (name.empty() || name[0] == '.') return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '+' || c == '.';
        if (!ok) return false;
    }
    return true;
}

namespace {

// VOC class list "<id> <label>" lines: label 1 (objects of the class), -1
// (none) or 0 (difficult objects only). Returns id -> label.
std::map<std::string, int> readVocClassList(const std::string& path) {
    // Blank lines are skipped and a malformed one stops the import with its line number. When an
    // identifier is repeated, its last label holds.
    std::map<std::string, int> labels;
    std::vector<std::string> lines = readLines(path);
    for (size_t i = 0; i < lines.size(); ++i) {
        std::vector<std::string> words = splitWords(trim(lines[i]));
        if (words.empty()) continue;
        int label = 2;
        if (words.size() != 2 || !parseInt(words[1], label) || label < -1 || label > 1)
            throw ToolError(path + ":" + std::to_string(i + 1) + ": expected '<id> <label>' with label 1, -1 or 0, got '" +
                            trim(lines[i]) + "'");
        labels[words[0]] = label;
    }
    return labels;
}

// Adds one list per class and image set, leaving out the pictures whose objects of the class are
// all difficult. It needs plan.pictures and plan.lists to be complete. onlyClass is compared as
// given with the lower-cased class names; when it is empty, every class found gets lists.
void addClassLists(ImportPlan& plan, const std::string& vocDir, const std::string& onlyClass) {
    std::set<std::string> classes;
    for (const ImportedPicture& p : plan.pictures)
        for (const ImportedObject& o : p.objects) classes.insert(o.className);
    if (!onlyClass.empty()) {
        if (!classes.count(onlyClass)) {
            std::string found;
            for (const std::string& c : classes) found += (found.empty() ? "" : ", ") + c;
            throw ToolError("--class '" + onlyClass + "': no annotation holds an object of that class (classes: " +
                            found + ")");
        }
        // An unusable name is a fault for a class that was asked for, but only a warning further
        // down when all classes are processed, so one odd name does not stop the whole import.
        if (!usableInFileName(onlyClass))
            throw ToolError("--class '" + onlyClass + "': cannot name a list file (letters, digits, _ - + . only)");
        classes = {onlyClass};
    }
    // The map points into plan.pictures, so that vector must not grow or be reordered while the
    // lists are built; only warnings and classLists are appended to here.
    std::map<std::string, const ImportedPicture*> byId;
    for (const ImportedPicture& p : plan.pictures) byId[p.id] = &p;

    for (const std::string& className : classes) {
        if (!usableInFileName(className)) {
            plan.warnings.push_back("class '" + className + "' cannot name a list file; no class list written for it");
            continue;
        }
        for (const auto& set : plan.lists) {
            // The test set gets no class lists; it is written in full as test.txt only.
            if (set.first == "test") continue;
            ClassList list;
            list.className = className;
            list.setName = set.first;
            std::string relative = "ImageSets/Main/" + list.listName() + ".txt";
            std::string path = (fs::path(vocDir) / relative).string();
            std::map<std::string, int> labels;
            // The data set's own class list is optional. Without it list.source stays empty and
            // the annotations alone decide.
            if (isRegularFile(path)) {
                labels = readVocClassList(path);
                list.source = relative;
            }
            int unlisted = 0, disagree = 0;
            std::string firstDisagreement;
            for (const std::string& id : set.second) {
                // at() relies on the sets naming only parsed pictures, which planVocImport ensures
                // by dropping unknown identifiers; an unknown one would throw std::out_of_range
                // instead of ToolError.
                bool byAnnotation = onlyDifficultObjectsOf(*byId.at(id), className);
                bool leaveOut = byAnnotation;
                if (!list.source.empty()) {
                    auto it = labels.find(id);
                    if (it == labels.end()) {
                        ++unlisted;
                    } else {
                        // A listed label overrules the annotations. Label 1 keeps a picture whose
                        // objects are all difficult, and label 0 drops one that has an ordinary
                        // object; both count as disagreements, and the first identifier is kept
                        // for the warning.
                        leaveOut = it->second == 0;
                        if (leaveOut != byAnnotation && disagree++ == 0) firstDisagreement = id;
                    }
                }
                if (leaveOut)
                    ++list.leftOut;
                else
                    list.ids.push_back(id);
            }
            if (unlisted > 0)
                plan.warnings.push_back(path + ": " + std::to_string(unlisted) + " picture(s) of " + set.first +
                                        ".txt not listed; their annotations decide");
            if (disagree > 0)
                plan.warnings.push_back(path + ": label 0 and the annotations disagree on " + std::to_string(disagree) +
                                        " picture(s) (first: " + firstDisagreement + "); the class list decides");
            plan.classLists.push_back(std::move(list));
        }
    }
}

}  // namespace

// Plans the import of one VOC year folder, which must hold Annotations and JPEGImages; the image
// sets are optional. Every annotation is parsed, even those that no set names.
ImportPlan planVocImport(const std::string& vocDir, const std::string& onlyClass) {
    if (!isDirectory(vocDir)) throw ToolError("VOC folder '" + vocDir + "' not found");
    std::string annDir = (fs::path(vocDir) / "Annotations").string();
    std::string imgDir = (fs::path(vocDir) / "JPEGImages").string();
    if (!isDirectory(annDir)) throw ToolError("'" + annDir + "' not found (not a VOC year folder?)");
    if (!isDirectory(imgDir)) throw ToolError("'" + imgDir + "' not found (not a VOC year folder?)");

    ImportPlan plan;
    std::set<std::string> known;
    // The annotations are read before the sets because known must be complete when the identifiers
    // are filtered.
    for (const std::string& xml : filesWithExtension(annDir, ".xml")) {
        plan.pictures.push_back(parseVocAnnotation(xml, imgDir));
        known.insert(plan.pictures.back().id);
    }
    if (plan.pictures.empty()) throw ToolError("no .xml annotation in '" + annDir + "'");

    for (const char* set : {"train", "val", "trainval", "test"}) {
        std::string listPath = (fs::path(vocDir) / "ImageSets" / "Main" / (std::string(set) + ".txt")).string();
        if (!isRegularFile(listPath)) continue;
        std::vector<std::string> ids;
        int missing = 0;
        for (const std::string& line : readLines(listPath)) {
            // Only the first word of a line is the identifier, so a label after it is ignored.
            // Identifiers without an annotation are counted and left out rather than treated as a
            // fault.
            std::vector<std::string> words = splitWords(line);
            if (words.empty()) continue;
            if (known.count(words[0]))
                ids.push_back(words[0]);
            else
                ++missing;
        }
        if (missing > 0)
            plan.warnings.push_back(listPath + ": " + std::to_string(missing) +
                                    " identifier(s) without annotation left out");
        // A set whose file exists is kept even if no identifier is left, so the fallback below
        // applies only when none of the four files is there.
        plan.lists.emplace_back(set, ids);
    }
    if (plan.lists.empty()) {
        std::vector<std::string> ids;
        for (const auto& p : plan.pictures) ids.push_back(p.id);
        plan.lists.emplace_back("all", ids);
        plan.warnings.push_back("no image set in ImageSets/Main; writing all.txt with every picture");
    }
    addClassLists(plan, vocDir, onlyClass);
    return plan;
}

// Parses one text annotation line by line, collecting boxes and labels by object number and
// joining them after the loop. The keys of classMap must be lower case, since labels are lowered
// before the lookup; planPascal1Import sees to that.
ImportedPicture parsePascal1Annotation(const std::vector<std::string>& lines, const std::string& path,
                                       const std::string& imageDir,
                                       const std::map<std::string, std::string>& classMap) {
    static const std::regex versionRe("PASCAL Annotation Version 1\\.00");
    static const std::regex fileRe("^\\s*Image filename\\s*:\\s*\"([^\"]*)\"");
    static const std::regex sizeRe("^\\s*Image size \\(X x Y x C\\)\\s*:\\s*(\\d+)\\s*x\\s*(\\d+)\\s*x\\s*(\\d+)");
    static const std::regex originRe("Top left pixel co-ordinates\\s*:\\s*\\(\\s*(-?\\d+)\\s*,\\s*(-?\\d+)\\s*\\)");
    // Groups 3 to 6 are the corners x1, y1, x2 and y2. The part "[^:]*:" skips the text between
    // the quoted label and the colon, so coordinate names in parentheses there are not mistaken
    // for values.
    static const std::regex boxRe(
        "^\\s*Bounding box for object\\s+(\\d+)\\s+\"([^\"]*)\"[^:]*:\\s*\\(\\s*(-?[0-9.]+)\\s*,\\s*(-?[0-9.]+)\\s*\\)"
        "\\s*-\\s*\\(\\s*(-?[0-9.]+)\\s*,\\s*(-?[0-9.]+)\\s*\\)");
    static const std::regex sizeStartRe("^\\s*Image size");
    static const std::regex labelRe("^\\s*Original label for object\\s+(\\d+)\\s+\"[^\"]*\"\\s*:\\s*\"([^\"]*)\"");

    bool version = false;
    // Only the first five lines are searched, so an unrelated .txt file in the folder is refused
    // at once instead of failing later for a missing field.
    for (size_t i = 0; i < lines.size() && i < 5 && !version; ++i) version = std::regex_search(lines[i], versionRe);
    if (!version) throw ToolError(path + ": not a \"PASCAL Annotation Version 1.00\" file");

    ImportedPicture picture;
    picture.id = stemOf(path);
    std::string fileName;
    int originX = 1, originY = 1;
    // Ordered by object number, so objects leave in ascending number whatever their order in the
    // file. A second box with the same number replaces the first.
    std::map<int, ImportedObject> objects;
    std::map<int, std::string> subLabels;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        std::string where = path + ":" + std::to_string(i + 1) + ": ";
        std::smatch m;
        if (std::regex_search(line, m, fileRe)) {
            // The name is stored only, and looked up after the loop.
            fileName = m[1];
        } else if (std::regex_search(line, sizeStartRe)) {
            // The looser pattern recognises the line and the strict one reads it. A damaged size
            // line is therefore reported instead of being passed over as unknown text.
            if (!std::regex_search(line, m, sizeRe)) throw ToolError(where + "malformed image size line");
            picture.width = std::stoi(m[1]);
            picture.height = std::stoi(m[2]);
            picture.channels = std::stoi(m[3]);
        } else if (std::regex_search(line, m, originRe)) {
            originX = std::stoi(m[1]);
            originY = std::stoi(m[2]);
        } else if (line.find("Bounding box for object") != std::string::npos) {
            if (!std::regex_search(line, m, boxRe)) throw ToolError(where + "malformed bounding box line");
            int n = std::stoi(m[1]);
            ImportedObject o;
            std::string label = m[2];
            auto mapped = classMap.find(toLower(label));
            // A label missing from the map is used as the class name itself. Mapped names are
            // trimmed and lowered too, so both ways give comparable names.
            o.className = toLower(trim(mapped != classMap.end() ? mapped->second : label));
            double v[4];
            for (int k = 0; k < 4; ++k)
                if (!parseDouble(m[static_cast<size_t>(k) + 3].str(), v[k]))
                    throw ToolError(where + "malformed coordinate");
            o.x1 = roundPixel(v[0]);
            o.y1 = roundPixel(v[1]);
            o.x2 = roundPixel(v[2]);
            o.y2 = roundPixel(v[3]);
            if (o.x2 < o.x1 || o.y2 < o.y1) throw ToolError(where + "box corners are reversed");
            objects[n] = o;
        } else if (std::regex_search(line, m, labelRe)) {
            // Kept apart from the objects because the label line may come before its box. A label
            // whose number has no box is dropped.
            subLabels[std::stoi(m[1])] = trim(m[2]);
        }
    }
    if (fileName.empty()) throw ToolError(path + ": no \"Image filename\" line");
    // Boxes written with a top-left pixel of (0, 0) are moved to count from 1.
    for (auto& entry : objects) {
        ImportedObject& o = entry.second;
        // The shift is 1 minus the origin: with origin (0, 0) the box (0, 0)-(99, 49) becomes (1,
        // 1)-(100, 50), and with (1, 1) nothing moves. It waits until the loop is over so that the
        // origin line may stand anywhere in the file.
        o.x1 += 1 - originX;
        o.x2 += 1 - originX;
        o.y1 += 1 - originY;
        o.y2 += 1 - originY;
        auto s = subLabels.find(entry.first);
        if (s != subLabels.end()) o.subLabel = s->second;
        picture.objects.push_back(o);
    }

    std::string direct = (fs::path(imageDir) / fileName).string();
    std::string byName = (fs::path(imageDir) / fs::path(fileName).filename()).string();
    // The name may hold folders of the original data set. It is tried with them first, then by its
    // last component, so a flat image folder works as well.
    if (isRegularFile(direct))
        picture.sourceImage = direct;
    else if (isRegularFile(byName))
        picture.sourceImage = byName;
    else
        throw ToolError(path + ": picture '" + fileName + "' not found under '" + imageDir + "'");
    if (picture.width <= 0 || picture.height <= 0) {
        if (!readImageSize(picture.sourceImage, picture.width, picture.height))
            throw ToolError(path + ": no image size and '" + picture.sourceImage + "' cannot be read");
    }
    if (picture.channels <= 0) picture.channels = 3;
    return picture;
}

// Every picture goes into the single list "all"; no lists per class are planned here.
ImportPlan planPascal1Import(const std::string& annotationDir, const std::string& imageDir,
                             const std::map<std::string, std::string>& classMap) {
    if (!isDirectory(annotationDir)) throw ToolError("annotation folder '" + annotationDir + "' not found");
    if (!isDirectory(imageDir)) throw ToolError("image folder '" + imageDir + "' not found");
    std::map<std::string, std::string> lowered;
    // If two keys differ only in case, the later one in the map's order wins.
    for (const auto& m : classMap) lowered[toLower(m.first)] = m.second;
    ImportPlan plan;
    std::set<std::string> seen;
    std::vector<std::string> ids;
    for (const std::string& file : filesWithExtension(annotationDir, ".txt")) {
        ImportedPicture p = parsePascal1Annotation(readLines(file), file, imageDir, lowered);
        // Identifiers name the output files, so a repeated one would overwrite the earlier
        // picture. It can arise from "a.txt" beside "a.TXT" where file names are case-sensitive.
        if (!seen.insert(p.id).second) throw ToolError(file + ": identifier '" + p.id + "' occurs twice");
        ids.push_back(p.id);
        plan.pictures.push_back(std::move(p));
    }
    if (plan.pictures.empty()) throw ToolError("no .txt annotation in '" + annotationDir + "'");
    plan.lists.emplace_back("all", ids);
    return plan;
}

// Produces the annotation text of one picture. The image name is built from the identifier, not
// from the source file, because writeImport stores pictures under their identifiers.
std::string formatAnnotation(const ImportedPicture& picture) {
    std::ostringstream out;
    out << picture.id << ".jpg\n";
    // Height comes before width: a picture 500 wide and 375 high with 3 channels gives "375 500
    // 3". The corners below go the other way, x before y.
    out << picture.height << " " << picture.width << " " << picture.channels << "\n";
    out << picture.objects.size() << "\n";
    for (size_t i = 0; i < picture.objects.size(); ++i) {
        const ImportedObject& o = picture.objects[i];
        out << "# object " << (i + 1) << "\n";
        out << o.className << "\n";
        // An empty sub-label still takes its line, so the lines after it keep their places.
        out << o.subLabel << "\n";
        out << o.extraFlag << " " << o.excludeFlag << "\n";
        out << "2\n";
        out << o.x1 << " " << o.y1 << " " << o.x2 << " " << o.y2 << "\n";
    }
    return out.str();
}

// Carries out a plan: for each picture the image and then its annotation, and the lists last. An
// error throws midway and leaves the files written so far, but no list is written before all
// pictures are done.
ImportSummary writeImport(const ImportPlan& plan, const std::string& outDir, bool force, bool link) {
    prepareOutputFolder(outDir, force);
    std::string imagesDir = (fs::path(outDir) / "Images").string();
    std::string annDir = (fs::path(outDir) / "Annotations").string();
    ensureFolder(imagesDir);
    ensureFolder(annDir);

    ImportSummary summary;
    for (const ImportedPicture& p : plan.pictures) {
        std::string target = imagePathFor(outDir, p.id);
        std::error_code ec;
        // The old target must go first: creating a hard link fails on an existing name, and if an
        // earlier run left a link here, writing to it would change the source picture. A failed
        // removal is not reported at this point.
        fs::remove(target, ec);
        if (isJpegFile(p.sourceImage)) {
            bool done = false;
            if (link) {
                fs::create_hard_link(p.sourceImage, target, ec);
                // A link can fail, for example across file systems; the picture is then copied
                // instead, and the summary counts both cases as copied. A linked picture shares
                // its data with the source, so it must not be edited in place.
                done = !ec;
            }
            if (!done) {
                fs::copy_file(p.sourceImage, target, fs::copy_options::overwrite_existing, ec);
                if (ec) throw ToolError("cannot copy '" + p.sourceImage + "' to '" + target + "': " + ec.message());
            }
            ++summary.copied;
        } else {
            // Anything that does not start like a JPEG is decoded and saved again under the target
            // name.
            Image image;
            std::string reason;
            if (!decodeImageFile(p.sourceImage, image, &reason))
                throw ToolError("cannot decode '" + p.sourceImage + "': " + reason);
            if (!saveImageFile(target, image)) throw ToolError("cannot write '" + target + "'");
            ++summary.converted;
        }
        writeTextFile(annotationPathFor(outDir, p.id), formatAnnotation(p));
        ++summary.pictures;
        // The set makes a class count once per picture: two cars in one picture add 2 to the car
        // objects but 1 to the car pictures.
        std::set<std::string> classesHere;
        for (const ImportedObject& o : p.objects) {
            ClassCount& c = summary.classes[o.className];
            ++c.objects;
            if (o.excludeFlag == 1) ++c.difficult;
            if (o.extraFlag != 0) ++c.truncated;
            classesHere.insert(o.className);
        }
        for (const std::string& c : classesHere) ++summary.classes[c].pictures;
    }
    // Lists are written even when empty. The lists per class follow under their own names, with
    // the left-out pictures already removed.
    for (const auto& list : plan.lists) {
        ImageList entries(list.second.begin(), list.second.end());
        writeImageList((fs::path(outDir) / (list.first + ".txt")).string(), entries);
    }
    for (const ClassList& list : plan.classLists) {
        ImageList entries(list.ids.begin(), list.ids.end());
        writeImageList((fs::path(outDir) / (list.listName() + ".txt")).string(), entries);
    }
    return summary;
}

}  // namespace partdet::tools
