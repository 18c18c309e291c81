// Annotation and list files.

#include "data/Annotations.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <istream>
#include <limits>
#include <sstream>
#include <utility>
#include <vector>

#include "core/Errors.h"
#include "core/Files.h"
#include "core/Numbers.h"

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

// Whole numbers of an annotation file read in order, with the line each
// stands on: what is not a whole number is an error naming the file and the
// line, never a silent end of the objects.
class AnnotationNumbers {
public:
    AnnotationNumbers(std::istream& in, const std::string& text, const std::string& path)
        : in_(in), text_(text), path_(path) {}

    // Reads the next number into `field`. Returns false, leaving `field`, at
    // the end of the file; throws Error when the next word is not a whole
    // number within int. `what()` names the number (built only then).
    template <class Name>
    bool read(int& field, const Name& what) {
        if (!in_.good()) return false;
        in_ >> std::ws;
        if (!in_.good()) return false;  // nothing but white space left
        const std::streamoff at = static_cast<std::streamoff>(in_.tellg());
        std::string word;
        in_ >> word;
        int value = 0;
        const WholeNumberFault fault = parseWholeNumber(word, value);
        if (fault != WholeNumberFault::None)
            throw Error("annotation file \"" + path_ + "\", line " + std::to_string(lineAt(at)) + ": " + what() + " \"" +
                            word.substr(0, 40) + "\" is " +
                            (fault == WholeNumberFault::OutOfRange ? "out of range" : "not a whole number"),
                        1);
        lastAt_ = at;
        field = value;
        return true;
    }

    // The line of the number read last.
    int lastLine() { return lineAt(lastAt_); }

private:
    int lineAt(std::streamoff at) {
        if (at < countedTo_) countedTo_ = 0, countedLine_ = 1;
        countedLine_ += static_cast<int>(std::count(text_.begin() + countedTo_, text_.begin() + at, '\n'));
        countedTo_ = at;
        return countedLine_;
    }

    std::istream& in_;
    const std::string& text_;
    const std::string& path_;
    std::streamoff lastAt_ = 0;
    std::streamoff countedTo_ = 0;
    int countedLine_ = 1;
};

// Opens a regular file for reading; false with the fault recorded otherwise.
bool openInput(const std::string& path, std::ifstream& in, FileReadInfo& info) {
    info = FileReadInfo();
    info.fault = inputFileFault(path);
    if (!info.fault.empty()) return false;
    in.open(path, std::ios::binary);
    if (!in.is_open()) info.fault = "cannot be opened";
    return in.is_open();
}

// The whole content of a regular file, without a UTF-8 byte order mark at
// its start (editors put one there unseen; it would become part of the first
// count, entry or picture name); false with the fault recorded otherwise.
bool readInput(const std::string& path, std::string& text, FileReadInfo& info) {
    std::ifstream file;
    if (!openInput(path, file, info)) return false;
    std::ostringstream whole;
    whole << file.rdbuf();
    text = whole.str();
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    return true;
}

// 1-based line of the byte at `at`.
int lineAt(const std::string& text, std::streamoff at) {
    return 1 + static_cast<int>(std::count(text.begin(), text.begin() + at, '\n'));
}

// The count of entries a list's first word gives, with `fault` telling why
// the word is no count ("" when it is one). A word that starts with a
// number and goes on with other characters gives that number, like a
// stream read of an int.
int listCount(const std::string& word, std::string& fault) {
    fault.clear();
    if (word.empty()) {
        fault = "missing";
        return 0;
    }
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(word.c_str(), &end, 10);
    if (end == word.c_str()) {
        fault = "not a whole number";
        return 0;
    }
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        fault = "out of range";
        return 0;
    }
    if (*end != '\0') fault = "not a whole number";
    if (value < 0) {
        fault = "negative";
        return 0;
    }
    return static_cast<int>(value);
}

std::string listWhere(const std::string& path, int line) {
    return "list file \"" + path + "\"" + (line > 0 ? ", line " + std::to_string(line) : std::string()) + ": ";
}

// Warns about every identifier listed again, naming both lines; the first
// few are named one by one, the rest counted. The list is named by its
// purpose ("the test list"), the one thing a reader needs to find it. Finds
// the repeats by sorting positions (4 bytes an entry), not by a hash set.
void warnRepeats(const std::string& purpose, const ImageList& ids, const FileReadInfo& info) {
    constexpr size_t Named = 10;
    std::vector<unsigned> order(ids.size());
    for (size_t k = 0; k < ids.size(); ++k) order[k] = static_cast<unsigned>(k);
    // Equal identifiers end up side by side, in list order.
    std::stable_sort(order.begin(), order.end(), [&](unsigned a, unsigned b) { return ids[a] < ids[b]; });
    std::vector<std::pair<unsigned, unsigned>> repeats;  // (position, position of its first listing)
    for (size_t k = 1, first = 0; k < order.size(); ++k) {
        if (ids[order[k]] != ids[order[first]]) first = k;
        else repeats.emplace_back(order[k], order[first]);
    }
    std::sort(repeats.begin(), repeats.end());
    for (size_t r = 0; r < repeats.size() && r < Named; ++r) {
        const auto& [at, before] = repeats[r];
        const auto line = [&](unsigned k) { return std::to_string(info.firstLine + static_cast<int>(k)); };
        warn(purpose + ", line " + line(at) + ": the identifier \"" + ids[at] + "\" is listed again (before on line " +
             line(before) + "); the picture is taken again");
    }
    if (repeats.size() > Named)
        warn(purpose + ": " + std::to_string(repeats.size() - Named) +
             " more identifiers are listed again; each picture is taken again");
}

}  // namespace

bool readImageList(const std::string& path, ImageList& list, FileReadInfo* info) {
    list.clear();
    FileReadInfo local;
    FileReadInfo& r = info ? *info : local;
    std::string text;
    if (!readInput(path, text, r)) return false;
    std::istringstream in(text);

    // The count is the first word (white space and line ends before it are
    // skipped); the rest of its line is ignored.
    in >> std::ws;
    if (in.good()) {
        r.countLine = lineAt(text, static_cast<std::streamoff>(in.tellg()));
        in >> r.countWord;
    }
    const int count = listCount(r.countWord, r.countFault);
    skipRestOfLine(in);
    r.declared = count;
    const std::streamoff start = in.good() ? static_cast<std::streamoff>(in.tellg()) : 0;
    r.firstLine = lineAt(text, start);

    // Entries are taken while the file has content: the count never sizes
    // the list by itself, but the lines left do (a list grown by doubling
    // would hold up to three times its size while it grows).
    list.reserve(std::min<size_t>(static_cast<size_t>(count),
                                  1 + std::count(text.begin() + start, text.end(), '\n')));
    for (int k = 0; k < count && in.good() && in.peek() != std::char_traits<char>::eof(); ++k) {
        list.emplace_back();
        readWholeLine(in, list.back());
    }
    const std::streamoff end = in.good() ? static_cast<std::streamoff>(in.tellg()) : -1;
    r.contentAfter = end >= 0 && text.find_first_not_of(" \t\r\n\v\f", static_cast<size_t>(end)) != std::string::npos;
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
        const std::string where = listWhere(path, info.firstLine + static_cast<int>(k));
        if (id.empty())
            throw Error(where + "the identifier is empty (a blank line among the " + std::to_string(info.declared) +
                            " entries the count promises)",
                        1);
        if (id.find_first_of(" \t\r\v\f") == std::string::npos) continue;
        throw Error(where + "the identifier \"" + id + "\" contains white space", 1);
    }
}

void readRunList(const std::string& path, ImageList& list, const std::string& purpose, bool identifiers) {
    FileReadInfo info;
    if (!readImageList(path, list, &info))
        throw Error("cannot read " + purpose + " \"" + path + "\": " + info.fault, 1);
    if (info.countFault == "missing")
        throw Error(listWhere(path, 0) + "the count of entries is missing (the file is empty or blank)", 1);
    if (!info.countFault.empty())
        throw Error(listWhere(path, info.countLine) + "the count \"" + info.countWord.substr(0, 40) + "\" is " +
                        info.countFault + " (a list starts with its number of entries)",
                    1);
    if (identifiers) {
        // Blank lines that end the file inside the counted entries are no
        // entries: the list simply ends early.
        if (!info.contentAfter)
            while (!list.empty() && list.back().empty()) list.pop_back();
        checkIdentifiers(path, list, info);
        warnRepeats(purpose, list, info);
    }
    // A count with leading zeros is most likely the first identifier of a
    // list that lacks its count line.
    const bool leadingZero = info.countWord.size() > 1 && info.countWord[0] == '0';
    const std::string hint = leadingZero ? " (a count written \"" + info.countWord +
                                               "\" looks like an identifier: does the file lack its count line?)"
                                         : std::string();
    const std::string shortfall = listShortfall(path, list, info);
    if (!shortfall.empty()) warn(shortfall + hint);
    if (info.contentAfter) {
        const int last = info.firstLine + static_cast<int>(list.size()) - 1;
        warn(listWhere(path, info.countLine) + "the count is " + std::to_string(info.declared) +
             ": the lines after line " + std::to_string(last) + " are ignored" + hint);
    }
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
    std::string text;
    if (!readInput(path, text, r)) return false;
    std::istringstream in(text);
    AnnotationNumbers numbers(in, text, path);
    auto refuse = [&](const std::string& what, int value, int least, int most) {
        if (value >= least && value <= most) return;
        throw Error("annotation file \"" + path + "\": " + what + " " + std::to_string(value) + " is out of range (" +
                        std::to_string(least) + " ... " + std::to_string(most) + ")",
                    1);
    };

    readWholeLine(in, annotation.imageFile);
    numbers.read(annotation.imageHeight, [] { return "the picture height"; });
    numbers.read(annotation.imageWidth, [] { return "the picture width"; });
    numbers.read(annotation.imageChannels, [] { return "the channel count"; });
    refuse("the picture height", annotation.imageHeight, 0, MaxAnnotationCoordinate);
    refuse("the picture width", annotation.imageWidth, 0, MaxAnnotationCoordinate);
    int objectCount = 0;
    numbers.read(objectCount, [] { return "the object count"; });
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
        auto field = [k](const char* what) {
            return [k, what] { return "object " + std::to_string(k + 1) + ": the " + what; };
        };
        numbers.read(object.extraFlag, field("extra flag"));
        numbers.read(object.excludeFlag, field("exclude flag"));
        int pointCount = 0;
        numbers.read(pointCount, field("point count"));
        for (int p = 0; p < pointCount; ++p) {
            int x = 0, y = 0;
            auto coordinate = [k, p](const char* axis) {
                return [k, p, axis] {
                    return "point " + std::to_string(p + 1) + " of object " + std::to_string(k + 1) + ": the " + axis +
                           " coordinate";
                };
            };
            if (!numbers.read(x, coordinate("x"))) break;
            if (p == 0) object.line = numbers.lastLine();
            if (!numbers.read(y, coordinate("y"))) break;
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

std::string oddBoxNote(const AnnotatedObject& object, int imageWidth, int imageHeight) {
    if (object.points.empty()) return std::string();
    int left = INT_MAX, top = INT_MAX, right = INT_MIN, bottom = INT_MIN;
    for (const auto& point : object.points) {
        left = std::min(left, point.first);
        top = std::min(top, point.second);
        right = std::max(right, point.first);
        bottom = std::max(bottom, point.second);
    }
    // The file's coordinates count from 1.
    auto corner = [](int x, int y) { return std::to_string(x + 1) + "," + std::to_string(y + 1); };
    const std::string box = corner(left, top) + " - " + corner(right, bottom);
    std::string notes;
    auto add = [&](const std::string& note) { notes += (notes.empty() ? "" : "; ") + note; };
    if (object.points.size() == 2) {
        const auto& a = object.points[0];
        const auto& b = object.points[1];
        if (b.first < a.first || b.second < a.second)
            add("has its corners in reverse order (" + corner(a.first, a.second) + " then " + corner(b.first, b.second) +
                "), taken as " + box);
    }
    if (left == right || top == bottom)
        add(box + " encloses no area between its corners, taken as one pixel " + (left == right ? "wide" : "high"));
    if (imageWidth > 0 && imageHeight > 0 && (left < 0 || top < 0 || right >= imageWidth || bottom >= imageHeight)) {
        const bool wholly = right < 0 || bottom < 0 || left >= imageWidth || top >= imageHeight;
        add(box + (wholly ? " lies wholly outside" : " reaches outside") + " the annotated " +
            std::to_string(imageWidth) + " x " + std::to_string(imageHeight) + " picture");
    }
    return notes;
}

std::string oddBoxWarning(const AnnotatedObject& object, int imageWidth, int imageHeight, const std::string& path) {
    const std::string note = oddBoxNote(object, imageWidth, imageHeight);
    if (note.empty()) return note;
    return "annotation file \"" + path + "\", line " + std::to_string(object.line) + ": the " + object.className +
           " box " + note;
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
