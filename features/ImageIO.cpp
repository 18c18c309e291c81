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

#include "features/ImageIO.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <tiffio.h>

#include "core/Errors.h"
#include "core/Files.h"

namespace partdet {
namespace {


struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// 8-bit interleaved RGB picture, rows top to bottom.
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

// ---------------------------------------------------------------- JPEG

struct JpegError {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    bool truncated;
};

void jpegErrorExit(j_common_ptr cinfo) {
    JpegError* err = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// Warnings are kept silent; running out of data marks the file truncated.
void jpegEmitMessage(j_common_ptr cinfo, int level) {
    JpegError* err = reinterpret_cast<JpegError*>(cinfo->err);
    if (level < 0) {
        if (cinfo->err->msg_code == JWRN_JPEG_EOF) err->truncated = true;
        cinfo->err->num_warnings++;
    }
}

void jpegOutputMessage(j_common_ptr) {}

void jpegInitErrors(JpegError& err) {
    jpeg_std_error(&err.pub);
    err.pub.error_exit = jpegErrorExit;
    err.pub.emit_message = jpegEmitMessage;
    err.pub.output_message = jpegOutputMessage;
    err.message[0] = '\0';
    err.truncated = false;
}

struct JpegReader {
    jpeg_decompress_struct cinfo;
    JpegError err;
    std::vector<unsigned char> line;
    bool created = false;

    ~JpegReader() {
        if (created) jpeg_destroy_decompress(&cinfo);
    }

    // All state touched after setjmp lives in *this, so nothing is lost when
    // libjpeg jumps back.
    bool read(std::FILE* f, Rgb8& out, std::string& reason) {
        jpegInitErrors(err);
        cinfo.err = &err.pub;
        if (setjmp(err.jump)) {
            reason = std::string("JPEG error: ") + err.message;
            return false;
        }
        jpeg_create_decompress(&cinfo);
        created = true;
        jpeg_stdio_src(&cinfo, f);
        jpeg_read_header(&cinfo, TRUE);
        const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
        if (cmyk)
            cinfo.out_color_space = JCS_CMYK;
        else if (cinfo.num_components == 1)
            cinfo.out_color_space = JCS_GRAYSCALE;
        else
            cinfo.out_color_space = JCS_RGB;
        if (!out.allocate(static_cast<int>(cinfo.image_width), static_cast<int>(cinfo.image_height), reason))
            return false;
        jpeg_start_decompress(&cinfo);
        const int comps = cinfo.output_components;
        if (static_cast<int>(cinfo.output_width) != out.width ||
            static_cast<int>(cinfo.output_height) != out.height || (comps != 1 && comps != 3 && comps != 4)) {
            reason = "unsupported JPEG layout";
            return false;
        }
        line.assign(static_cast<std::size_t>(out.width) * comps, 0);
        const bool inverted = cinfo.saw_Adobe_marker;
        while (cinfo.output_scanline < cinfo.output_height) {
            const int y = static_cast<int>(cinfo.output_scanline);
            JSAMPROW rows[1] = {line.data()};
            if (jpeg_read_scanlines(&cinfo, rows, 1) != 1 || err.truncated) break;
            unsigned char* d = out.row(y);
            const unsigned char* s = line.data();
            for (int x = 0; x < out.width; ++x, d += 3, s += comps) {
                if (comps == 1) {
                    d[0] = d[1] = d[2] = s[0];
                } else if (comps == 3) {
                    d[0] = s[0];
                    d[1] = s[1];
                    d[2] = s[2];
                } else {
                    // CMYK: colour = (255 - ink) * (255 - black ink) / 255;
                    // Adobe files store 255 - ink already.
                    const unsigned clearK = inverted ? s[3] : 255u - s[3];
                    for (int c = 0; c < 3; ++c) {
                        const unsigned clear = inverted ? s[c] : 255u - s[c];
                        d[c] = static_cast<unsigned char>((clear * clearK + 127u) / 255u);
                    }
                }
            }
        }
        if (err.truncated || cinfo.output_scanline < cinfo.output_height) {
            reason = "JPEG data ends early (truncated file)";
            return false;
        }
        jpeg_finish_decompress(&cinfo);
        if (err.truncated) {  // the end-of-picture marker is missing
            reason = "JPEG data ends early (truncated file)";
            return false;
        }
        return true;
    }
};

bool decodeJpeg(std::FILE* f, Rgb8& out, std::string& reason) {
    auto reader = std::make_unique<JpegReader>();
    return reader->read(f, out, reason);
}

struct JpegWriter {
    jpeg_compress_struct cinfo;
    JpegError err;
    bool created = false;

    ~JpegWriter() {
        if (created) jpeg_destroy_compress(&cinfo);
    }

    bool write(std::FILE* f, const Rgb8& rgb, bool grey) {
        jpegInitErrors(err);
        cinfo.err = &err.pub;
        if (setjmp(err.jump)) return false;
        jpeg_create_compress(&cinfo);
        created = true;
        jpeg_stdio_dest(&cinfo, f);
        cinfo.image_width = static_cast<JDIMENSION>(rgb.width);
        cinfo.image_height = static_cast<JDIMENSION>(rgb.height);
        cinfo.input_components = grey ? 1 : 3;
        cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
        jpeg_set_defaults(&cinfo);
        jpeg_set_quality(&cinfo, 100, TRUE);
        // Full-resolution colour: no chroma subsampling.
        for (int c = 0; c < cinfo.num_components; ++c) {
            cinfo.comp_info[c].h_samp_factor = 1;
            cinfo.comp_info[c].v_samp_factor = 1;
        }
        jpeg_start_compress(&cinfo, TRUE);
        std::vector<unsigned char> greyRow(grey ? rgb.width : 0);
        while (cinfo.next_scanline < cinfo.image_height) {
            const unsigned char* src =
                rgb.pixels.data() + static_cast<std::size_t>(cinfo.next_scanline) * rgb.width * 3;
            JSAMPROW rows[1];
            if (grey) {
                for (int x = 0; x < rgb.width; ++x) greyRow[x] = src[3 * x];
                rows[0] = greyRow.data();
            } else {
                rows[0] = const_cast<unsigned char*>(src);
            }
            jpeg_write_scanlines(&cinfo, rows, 1);
        }
        jpeg_finish_compress(&cinfo);
        return true;
    }
};

// ---------------------------------------------------------------- PNG

struct PngContext {
    std::string message;
};

void pngError(png_structp png, png_const_charp msg) {
    auto* ctx = static_cast<PngContext*>(png_get_error_ptr(png));
    if (ctx) ctx->message = msg ? msg : "unknown error";
    png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

struct PngReader {
    PngContext ctx;
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::vector<unsigned char> buffer;
    std::vector<png_bytep> rows;

    ~PngReader() {
        if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }

    bool read(std::FILE* f, Rgb8& out, std::string& reason) {
        png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &ctx, pngError, pngWarning);
        if (!png) {
            reason = "PNG decoder unavailable";
            return false;
        }
        info = png_create_info_struct(png);
        if (!info) {
            reason = "PNG decoder unavailable";
            return false;
        }
        if (setjmp(png_jmpbuf(png))) {
            reason = "PNG error: " + ctx.message;
            return false;
        }
        png_init_io(png, f);
        png_read_info(png, info);
        const png_uint_32 w = png_get_image_width(png, info);
        const png_uint_32 h = png_get_image_height(png, info);
        const int colorType = png_get_color_type(png, info);
        const int bitDepth = png_get_bit_depth(png, info);
        if (w > static_cast<png_uint_32>(std::numeric_limits<int>::max()) ||
            h > static_cast<png_uint_32>(std::numeric_limits<int>::max()) ||
            !out.allocate(static_cast<int>(w), static_cast<int>(h), reason)) {
            if (reason.empty()) reason = "picture too large";
            return false;
        }
        if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
        if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
        if (bitDepth == 16) png_set_scale_16(png);
        if ((colorType & PNG_COLOR_MASK_ALPHA) || png_get_valid(png, info, PNG_INFO_tRNS)) png_set_strip_alpha(png);
        if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
        png_set_interlace_handling(png);
        png_read_update_info(png, info);
        if (png_get_rowbytes(png, info) != static_cast<std::size_t>(out.width) * 3) {
            reason = "unsupported PNG layout";
            return false;
        }
        rows.resize(static_cast<std::size_t>(out.height));
        for (int y = 0; y < out.height; ++y) rows[y] = out.row(y);
        png_read_image(png, rows.data());
        png_read_end(png, nullptr);
        return true;
    }
};

bool decodePng(std::FILE* f, Rgb8& out, std::string& reason) {
    auto reader = std::make_unique<PngReader>();
    return reader->read(f, out, reason);
}

struct PngWriter {
    PngContext ctx;
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::vector<png_bytep> rows;

    ~PngWriter() {
        if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
    }

    bool write(std::FILE* f, Rgb8& rgb) {
        png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &ctx, pngError, pngWarning);
        if (!png) return false;
        info = png_create_info_struct(png);
        if (!info) return false;
        if (setjmp(png_jmpbuf(png))) return false;
        png_init_io(png, f);
        png_set_IHDR(png, info, static_cast<png_uint_32>(rgb.width), static_cast<png_uint_32>(rgb.height), 8,
                     PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        rows.resize(static_cast<std::size_t>(rgb.height));
        for (int y = 0; y < rgb.height; ++y) rows[y] = rgb.row(y);
        png_write_image(png, rows.data());
        png_write_end(png, nullptr);
        return true;
    }
};

// ---------------------------------------------------------------- TIFF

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

struct TiffHandle {
    TIFF* tif = nullptr;
    ~TiffHandle() {
        if (tif) TIFFClose(tif);
    }
};

TIFF* openTiff(const std::string& path, const char* mode, std::string* message) {
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    if (!opts) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(opts, tiffHandler, message);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, tiffQuiet, nullptr);
    TIFF* tif = TIFFOpenExt(path.c_str(), mode, opts);
    TIFFOpenOptionsFree(opts);
    return tif;
}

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
    if (!TIFFRGBAImageOK(h.tif, emsg)) {
        reason = std::string("unsupported TIFF layout: ") + emsg;
        return false;
    }
    if (!out.allocate(static_cast<int>(w), static_cast<int>(hgt), reason)) return false;
    std::vector<std::uint32_t> raster(static_cast<std::size_t>(w) * hgt);
    if (!TIFFReadRGBAImageOriented(h.tif, w, hgt, raster.data(), ORIENTATION_TOPLEFT, 1) || !message.empty()) {
        reason = "TIFF error: " + (message.empty() ? std::string("cannot read pixels") : message);
        return false;
    }
    const std::uint32_t* p = raster.data();
    unsigned char* d = out.pixels.data();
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
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
    std::vector<unsigned char> row(static_cast<std::size_t>(rgb.width) * 3);
    for (int y = 0; y < rgb.height; ++y) {
        std::memcpy(row.data(), rgb.pixels.data() + row.size() * y, row.size());
        if (TIFFWriteScanline(t, row.data(), static_cast<std::uint32_t>(y), 0) < 0) return false;
    }
    const bool flushed = TIFFFlush(t) == 1;
    TIFFClose(t);
    h.tif = nullptr;
    return flushed;
}

// ---------------------------------------------------------------- GIF

struct GifHandle {
    GifFileType* gif = nullptr;
    bool writing = false;
    ~GifHandle() {
        int err = 0;
        if (gif) {
            if (writing)
                EGifCloseFile(gif, &err);
            else
                DGifCloseFile(gif, &err);
        }
    }
};

std::string gifReason(int code) {
    const char* text = GifErrorString(code);
    return std::string("GIF error: ") + (text ? text : "unknown error");
}

// First frame on the logical screen (background colour outside the frame);
// a screen of size 0 takes the frame's size.
bool decodeGif(const std::string& path, Rgb8& out, std::string& reason) {
    int err = 0;
    GifHandle h;
    h.gif = DGifOpenFileName(path.c_str(), &err);
    if (!h.gif) {
        reason = gifReason(err);
        return false;
    }
    GifFileType* gif = h.gif;
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    for (;;) {
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) {
            reason = gifReason(gif->Error);
            return false;
        }
        if (type == IMAGE_DESC_RECORD_TYPE) break;
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) {
                reason = gifReason(gif->Error);
                return false;
            }
            while (ext) {
                if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) {
                    reason = gifReason(gif->Error);
                    return false;
                }
            }
            continue;
        }
        reason = "GIF holds no picture";
        return false;
    }
    if (DGifGetImageDesc(gif) == GIF_ERROR) {
        reason = gifReason(gif->Error);
        return false;
    }
    const GifImageDesc& desc = gif->Image;
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    const int fw = desc.Width, fh = desc.Height;
    if (fw <= 0 || fh <= 0) {
        reason = "GIF frame has no pixels";
        return false;
    }
    const bool screen = gif->SWidth > 0 && gif->SHeight > 0;
    const int sw = screen ? gif->SWidth : fw;
    const int sh = screen ? gif->SHeight : fh;
    const int left = screen ? desc.Left : 0;
    const int top = screen ? desc.Top : 0;
    if (!out.allocate(sw, sh, reason)) return false;
    auto lookup = [&](int index, unsigned char* d) {
        if (map && index >= 0 && index < map->ColorCount) {
            d[0] = map->Colors[index].Red;
            d[1] = map->Colors[index].Green;
            d[2] = map->Colors[index].Blue;
        } else {
            d[0] = d[1] = d[2] = 0;
        }
    };
    if (gif->SColorMap && screen) {
        unsigned char bg[3];
        const ColorMapObject* saved = map;
        map = gif->SColorMap;
        lookup(gif->SBackGroundColor, bg);
        map = saved;
        for (std::size_t i = 0; i < out.pixels.size(); i += 3) std::memcpy(&out.pixels[i], bg, 3);
    }
    std::vector<GifPixelType> line(static_cast<std::size_t>(fw));
    auto readRow = [&](int y) -> bool {
        if (DGifGetLine(gif, line.data(), fw) == GIF_ERROR) return false;
        const int oy = top + y;
        if (oy < 0 || oy >= sh) return true;
        unsigned char* d = out.row(oy);
        for (int x = 0; x < fw; ++x) {
            const int ox = left + x;
            if (ox >= 0 && ox < sw) lookup(line[x], d + 3 * ox);
        }
        return true;
    };
    bool ok = true;
    if (desc.Interlace) {
        static const int start[4] = {0, 4, 2, 1};
        static const int step[4] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4 && ok; ++pass)
            for (int y = start[pass]; y < fh && ok; y += step[pass]) ok = readRow(y);
    } else {
        for (int y = 0; y < fh && ok; ++y) ok = readRow(y);
    }
    if (!ok) {
        reason = gifReason(gif->Error);
        return false;
    }
    return true;
}

// Palette of at most 256 colours: the picture's own colours when there are
// that few, otherwise the 6 x 6 x 6 cube of levels 0, 51, ..., 255 with each
// sample mapped to its nearest level, index = 36 r + 6 g + b.
bool writeGif(const std::string& path, const Rgb8& rgb, bool& opened) {
    const std::size_t n = static_cast<std::size_t>(rgb.width) * rgb.height;
    std::vector<GifPixelType> indices(n);
    std::vector<GifColorType> colors;
    std::unordered_map<std::uint32_t, int> seen;
    bool exact = true;
    for (std::size_t i = 0; i < n && exact; ++i) {
        const unsigned char* p = &rgb.pixels[3 * i];
        const std::uint32_t key = (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
        auto it = seen.find(key);
        if (it == seen.end()) {
            if (colors.size() == 256) {
                exact = false;
                break;
            }
            it = seen.emplace(key, static_cast<int>(colors.size())).first;
            colors.push_back(GifColorType{p[0], p[1], p[2]});
        }
        indices[i] = static_cast<GifPixelType>(it->second);
    }
    if (!exact) {
        colors.clear();
        for (int r = 0; r < 6; ++r)
            for (int g = 0; g < 6; ++g)
                for (int b = 0; b < 6; ++b)
                    colors.push_back(GifColorType{static_cast<GifByteType>(51 * r), static_cast<GifByteType>(51 * g),
                                                  static_cast<GifByteType>(51 * b)});
        auto level = [](unsigned char v) { return (v + 25) / 51; };
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned char* p = &rgb.pixels[3 * i];
            indices[i] = static_cast<GifPixelType>(36 * level(p[0]) + 6 * level(p[1]) + level(p[2]));
        }
    }
    const int bits = std::max(1, GifBitSize(static_cast<int>(colors.size())));
    colors.resize(std::size_t(1) << bits, GifColorType{0, 0, 0});
    ColorMapObject* cmap = GifMakeMapObject(static_cast<int>(colors.size()), colors.data());
    if (!cmap) return false;
    struct MapFree {
        ColorMapObject* m;
        ~MapFree() { GifFreeMapObject(m); }
    } mapFree{cmap};

    int err = 0;
    GifHandle h;
    h.writing = true;
    h.gif = EGifOpenFileName(path.c_str(), false, &err);
    if (!h.gif) return false;
    opened = true;
    if (EGifPutScreenDesc(h.gif, rgb.width, rgb.height, bits, 0, cmap) == GIF_ERROR) return false;
    if (EGifPutImageDesc(h.gif, 0, 0, rgb.width, rgb.height, false, nullptr) == GIF_ERROR) return false;
    for (int y = 0; y < rgb.height; ++y)
        if (EGifPutLine(h.gif, indices.data() + static_cast<std::size_t>(y) * rgb.width, rgb.width) == GIF_ERROR)
            return false;
    GifFileType* gif = h.gif;
    h.gif = nullptr;
    return EGifCloseFile(gif, &err) == GIF_OK;
}

// ---------------------------------------------------------------- BMP

std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

struct BmpHeader {
    std::uint32_t dataOffset = 0;
    std::uint32_t headerSize = 0;
    int width = 0;
    int height = 0;  // absolute value
    bool topDown = false;
    int bpp = 0;
    std::uint32_t compression = 0;
    std::uint32_t colorsUsed = 0;
    std::uint32_t masks[3] = {0, 0, 0};
};

// Parses the file and info headers from the first bytes of the file.
bool parseBmpHeader(const unsigned char* b, std::size_t n, BmpHeader& h, std::string& reason) {
    if (n < 26 || b[0] != 'B' || b[1] != 'M') {
        reason = "BMP header incomplete";
        return false;
    }
    h.dataOffset = le32(b + 10);
    h.headerSize = le32(b + 14);
    std::int64_t w = 0, hh = 0;
    if (h.headerSize == 12) {  // OS/2 core header
        w = le16(b + 18);
        hh = le16(b + 20);
        h.bpp = le16(b + 24);
    } else if (h.headerSize >= 40 && n >= 54) {
        w = static_cast<std::int32_t>(le32(b + 18));
        hh = static_cast<std::int32_t>(le32(b + 22));
        h.bpp = le16(b + 28);
        h.compression = le32(b + 30);
        h.colorsUsed = le32(b + 46);
        if (h.compression == 3 || h.compression == 6) {
            if (h.headerSize >= 52 && n >= 14 + 52) {
                h.masks[0] = le32(b + 54);
                h.masks[1] = le32(b + 58);
                h.masks[2] = le32(b + 62);
            } else if (n >= 66) {  // masks follow the 40-byte header
                h.masks[0] = le32(b + 54);
                h.masks[1] = le32(b + 58);
                h.masks[2] = le32(b + 62);
            } else {
                reason = "BMP colour masks missing";
                return false;
            }
        }
    } else {
        reason = "BMP header incomplete";
        return false;
    }
    if (hh < 0) {
        h.topDown = true;
        hh = -hh;
    }
    if (w <= 0 || hh <= 0 || w > std::numeric_limits<int>::max() || hh > std::numeric_limits<int>::max()) {
        reason = "BMP has a bad picture size";
        return false;
    }
    h.width = static_cast<int>(w);
    h.height = static_cast<int>(hh);
    return true;
}

// Maps a masked field to 0 ... 255.
unsigned char maskedSample(std::uint32_t v, std::uint32_t mask) {
    if (!mask) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1u)) ++shift;
    const std::uint32_t field = mask >> shift;
    const std::uint64_t value = (v & mask) >> shift;
    return static_cast<unsigned char>((value * 255u + field / 2) / field);
}

// Run-length coded palette pixels (8 bits: compression 1, 4 bits: 2), rows
// bottom-up. Pixels the runs skip stay black. Data that stops before the
// end-of-picture code counts as truncated.
bool decodeBmpRle(const std::vector<unsigned char>& file, const BmpHeader& h, const std::vector<unsigned char>& palette,
                  Rgb8& out, std::string& reason) {
    const std::size_t paletteSize = palette.size() / 3;
    const bool four = h.compression == 2;
    std::size_t at = h.dataOffset;
    int x = 0, y = 0;  // y counts stored rows, from the bottom
    auto put = [&](std::size_t index) {
        if (x < h.width && y < h.height && index < paletteSize)
            std::memcpy(out.row(h.height - 1 - y) + 3 * x, &palette[3 * index], 3);
        ++x;
    };
    while (at + 1 < file.size()) {
        const int count = file[at], value = file[at + 1];
        at += 2;
        if (count > 0) {
            for (int i = 0; i < count; ++i) put(four ? ((i % 2) ? value & 0x0F : value >> 4) : value);
            continue;
        }
        if (value == 0) {  // end of row
            x = 0;
            ++y;
        } else if (value == 1) {  // end of picture
            return true;
        } else if (value == 2) {  // move right and up
            if (at + 1 >= file.size()) break;
            x += file[at];
            y += file[at + 1];
            at += 2;
        } else {  // literal run of `value` pixels, padded to two bytes
            const std::size_t bytes = four ? (value + 1) / 2 : value;
            if (at + bytes > file.size()) break;
            for (int i = 0; i < value; ++i)
                put(four ? ((i % 2) ? file[at + i / 2] & 0x0F : file[at + i / 2] >> 4) : file[at + i]);
            at += bytes + (bytes & 1);
        }
        if (y >= h.height) return true;
    }
    reason = "BMP run-length data ends early (truncated file)";
    return false;
}

bool decodeBmp(std::FILE* f, Rgb8& out, std::string& reason) {
    std::vector<unsigned char> file;
    {
        unsigned char buf[65536];
        std::size_t got;
        while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) file.insert(file.end(), buf, buf + got);
    }
    BmpHeader h;
    if (!parseBmpHeader(file.data(), file.size(), h, reason)) return false;
    const bool bitfields = h.compression == 3 || h.compression == 6;
    const bool rle = (h.compression == 1 && h.bpp == 8) || (h.compression == 2 && h.bpp == 4);
    if (h.compression != 0 && !rle && !(bitfields && (h.bpp == 16 || h.bpp == 32))) {
        reason = "unsupported BMP compression " + std::to_string(h.compression);
        return false;
    }
    if (h.bpp != 1 && h.bpp != 4 && h.bpp != 8 && h.bpp != 16 && h.bpp != 24 && h.bpp != 32) {
        reason = "unsupported BMP depth " + std::to_string(h.bpp);
        return false;
    }
    // Palette: entries of 4 bytes (3 for the core header) after the headers.
    std::vector<unsigned char> palette;  // RGB triples
    if (h.bpp <= 8) {
        const std::size_t entry = h.headerSize == 12 ? 3 : 4;
        std::size_t count = h.colorsUsed ? h.colorsUsed : (std::size_t(1) << h.bpp);
        count = std::min<std::size_t>(count, 256);
        const std::size_t start = 14 + static_cast<std::size_t>(h.headerSize);
        if (start > file.size()) {
            reason = "BMP palette missing";
            return false;
        }
        count = std::min(count, (file.size() - start) / entry);
        for (std::size_t i = 0; i < count; ++i) {
            const unsigned char* e = &file[start + i * entry];
            palette.push_back(e[2]);
            palette.push_back(e[1]);
            palette.push_back(e[0]);
        }
    }
    if (rle) {
        if (h.dataOffset > file.size()) {
            reason = "BMP pixel data missing";
            return false;
        }
        if (!out.allocate(h.width, h.height, reason)) return false;
        return decodeBmpRle(file, h, palette, out, reason);
    }
    const std::uint64_t rowBytes = ((static_cast<std::uint64_t>(h.width) * h.bpp + 31) / 32) * 4;
    if (h.dataOffset > file.size() || rowBytes > (file.size() - h.dataOffset) / static_cast<std::uint64_t>(h.height)) {
        reason = "BMP pixel data ends early (truncated file)";
        return false;
    }
    if (!out.allocate(h.width, h.height, reason)) return false;
    std::uint32_t masks[3] = {h.masks[0], h.masks[1], h.masks[2]};
    if (!bitfields) {
        if (h.bpp == 16) {
            masks[0] = 0x7C00;
            masks[1] = 0x03E0;
            masks[2] = 0x001F;
        } else {
            masks[0] = 0xFF0000;
            masks[1] = 0x00FF00;
            masks[2] = 0x0000FF;
        }
    }
    const std::size_t paletteSize = palette.size() / 3;
    for (int y = 0; y < h.height; ++y) {
        const unsigned char* src = file.data() + h.dataOffset + rowBytes * static_cast<std::uint64_t>(y);
        unsigned char* d = out.row(h.topDown ? y : h.height - 1 - y);
        for (int x = 0; x < h.width; ++x, d += 3) {
            if (h.bpp <= 8) {
                const int perByte = 8 / h.bpp;
                const int byte = src[x / perByte];
                const int shift = 8 - h.bpp * (x % perByte + 1);
                const std::size_t index = static_cast<std::size_t>((byte >> shift) & ((1 << h.bpp) - 1));
                if (index < paletteSize) std::memcpy(d, &palette[3 * index], 3);
            } else if (h.bpp == 24) {
                d[0] = src[3 * x + 2];
                d[1] = src[3 * x + 1];
                d[2] = src[3 * x];
            } else {
                const std::uint32_t v = h.bpp == 16 ? le16(src + 2 * x) : le32(src + 4 * x);
                if (h.bpp == 16 && !bitfields) {
                    // RGB555: five bits per channel shifted into the high bits.
                    d[0] = static_cast<unsigned char>((v >> 7) & 0xF8);
                    d[1] = static_cast<unsigned char>((v >> 2) & 0xF8);
                    d[2] = static_cast<unsigned char>((v & 0x1F) << 3);
                } else if (!bitfields) {
                    d[0] = static_cast<unsigned char>(v >> 16);
                    d[1] = static_cast<unsigned char>(v >> 8);
                    d[2] = static_cast<unsigned char>(v);
                } else {
                    for (int c = 0; c < 3; ++c) d[c] = maskedSample(v, masks[c]);
                }
            }
        }
    }
    return true;
}

bool writeBmp(std::FILE* f, const Rgb8& rgb) {
    const std::uint64_t rowBytes = ((static_cast<std::uint64_t>(rgb.width) * 24 + 31) / 32) * 4;
    const std::uint64_t dataSize = rowBytes * rgb.height;
    if (54 + dataSize > 0xFFFFFFFFu) return false;
    unsigned char header[54] = {};
    auto put32 = [&](int at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) header[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    header[0] = 'B';
    header[1] = 'M';
    put32(2, static_cast<std::uint32_t>(54 + dataSize));
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<std::uint32_t>(rgb.width));
    put32(22, static_cast<std::uint32_t>(rgb.height));
    header[26] = 1;
    header[28] = 24;
    put32(34, static_cast<std::uint32_t>(dataSize));
    put32(38, 2835);  // 72 dpi
    put32(42, 2835);
    if (std::fwrite(header, 1, sizeof header, f) != sizeof header) return false;
    std::vector<unsigned char> row(rowBytes, 0);
    for (int y = rgb.height - 1; y >= 0; --y) {
        const unsigned char* s = rgb.pixels.data() + static_cast<std::size_t>(y) * rgb.width * 3;
        for (int x = 0; x < rgb.width; ++x) {
            row[3 * x] = s[3 * x + 2];
            row[3 * x + 1] = s[3 * x + 1];
            row[3 * x + 2] = s[3 * x];
        }
        if (std::fwrite(row.data(), 1, row.size(), f) != row.size()) return false;
    }
    return true;
}

// ---------------------------------------------------------------- sizes

bool jpegSize(std::FILE* f, int& width, int& height) {
    auto byte = [&]() { return std::fgetc(f); };
    if (byte() != 0xFF || byte() != 0xD8) return false;
    for (;;) {
        int c = byte();
        if (c == EOF) return false;
        if (c != 0xFF) continue;  // stray byte: resynchronise on the next marker
        int marker;
        do marker = byte();
        while (marker == 0xFF);
        if (marker == EOF || marker == 0xD9 || marker == 0xDA) return false;
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;
        const int hi = byte(), lo = byte();
        if (hi == EOF || lo == EOF) return false;
        const int length = (hi << 8) | lo;
        if (length < 2) return false;
        const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (sof) {
            unsigned char b[5];
            if (length < 7 || std::fread(b, 1, 5, f) != 5) return false;
            height = (b[1] << 8) | b[2];
            width = (b[3] << 8) | b[4];
            return width > 0 && height > 0;
        }
        if (std::fseek(f, length - 2, SEEK_CUR) != 0) return false;
    }
}

bool pngSize(const unsigned char* b, std::size_t n, int& width, int& height) {
    if (n < 24 || std::memcmp(b + 12, "IHDR", 4) != 0) return false;
    auto be32 = [](const unsigned char* p) {
        return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
    };
    const std::uint32_t w = be32(b + 16), h = be32(b + 20);
    if (w == 0 || h == 0 || w > 0x7FFFFFFFu || h > 0x7FFFFFFFu) return false;
    width = static_cast<int>(w);
    height = static_cast<int>(h);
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
    case Format::Bmp: {
        BmpHeader bh;
        ok = parseBmpHeader(head, got, bh, reason);
        w = bh.width;
        h = bh.height;
        break;
    }
    case Format::Gif:
        if (got >= 10) {
            w = le16(head + 6);
            h = le16(head + 8);
            ok = w > 0 && h > 0;
        }
        if (!ok) {  // a screen of size 0 takes the first frame's size
            Image image;
            if (decodeImageFile(path, image)) {
                w = image.width();
                h = image.height();
                ok = true;
            }
        }
        break;
    case Format::Tiff: {
        TiffHandle t;
        t.tif = openTiff(path, "r", &reason);
        std::uint32_t tw = 0, th = 0;
        ok = t.tif && TIFFGetField(t.tif, TIFFTAG_IMAGEWIDTH, &tw) && TIFFGetField(t.tif, TIFFTAG_IMAGELENGTH, &th) &&
             tw > 0 && th > 0 && tw <= 0x7FFFFFFFu && th <= 0x7FFFFFFFu;
        w = static_cast<int>(tw);
        h = static_cast<int>(th);
        break;
    }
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
            auto writer = std::make_unique<JpegWriter>();
            ok = writer->write(f.get(), rgb, sp == 1);
        } else if (target == Target::Png) {
            auto writer = std::make_unique<PngWriter>();
            ok = writer->write(f.get(), rgb);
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
