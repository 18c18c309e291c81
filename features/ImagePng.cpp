// PNG through libpng: decoding (palette, grey, 16-bit, alpha and interlaced
// pictures become 8-bit RGB), encoding as 8-bit RGB, and the size read from
// the IHDR chunk.

#include "features/ImageCodecs.h"

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <png.h>

namespace partdet::imagecodec {
namespace {

// Receives the text of a libpng error. libpng holds a pointer to it from the create call on, so it
// has to live as long as the png struct; the reader and writer keep both as members.
struct PngContext {
    std::string message;
};

// libpng requires that an error handler never returns. The text is stored first, then control
// jumps to the setjmp point in read() or write(), which turns it into a false result.
void pngError(png_structp png, png_const_charp msg) {
    auto* ctx = static_cast<PngContext*>(png_get_error_ptr(png));
    if (ctx) ctx->message = msg ? msg : "unknown error";
    png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

// libpng refuses rows or columns beyond 1,000,000 by default; the pixel
// budget is the limit here, so a picture within it is never refused for its
// shape alone (a 2^24 x 1 strip passes; the budget still caps the product).
void allowPictureBudget(png_structp png) {
    const auto most = static_cast<png_uint_32>(MaxPicturePixels);
    png_set_user_limits(png, most, most);
}

// Decodes one picture and owns the libpng structs. State needed after a jump, such as rows, is
// held in members: a longjmp runs no destructors for the locals it skips, whereas members are
// released when the reader itself is destroyed.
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
        // This has to be armed before the first libpng call that can raise an error. Any later
        // failure in this method lands here with its text in ctx.
        if (setjmp(png_jmpbuf(png))) {
            reason = "PNG error: " + ctx.message;
            return false;
        }
        allowPictureBudget(png);
        png_init_io(png, f);
        png_read_info(png, info);
        const png_uint_32 w = png_get_image_width(png, info);
        const png_uint_32 h = png_get_image_height(png, info);
        const int colorType = png_get_color_type(png, info);
        const int bitDepth = png_get_bit_depth(png, info);
        if (w > static_cast<png_uint_32>(std::numeric_limits<int>::max()) ||
            h > static_cast<png_uint_32>(std::numeric_limits<int>::max()) ||
            !out.allocate(static_cast<int>(w), static_cast<int>(h), reason)) {
            // allocate gives its own reason; this fills one in when the int range test refused the
            // size before allocate ran.
            if (reason.empty()) reason = "picture too large";
            return false;
        }
        // The conversions below bring every colour type to three 8-bit samples per pixel. They
        // test the type and depth stored in the file, read above, so requesting one does not alter
        // the test for the next.
        if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
        if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
        // Scales with rounding instead of dropping the low byte: 0x00FF becomes 1, not 0.
        if (bitDepth == 16) png_set_scale_16(png);
        // A tRNS chunk also counts as alpha, because expanding a palette or similar can turn it
        // into a fourth channel, which would break the three-byte layout.
        if ((colorType & PNG_COLOR_MASK_ALPHA) || png_get_valid(png, info, PNG_INFO_tRNS)) png_set_strip_alpha(png);
        if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
        png_set_interlace_handling(png);
        // Applies the requested conversions to info, so the row size read next describes the
        // output rows and not those in the file.
        png_read_update_info(png, info);
        // libpng writes straight into the rows of out, so a row must be exactly width * 3 bytes
        // (15 for width 5); a longer one would run past its row.
        if (png_get_rowbytes(png, info) != static_cast<std::size_t>(out.width) * 3) {
            reason = "unsupported PNG layout";
            return false;
        }
        rows.resize(static_cast<std::size_t>(out.height));
        for (int y = 0; y < out.height; ++y) rows[y] = out.row(y);
        png_read_image(png, rows.data());
        // Reads on to the end chunk, so a file cut off after its last pixel row still fails
        // through the setjmp point.
        png_read_end(png, nullptr);
        return true;
    }
};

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
        // png_set_IHDR checks the size against these limits, so they have to be raised first.
        allowPictureBudget(png);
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

}  // namespace

bool decodePng(std::FILE* f, Rgb8& out, std::string& reason) {
    auto reader = std::make_unique<PngReader>();
    return reader->read(f, out, reason);
}

bool writePng(std::FILE* f, Rgb8& rgb) {
    auto writer = std::make_unique<PngWriter>();
    return writer->write(f, rgb);
}

// Works on the file's leading bytes: an 8-byte signature, a 4-byte chunk length, "IHDR" at 12,
// width at 16 and height at 20, hence the minimum of 24. The signature itself is not compared
// here. Width and height stay unchanged on failure.
bool pngSize(const unsigned char* b, std::size_t n, int& width, int& height) {
    if (n < 24 || std::memcmp(b + 12, "IHDR", 4) != 0) return false;
    auto be32 = [](const unsigned char* p) {
        // Big-endian: 00 00 02 80 gives 640. Widening before the shift keeps a first byte of 0x80
        // or more out of the sign bit of int.
        return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
    };
    const std::uint32_t w = be32(b + 16), h = be32(b + 20);
    if (w == 0 || h == 0 || w > 0x7FFFFFFFu || h > 0x7FFFFFFFu) return false;
    width = static_cast<int>(w);
    height = static_cast<int>(h);
    return true;
}

}  // namespace partdet::imagecodec
