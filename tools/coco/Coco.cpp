/*
 * Reads COCO annotation and results files and converts between COCO's zero-based x, y, width,
 * height boxes and one-based corners that include the last pixel. JSON text is parsed whole, then
 * each field is fetched through checks that throw a ToolError naming the file and the entry at
 * fault. The id tables for pictures and categories link the parts: they come from an annotation
 * file or an imported folder, and both the reading and the writing of results need them to
 * translate ids. Import first builds those tables and then attaches every annotation to its
 * picture. The code returns plans, lines or text and leaves writing files to its callers.
 */
#include "tools/coco/Coco.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "features/ImageIO.h"
#include "tools/support/ToolSupport.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace partdet::tools {

namespace {

// Corners must stay within the annotation reader's range.
constexpr double CoordinateLimit = 16777216.0;

// The file is opened in binary and read whole, so the byte position in the message matches the
// file's own bytes.
json parseJsonFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ToolError("cannot read '" + path + "'");
    std::stringstream text;
    text << in.rdbuf();
    try {
        return json::parse(text.str());
    } catch (const json::parse_error& e) {
        throw ToolError(path + ": malformed JSON at byte " + std::to_string(e.byte) + " (" + e.what() + ")");
    } catch (const json::exception& e) {
        // Reached by failures that are not syntax errors: a number too large for a double, such as
        // 1e999, raises out_of_range instead of parse_error.
        throw ToolError(path + ": malformed JSON (" + std::string(e.what()) + ")");
    }
}

// Typed field access with messages "<file>: <where>: ...".
struct Reader {
    // Used for messages only; the Reader does not open the file, so it must be given the path of
    // the document it is used on.
    std::string path;

    // The noreturn mark lets integer() end in a call to fail() without a return statement after
    // it.
    [[noreturn]] void fail(const std::string& where, const std::string& what) const {
        throw ToolError(path + ": " + where + ": " + what);
    }
    // Returns a reference into the document, which has to outlive it. A field set to null counts
    // as present here; the type checks of the callers refuse it.
    const json& field(const json& object, const std::string& where, const char* name) const {
        if (!object.is_object()) fail(where, "expected an object");
        auto it = object.find(name);
        if (it == object.end()) fail(where, std::string("no \"") + name + "\"");
        return *it;
    }
    long long integer(const json& object, const std::string& where, const char* name) const {
        const json& v = field(object, where, name);
        // The JSON library stores non-negative whole numbers as unsigned. One above the long long
        // range would turn negative in the conversion below, so this test has to come first.
        if (v.is_number_unsigned() && v.get<unsigned long long>() > 9000000000000000000ULL)
            fail(where, std::string("\"") + name + "\" is too large");
        if (v.is_number_integer()) return v.get<long long>();
        // Accepts whole numbers written as decimals: 17.0 gives 17, while 17.5 fails. The bound
        // lies just under 2^53, up to which a double holds every whole number exactly.
        if (v.is_number_float()) {
            double d = v.get<double>();
            if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15) return static_cast<long long>(d);
        }
        fail(where, std::string("\"") + name + "\" must be a whole number");
    }
    // Takes the value itself, not an object and a key, because the four elements of a bbox have no
    // names of their own. The name serves the message.
    double number(const json& value, const std::string& where, const std::string& name) const {
        if (!value.is_number()) fail(where, "\"" + name + "\" must be a number");
        double d = value.get<double>();
        if (!std::isfinite(d)) fail(where, "\"" + name + "\" must be finite");
        return d;
    }
    std::string text(const json& object, const std::string& where, const char* name) const {
        const json& v = field(object, where, name);
        if (!v.is_string()) fail(where, std::string("\"") + name + "\" must be a string");
        return v.get<std::string>();
    }
    const json& array(const json& object, const std::string& where, const char* name) const {
        const json& v = field(object, where, name);
        if (!v.is_array()) fail(where, std::string("\"") + name + "\" must be an array");
        return v;
    }
    CocoBox box(const json& object, const std::string& where) const {
        const json& b = field(object, where, "bbox");
        if (!b.is_array() || b.size() != 4) fail(where, "\"bbox\" must be an array of 4 numbers [x, y, w, h]");
        CocoBox box{number(b[0], where, "bbox"), number(b[1], where, "bbox"), number(b[2], where, "bbox"),
                    number(b[3], where, "bbox")};
        // Zero is allowed: cocoBoxToCorners turns such a side into one pixel.
        if (box.w < 0 || box.h < 0) fail(where, "\"bbox\" has a negative width or height");
        // The four numbers are bounded one by one, so x + w reaches 33554432 at most and the later
        // casts to int cannot overflow.
        if (std::fabs(box.x) > CoordinateLimit || std::fabs(box.y) > CoordinateLimit || box.w > CoordinateLimit ||
            box.h > CoordinateLimit)
            fail(where, "\"bbox\" lies beyond +-16777216 pixels");
        return box;
    }
};

// Zero-based, as in images[3] for the fourth image, so the message can be used as a path into the
// JSON.
std::string entry(const char* array, size_t i) { return std::string(array) + "[" + std::to_string(i) + "]"; }

// Rounds to the nearest pixel, halves away from zero: 10.5 gives 11 and -0.5 gives -1.
long pixel(double v) { return std::lround(v); }

}  // namespace

// Example: x = 10, w = 5 covers the zero-based pixels 10 to 14, so x1 = 11 and x2 = 15. The far
// edge x + w is rounded as a whole, not the width, so boxes sharing an edge at 15.8 end at 16 and
// start at 17. The max keeps at least one pixel: x = 10, w = 0 gives 11 and 11 instead of 11 and
// 10.
void cocoBoxToCorners(const CocoBox& box, int& x1, int& y1, int& x2, int& y2) {
    x1 = static_cast<int>(pixel(box.x)) + 1;
    y1 = static_cast<int>(pixel(box.y)) + 1;
    x2 = std::max(static_cast<int>(pixel(box.x + box.w)), x1);
    y2 = std::max(static_cast<int>(pixel(box.y + box.h)), y1);
}

// Undoes cocoBoxToResultCorners: corners 11 and 15 give x = 10 and w = 15 - 11 + 1 = 5. Nothing is
// rounded, so fractions stay.
CocoBox cornersToCocoBox(double x1, double y1, double x2, double y2) {
    return CocoBox{x1 - 1, y1 - 1, x2 - x1 + 1, y2 - y1 + 1};
}

// Keeps fractions and does not widen empty boxes, unlike cocoBoxToCorners: x = 10.4, w = 5.2 gives
// 11.4 and 15.6. Detections thus keep their position through a conversion and back.
void cocoBoxToResultCorners(const CocoBox& box, double& x1, double& y1, double& x2, double& y2) {
    x1 = box.x + 1;
    y1 = box.y + 1;
    x2 = box.x + box.w;
    y2 = box.y + box.h;
}

// The comparison is exact, and names read from JSON have been put in lower case, so "Dog" does not
// find "dog". The names passed on the way are gathered for the error message.
long long CocoIds::categoryOf(const std::string& className) const {
    std::string known;
    for (const auto& c : categories) {
        if (c.second == className) return c.first;
        known += (known.empty() ? "" : ", ") + c.second;
    }
    throw ToolError(source + ": no category '" + className + "' (categories: " + known + ")");
}

// Searches by value through all pictures. For many lookups build the reverse map once, as
// formatCocoResults does.
long long CocoIds::imageOf(const std::string& pictureId) const {
    for (const auto& p : pictures)
        if (p.second == pictureId) return p.first;
    throw ToolError(source + ": no image for picture '" + pictureId + "'");
}

// Writes the text that loadCocoIds reads back from an imported folder, so both must change
// together. The name stands last on its line because it may hold spaces, as in "category 10
// traffic light".
std::string formatCocoIds(const CocoIds& ids) {
    std::ostringstream out;
    for (const auto& c : ids.categories) out << "category " << c.first << " " << c.second << "\n";
    for (const auto& p : ids.pictures) out << "image " << p.first << " " << p.second << "\n";
    return out.str();
}

namespace {

// Images and categories of an annotation file.
CocoIds readIdsFromJson(const json& doc, const Reader& r) {
    if (!doc.is_object()) throw ToolError(r.path + ": expected a JSON object with \"images\" and \"categories\"");
    CocoIds ids;
    ids.source = r.path;
    const json& images = r.array(doc, "top level", "images");
    // Pictures are known by file name without folder and extension, so a/7.jpg and b/7.png would
    // both be "7". The set catches this even though their image ids differ.
    std::set<std::string> seen;
    for (size_t i = 0; i < images.size(); ++i) {
        const std::string where = entry("images", i);
        long long id = r.integer(images[i], where, "id");
        // "train/000123.jpg" becomes "000123". It stays text, so leading zeros are kept.
        std::string stem = fs::path(r.text(images[i], where, "file_name")).stem().string();
        if (stem.empty() || stem.find_first_of(" \t\r\n") != std::string::npos)
            r.fail(where, "\"file_name\" gives no usable picture identifier");
        if (ids.pictures.count(id)) r.fail(where, "image id " + std::to_string(id) + " occurs twice");
        if (!seen.insert(stem).second) r.fail(where, "picture identifier '" + stem + "' occurs twice");
        ids.pictures[id] = stem;
    }
    const json& categories = r.array(doc, "top level", "categories");
    for (size_t i = 0; i < categories.size(); ++i) {
        const std::string where = entry("categories", i);
        long long id = r.integer(categories[i], where, "id");
        // " Traffic Light " becomes "traffic light". Spaces inside a name are fine, but a line end
        // would split its entry in the text formatCocoIds writes.
        std::string name = toLower(trim(r.text(categories[i], where, "name")));
        if (name.empty() || name.find_first_of("\r\n") != std::string::npos) r.fail(where, "\"name\" is empty");
        if (ids.categories.count(id)) r.fail(where, "category id " + std::to_string(id) + " occurs twice");
        ids.categories[id] = name;
    }
    return ids;
}

}  // namespace

CocoIds loadCocoIds(const std::string& source) {
    // A folder means an earlier import, whose id file is read line by line; anything else is taken
    // for the annotation JSON. ids.source keeps the file really read, for later messages.
    if (isDirectory(source)) {
        const std::string path = (fs::path(source) / CocoIdsFileName).string();
        if (!isRegularFile(path))
            throw ToolError("'" + source + "' holds no " + CocoIdsFileName + " (not made by partdet-import coco?)");
        CocoIds ids;
        ids.source = path;
        std::vector<std::string> lines = readLines(path);
        for (size_t i = 0; i < lines.size(); ++i) {
            std::string line = trim(lines[i]);
            if (line.empty()) continue;
            std::istringstream in(line);
            std::string kind, rest;
            long long id = 0;
            in >> kind >> id;
            // Takes the rest of the line, so names keep inner spaces. If the id was no number the
            // stream has already failed, nothing is read and rest stays empty; the next test
            // therefore refuses "image x 0001" as well as "image 7".
            std::getline(in, rest);
            rest = trim(rest);
            if (!in.eof() || rest.empty() || (kind != "category" && kind != "image"))
                throw ToolError(path + ":" + std::to_string(i + 1) + ": expected 'category <id> <name>' or 'image <id> <picture>'");
            (kind == "category" ? ids.categories : ids.pictures)[id] = rest;
        }
        return ids;
    }
    if (!isRegularFile(source)) throw ToolError("COCO annotation file or imported folder '" + source + "' not found");
    // The parsed document is a temporary. That is fine because CocoIds holds copies of the names,
    // not references into the JSON.
    return readIdsFromJson(parseJsonFile(source), Reader{source});
}

// Fills ids as a second result, before the pictures and annotations are checked; after an
// exception it may already hold the new tables.
ImportPlan planCocoImport(const std::string& annotationsJson, const std::string& imagesDir,
                          const std::string& className, CocoIds& ids) {
    if (!isRegularFile(annotationsJson)) throw ToolError("COCO annotation file '" + annotationsJson + "' not found");
    if (!isDirectory(imagesDir)) throw ToolError("image folder '" + imagesDir + "' not found");
    const Reader r{annotationsJson};
    const json doc = parseJsonFile(annotationsJson);
    ids = readIdsFromJson(doc, r);
    // Called for its exception alone: an unknown class stops the import before any picture is
    // looked up.
    ids.categoryOf(className);
    if (!usableInFileName(className))
        throw ToolError("--class '" + className + "': cannot name a list file (letters, digits, _ - + . only)");

    ImportPlan plan;
    // Maps an image id to its position in plan.pictures. Positions stay valid while the vector
    // grows, which pointers to its elements would not.
    std::map<long long, size_t> index;
    // Indexing a const document requires the key to exist; readIdsFromJson above has already
    // insisted on it. For the same reason ids.pictures.at(id) below finds every id.
    const json& images = doc["images"];
    for (size_t i = 0; i < images.size(); ++i) {
        const std::string where = entry("images", i);
        ImportedPicture p;
        long long id = r.integer(images[i], where, "id");
        p.id = ids.pictures.at(id);
        const std::string fileName = r.text(images[i], where, "file_name");
        // For "val/7.jpg" the picture is looked for as val/7.jpg under the image folder, then as
        // plain 7.jpg. This serves folders that keep the annotation's layout and flat ones.
        const std::string direct = (fs::path(imagesDir) / fileName).string();
        const std::string byName = (fs::path(imagesDir) / fs::path(fileName).filename()).string();
        if (isRegularFile(direct))
            p.sourceImage = direct;
        else if (isRegularFile(byName))
            p.sourceImage = byName;
        else
            r.fail(where, "picture '" + fileName + "' not found under '" + imagesDir + "'");
        // The stated size is used only if both fields are there; with one missing, the picture
        // file is read instead.
        if (images[i].contains("width") && images[i].contains("height")) {
            long long w = r.integer(images[i], where, "width"), h = r.integer(images[i], where, "height");
            // Tested while still long long, so a huge value cannot be cut to a plausible int
            // below.
            if (w < 1 || h < 1 || w > CoordinateLimit || h > CoordinateLimit)
                r.fail(where, "\"width\" and \"height\" must lie in 1 ... 16777216");
            p.width = static_cast<int>(w);
            p.height = static_cast<int>(h);
        } else if (!readImageSize(p.sourceImage, p.width, p.height)) {
            r.fail(where, "no \"width\"/\"height\" and '" + p.sourceImage + "' cannot be read");
        }
        p.channels = 3;
        // Recorded before the push_back, when the current size is the position the picture is
        // about to take.
        index[id] = plan.pictures.size();
        plan.pictures.push_back(std::move(p));
    }
    // Objects of every category are kept, not just those of className. One unknown image or
    // category id stops the whole import.
    const json& annotations = r.array(doc, "top level", "annotations");
    for (size_t i = 0; i < annotations.size(); ++i) {
        const std::string where = entry("annotations", i);
        const json& a = annotations[i];
        long long imageId = r.integer(a, where, "image_id");
        long long categoryId = r.integer(a, where, "category_id");
        auto picture = index.find(imageId);
        if (picture == index.end()) r.fail(where, "unknown image_id " + std::to_string(imageId));
        auto category = ids.categories.find(categoryId);
        if (category == ids.categories.end()) r.fail(where, "unknown category_id " + std::to_string(categoryId));
        ImportedObject o;
        o.className = category->second;
        if (a.contains("iscrowd")) {
            long long crowd = r.integer(a, where, "iscrowd");
            if (crowd != 0 && crowd != 1) r.fail(where, "\"iscrowd\" must be 0 or 1");
            // A crowd region (1) is carried over as the exclude flag; without the field the object
            // keeps its default.
            o.excludeFlag = static_cast<int>(crowd);
        }
        cocoBoxToCorners(r.box(a, where), o.x1, o.y1, o.x2, o.y2);
        plan.pictures[picture->second].objects.push_back(o);
    }
    // With no images, any annotation has already failed above on its image_id, so this catches a
    // file where both arrays are empty.
    if (plan.pictures.empty()) throw ToolError(annotationsJson + ": no image");

    std::vector<std::string> all;
    ClassList list;
    list.className = className;
    list.setName = "all";
    for (const ImportedPicture& p : plan.pictures) {
        all.push_back(p.id);
        // The "all" list gets every picture, the class list skips those this test picks out. The
        // class list's length plus leftOut therefore equals the number of pictures.
        if (onlyDifficultObjectsOf(p, className))
            ++list.leftOut;
        else
            list.ids.push_back(p.id);
    }
    plan.lists.emplace_back("all", all);
    plan.classLists.push_back(std::move(list));
    return plan;
}

std::vector<ResultLine> readCocoResults(const std::string& path, const CocoIds& ids, long long categoryId) {
    if (!isRegularFile(path)) throw ToolError("COCO results file '" + path + "' not found");
    const Reader r{path};
    const json doc = parseJsonFile(path);
    if (!doc.is_array()) throw ToolError(path + ": expected a JSON array of detections");
    std::vector<ResultLine> lines;
    for (size_t i = 0; i < doc.size(); ++i) {
        // Counts from 1, in step with lineNumber below, unlike the zero-based entry() names.
        const std::string where = "detection " + std::to_string(i + 1);
        const json& d = doc[i];
        long long category = r.integer(d, where, "category_id");
        long long image = r.integer(d, where, "image_id");
        double score = r.number(r.field(d, where, "score"), where, "score");
        CocoBox box = r.box(d, where);
        auto picture = ids.pictures.find(image);
        if (picture == ids.pictures.end())
            r.fail(where, "image_id " + std::to_string(image) + " is not in " + ids.source);
        // The filter comes after the checks, so a malformed detection or unknown picture of
        // another category still makes the file fail.
        if (category != categoryId) continue;
        ResultLine line;
        line.id = picture->second;
        line.score = score;
        cocoBoxToResultCorners(box, line.x1, line.y1, line.x2, line.y2);
        // The position in the JSON array, not a line of the file. It counts skipped categories
        // too: if the first two detections are of another category, the first line returned has
        // number 3.
        line.lineNumber = static_cast<int>(i + 1);
        lines.push_back(line);
    }
    return lines;
}

std::string formatCocoResults(const std::vector<ResultLine>& lines, const CocoIds& ids, long long categoryId) {
    // Turns the table round once, so each line needs one lookup by picture name.
    std::map<std::string, long long> imageOf;
    for (const auto& p : ids.pictures) imageOf[p.second] = p.first;
    // The ordered variant writes keys in the order they are given below; plain json would sort
    // them by name.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const ResultLine& line : lines) {
        auto image = imageOf.find(line.id);
        if (image == imageOf.end())
            throw ToolError("results line " + std::to_string(line.lineNumber) + ": picture '" + line.id +
                            "' has no image id in " + ids.source);
        CocoBox b = cornersToCocoBox(line.x1, line.y1, line.x2, line.y2);
        // The library makes an object of a braced list when every element is a pair starting with
        // a string. The four plain numbers of bbox do not fit that pattern and stay an array.
        out.push_back({{"image_id", image->second},
                       {"category_id", categoryId},
                       {"bbox", {b.x, b.y, b.w, b.h}},
                       {"score", line.score}});
    }
    // Without an indent argument the array comes out on a single line; no detections give "[]".
    return out.dump() + "\n";
}

}  // namespace partdet::tools
