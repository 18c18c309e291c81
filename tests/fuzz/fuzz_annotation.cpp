// Annotation and list files. The same bytes are read as an annotation (with
// every object's class selected, its box, crop window, box inside the crop
// and mirrored box computed as training does) and as a list file (with the
// identifier check and the shortfall message).

#include <cstddef>
#include <cstdint>

#include "core/Errors.h"
#include "data/Annotations.h"
#include "data/TrainingData.h"
#include "tests/fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace partdet;
    const std::string path = fuzz::inputFile().write(data, size);

    Annotation annotation;
    FileReadInfo info;
    try {
        readAnnotation(annotation, path, &info);
        std::vector<std::string> classes;
        for (const AnnotatedObject& object : annotation.objects) classes.push_back(object.className);
        selectClassObjects(annotation, classes);
        for (const Box& box : annotation.boxes) {
            const Box window = cropWindow(box, annotation.imageWidth, annotation.imageHeight);
            if (window.right <= window.left || window.bottom <= window.top) continue;
            Box cropBox{box.left - window.left, box.top - window.top, box.right - window.left,
                        box.bottom - window.top};
            const int cropWidth = window.right - window.left;
            if (cropWidth <= 4096) {
                Image crop(cropWidth, 1, 1, 1);
                mirrorSample(crop, cropBox);
            }
            boxFileText(cropBox);
        }
    } catch (const Error&) {
    }

    ImageList list;
    if (readImageList(path, list, &info)) {
        listShortfall(path, list, info);
        try {
            checkIdentifiers(path, list, info);
        } catch (const Error&) {
        }
    }
    return 0;
}
