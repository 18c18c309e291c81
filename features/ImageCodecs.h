#pragma once
// What the picture codecs (ImageJpeg.cpp, ImagePng.cpp, ImageTiff.cpp,
// ImageGif.cpp, ImageBmp.cpp) share with the dispatch in ImageIO.cpp; internal
// to features/ (the rest of the system goes through ImageIO.h).
//
// Conventions
// - Rgb8 is an 8-bit interleaved R, G, B picture, rows top to bottom: pixel
//   (x, y), column x and row y from the top-left corner, starts at byte
//   3 * (y * width + x).
// - A decoder fills `out` and returns true, or returns false with a one-line
//   `reason` (naming the codec for a codec library's own error). Decoders
//   size their picture through Rgb8::allocate, which refuses more than
//   MaxPicturePixels pixels before any pixel buffer is made.
// - An encoder returns true when every byte was handed to the file; the
//   caller flushes, closes and removes a failed file. `opened` tells whether
//   an encoder that opens the file itself created it.
// - A size reader takes the picture's header (the file's first bytes or the
//   open file) and returns false when it holds no usable size; width and
//   height may then have been changed.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "features/ImageIO.h"

namespace partdet::imagecodec {

struct Rgb8 {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> pixels;  // width * height * 3

    bool allocate(int w, int h, std::string& reason) {
        if (w <= 0 || h <= 0) {
            reason = "picture has no pixels";
            return false;
        }
        const std::uint64_t count = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h);
        if (count > static_cast<std::uint64_t>(MaxPicturePixels)) {
            reason = "picture too large (" + std::to_string(w) + " x " + std::to_string(h) + " = " +
                     std::to_string(count) + " pixels; at most " + std::to_string(MaxPicturePixels) + ")";
            return false;
        }
        width = w;
        height = h;
        pixels.assign(static_cast<std::size_t>(w) * h * 3, 0);
        return true;
    }
    unsigned char* row(int y) { return pixels.data() + static_cast<std::size_t>(y) * width * 3; }
};

// Little-endian fields of the BMP and GIF headers.
inline std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}
inline std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// JPEG (ImageJpeg.cpp). A grey write stores plane R as a one-channel JPEG.
bool decodeJpeg(std::FILE* f, Rgb8& out, std::string& reason);
bool writeJpeg(std::FILE* f, const Rgb8& rgb, bool grey);
// Size from the first start-of-frame marker; `f` is at the file's start.
bool jpegSize(std::FILE* f, int& width, int& height);

// PNG (ImagePng.cpp).
bool decodePng(std::FILE* f, Rgb8& out, std::string& reason);
bool writePng(std::FILE* f, Rgb8& rgb);
// Size from the IHDR chunk in the first n bytes.
bool pngSize(const unsigned char* b, std::size_t n, int& width, int& height);

// TIFF (ImageTiff.cpp); libtiff opens the file by its path.
bool decodeTiff(const std::string& path, Rgb8& out, std::string& reason);
bool writeTiff(const std::string& path, const Rgb8& rgb, bool& opened);
bool tiffSize(const std::string& path, int& width, int& height);

// GIF (ImageGif.cpp); giflib opens the file by its path.
bool decodeGif(const std::string& path, Rgb8& out, std::string& reason);
bool writeGif(const std::string& path, const Rgb8& rgb, bool& opened);
// Logical screen size from the first n bytes; false when it is 0.
bool gifScreenSize(const unsigned char* b, std::size_t n, int& width, int& height);

// BMP (ImageBmp.cpp). `f` is at the file's start.
bool decodeBmp(std::FILE* f, Rgb8& out, std::string& reason);
bool writeBmp(std::FILE* f, const Rgb8& rgb);
// Size from the file and info headers in the first n bytes.
bool bmpSize(const unsigned char* b, std::size_t n, int& width, int& height);

}  // namespace partdet::imagecodec
