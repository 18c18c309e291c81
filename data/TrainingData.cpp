// Training-set generation and reading the samples back.

#include "data/TrainingData.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <system_error>

#include "core/Errors.h"
#include "core/Files.h"
#include "data/Annotations.h"
#include "features/ImageIO.h"

namespace partdet {

namespace {

// Turns annotated pictures into training samples on disk and later loads their records back.
// Generation crops a window around each usable object, writes it and its mirror image as numbered
// picture and box files, and lists pictures without objects of the trained classes as negatives.
// Loading starts from the two list files and fills the training set with paths, picture sizes and
// boxes, leaving the pixels unread. The halves are linked by file names and by the field order of
// the box file, so generation has to finish first and both must change together.
const char* const PositiveFolder = "PosSet";
const char* const ModelFolder = "DetModel";
const char* const PositiveListFile = "PosSet.txt";
const char* const NegativeListFile = "NegSet.txt";

// "PosSet/%06d": the name of positive sample s (image ".jpg", box ".txt").
std::string sampleName(int s) {
    // Sixteen bytes hold the longest int with its sign and terminator. Sample 7 becomes "000007";
    // numbers above 999999 simply grow wider.
    char digits[16];
    std::snprintf(digits, sizeof digits, "%06d", s);
    return std::string(PositiveFolder) + "/" + digits;
}

// Reflects a coordinate into 0 ... m-1 without repeating the edge.
int fold(int v, int m) {
    // For m = 5, -1 becomes 1 and 5 becomes 3. The loop repeats because one reflection may land
    // beyond the other end: 9 goes to -1 and then to 1.
    while (v < 0 || v >= m) {
        if (v < 0)
            v = -v;
        else
            v = 2 * m - v - 2;
    }
    return v;
}

void ensureFolder(const std::string& name) {
    std::error_code ec;
    if (std::filesystem::is_directory(name, ec)) return;
    std::filesystem::create_directories(name, ec);
    // The outcome is judged by whether the folder now exists, not by the error code, so a folder
    // created by another process in the meantime is accepted.
    if (!std::filesystem::is_directory(name, ec))
        throw Error("cannot create the folder \"" + name + "\" in the working directory", 1);
}

void writeBoxFile(const std::string& path, const Box& cropBox) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out.is_open()) out << boxFileText(cropBox);
    // Flushing brings buffered write errors to light while they can still be reported; the
    // stream's destructor would swallow them.
    if (out.is_open()) out.flush();
    if (!out.is_open() || !out.good()) throw Error("cannot write the box file \"" + path + "\"", 1);
}

// Writes one sample (".jpg" crop and ".txt" box) and lists it.
void writeSample(const Annotation& annotation, int s, ImageList& positives) {
    const std::string name = sampleName(s);
    const std::string imagePath = name + ".jpg";
    if (!saveImageFile(imagePath, annotation.crop))
        throw Error("cannot write the sample picture \"" + imagePath + "\"", 1);
    writeBoxFile(name + ".txt", annotation.cropBox);
    // The name is listed without an extension, and only after both files are written, so a listed
    // sample had its picture and box stored. readCroppedData appends ".jpg" and ".txt" again.
    positives.push_back(name);
}

// Width and height of a sample picture, 0 x 0 when it cannot be read.
void readPictureSize(FeaturePyramid& record) {
    int width = 0, height = 0;
    if (!readImageSize(record.imagePath, width, height)) {
        // Both values are reset because a failed read may have set one of them already.
        width = 0;
        height = 0;
        warn("cannot read the picture \"" + record.imagePath + "\"; its size is taken as 0 x 0");
    }
    record.width = width;
    record.height = height;
    record.image.clear();
}

void readSampleList(const std::string& path, ImageList& list) { readRunList(path, list, "the list file", false); }

}  // namespace

// Widens the box by half its size on each side and clips the result to the picture. A box 15-36
// wide in a picture of 100 gives 4-47. A box outside the picture gives a window whose right edge
// is not past its left, for example 110-100 for a box 120-140, so callers must test for that.
Box cropWindow(const Box& b, int width, int height) {
    const int bw = b.right - b.left;
    const int bh = b.bottom - b.top;
    Box window;
    window.left = static_cast<int>(b.left - 0.5 * bw);
    if (window.left <= 0) window.left = 0;
    window.right = static_cast<int>(0.5 * bw + b.right + 0.5);
    if (window.right > width) window.right = width;
    window.top = static_cast<int>(b.top - 0.5 * bh);
    if (window.top <= 0) window.top = 0;
    window.bottom = static_cast<int>(0.5 * bh + b.bottom + 0.5);
    if (window.bottom > height) window.bottom = height;
    return window;
}

// Cuts object k out of its picture into annotation.crop and expresses its box relative to the
// crop. On failure the crop is cleared and the reason stored if asked for, but cropBox has already
// been overwritten. The picture is decoded anew on each call, and an index outside the box list
// throws.
bool cropObject(Annotation& annotation, const std::string& dataPath, int k, std::string* reason) {
    auto fail = [&](const std::string& why) {
        annotation.crop.clear();
        if (reason) *reason = why;
        return false;
    };
    const Box& b = annotation.boxes.at(static_cast<size_t>(k));
    const int W = annotation.imageWidth;
    const int H = annotation.imageHeight;
    const Box window = cropWindow(b, W, H);
    // For box 15-36 and a window starting at 4, the box in the crop is 11-32.
    annotation.cropBox = Box{b.left - window.left, b.top - window.top, b.right - window.left, b.bottom - window.top};

    const std::string picturePath = dataPath + "/Images/" + annotation.imageFile;
    if (window.right <= window.left || window.bottom <= window.top)
        return fail("the object's window is empty inside the annotated " + std::to_string(W) + " x " +
                    std::to_string(H) + " picture \"" + picturePath + "\"");

    Image picture;
    std::string decodeReason;
    if (!decodeImageFile(picturePath, picture, &decodeReason))
        return fail("cannot decode the picture \"" + picturePath + "\"" +
                    (decodeReason.empty() ? std::string() : " (" + decodeReason + ")"));
    // The window was clipped to the annotated size, so a smaller picture would be read past its
    // edge. A larger one is accepted, and its surplus is ignored. Three channels are needed
    // because the copy below reads channels 0 to 2.
    if (picture.width() < W || picture.height() < H || picture.spectrum() < 3)
        return fail("the picture \"" + picturePath + "\" is " + std::to_string(picture.width()) + " x " +
                    std::to_string(picture.height()) + ", smaller than its annotated " + std::to_string(W) +
                    " x " + std::to_string(H));

    const int cw = window.right - window.left;
    const int ch = window.bottom - window.top;
    annotation.crop.assign(cw, ch, 1, 3);
    for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < ch; ++i) {
            // The window already lies inside the picture, so fold returns these coordinates
            // unchanged.
            const int y = fold(window.top + i, H);
            for (int j = 0; j < cw; ++j) annotation.crop(j, i, 0, c) = picture(fold(window.left + j, W), y, 0, c);
        }
    }
    return true;
}

void mirrorSample(Image& crop, Box& cropBox) {
    const int W = crop.width();
    const int oldLeft = cropBox.left;
    // With an exclusive right edge the mirrored box needs no correction by one: in a crop 34 wide,
    // 4-24 becomes 10-30. The old left edge is saved above because this line overwrites it.
    cropBox.left = W - cropBox.right;
    cropBox.right = W - oldLeft;
    for (int c = 0; c < crop.spectrum(); ++c)
        for (int z = 0; z < crop.depth(); ++z)
            for (int y = 0; y < crop.height(); ++y) {
                // Reversing through a pointer relies on the pixels of a row lying next to each
                // other in memory.
                double* row = &crop(0, y, z, c);
                std::reverse(row, row + W);
            }
}

std::string boxFileText(const Box& cropBox) {
    // A blank and five characters after the first field: the same bytes as
    // a six-character field for any value of up to five characters, and a
    // separator before a longer one.
    std::ostringstream out;
    // The order is left, right, top, bottom, unlike the order of Box's members; readCroppedData
    // reads the fields in this same order.
    out << std::setw(6) << cropBox.left << ' ' << std::setw(5) << cropBox.right << ' ' << std::setw(5)
        << cropBox.top << ' ' << std::setw(5) << cropBox.bottom;
    return out.str();
}

void generateTrainingSet(PartModel& model, const std::string& dataPath, const std::string& trainListPath) {
    // A list that cannot be trained on stops the run before it writes.
    ImageList trainList;
    readRunList(trainListPath, trainList, "the training list", true);
    ensureFolder(PositiveFolder);
    ensureFolder(ModelFolder);

    const int n = static_cast<int>(trainList.size());
    // Number of samples written so far. Each object takes two: the even number is the crop as cut,
    // the following odd one its mirror image.
    int s = 0;
    ImageList positives, negatives;

    for (int j = 0; j < n; ++j) {
        const std::string& id = trainList[static_cast<size_t>(j)];
        Annotation annotation;
        const std::string annotationPath = annotationPathFor(dataPath, id);
        FileReadInfo info;
        if (!readAnnotation(annotation, annotationPath, &info))
            warn("cannot open the annotation \"" + annotationPath + "\" (" + info.fault +
                 "); taken as a picture without objects");
        else if (static_cast<size_t>(info.declared) > annotation.objects.size())
            warn("the annotation \"" + annotationPath + "\" declares " + std::to_string(info.declared) +
                 " objects but holds " + std::to_string(annotation.objects.size()));
        const int withoutPoints = selectClassObjects(annotation, model.classNames);
        if (withoutPoints > 0)
            warn(std::to_string(withoutPoints) + " object(s) without points dropped from \"" + annotationPath +
                 "\"");

        // A picture goes to the negatives when no box is left after the class selection. One whose
        // objects are all skipped below enters neither list, as it does show the class and would
        // mislead as a negative.
        if (!annotation.boxes.empty()) {
            for (size_t k = 0; k < annotation.boxes.size(); ++k) {
                const Box window =
                    cropWindow(annotation.boxes[k], annotation.imageWidth, annotation.imageHeight);
                const AnnotatedObject& object = annotation.objects[k];
                // Tested here as well as in cropObject, because a box outside the picture concerns
                // that object alone, whereas a failure of cropObject ends the work on the whole
                // picture.
                if (window.right <= window.left || window.bottom <= window.top) {
                    warn("an object of \"" + annotationPath + "\" (line " + std::to_string(object.line) +
                         ") lies outside its annotated " + std::to_string(annotation.imageWidth) + " x " +
                         std::to_string(annotation.imageHeight) + " picture; the object is skipped");
                    continue;
                }
                const std::string odd =
                    oddBoxWarning(object, annotation.imageWidth, annotation.imageHeight, annotationPath);
                if (!odd.empty()) warn(odd);
                // A picture that cannot be read fails for every box alike.
                std::string reason;
                if (!cropObject(annotation, dataPath, static_cast<int>(k), &reason)) {
                    warn(reason + "; its objects are skipped");
                    break;
                }
                writeSample(annotation, s, positives);
                // Mirrors the crop and its box in place, so the unmirrored sample must be written
                // first. The next cropObject call replaces both.
                mirrorSample(annotation.crop, annotation.cropBox);
                writeSample(annotation, s + 1, positives);
                s += 2;
            }
        } else {
            negatives.push_back(id);
        }
        std::cout << std::setw(6) << j << "/" << std::setw(6) << n << "\r" << std::flush;
    }

    // The lists are written after the last picture, so a run stopped by an error while writing
    // samples does not update them.
    writeImageList(PositiveListFile, positives);
    writeImageList(NegativeListFile, negatives);
    std::cout << "Generate Data Set --- FINISHED" << std::endl;
}

void readCroppedData(PartModel& /*model*/, const std::string& dataPath, TrainingSet& trainingSet) {
    trainingSet.positiveCount = 0;
    trainingSet.negativeCount = 0;
    trainingSet.positives.clear();
    trainingSet.negatives.clear();

    ImageList positiveNames;
    readSampleList(PositiveListFile, positiveNames);
    const int n = static_cast<int>(positiveNames.size());
    // Counts the listed names, including samples whose picture or box file turns out to be
    // unreadable; those keep their record so that indexes match the list.
    trainingSet.positiveCount = n;
    trainingSet.positives.assign(static_cast<size_t>(n), FeaturePyramid());
    trainingSet.positiveValid.assign(static_cast<size_t>(n), 1);
    for (int j = 0; j < n; ++j) {
        FeaturePyramid& record = trainingSet.positives[static_cast<size_t>(j)];
        const std::string& name = positiveNames[static_cast<size_t>(j)];
        record.label = +1;
        record.imageIndex = j;
        record.imagePath = name + ".jpg";
        readPictureSize(record);

        const std::string boxPath = name + ".txt";
        std::ifstream in;
        // If the path is not a regular file the stream stays closed, the first read fails, and the
        // case ends in the warning below.
        if (isRegularFile(boxPath)) in.open(boxPath, std::ios::binary);
        int* const fields[4] = {&record.boxLeft, &record.boxRight, &record.boxTop, &record.boxBottom};
        int fieldsRead = 0;
        for (int* field : fields) {
            int value = 0;
            // The number goes through a local variable because a failed extraction stores a value
            // as well; this way fields that were not read keep their initial contents. A number
            // too large for int also stops the reading here, with a warning, while one that fits
            // but exceeds the limit throws.
            if (!(in >> value)) break;
            if (value < -MaxBoxFileCoordinate || value > MaxBoxFileCoordinate)
                throw Error("box file \"" + boxPath + "\": the value " + std::to_string(value) +
                                " is out of range (" + std::to_string(-MaxBoxFileCoordinate) + " ... " +
                                std::to_string(MaxBoxFileCoordinate) + ")",
                            1);
            *field = value;
            ++fieldsRead;
        }
        if (fieldsRead < 4) warn("cannot read the box file \"" + boxPath + "\" completely");
        std::cout << std::setw(4) << j << "/" << std::setw(4) << n << "\r" << std::flush;
    }

    ImageList negativeIds;
    readSampleList(NegativeListFile, negativeIds);
    const int m = static_cast<int>(negativeIds.size());
    trainingSet.negativeCount = m;
    trainingSet.negatives.assign(static_cast<size_t>(m), FeaturePyramid());
    trainingSet.negativeScanList.resize(static_cast<size_t>(m));
    for (int k = 0; k < m; ++k) {
        // The scan list starts as the identity, so the negatives are first listed in file order.
        trainingSet.negativeScanList[static_cast<size_t>(k)] = k;
        FeaturePyramid& record = trainingSet.negatives[static_cast<size_t>(k)];
        record.label = -1;
        record.imageIndex = k;
        // Negatives are listed by picture id and found in the data folder, unlike positives, whose
        // names already lead to the generated files. They have no box file.
        record.imagePath = imagePathFor(dataPath, negativeIds[static_cast<size_t>(k)]);
        readPictureSize(record);
        std::cout << std::setw(4) << k << "/" << std::setw(4) << m << "\r" << std::flush;
    }
}

}  // namespace partdet
