// TIFF through libtiff: the first page decoded as RGBA with the origin at the
// top left, encoding as uncompressed 8-bit RGB, and the size from the first
// directory. libtiff's messages are caught: the first error becomes the
// failure reason, warnings are dropped.

#include "features/ImageCodecs.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <tiffio.h>

namespace partdet::imagecodec {
namespace {

// Keeps only the first error, since later ones are often consequences of it. `user` is the string
// given to openTiff; when it is null, as in writeTiff, the error is dropped. Text beyond 511
// characters is cut off.
int tiffHandler(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    auto* message = static_cast<std::string*>(user);
    if (message && message->empty()) {
        char buf[512];
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        *message = (module ? std::string(module) + ": " : std::string()) + buf;
    }
    return 1;  // handled: libtiff prints nothing
}

int tiffQuiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Closes the file on every early return. Code that closes it itself must set tif to null, or it
// would be closed twice.
struct TiffHandle {
    TIFF* tif = nullptr;
    ~TiffHandle() {
        if (tif) TIFFClose(tif);
    }
};

// Attaches the handlers to this one handle, not to the whole process. `message` must outlive the
// returned handle, because libtiff writes to it through tiffHandler for as long as the file is
// open. Returns null on failure.
TIFF* openTiff(const std::string& path, const char* mode, std::string* message) {
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    if (!opts) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(opts, tiffHandler, message);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, tiffQuiet, nullptr);
    TIFF* tif = TIFFOpenExt(path.c_str(), mode, opts);
    TIFFOpenOptionsFree(opts);
    return tif;
}

}  // namespace

bool decodeTiff(const std::string& path, Rgb8& out, std::string& reason) {
    std::string message;
    TiffHandle h;
    h.tif = openTiff(path, "r", &message);
    if (!h.tif) {
        reason = "TIFF error: " + (message.empty() ? std::string("cannot read header") : message);
        return false;
    }
    std::uint32_t w = 0, hgt = 0;
    if (!TIFFGetField(h.tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(h.tif, TIFFTAG_IMAGELENGTH, &hgt) ||
        w > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ||
        hgt > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
        reason = "TIFF error: bad picture size";
        return false;
    }
    char emsg[1024] = "";
    // Asks libtiff whether its RGBA conversion supports this layout before any pixel memory is
    // requested; emsg receives the explanation.
    if (!TIFFRGBAImageOK(h.tif, emsg)) {
        reason = std::string("unsupported TIFF layout: ") + emsg;
        return false;
    }
    // This comes before the raster so that a refused size never reaches the larger buffer: the
    // raster takes 4 bytes per pixel, against 3 in out.
    if (!out.allocate(static_cast<int>(w), static_cast<int>(hgt), reason)) return false;
    std::vector<std::uint32_t> raster(static_cast<std::size_t>(w) * hgt);
    // The 1 makes libtiff stop at the first read error. The message is tested as well, so an error
    // reported at any point since opening refuses the picture even if the call returns success.
    if (!TIFFReadRGBAImageOriented(h.tif, w, hgt, raster.data(), ORIENTATION_TOPLEFT, 1) || !message.empty()) {
        reason = "TIFF error: " + (message.empty() ? std::string("cannot read pixels") : message);
        return false;
    }
    const std::uint32_t* p = raster.data();
    unsigned char* d = out.pixels.data();
    // Each raster word packs one pixel's R, G, B and alpha; the alpha is left behind. Both buffers
    // run row by row from the top left, so a single index serves for both.
    for (std::size_t i = 0; i < raster.size(); ++i, d += 3) {
        d[0] = static_cast<unsigned char>(TIFFGetR(p[i]));
        d[1] = static_cast<unsigned char>(TIFFGetG(p[i]));
        d[2] = static_cast<unsigned char>(TIFFGetB(p[i]));
    }
    return true;
}

bool writeTiff(const std::string& path, const Rgb8& rgb, bool& opened) {
    TiffHandle h;
    h.tif = openTiff(path, "w", nullptr);
    if (!h.tif) return false;
    // Set as soon as the file is open for writing, so that on a false result the caller can tell a
    // failed open from a write that failed later.
    opened = true;
    TIFF* t = h.tif;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(rgb.width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(rgb.height));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    // The default strip size is derived from the bytes in a row, so the width, sample and planar
    // tags have to be set before this.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
    std::vector<unsigned char> row(static_cast<std::size_t>(rgb.width) * 3);
    for (int y = 0; y < rgb.height; ++y) {
        // TIFFWriteScanline takes a non-const buffer and may alter it, so each row is passed as a
        // copy and rgb stays as it was.
        std::memcpy(row.data(), rgb.pixels.data() + row.size() * y, row.size());
        if (TIFFWriteScanline(t, row.data(), static_cast<std::uint32_t>(y), 0) < 0) return false;
    }
    // The flush result is taken before closing because TIFFClose returns nothing.
    const bool flushed = TIFFFlush(t) == 1;
    TIFFClose(t);
    h.tif = nullptr;
    return flushed;
}

bool tiffSize(const std::string& path, int& width, int& height) {
    std::string message;
    TiffHandle t;
    t.tif = openTiff(path, "r", &message);
    std::uint32_t tw = 0, th = 0;
    // A null handle ends the chain before any tag is read. The upper bound keeps both sizes within
    // int. Width and height are assigned whatever the result, so they mean something only when
    // this is true.
    const bool ok = t.tif && TIFFGetField(t.tif, TIFFTAG_IMAGEWIDTH, &tw) && TIFFGetField(t.tif, TIFFTAG_IMAGELENGTH, &th) &&
                    tw > 0 && th > 0 && tw <= 0x7FFFFFFFu && th <= 0x7FFFFFFFu;
    width = static_cast<int>(tw);
    height = static_cast<int>(th);
    return ok;
}

}  // namespace partdet::imagecodec
