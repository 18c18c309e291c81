// Annotation and list files.

#include "data/Annotations.h"

#include <algorithm>
#include <climits>
#include <fstream>
#include <istream>
#include <limits>
#include <sstream>

#include "core/Errors.h"
#include "core/Files.h"

namespace partdet {

namespace {

// Reads one line ending at LF; a CR just before the LF is not part of it.
// At the end of the input the line is whatever is left (possibly empty).
void readWholeLine(std::istream& in, std::string& line) {
    line.clear();
    if (!in.good()) return;
    std::getline(in, line);
    const bool endedAtLineFeed = !in.eof();
    if (endedAtLineFeed && !line.empty() && line.back() == '\r') line.pop_back();
}

// Discards the rest of the current line, its LF included.
void skipRestOfLine(std::istream& in) {
    if (in.good()) in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
}

// Whitespace-separated decimal integer; the field keeps its value when no
// number can be read (and every later read then fails as well).
void readNumber(std::istream& in, int& field) {
    int value = 0;
    if (in >> value) field = value;
}

// Opens a regular file for reading; false with the fault recorded otherwise.
bool openInput(const std::string& path, std::ifstream& in, FileReadInfo& info) {
    info = FileReadInfo();
    info.fault = inputFileFault(path);
    if (!info.fault.empty()) return false;
    in.open(path, std::ios::binary);
    if (!in.is_open()) info.fault = "cannot be opened";
    return in.is_open();
}

}  // namespace

bool readImageList(const std::string& path, ImageList& list, FileReadInfo* info) {
    list.clear();
    FileReadInfo local;
    FileReadInfo& r = info ? *info : local;
    std::ifstream file;
    if (!openInput(path, file, r)) return false;
    std::ostringstream whole;
    whole << file.rdbuf();
    const std::string text = whole.str();
    std::istringstream in(text);

    int count = 0;
    readNumber(in, count);
    if (count < 0) count = 0;
    skipRestOfLine(in);
    r.declared = count;
    const std::streamoff start = in.good() ? static_cast<std::streamoff>(in.tellg()) : 0;
    r.firstLine = 1 + static_cast<int>(std::count(text.begin(), text.begin() + start, '\n'));

    // Entries are taken while the file has content: the count never sizes
    // the list by itself.
    for (int k = 0; k < count && in.good() && in.peek() != std::char_traits<char>::eof(); ++k) {
        list.emplace_back();
        readWholeLine(in, list.back());
    }
    return true;
}

std::string listShortfall(const std::string& path, const ImageList& list, const FileReadInfo& info) {
    if (static_cast<size_t>(info.declared) <= list.size()) return std::string();
    return "the list file \"" + path + "\" declares " + std::to_string(info.declared) + " entries but holds " +
           std::to_string(list.size()) + "; the missing ones are skipped";
}

void checkIdentifiers(const std::string& path, const ImageList& ids, const FileReadInfo& info) {
    for (size_t k = 0; k < ids.size(); ++k) {
        const std::string& id = ids[k];
        if (id.find_first_of(" \t\r\v\f") == std::string::npos) continue;
        throw Error("list file \"" + path + "\", line " + std::to_string(info.firstLine + static_cast<int>(k)) +
                        ": the identifier \"" + id + "\" contains white space",
                    1);
    }
}

void readRunList(const std::string& path, ImageList& list, const std::string& purpose, bool identifiers) {
    FileReadInfo info;
    if (!readImageList(path, list, &info))
        warn("cannot read " + purpose + " \"" + path + "\" (" + info.fault + "); taken as empty");
    if (identifiers) checkIdentifiers(path, list, info);
    const std::string shortfall = listShortfall(path, list, info);
    if (!shortfall.empty()) warn(shortfall);
}

void writeImageList(const std::string& path, const ImageList& list) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) throw Error("cannot create list file \"" + path + "\"", 1);
    out << list.size() << '\n';
    for (const auto& entry : list) out << entry << '\n';
    out.flush();
    if (!out.good()) throw Error("cannot write list file \"" + path + "\" completely", 1);
}

bool readAnnotation(Annotation& annotation, const std::string& path, FileReadInfo* info) {
    annotation.objects.clear();
    FileReadInfo local;
    FileReadInfo& r = info ? *info : local;
    std::ifstream in;
    if (!openInput(path, in, r)) return false;
    auto refuse = [&](const std::string& what, int value, int least, int most) {
        if (value >= least && value <= most) return;
        throw Error("annotation file \"" + path + "\": " + what + " " + std::to_string(value) + " is out of range (" +
                        std::to_string(least) + " ... " + std::to_string(most) + ")",
                    1);
    };

    readWholeLine(in, annotation.imageFile);
    readNumber(in, annotation.imageHeight);
    readNumber(in, annotation.imageWidth);
    readNumber(in, annotation.imageChannels);
    refuse("the picture height", annotation.imageHeight, 0, MaxAnnotationCoordinate);
    refuse("the picture width", annotation.imageWidth, 0, MaxAnnotationCoordinate);
    int objectCount = 0;
    readNumber(in, objectCount);
    if (objectCount < 0) objectCount = 0;
    r.declared = objectCount;

    // Objects are taken while the file has content: the count never sizes
    // the list by itself.
    for (int k = 0; k < objectCount && in.good(); ++k) {
        // The line holding the count (or the previous object's last point)
        // ends here; the next line is the object's free heading text.
        skipRestOfLine(in);
        if (!in.good() || in.peek() == std::char_traits<char>::eof()) break;
        annotation.objects.emplace_back();
        AnnotatedObject& object = annotation.objects.back();
        std::string heading;
        readWholeLine(in, heading);
        readWholeLine(in, object.className);
        readWholeLine(in, object.subLabel);
        normalizeLabel(object.className);
        normalizeLabel(object.subLabel);
        readNumber(in, object.extraFlag);
        readNumber(in, object.excludeFlag);
        int pointCount = 0;
        readNumber(in, pointCount);
        for (int p = 0; p < pointCount; ++p) {
            int x = 0, y = 0;
            if (!(in >> x >> y)) break;
            const int M = MaxAnnotationCoordinate;
            if (x < -M || x > M || y < -M || y > M) {
                const std::string where = "point " + std::to_string(p + 1) + " of object " + std::to_string(k + 1);
                refuse(where + ": the x coordinate", x, -M, M);
                refuse(where + ": the y coordinate", y, -M, M);
            }
            object.points.emplace_back(x - 1, y - 1);
        }
    }
    return true;
}

void normalizeLabel(std::string& text) {
    size_t first = 0;
    while (first < text.size() && text[first] == ' ') ++first;
    text.erase(0, first);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    for (char& ch : text)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
}

int selectClassObjects(Annotation& annotation, const std::vector<std::string>& classNames) {
    annotation.boxes.clear();
    int withoutPoints = 0;
    std::vector<AnnotatedObject> kept;
    kept.reserve(annotation.objects.size());
    for (auto& object : annotation.objects) {
        if (object.excludeFlag == 1) continue;
        if (std::find(classNames.begin(), classNames.end(), object.className) == classNames.end()) continue;
        if (object.points.empty()) {
            ++withoutPoints;
            continue;
        }
        Box box{INT_MAX, INT_MAX, INT_MIN, INT_MIN};
        for (const auto& point : object.points) {
            box.left = std::min(box.left, point.first);
            box.top = std::min(box.top, point.second);
            box.right = std::max(box.right, point.first);
            box.bottom = std::max(box.bottom, point.second);
        }
        box.right += 1;
        box.bottom += 1;
        annotation.boxes.push_back(box);
        kept.push_back(std::move(object));
    }
    annotation.objects = std::move(kept);
    return withoutPoints;
}

std::string imagePathFor(const std::string& dataPath, const std::string& id) {
    return dataPath + "/Images/" + id + ".jpg";
}

std::string annotationPathFor(const std::string& dataPath, const std::string& id) {
    return dataPath + "/Annotations/" + id + ".txt";
}

}  // namespace partdet
