// Annotation and list files.

#include "data/Annotations.h"

#include <algorithm>
#include <climits>
#include <fstream>
#include <istream>
#include <limits>

#include "core/Errors.h"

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

}  // namespace

bool readImageList(const std::string& path, ImageList& list) {
    list.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return false;

    int count = 0;
    readNumber(in, count);
    if (count < 0) count = 0;
    skipRestOfLine(in);

    list.assign(static_cast<size_t>(count), std::string());
    for (auto& entry : list) {
        if (!in.good()) break;
        readWholeLine(in, entry);
    }
    return true;
}

void writeImageList(const std::string& path, const ImageList& list) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) throw Error("cannot create list file \"" + path + "\"", 1);
    out << list.size() << '\n';
    for (const auto& entry : list) out << entry << '\n';
    out.flush();
    if (!out.good()) throw Error("cannot write list file \"" + path + "\" completely", 1);
}

bool readAnnotation(Annotation& annotation, const std::string& path) {
    annotation.objects.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return false;

    readWholeLine(in, annotation.imageFile);
    readNumber(in, annotation.imageHeight);
    readNumber(in, annotation.imageWidth);
    readNumber(in, annotation.imageChannels);
    int objectCount = 0;
    readNumber(in, objectCount);
    if (objectCount < 0) objectCount = 0;

    annotation.objects.assign(static_cast<size_t>(objectCount), AnnotatedObject());
    for (auto& object : annotation.objects) {
        if (!in.good()) break;
        // The line holding the count (or the previous object's last point)
        // ends here; the next line is the object's free heading text.
        skipRestOfLine(in);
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
