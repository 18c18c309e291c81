// Image file access through the codec libraries (libjpeg, libpng, libtiff,
// giflib) and a small BMP codec of our own.
//
// Decoding picks the codec by the file's first bytes, never by its name:
//   FF D8 FF            JPEG
//   89 'PNG' 0D 0A 1A 0A PNG
//   "GIF87a" / "GIF89a" GIF (first frame on its logical screen)
//   'II' 2A 00 / 'MM' 00 2A (and the BigTIFF variants) TIFF (first page)
//   "BM"                BMP
// Every decoder yields 8-bit R, G, B samples; grey gives three equal planes,
// palettes are looked up, alpha is dropped, 16-bit samples are scaled to
// 0 ... 255 with rounding (v * 255 / 65535). Codec warnings and errors are
// caught and become the failure reason; none reaches the console.
//
// Encoding: each value v becomes the byte 0 if v < 0 (or NaN), 255 if v > 255,
// else (int)(v + 0.5).
//
// This file picks the codec and converts between Image and the codecs' Rgb8;
// each codec has its own file (ImageJpeg.cpp, ImagePng.cpp, ImageTiff.cpp,
// ImageGif.cpp, ImageBmp.cpp) and they share features/ImageCodecs.h.

#include "features/ImageIO.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <string>

#include "core/Errors.h"
#include "core/Files.h"
#include "features/ImageCodecs.h"

namespace partdet {
namespace {

using namespace imagecodec;

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

void toImage(const Rgb8& rgb, Image& image) {
    image.assign(rgb.width, rgb.height, 1, 3);
    double* r = image.plane(0);
    double* g = image.plane(1);
    double* b = image.plane(2);
    const unsigned char* p = rgb.pixels.data();
    const std::size_t n = static_cast<std::size_t>(rgb.width) * rgb.height;
    for (std::size_t i = 0; i < n; ++i, p += 3) {
        r[i] = p[0];
        g[i] = p[1];
        b[i] = p[2];
    }
}

enum class Format { Unknown, Jpeg, Png, Gif, Tiff, Bmp };

Format sniff(const unsigned char* b, std::size_t n) {
    if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return Format::Jpeg;
    static const unsigned char png[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (n >= 8 && std::memcmp(b, png, 8) == 0) return Format::Png;
    if (n >= 6 && (std::memcmp(b, "GIF87a", 6) == 0 || std::memcmp(b, "GIF89a", 6) == 0)) return Format::Gif;
    if (n >= 4 && b[0] == 'I' && b[1] == 'I' && (b[2] == 0x2A || b[2] == 0x2B) && b[3] == 0) return Format::Tiff;
    if (n >= 4 && b[0] == 'M' && b[1] == 'M' && b[2] == 0 && (b[3] == 0x2A || b[3] == 0x2B)) return Format::Tiff;
    if (n >= 2 && b[0] == 'B' && b[1] == 'M') return Format::Bmp;
    return Format::Unknown;
}

// Reads the first bytes of the file; false when it cannot be opened.
bool readMagic(const std::string& path, unsigned char* buf, std::size_t cap, std::size_t& got, std::string& reason) {
    const std::string fault = inputFileFault(path);
    if (!fault.empty()) {
        reason = "cannot open file (" + fault + ")";
        return false;
    }
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        reason = std::string("cannot open file (") + std::strerror(errno) + ")";
        return false;
    }
    got = std::fread(buf, 1, cap, f.get());
    return true;
}

bool decodeAny(const std::string& path, Rgb8& rgb, std::string& reason) {
    unsigned char magic[16];
    std::size_t got = 0;
    if (!readMagic(path, magic, sizeof magic, got, reason)) return false;
    const Format format = sniff(magic, got);
    switch (format) {
    case Format::Tiff:
        return decodeTiff(path, rgb, reason);
    case Format::Gif:
        return decodeGif(path, rgb, reason);
    case Format::Unknown:
        reason = got == 0 ? "empty file" : "unknown picture format";
        return false;
    default:
        break;
    }
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        reason = std::string("cannot open file (") + std::strerror(errno) + ")";
        return false;
    }
    if (format == Format::Jpeg) return decodeJpeg(f.get(), rgb, reason);
    if (format == Format::Png) return decodePng(f.get(), rgb, reason);
    return decodeBmp(f.get(), rgb, reason);
}

unsigned char encodeSample(double v) {
    if (!(v >= 0.0)) return 0;  // negative or NaN
    if (v >= 255.0) return 255;
    return static_cast<unsigned char>(static_cast<int>(v + 0.5));
}

}  // namespace

bool imageFromRgb8(const unsigned char* pixels, int width, int height, std::ptrdiff_t rowStride,
                   std::ptrdiff_t pixelStride, std::ptrdiff_t channelStride, Image& image, std::string* reason) {
    image.clear();
    Rgb8 rgb;
    std::string why;
    if (!rgb.allocate(width, height, why)) {
        if (reason != nullptr) *reason = why;
        return false;
    }
    for (int y = 0; y < height; ++y) {
        unsigned char* out = rgb.row(y);
        const unsigned char* in = pixels + y * rowStride;
        for (int x = 0; x < width; ++x, in += pixelStride, out += 3) {
            out[0] = in[0];
            out[1] = in[channelStride];
            out[2] = in[2 * channelStride];
        }
    }
    toImage(rgb, image);
    return true;
}

bool decodeImageFile(const std::string& path, Image& image, std::string* reason) {
    image.clear();
    std::string why;
    Rgb8 rgb;
    bool ok = false;
    try {
        ok = decodeAny(path, rgb, why);
    } catch (const std::bad_alloc&) {
        why = "out of memory";
        ok = false;
    }
    if (ok) {
        try {
            toImage(rgb, image);
        } catch (const std::bad_alloc&) {
            image.clear();
            why = "out of memory";
            ok = false;
        }
    }
    if (!ok && reason) *reason = why.empty() ? "cannot decode picture" : why;
    return ok;
}

void loadImageFile(const std::string& path, Image& image) {
    std::string reason;
    if (decodeImageFile(path, image, &reason)) return;
    reportImageLoadFailure(path, reason);
}

void reportImageLoadFailure(const std::string& path, const std::string& reason) {
    std::cout << "failed to unlock bits\n";
    warn("cannot load image '" + path + "': " + reason);
}

bool readImageSize(const std::string& path, int& width, int& height) {
    unsigned char head[80];
    std::size_t got = 0;
    std::string reason;
    if (!readMagic(path, head, sizeof head, got, reason)) return false;
    int w = 0, h = 0;
    bool ok = false;
    switch (sniff(head, got)) {
    case Format::Jpeg: {
        File f(std::fopen(path.c_str(), "rb"));
        ok = f && jpegSize(f.get(), w, h);
        break;
    }
    case Format::Png:
        ok = pngSize(head, got, w, h);
        break;
    case Format::Bmp:
        ok = bmpSize(head, got, w, h);
        break;
    case Format::Gif:
        ok = gifScreenSize(head, got, w, h);
        if (!ok) {  // a screen of size 0 takes the first frame's size
            Image image;
            if (decodeImageFile(path, image)) {
                w = image.width();
                h = image.height();
                ok = true;
            }
        }
        break;
    case Format::Tiff:
        ok = tiffSize(path, w, h);
        break;
    case Format::Unknown:
        break;
    }
    if (!ok) return false;
    width = w;
    height = h;
    return true;
}

// `opened` tells whether the file was created (and so may need removing).
static bool encodeImageFile(const std::string& path, const Image& image, bool& opened) {
    const std::size_t slash = path.find_last_of('/');
    const std::size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    const std::string ext = path.substr(dot);
    enum class Target { Jpeg, Bmp, Png, Gif, Tiff } target;
    if (ext == ".jpg" || ext == ".jpeg")
        target = Target::Jpeg;
    else if (ext == ".bmp")
        target = Target::Bmp;
    else if (ext == ".png")
        target = Target::Png;
    else if (ext == ".gif")
        target = Target::Gif;
    else if (ext == ".tif" || ext == ".tiff")
        target = Target::Tiff;
    else
        return false;
    if (image.empty()) return false;
    if (target == Target::Gif && (image.width() > 65535 || image.height() > 65535)) return false;
    if (target == Target::Jpeg && (image.width() > 65500 || image.height() > 65500)) return false;

    // Planes for red, green, blue: 0, 1 (else 0), 2 (else green's); slice 0.
    Rgb8 rgb;
    rgb.width = image.width();
    rgb.height = image.height();
    rgb.pixels.resize(static_cast<std::size_t>(rgb.width) * rgb.height * 3);
    const int sp = image.spectrum();
    const double* pr = image.plane(0);
    const double* pg = sp > 1 ? image.plane(1) : pr;
    const double* pb = sp > 2 ? image.plane(2) : pg;
    const std::size_t n = static_cast<std::size_t>(rgb.width) * rgb.height;
    for (std::size_t i = 0; i < n; ++i) {
        rgb.pixels[3 * i] = encodeSample(pr[i]);
        rgb.pixels[3 * i + 1] = encodeSample(pg[i]);
        rgb.pixels[3 * i + 2] = encodeSample(pb[i]);
    }

    bool ok = false;
    if (target == Target::Tiff) {
        ok = writeTiff(path, rgb, opened);
    } else if (target == Target::Gif) {
        ok = writeGif(path, rgb, opened);
    } else {
        std::FILE* raw = std::fopen(path.c_str(), "wb");
        if (!raw) return false;
        opened = true;
        File f(raw);
        if (target == Target::Jpeg) {
            ok = writeJpeg(f.get(), rgb, sp == 1);
        } else if (target == Target::Png) {
            ok = writePng(f.get(), rgb);
        } else {
            ok = writeBmp(f.get(), rgb);
        }
        ok = ok && std::fflush(f.get()) == 0 && !std::ferror(f.get());
        ok = (std::fclose(f.release()) == 0) && ok;
    }
    if (!ok && opened) std::remove(path.c_str());
    return ok;
}

bool saveImageFile(const std::string& path, const Image& image) {
    bool opened = false;
    try {
        return encodeImageFile(path, image, opened);
    } catch (const std::bad_alloc&) {
        if (opened) std::remove(path.c_str());
        return false;
    }
}

}  // namespace partdet
