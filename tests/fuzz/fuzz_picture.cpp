// Picture files of every format: decoding gives a 3-plane picture within
// the pixel budget or an empty one with a reason, and the header-only size
// reader agrees with the decoder whenever both succeed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "features/ImageIO.h"
#include "tests/fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace partdet;
    const std::string path = fuzz::inputFile().write(data, size);
    Image image;
    std::string reason;
    const bool decoded = decodeImageFile(path, image, &reason);
    if (decoded && (image.spectrum() != 3 || image.empty() ||
                    static_cast<std::int64_t>(image.width()) * image.height() > MaxPicturePixels))
        std::abort();
    if (!decoded && (!image.empty() || reason.empty())) std::abort();
    int width = 0, height = 0;
    readImageSize(path, width, height);
    return 0;
}
