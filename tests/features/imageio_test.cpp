// Image files: round trips of every format, the saving rules (planes,
// rounding, extensions), pixel layouts other writers produce, and damaged
// files, which must give an empty image and the two messages, never a crash.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include "features/ImageIO.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace partdet {
namespace {

using Bytes = std::vector<unsigned char>;

// Checks saving, decoding, size reading and in-memory conversion of pictures, mostly through files
// in a temporary directory. Some tests save a picture and read it back; others use the small
// writers here, which drive the codec libraries directly or assemble BMP bytes by hand, so that
// the expected pixels are known independently of the saver. The damage tests start from a sound
// file, change its bytes and look at the returned image, the reason text or the console messages.
// The tests built on the fixture get their paths from its directory, and many reuse one file name
// from case to case.
Bytes readBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Stream buffer iterators copy raw characters without skipping white space, so the vector
    // matches the file byte for byte. A file that cannot be opened gives an empty vector.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Binary mode keeps 0x0A bytes from being translated on platforms that do so. Opening for output
// truncates, so a reused name such as prefix.bin does not keep the tail of a longer predecessor.
void writeBytes(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Colourful picture with whole values; `levels` distinct values per plane.
Image pattern(int w, int h, int levels = 256) {
    Image img(w, h, 1, 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Integer division, left to right, does the quantising: scale to 0-255, cut to a level
            // number, spread the levels again. With w = 37, levels = 6 and x = 20 this is 141,
            // then level 2, then 102. With 256 levels the later steps change nothing. The max()
            // avoids dividing by zero for a picture one pixel wide.
            img(x, y, 0, 0) = (x * 255 / std::max(w - 1, 1)) * (levels - 1) / 255 * 255 / (levels - 1);
            img(x, y, 0, 1) = (y * 255 / std::max(h - 1, 1)) * (levels - 1) / 255 * 255 / (levels - 1);
            // A checkerboard of 0 and 255 that ignores `levels`; it only doubles the number of
            // colours, and it gives neighbouring pixels strong contrast.
            img(x, y, 0, 2) = ((x + y) % 2) * 255;
        }
    return img;
}

// Takes the pixels row by row from the top, left to right, and needs at least w * h of them
// because the index y * w + x is not checked.
Image rgbImage(int w, int h, const std::vector<std::array<int, 3>>& pixels) {
    Image img(w, h, 1, 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) img(x, y, 0, c) = pixels[y * w + x][c];
    return img;
}

// Walks the flat storage of `a` and reads `b` at the same index, so compare the sizes first. Two
// pictures of equal area but different shape would otherwise be compared pixel against wrong
// pixel.
double maxDifference(const Image& a, const Image& b) {
    double d = 0;
    for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(a.data()[i] - b.data()[i]));
    return d;
}

// GoogleTest builds a new fixture object for each test, so dir_ is shared by the cases inside one
// test but not between tests. Cases that reuse a name therefore overwrite their own earlier file.
class ImageFileTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return dir_.file(name); }

    testing::TempDir dir_{"imageio"};
};

// ------------------------------------------------------------ round trips

TEST_F(ImageFileTest, RoundTripOfEveryFormat) {
    struct Case {
        const char* ext;
        double tolerance;
    };
    // The lossless formats must return the exact values; JPEG may be off by 3 in any sample. GIF
    // can be listed with 0 only because the picture has few enough colours for an exact palette.
    const Case cases[] = {{".png", 0}, {".bmp", 0}, {".tif", 0}, {".tiff", 0}, {".gif", 0}, {".jpg", 3}, {".jpeg", 3}};
    const Image original = pattern(37, 21, 6);  // 6 x 6 x 2 colours: a GIF keeps them exactly
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ext);
        const std::string file = path(std::string("pic") + c.ext);
        ASSERT_TRUE(saveImageFile(file, original));
        Image loaded;
        std::string reason;
        ASSERT_TRUE(decodeImageFile(file, loaded, &reason)) << reason;
        ASSERT_EQ(loaded.width(), 37);
        ASSERT_EQ(loaded.height(), 21);
        ASSERT_EQ(loaded.depth(), 1);
        ASSERT_EQ(loaded.spectrum(), 3);
        EXPECT_LE(maxDifference(loaded, original), c.tolerance);
        int w = 0, h = 0;
        // The size reader has to agree with the full decode. Width and height differ (37 and 21),
        // so swapping them would show.
        EXPECT_TRUE(readImageSize(file, w, h));
        EXPECT_EQ(w, 37);
        EXPECT_EQ(h, 21);
    }
}

// Pixels in memory go through the decoder's own conversion: the samples of a
// decoded file laid out as a caller holds them (interleaved, row padding,
// planes apart, one grey plane read three times) give the file's picture;
// sizes the decoder refuses are refused with its reason.
TEST_F(ImageFileTest, PixelsInMemoryGiveTheDecodedPicture) {
    const std::string file = path("pic.jpg");
    ASSERT_TRUE(saveImageFile(file, pattern(23, 11)));
    Image decoded;
    // The decoded JPEG, not the pattern, is the reference below: JPEG is lossy, and the test is
    // about the conversion from bytes to an image, not about the codec.
    ASSERT_TRUE(decodeImageFile(file, decoded));
    const int w = decoded.width(), h = decoded.height();
    struct Layout {
        const char* name;
        std::ptrdiff_t row, pixel, channel;
    };
    // Strides count bytes from one row, pixel and channel to the next. For the 23 x 11 picture
    // they are 69, 3, 1 interleaved, 74, 3, 1 with padding, and 23, 1, 253 with the planes apart,
    // where 253 is one whole plane.
    const Layout layouts[] = {{"interleaved", 3 * w, 3, 1},
                              {"padded rows", 3 * w + 5, 3, 1},
                              {"planes apart", w, 1, std::ptrdiff_t(w) * h}};
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        // An upper bound that serves the three layouts. With the planes apart it gives 253 + 506 +
        // 69 = 828 bytes, while the last sample lies at index 758.
        Bytes bytes(static_cast<std::size_t>(l.row * h + 2 * l.channel + 3 * w), 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c)
                    bytes[static_cast<std::size_t>(y * l.row + x * l.pixel + c * l.channel)] =
                        static_cast<unsigned char>(decoded(x, y, 0, c));
        Image fromMemory;
        ASSERT_TRUE(imageFromRgb8(bytes.data(), w, h, l.row, l.pixel, l.channel, fromMemory));
        EXPECT_TRUE(fromMemory == decoded);
    }
    Bytes grey(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) grey[static_cast<std::size_t>(y * w + x)] = static_cast<unsigned char>(decoded(x, y, 0, 1));
    Image fromGrey;
    // A channel stride of 0 makes the three channels read the same byte, which is how a grey
    // buffer becomes an RGB picture without being copied first.
    ASSERT_TRUE(imageFromRgb8(grey.data(), w, h, w, 1, 0, fromGrey));
    for (int c = 0; c < 3; ++c) EXPECT_EQ(fromGrey(4, 7, 0, c), decoded(4, 7, 0, 1));

    struct Refused {
        int w, h;
        const char* reason;
    };
    // 4096 x 4097 is one row more than the limit of 4096 x 4096 = 16777216 pixels, so the check is
    // tried right behind its edge.
    const Refused refused[] = {{0, 5, "picture has no pixels"},
                               {4096, 4097, "picture too large (4096 x 4097 = 16781312 pixels; at most 16777216)"}};
    for (const Refused& r : refused) {
        // Starts with pixels in it, so the empty() check below shows that a refusal also clears
        // what the caller passed in.
        Image image(2, 2, 1, 3);
        std::string reason;
        EXPECT_FALSE(imageFromRgb8(grey.data(), r.w, r.h, 0, 0, 0, image, &reason));
        EXPECT_TRUE(image.empty());
        EXPECT_EQ(reason, r.reason);
    }
}

// The decoder follows the content, not the name.
TEST_F(ImageFileTest, DecoderChosenByContent) {
    const Image original = pattern(8, 5);
    ASSERT_TRUE(saveImageFile(path("a.png"), original));
    // The PNG now carries a JPEG name. A decoder chosen by extension would fail here, and since
    // PNG is lossless the result can be compared exactly.
    fs::rename(path("a.png"), path("a.jpg"));
    Image loaded;
    ASSERT_TRUE(decodeImageFile(path("a.jpg"), loaded));
    EXPECT_TRUE(loaded == original);
}

TEST_F(ImageFileTest, GifPaletteExactUpTo256ColoursThenFixedCube) {
    // 16 x 16 distinct colours fit a palette exactly; 17 x 16 do not and go
    // through the 6 x 6 x 6 cube (levels 0, 51, ..., 255, nearest level).
    for (int w : {16, 17}) {
        SCOPED_TRACE(w);
        Image original(w, 16, 1, 3);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < w; ++x) {
                original(x, y, 0, 0) = x * 15;
                original(x, y, 0, 1) = y * 16;
                // The constant blue of 26 tells the two paths apart in every pixel: the exact
                // palette keeps 26, the cube moves it to 51.
                original(x, y, 0, 2) = 26;
            }
        ASSERT_TRUE(saveImageFile(path("q.gif"), original));
        Image loaded;
        ASSERT_TRUE(decodeImageFile(path("q.gif"), loaded));
        // Adding 25 before the division by 51 picks the nearest level: 25 gives 50 / 51 = 0 and
        // stays at 0, 26 gives 51 / 51 = 1 and becomes 51, and 240 gives 265 / 51 = 5 and becomes
        // 255.
        auto cube = [](double v) { return ((static_cast<int>(v) + 25) / 51) * 51; };
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c) {
                    const double v = original(x, y, 0, c);
                    ASSERT_EQ(loaded(x, y, 0, c), w == 16 ? v : cube(v)) << x << "," << y << " plane " << c;
                }
    }
}

// ------------------------------------------------------------ saving rules

TEST_F(ImageFileTest, SavedValuesRoundHalfUpAndClamp) {
    // Pairs of stored value and expected byte. Halves go up (127.5 to 128), results outside 0-255
    // stop at the nearer end, and NaN becomes 0. NaN and 1e300 need handling before the
    // conversion, because C++ leaves converting a double that does not fit the integer type
    // undefined.
    const std::vector<std::pair<double, int>> cases = {
        {127.5, 128}, {255.4, 255}, {0.49, 0}, {0.5, 1},    {254.5, 255}, {17.0, 17},
        {256.0, 255}, {300.7, 255}, {-0.4, 0}, {-5.0, 0}, {std::nan(""), 0}, {1e300, 255},
    };
    Image grey(static_cast<int>(cases.size()), 1, 1, 1);
    for (std::size_t i = 0; i < cases.size(); ++i) grey(static_cast<int>(i), 0) = cases[i].first;
    ASSERT_TRUE(saveImageFile(path("r.png"), grey));
    Image loaded;
    ASSERT_TRUE(decodeImageFile(path("r.png"), loaded));
    // The grey row comes back as three planes, so each value is checked in all of them.
    for (std::size_t i = 0; i < cases.size(); ++i)
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(loaded(static_cast<int>(i), 0, 0, c), cases[i].second) << "value " << cases[i].first;
}

TEST_F(ImageFileTest, OneAndTwoPlaneImagesFillTheMissingColours) {
    Image one(6, 4, 1, 1);
    Image two(6, 4, 1, 2);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) {
            // The largest value is 40 * 5 + 3 = 203, so nothing is clamped, and the 24 distinct
            // greys fit a GIF palette. Together with the list of lossless formats below this
            // allows exact comparison.
            one(x, y) = 40 * x + y;
            two(x, y, 0, 0) = 40 * x;
            two(x, y, 0, 1) = 50 * y;
        }
    for (const char* ext : {".png", ".bmp", ".tif", ".gif"}) {
        SCOPED_TRACE(ext);
        Image a, b;
        ASSERT_TRUE(saveImageFile(path(std::string("one") + ext), one));
        ASSERT_TRUE(saveImageFile(path(std::string("two") + ext), two));
        ASSERT_TRUE(decodeImageFile(path(std::string("one") + ext), a));
        ASSERT_TRUE(decodeImageFile(path(std::string("two") + ext), b));
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 6; ++x) {
                for (int c = 0; c < 3; ++c) EXPECT_EQ(a(x, y, 0, c), one(x, y));
                EXPECT_EQ(b(x, y, 0, 0), two(x, y, 0, 0));
                EXPECT_EQ(b(x, y, 0, 1), two(x, y, 0, 1));
                // With two planes the missing third takes the values of the second, not zero and
                // not the first. Planes 0 and 1 run in different directions, so a mix-up would be
                // seen.
                EXPECT_EQ(b(x, y, 0, 2), two(x, y, 0, 1));
            }
    }
}

TEST_F(ImageFileTest, GreyJpegLoadsAsThreeEqualPlanes) {
    Image one(24, 16, 1, 1);
    // A smooth ramp that ends at 9 * 23 + 2 * 15 = 237, below the clamp. Gentle slopes survive
    // JPEG well, which is why a tolerance of 2 is enough below.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 24; ++x) one(x, y) = 9 * x + 2 * y;
    ASSERT_TRUE(saveImageFile(path("g.jpg"), one));
    Image loaded;
    ASSERT_TRUE(decodeImageFile(path("g.jpg"), loaded));
    ASSERT_EQ(loaded.spectrum(), 3);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 24; ++x) {
            // The planes must be exactly equal to each other although the values themselves may
            // drift: one decoded grey sample has to feed all three.
            EXPECT_EQ(loaded(x, y, 0, 0), loaded(x, y, 0, 1));
            EXPECT_EQ(loaded(x, y, 0, 0), loaded(x, y, 0, 2));
            EXPECT_NEAR(loaded(x, y, 0, 0), one(x, y), 2.0);
        }
}

TEST_F(ImageFileTest, OnlyTheExactLowerCaseExtensionsWrite) {
    const Image img = pattern(4, 4);
    // Besides wrong case, the list covers a missing extension, an empty one, a known one that is
    // not last, and a dot that belongs to the directory and not to the file name.
    for (const char* name : {"a.JPG", "a.Jpg", "a.jpe", "a.PNG", "a.TIFF", "a.Gif", "a.BMP", "noextension",
                             "a.png.txt", "a.", "dir.png/name"}) {
        SCOPED_TRACE(name);
        // Creates the directory, so that this save is refused for its name and not because the
        // folder is absent.
        if (std::string(name).find('/') != std::string::npos) fs::create_directories(path("dir.png"));
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(saveImageFile(path(name), img));
        // A refused extension is reported by the return value alone; both output streams have to
        // stay empty.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_FALSE(fs::exists(path(name)));
    }
}

TEST_F(ImageFileTest, FailedSavesLeaveNoFile) {
    // The parent directory does not exist, so the file cannot be opened. The next case has a valid
    // path but no pixels, and must not leave a file behind either.
    EXPECT_FALSE(saveImageFile(path("missing/dir/a.png"), pattern(3, 3)));
    EXPECT_FALSE(saveImageFile(path("empty.png"), Image()));
    EXPECT_FALSE(fs::exists(path("empty.png")));
}

// ------------------------------------------------------------ layouts

void writePng(const std::string& file, int w, int h, int colorType, int depth, const Bytes& rows,
              const std::vector<png_color>& palette = {}, const Bytes& trns = {}, bool interlace = false) {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    // ASSERT macros return from the function they stand in, which must therefore be void. A
    // failure here ends the helper, while the calling test goes on.
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, w, h, depth, colorType, interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Palette and transparency have to be set before png_write_info, which writes the chunks that
    // come ahead of the pixel data. The transparency list may be shorter than the palette; the
    // entries it leaves out count as opaque.
    if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    if (!trns.empty()) png_set_tRNS(png, info, trns.data(), static_cast<int>(trns.size()), nullptr);
    png_write_info(png, info);
    // The row length follows from the data, so one helper serves every bit depth and channel
    // count. Rows must be packed and equally long: the 9 x 9 grey and alpha picture has 162 bytes,
    // hence 18 a row. A height of 0 would divide by zero.
    const std::size_t stride = rows.size() / h;
    std::vector<png_bytep> ptrs(h);
    for (int y = 0; y < h; ++y) ptrs[y] = const_cast<png_bytep>(rows.data() + y * stride);
    // png_write_image takes the complete rows and runs the Adam7 passes itself, so callers pass
    // rows in plain order even with interlace set. The row pointer type is not const, hence the
    // cast above.
    png_write_image(png, ptrs.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

void writeTiff(const std::string& file, int w, int h, int samples, int bits, int photometric, const Bytes& data,
               const std::vector<std::uint16_t>& colormap = {}) {
    TIFF* t = TIFFOpen(file.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
    if (samples == 4 || samples == 2) {
        const std::uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    if (!colormap.empty()) {
        // The colour map holds all reds, then all greens, then all blues, as 16-bit values. With
        // 768 entries n is 256, so the green of entry 2 sits at index 258.
        const std::size_t n = colormap.size() / 3;
        TIFFSetField(t, TIFFTAG_COLORMAP, colormap.data(), colormap.data() + n, colormap.data() + 2 * n);
    }
    // The whole picture becomes one strip, which lets the single call below write all the data as
    // strip 0. Fields such as size, depth and sample count have to be set before that call.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
    TIFFWriteEncodedStrip(t, 0, const_cast<unsigned char*>(data.data()), static_cast<tmsize_t>(data.size()));
    TIFFClose(t);
}

// BMP with a 40-byte info header; `rows` bottom-up, already padded.
Bytes bmpFile(int w, int h, int bpp, const Bytes& palette, const Bytes& rows, std::uint32_t colorsUsed = 0,
              std::uint32_t compression = 0, const Bytes& masks = {}) {
    // 54 bytes are the 14-byte file header and the 40-byte info header. Fields not set below stay
    // zero.
    Bytes b(54, 0);
    // BMP numbers are little-endian. Shifting the value instead of copying memory gives the same
    // bytes on any machine: 62 becomes 3E 00 00 00.
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    b[0] = 'B';
    b[1] = 'M';
    // Masks and palette lie between headers and pixels, so the pixel offset grows with them: a
    // two-entry palette of 8 bytes moves it to 62. The parts are appended at the end in the same
    // order, and that order has to match this sum.
    const std::uint32_t offset = static_cast<std::uint32_t>(54 + masks.size() + palette.size());
    put32(2, static_cast<std::uint32_t>(offset + rows.size()));
    put32(10, offset);
    put32(14, 40);
    put32(18, static_cast<std::uint32_t>(w));
    put32(22, static_cast<std::uint32_t>(h));
    b[26] = 1;
    b[28] = static_cast<unsigned char>(bpp);
    put32(30, compression);
    // In this header 0 means a full palette of 2^bpp entries. That is why the 4-bit cases supply
    // 16 entries, while the 8-bit cases with two entries have to pass 2.
    put32(46, colorsUsed);
    for (const Bytes* part : {&masks, &palette, &rows})
        for (unsigned char v : *part) b.push_back(v);
    return b;
}

void writeGif(const std::string& file, int sw, int sh, int left, int top, int fw, int fh, bool interlace,
              const std::vector<GifColorType>& global, const std::vector<GifColorType>& local, int background,
              const std::vector<GifPixelType>& pixels) {
    int err = 0;
    GifFileType* g = EGifOpenFileName(file.c_str(), false, &err);
    ASSERT_NE(g, nullptr);
    // giflib accepts only palettes whose size is a power of two, so the colour lists passed in
    // must have 2, 4, 8 and so on entries. An empty list means no palette of that kind.
    ColorMapObject* gm = global.empty() ? nullptr : GifMakeMapObject(static_cast<int>(global.size()), global.data());
    ColorMapObject* lm = local.empty() ? nullptr : GifMakeMapObject(static_cast<int>(local.size()), local.data());
    // The calls follow the layout of the file: screen first, then the frame, then its lines.
    // giflib refuses them in another order.
    EGifPutScreenDesc(g, sw, sh, 8, background, gm);
    EGifPutImageDesc(g, left, top, fw, fh, interlace, lm);
    // Interlaced frames are stored pass by pass.
    std::vector<int> order;
    if (interlace) {
        // The first row and row distance of the four passes. A frame of 10 rows is stored as 0, 8,
        // then 4, then 2, 6, then 1, 3, 5, 7, 9.
        const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
        for (int p = 0; p < 4; ++p)
            for (int y = start[p]; y < fh; y += step[p]) order.push_back(y);
    } else {
        for (int y = 0; y < fh; ++y) order.push_back(y);
    }
    // `pixels` stays in display order from top to bottom; only the sequence in which its rows are
    // handed over changes.
    for (int y : order) EGifPutLine(g, const_cast<GifPixelType*>(pixels.data() + y * fw), fw);
    EGifCloseFile(g, &err);
    // The maps made above belong to this function and are freed here after the file has been
    // closed.
    if (gm) GifFreeMapObject(gm);
    if (lm) GifFreeMapObject(lm);
}

TEST_F(ImageFileTest, PixelLayoutsOfOtherWriters) {
    // Pairs a function that writes the file with the picture it must decode to. The expected
    // values are written out by hand or computed directly, so they do not depend on the decoder.
    struct Case {
        const char* name;
        std::function<void(const std::string&)> write;
        Image expected;
    };
    const std::vector<png_color> pal = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {10, 20, 30}};
    std::vector<Case> cases;
    cases.push_back({"PNG 16-bit RGBA (alpha dropped, samples scaled)",
                     [](const std::string& f) {
                         // PNG stores 16-bit samples high byte first: 0xFFFF gives 255, 0x8000
                         // gives 128, 0x0080 gives 0 and 0xFEFF gives 254. The fourth sample of
                         // each pixel is alpha, and its value must not affect the colour.
                         writePng(f, 2, 1, PNG_COLOR_TYPE_RGB_ALPHA, 16,
                                  {0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x12, 0x34,  //
                                   0x00, 0x80, 0x01, 0x01, 0xFE, 0xFF, 0xFF, 0xFF});
                     },
                     rgbImage(2, 1, {{255, 128, 0}, {0, 1, 254}})});
    cases.push_back({"PNG palette with transparency",
                     [&](const std::string& f) {
                         // The indices run backwards through the palette. Only entries 0 and 1
                         // have an alpha value, and entry 0 is fully transparent, yet it still has
                         // to decode to plain red.
                         writePng(f, 4, 1, PNG_COLOR_TYPE_PALETTE, 8, {3, 2, 1, 0}, pal, {0, 128});
                     },
                     rgbImage(4, 1, {{10, 20, 30}, {0, 0, 255}, {0, 255, 0}, {255, 0, 0}})});
    // Four indices share one byte, highest bits first: 0x1B is 00 01 10 11 and selects entries 0,
    // 1, 2, 3.
    cases.push_back({"PNG 2-bit palette",
                     [&](const std::string& f) { writePng(f, 4, 1, PNG_COLOR_TYPE_PALETTE, 2, {0x1B}, pal); },
                     rgbImage(4, 1, {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {10, 20, 30}})});
    cases.push_back({"PNG grey with alpha, interlaced",
                     [](const std::string& f) {
                         Bytes rows;
                         for (int y = 0; y < 9; ++y)
                             for (int x = 0; x < 9; ++x) {
                                 rows.push_back(static_cast<unsigned char>(x * 20 + y));
                                 rows.push_back(77);
                             }
                         // Nine rows and columns reach past a single 8 x 8 interlace block, so
                         // pixels of the next block have to land in the right place too. The alpha
                         // of 77 must vanish.
                         writePng(f, 9, 9, PNG_COLOR_TYPE_GRAY_ALPHA, 8, rows, {}, {}, true);
                     },
                     [] {
                         Image e(9, 9, 1, 3);
                         for (int c = 0; c < 3; ++c)
                             for (int y = 0; y < 9; ++y)
                                 for (int x = 0; x < 9; ++x) e(x, y, 0, c) = x * 20 + y;
                         return e;
                     }()});
    // 0xA5 is 1010 0101, read from the highest bit. One-bit samples have to be stretched to 0 and
    // 255 and not stay 0 and 1.
    cases.push_back({"PNG 1-bit grey",
                     [](const std::string& f) { writePng(f, 8, 1, PNG_COLOR_TYPE_GRAY, 1, {0xA5}); },
                     rgbImage(8, 1, {{255, 255, 255}, {0, 0, 0}, {255, 255, 255}, {0, 0, 0},
                                     {0, 0, 0}, {255, 255, 255}, {0, 0, 0}, {255, 255, 255}})});
    cases.push_back({"TIFF 16-bit grey",
                     [](const std::string& f) {
                         // libtiff takes 16-bit samples in the byte order of the machine. On a
                         // little-endian one the last pair is 0x8000, which decodes to 128.
                         writeTiff(f, 3, 1, 1, 16, PHOTOMETRIC_MINISBLACK, {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80});
                     },
                     rgbImage(3, 1, {{255, 255, 255}, {0, 0, 0}, {128, 128, 128}})});
    cases.push_back({"TIFF palette",
                     [](const std::string& f) {
                         std::vector<std::uint16_t> cmap(3 * 256, 0);
                         cmap[1] = 0xFFFF;            // red of entry 1
                         cmap[256 + 2] = 0xFFFF;      // green of entry 2
                         cmap[512 + 2] = 0x8080;      // blue of entry 2
                         writeTiff(f, 3, 1, 1, 8, PHOTOMETRIC_PALETTE, {1, 2, 0}, cmap);
                     },
                     rgbImage(3, 1, {{255, 0, 0}, {0, 255, 128}, {0, 0, 0}})});
    // With this photometric setting the scale is reversed: a stored 0 shows as 255 and a stored
    // 255 as 0.
    cases.push_back({"TIFF grey, white is zero",
                     [](const std::string& f) { writeTiff(f, 2, 1, 1, 8, PHOTOMETRIC_MINISWHITE, {0, 255}); },
                     rgbImage(2, 1, {{255, 255, 255}, {0, 0, 0}})});
    cases.push_back({"BMP 8-bit, two-entry palette",
                     [](const std::string& f) {
                         // Palette entries are blue, green, red and a spare byte, so entry 0 is
                         // red and entry 1 blue. Rows of 3 bytes are padded to 4. The first stored
                         // row 1, 0, 1 is the bottom one and appears last in the expected picture.
                         writeBytes(f, bmpFile(3, 2, 8, {0, 0, 255, 0, 255, 0, 0, 0},
                                               {1, 0, 1, 0, 0, 0, 1, 0}, 2));  // bottom row first
                     },
                     rgbImage(3, 2, {{255, 0, 0}, {255, 0, 0}, {0, 0, 255}, {0, 0, 255}, {255, 0, 0}, {0, 0, 255}})});
    cases.push_back({"BMP 1-bit",
                     [](const std::string& f) {
                         // The top three bits of 0xA0 are 1, 0, 1, giving white, black, white. The
                         // other bytes pad the row to four.
                         writeBytes(f, bmpFile(3, 1, 1, {0, 0, 0, 0, 255, 255, 255, 0}, {0xA0, 0, 0, 0}));
                     },
                     rgbImage(3, 1, {{255, 255, 255}, {0, 0, 0}, {255, 255, 255}})});
    cases.push_back({"BMP 4-bit",
                     [](const std::string& f) {
                         Bytes pal(16 * 4, 0);
                         pal[4 * 3 + 2] = 200;  // entry 3: red 200
                         pal[4 * 5 + 0] = 100;  // entry 5: blue 100
                         // The high half of a byte is the left pixel: 0x35 and 0x30 give entries
                         // 3, 5, 3, and the last half byte is unused.
                         writeBytes(f, bmpFile(3, 1, 4, pal, {0x35, 0x30, 0, 0}));
                     },
                     rgbImage(3, 1, {{200, 0, 0}, {0, 0, 100}, {200, 0, 0}})});
    // Without masks a 5-bit channel is multiplied by 8: the full value 31 gives 248, not 255, and
    // 16 gives 128. The pixels are little-endian, so the bytes 00 7C are 0x7C00.
    cases.push_back({"BMP 16-bit RGB555",
                     [](const std::string& f) {
                         // 0x7C00 red, 0x03E0 green, 0x001F blue, 0x4210 each channel 16
                         writeBytes(f, bmpFile(4, 1, 16, {}, {0x00, 0x7C, 0xE0, 0x03, 0x1F, 0x00, 0x10, 0x42}));
                     },
                     rgbImage(4, 1, {{248, 0, 0}, {0, 248, 0}, {0, 0, 248}, {128, 128, 128}})});
    // With compression 3 the masks follow the header: 0xF800 for red, 0x07E0 for green and 0x001F
    // for blue, each in four bytes. Here a full field is expected as 255, unlike the 248 of the
    // case without masks.
    cases.push_back({"BMP 16-bit RGB565 bit fields",
                     [](const std::string& f) {
                         writeBytes(f, bmpFile(2, 1, 16, {}, {0x00, 0xF8, 0xE0, 0x07}, 0, 3,
                                               {0x00, 0xF8, 0, 0, 0xE0, 0x07, 0, 0, 0x1F, 0, 0, 0}));
                     },
                     rgbImage(2, 1, {{255, 0, 0}, {0, 255, 0}})});
    // Four bytes a pixel in the order blue, green, red and one more; that fourth byte, 99 here,
    // must be ignored.
    cases.push_back({"BMP 32-bit",
                     [](const std::string& f) { writeBytes(f, bmpFile(2, 1, 32, {}, {1, 2, 3, 99, 4, 5, 6, 0})); },
                     rgbImage(2, 1, {{3, 2, 1}, {6, 5, 4}})});
    // The bottom row decodes to entries 1, 1, 1, 0, 1, 0. In the top row only pixel 2 is set. The
    // skipped pixels and those after the end code are expected black, not red as palette entry 0
    // would make them.
    cases.push_back({"BMP 8-bit run-length",
                     [](const std::string& f) {
                         // Bottom row: run of 3 x entry 1, literal (0, 1, 0) padded,
                         // end of row; top row: skip 2 right, 1 x entry 1, end.
                         writeBytes(f, bmpFile(6, 2, 8, {0, 0, 255, 0, 255, 0, 0, 0},
                                               {3, 1, 0, 3, 0, 1, 0, 0, 0, 0, 0, 2, 2, 0, 1, 1, 0, 1}, 2, 1));
                     },
                     rgbImage(6, 2, {{0, 0, 0}, {0, 0, 0}, {0, 0, 255}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0},
                                     {0, 0, 255}, {0, 0, 255}, {0, 0, 255}, {255, 0, 0}, {0, 0, 255}, {255, 0, 0}})});
    // A run repeats its two half bytes in turn, so 3 x 0x35 gives 3, 5, 3. The literal of three
    // half bytes takes two bytes, which is already an even count, so no padding byte follows
    // before the end code.
    cases.push_back({"BMP 4-bit run-length",
                     [](const std::string& f) {
                         Bytes pal(16 * 4, 0);
                         pal[4 * 3 + 2] = 200;  // entry 3: red 200
                         pal[4 * 5 + 1] = 100;  // entry 5: green 100
                         // Run of 3 alternating 3, 5; literal of 3 nibbles 5, 3, 5; end.
                         writeBytes(f, bmpFile(6, 1, 4, pal, {3, 0x35, 0, 3, 0x53, 0x50, 0, 1}, 0, 2));
                     },
                     rgbImage(6, 1, {{200, 0, 0}, {0, 100, 0}, {200, 0, 0}, {0, 100, 0}, {200, 0, 0}, {0, 100, 0}})});
    cases.push_back({"BMP 24-bit top-down",
                     [](const std::string& f) {
                         Bytes b = bmpFile(1, 2, 24, {}, {1, 2, 3, 0, 4, 5, 6, 0});
                         const std::int32_t h = -2;
                         // Offset 22 is the height field, and a negative height means the top row
                         // is stored first. The first stored pixel, with bytes 1, 2, 3 for blue,
                         // green, red, is thus the upper one. The fourth byte in each row is
                         // padding.
                         std::memcpy(&b[22], &h, 4);
                         writeBytes(f, b);
                     },
                     rgbImage(1, 2, {{3, 2, 1}, {6, 5, 4}})});
    cases.push_back({"GIF interlaced frame on a larger screen, local palette",
                     [](const std::string& f) {
                         std::vector<GifPixelType> px(2 * 10);
                         // The colour depends on whether the row is odd. Left in stored order, the
                         // frame would show five rows of one colour and then five of the other, so
                         // missing reordering cannot pass.
                         for (int y = 0; y < 10; ++y) px[2 * y] = px[2 * y + 1] = static_cast<GifPixelType>(y % 2);
                         // A 2 x 10 frame at offset (1, 1) on a 4 x 11 screen. The result has the
                         // size of the screen; around the frame lies the background colour from
                         // the global palette, while the frame uses its local one.
                         writeGif(f, 4, 11, 1, 1, 2, 10, true, {{9, 9, 9}, {7, 7, 7}}, {{200, 0, 0}, {0, 0, 200}}, 1,
                                  px);
                     },
                     [] {
                         Image e(4, 11, 1, 3, 7.0);  // background: global entry 1
                         for (int y = 1; y <= 10; ++y)
                             for (int x = 1; x <= 2; ++x) {
                                 const bool odd = (y - 1) % 2;
                                 e(x, y, 0, 0) = odd ? 0 : 200;
                                 e(x, y, 0, 1) = 0;
                                 e(x, y, 0, 2) = odd ? 200 : 0;
                             }
                         return e;
                     }()});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One name without a picture extension serves all cases, so the layout has to be
        // recognised from the bytes. Each writer replaces the file of the case before.
        const std::string file = path("layout.bin");
        c.write(file);
        Image loaded;
        std::string reason;
        ASSERT_TRUE(decodeImageFile(file, loaded, &reason)) << reason;
        ASSERT_EQ(loaded.width(), c.expected.width());
        ASSERT_EQ(loaded.height(), c.expected.height());
        ASSERT_EQ(loaded.spectrum(), 3);
        for (int y = 0; y < loaded.height(); ++y)
            for (int x = 0; x < loaded.width(); ++x)
                for (int ch = 0; ch < 3; ++ch)
                    EXPECT_EQ(loaded(x, y, 0, ch), c.expected(x, y, 0, ch)) << x << "," << y << " plane " << ch;
        int w = 0, h = 0;
        EXPECT_TRUE(readImageSize(file, w, h));
        EXPECT_EQ(w, c.expected.width());
        EXPECT_EQ(h, c.expected.height());
    }
}

TEST_F(ImageFileTest, CmykJpegBecomesRgb) {
    const std::string file = path("cmyk.jpg");
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    // The error manager has to be in place before jpeg_create_compress, which may already report
    // through it.
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    // Size, channel count and colour space must be filled in before jpeg_set_defaults, which
    // derives the file's colour settings from in_color_space.
    cinfo.image_width = 8;
    cinfo.image_height = 8;
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&cinfo);  // writes the Adobe marker: samples stored inverted
    jpeg_set_quality(&cinfo, 100, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    unsigned char row[32];
    for (int x = 0; x < 8; ++x) {
        row[4 * x] = 255;      // no cyan ink
        row[4 * x + 1] = 0;    // full magenta
        row[4 * x + 2] = 255;  // no yellow
        row[4 * x + 3] = 255;  // no black
    }
    JSAMPROW rows[1] = {row};
    for (int y = 0; y < 8; ++y) jpeg_write_scanlines(&cinfo, rows, 1);
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::fclose(f);

    Image loaded;
    ASSERT_TRUE(decodeImageFile(file, loaded));
    ASSERT_EQ(loaded.spectrum(), 3);
    // Full magenta with no other ink is red 255, green 0, blue 255. The tolerance of 3 allows for
    // JPEG loss. If the inverted samples were taken as they stand for ink amounts, the colour
    // would be far off.
    EXPECT_NEAR(loaded(3, 3, 0, 0), 255, 3);
    EXPECT_NEAR(loaded(3, 3, 0, 1), 0, 3);
    EXPECT_NEAR(loaded(3, 3, 0, 2), 255, 3);
}

// ------------------------------------------------------------ damaged files

Bytes savedBytes(const std::string& file, const char* ext) {
    const Image img = pattern(40, 30);
    // Returns an empty vector when saving fails; the caller checks for that before it damages any
    // bytes.
    if (!saveImageFile(file + ext, img)) return {};
    return readBytes(file + ext);
}

TEST_F(ImageFileTest, DamagedFilesGiveEmptyImageAndMessages) {
    struct Case {
        const char* name;
        const char* ext;
        std::function<void(Bytes&)> damage;
    };
    // Keeps the first 60 percent of the file, so the header is still there while data after it is
    // missing.
    auto truncate = [](Bytes& b) { b.resize(b.size() * 6 / 10); };
    // The fixed offsets follow the formats. PNG byte 17 is part of the width, so its checksum no
    // longer matches. A GIF has 13 bytes of header and screen data and then a palette of 3 * (2 <<
    // n) bytes, n being the low three bits of byte 10; for n = 7 the next record starts at 781.
    // TIFF bytes 4 to 7 locate the directory, and BMP byte 28 is the depth.
    const Case cases[] = {
        {"truncated JPEG", ".jpg", truncate},
        {"truncated PNG", ".png", truncate},
        {"truncated GIF", ".gif", truncate},
        {"truncated TIFF", ".tif", truncate},
        {"truncated BMP", ".bmp", truncate},
        {"JPEG bad sample precision", ".jpg",
         [](Bytes& b) {
             // Starts after the two-byte start marker and looks for FF C0, the baseline frame
             // header. The bound i + 4 keeps the write below inside the file.
             for (std::size_t i = 2; i + 4 < b.size(); ++i)
                 if (b[i] == 0xFF && b[i + 1] == 0xC0) {
                     // Two marker bytes and two length bytes come first, so the sample precision
                     // is the fifth byte. Baseline JPEG requires 8 there.
                     b[i + 4] = 3;
                     break;
                 }
         }},
        {"PNG header checksum", ".png", [](Bytes& b) { b[17] ^= 0x40; }},
        {"GIF bad record", ".gif",
         [](Bytes& b) { b[13 + 3 * (2 << (b[10] & 7))] = 0x55; }},  // the image separator
        {"TIFF directory outside the file", ".tif", [](Bytes& b) { b[4] = b[5] = b[6] = 0xF0; }},
        {"BMP bad depth", ".bmp", [](Bytes& b) { b[28] = 7; }},
        {"magic bytes only", ".jpg", [](Bytes& b) { b.resize(3); }},
        {"empty file", ".png", [](Bytes& b) { b.clear(); }},
        {"text", ".png", [](Bytes& b) { b.assign({'h', 'e', 'l', 'l', 'o', '\n'}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = path("damaged");
        Bytes bytes = savedBytes(base, c.ext);
        ASSERT_FALSE(bytes.empty());
        c.damage(bytes);
        const std::string file = base + c.ext;
        writeBytes(file, bytes);

        Image image(3, 3, 1, 3, 5.0);  // old content must go
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        loadImageFile(file, image);
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(image.empty());
        EXPECT_EQ(image.width(), 0);
        EXPECT_EQ(image.spectrum(), 0);
        // Standard output gets this fixed line whatever the damage was; the message that names the
        // file goes to standard error.
        EXPECT_EQ(out, "failed to unlock bits\n");
        EXPECT_NE(err.find(file), std::string::npos) << err;
        // Needed for the next check: with an empty string size() - 1 wraps round to npos, which is
        // also what find returns, so a missing message would pass.
        ASSERT_FALSE(err.empty());
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;  // exactly one line
    }
}

// Damage inside a JPEG's entropy-coded data refuses the file with a reason
// naming the damage; the extra bytes sound files carry (junk between header
// markers, zero padding before the end marker) still decode to the picture.
TEST_F(ImageFileTest, JpegDataDamageIsRefusedAndPaddingAccepted) {
    const std::string source = path("sound.jpg");
    ASSERT_TRUE(saveImageFile(source, pattern(64, 48)));
    const Bytes sound = readBytes(source);
    Image whole;
    ASSERT_TRUE(decodeImageFile(source, whole));
    // The entropy-coded data runs from the end of the scan header to the end
    // marker, the file's last two bytes.
    std::size_t sos = 0;
    // Stops at the first FF DA, the scan header; the extra condition on sos ends the loop after
    // the hit, and 0 means none was found.
    for (std::size_t i = 2; i + 3 < sound.size() && sos == 0; ++i)
        if (sound[i] == 0xFF && sound[i + 1] == 0xDA) sos = i;
    ASSERT_GT(sos, 0u);
    // The big-endian length counts its own two bytes but not the marker, hence the 2. A scan
    // header for three components has length 12, so the data starts at sos + 14.
    const std::size_t dataBegin = sos + 2 + (sound[sos + 2] << 8 | sound[sos + 3]);
    const std::size_t dataEnd = sound.size() - 2;
    ASSERT_EQ(sound[dataEnd], 0xFF);
    ASSERT_EQ(sound[dataEnd + 1], 0xD9);
    // Makes sure there is enough data for `middle` to lie well inside it; damage near an end would
    // test a different case.
    ASSERT_GT(dataEnd - dataBegin, 200u);
    const std::size_t middle = (dataBegin + dataEnd) / 2;
    auto insertAt = [](std::size_t at, Bytes extra) {
        // Captures position and bytes by value, so the returned function stays valid after
        // insertAt has returned.
        return [at, extra](Bytes& b) { b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), extra.begin(), extra.end()); };
    };
    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
        const char* reason;  // nullptr: decodes to the sound picture
    };
    const Case cases[] = {
        {"end marker inside the data", insertAt(middle, {0xFF, 0xD9}), "premature end of data segment"},
        {"text inside the data", insertAt(middle, Bytes(40, 'Z')), "JPEG data damaged"},
        {"random bytes inside the data", insertAt(middle, {0x12, 0xA7, 0x3C, 0x99, 0x05, 0xE1, 0x70, 0x4B}),
         "JPEG data damaged"},
        {"a flipped bit in the first code", [&](Bytes& b) { b[dataBegin] ^= 0x10; }, "JPEG data damaged"},
        {"bytes before the end marker", insertAt(dataEnd, {0x41, 0x42, 0x43}), "extraneous bytes before marker 0xd9"},
        {"truncated data", [&](Bytes& b) { b.resize(middle); }, "truncated file"},
        {"zero padding before the end marker", insertAt(dataEnd, Bytes(16, 0)), nullptr},
        {"junk between header markers", insertAt(sos, {0x01, 0x02, 0x03}), nullptr},
        {"bytes after the end marker", insertAt(dataEnd + 2, {0x41, 0x42, 0x43}), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case begins with a fresh copy. The positions computed above refer to the sound
        // file and would be off after an earlier insertion.
        Bytes bytes = sound;
        c.change(bytes);
        const std::string file = path("changed.jpg");
        writeBytes(file, bytes);
        Image image;
        std::string reason;
        const bool decoded = decodeImageFile(file, image, &reason);
        if (c.reason == nullptr) {
            ASSERT_TRUE(decoded) << reason;
            EXPECT_TRUE(image == whole);
        } else {
            EXPECT_FALSE(decoded);
            EXPECT_TRUE(image.empty());
            EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        }
    }
}

// Computes the CRC-32 that PNG chunks carry, bit by bit and without a table; speed does not matter
// for 17 bytes. Starting from all ones and inverting at the end are both part of the checksum, and
// libpng would reject the header without them.
std::uint32_t crc32(const unsigned char* p, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        // Subtracting the low bit from zero gives a mask of all ones when it is 1 and zero when it
        // is 0, so the polynomial is applied only when a 1 bit is shifted out.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// Writes the highest byte first, as PNG requires: 4096 becomes 00 00 10 00. The vector must
// already reach to at + 3.
void putBig32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<unsigned char>(v >> (24 - 8 * k));
}

// Headers that claim more pixels than the budget, in every format, are
// refused from the header: the small files below would otherwise take
// gigabytes (the run-length BMP of 1080 bytes claims 16384 x 16384).
TEST_F(ImageFileTest, PicturesBeyondThePixelBudgetAreRefusedFromTheirHeader) {
    const std::string fixtures = std::string(PARTDET_TEST_DATA_DIR) + "/pictures/";
    struct Case {
        const char* name;
        std::string file;
        const char* size;
    };
    std::vector<Case> cases = {
        {"JPEG", fixtures + "claims-16000x16000.jpg", "16000 x 16000 = 256000000 pixels"},
        {"run-length BMP", fixtures + "rle-claims-16384x16384.bmp", "16384 x 16384 = 268435456 pixels"},
    };
    {  // GIF: the logical screen is what gets allocated
        ASSERT_TRUE(saveImageFile(path("big.gif"), pattern(4, 4)));
        Bytes b = readBytes(path("big.gif"));
        // Bytes 6 to 9 are screen width and height, two bytes each, so both become 65535. Their
        // product 4294836225 does not fit a signed 32-bit integer; the expected text shows that it
        // must be computed in a wider type.
        b[6] = b[7] = b[8] = b[9] = 0xFF;
        writeBytes(path("big.gif"), b);
        cases.push_back({"GIF", path("big.gif"), "65535 x 65535 = 4294836225 pixels"});
    }
    // PNG: IHDR width and height, with the chunk's checksum made right again.
    auto pngClaiming = [&](const std::string& file, std::uint32_t w, std::uint32_t h) {
        ASSERT_TRUE(saveImageFile(file, pattern(4, 4)));
        Bytes b = readBytes(file);
        putBig32(b, 16, w);
        putBig32(b, 20, h);
        // Eight signature bytes, a length and the chunk type put the width at 16 and the height at
        // 20. The checksum covers type and data, 4 + 13 = 17 bytes from offset 12, and stands
        // right after them at 29. It has to be computed after both sizes are written.
        putBig32(b, 29, crc32(&b[12], 17));
        writeBytes(file, b);
    };
    // One column more than 4096 x 4096. With a stale checksum the file would be refused for that
    // reason and the size limit would go untested.
    pngClaiming(path("big.png"), 4097, 4096);
    cases.push_back({"PNG", path("big.png"), "4097 x 4096 = 16781312 pixels"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image;
        std::string reason;
        EXPECT_FALSE(decodeImageFile(c.file, image, &reason));
        EXPECT_TRUE(image.empty());
        // Compares the complete text, so the reason has to give both sides, the product and the
        // limit.
        EXPECT_EQ(reason, std::string("picture too large (") + c.size + "; at most 16777216)");
    }
    // At the budget the size is accepted (the file then fails for its
    // missing pixel data).
    pngClaiming(path("edge.png"), 4096, 4096);
    Image image;
    std::string reason;
    EXPECT_FALSE(decodeImageFile(path("edge.png"), image, &reason));  // its pixel data is missing ...
    EXPECT_EQ(reason.find("too large"), std::string::npos) << reason;  // ... but its size is accepted
}

// A strip one pixel wide or high within the pixel budget is a picture like
// any other: the codecs' own size limits must not refuse it (libpng's
// default stops at 1,000,000 columns or rows).
TEST_F(ImageFileTest, StripsUpToThePixelBudgetRoundTrip) {
    const int longest = static_cast<int>(MaxPicturePixels);
    struct Case {
        const char* name;
        int width, height;
    };
    for (const Case& c : {Case{"row", longest, 1}, Case{"column", 1, longest}}) {
        SCOPED_TRACE(c.name);
        Image strip(c.width, c.height, 1, 1);
        // The values repeat with period 7 and stay at or below 180, so rounding and clamping leave
        // them as they are.
        for (std::size_t i = 0; i < strip.size(); ++i) strip.data()[i] = static_cast<double>(i % 7 * 30);
        const std::string file = path("strip.png");
        ASSERT_TRUE(saveImageFile(file, strip));
        Image loaded;
        std::string reason;
        ASSERT_TRUE(decodeImageFile(file, loaded, &reason)) << reason;
        ASSERT_EQ(loaded.width(), c.width);
        ASSERT_EQ(loaded.height(), c.height);
        // The strip was saved with one plane and loads with three, so samples are compared by
        // their index within a plane. In a strip that index is the position along it, for a row
        // and a column alike. Index 12345 holds 12345 % 7 * 30 = 120.
        const std::size_t last = strip.size() - 1;
        EXPECT_EQ(loaded.plane(2)[last], strip.data()[last]);
        EXPECT_EQ(loaded.plane(0)[12345], strip.data()[12345]);
    }
}

TEST_F(ImageFileTest, MissingFileAndDirectory) {
    // The second path is the test directory itself: it exists but is not a file, and must be
    // treated like a missing one.
    for (const std::string& file : {path("nothing-here.jpg"), dir_.str()}) {
        SCOPED_TRACE(file);
        Image image(2, 2, 1, 3, 1.0);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        loadImageFile(file, image);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "failed to unlock bits\n");
        EXPECT_NE(::testing::internal::GetCapturedStderr().find(file), std::string::npos);
        EXPECT_TRUE(image.empty());
        // Values a successful read would not leave by chance; a failed one must not touch the
        // caller's width.
        int w = 7, h = 7;
        EXPECT_FALSE(readImageSize(file, w, h));
        EXPECT_EQ(w, 7);
    }
}

// Every prefix of a small file of each format decodes to nothing or to the
// whole picture; random bytes behind each magic never crash the decoders.
TEST_F(ImageFileTest, PrefixesAndNoiseNeverCrash) {
    for (const char* ext : {".jpg", ".png", ".gif", ".tif", ".bmp"}) {
        SCOPED_TRACE(ext);
        const std::string source = path(std::string("small") + ext);
        ASSERT_TRUE(saveImageFile(source, pattern(9, 7)));
        const Bytes full = readBytes(source);
        Image whole;
        ASSERT_TRUE(decodeImageFile(source, whole));
        const std::string file = path("prefix.bin");
        // Starts with the empty file and stops one byte short of the full one, so every possible
        // cut is tried.
        for (std::size_t n = 0; n < full.size(); ++n) {
            writeBytes(file, Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n)));
            Image img;
            // A cut may drop bytes the decoder does not need, so success is allowed, but only with
            // the complete picture. The comparison is with the decoded file and not with the
            // pattern, which keeps it exact for JPEG as well.
            if (decodeImageFile(file, img)) {
                ASSERT_TRUE(img == whole) << "prefix of " << n << " bytes";
            } else {
                ASSERT_TRUE(img.empty());
            }
            int w = 0, h = 0;
            // The size may be readable from a header whose pixels are cut off. If the reader
            // reports success, the numbers must be the true ones.
            if (readImageSize(file, w, h)) {
                ASSERT_EQ(w, 9);
                ASSERT_EQ(h, 7);
            }
        }
        std::mt19937 rng(7);
        for (int trial = 0; trial < 40; ++trial) {
            // Keeps between 4 and 33 leading bytes, so the noise starts at different depths in the
            // header. Trials 30 to 39 repeat the lengths 4 to 13 with other noise. The fixed seed
            // above makes a failure repeatable.
            Bytes noisy(full.begin(), full.begin() + std::min<std::size_t>(full.size(), 4 + trial % 30));
            std::uniform_int_distribution<int> byte(0, 255);
            for (int i = 0; i < 300; ++i) noisy.push_back(static_cast<unsigned char>(byte(rng)));
            writeBytes(file, noisy);
            Image img;
            // Noise may happen to decode, so success is not an error; the only demand is the usual
            // three planes.
            if (decodeImageFile(file, img)) {
                ASSERT_EQ(img.spectrum(), 3);
            }
            int w = 0, h = 0;
            // The result is ignored on purpose: what counts is that the call returns.
            readImageSize(file, w, h);
        }
    }
}

// ------------------------------------------------------------ real pictures

TEST(SharedPictures, EveryPictureLoads) {
    const fs::path root = PARTDET_SHARED_DATA_DIR;
    std::vector<fs::path> files;
    for (const char* set : {"uiuc-cars/Images", "pedestrians/Images", "voc2007/JPEGImages"}) {
        const fs::path dir = root / set;
        // Sets that are not installed are passed over, so the test works with whichever of the
        // three are there.
        if (!fs::is_directory(dir)) continue;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.is_regular_file()) files.push_back(e.path());
    }
    // Without any picture the test is reported as skipped; passing would suggest that something
    // had been checked.
    if (files.empty()) GTEST_SKIP() << "no shared pictures at " << root;
    std::size_t grey = 0, colour = 0;
    for (const fs::path& p : files) {
        SCOPED_TRACE(p.string());
        Image img;
        std::string reason;
        ASSERT_TRUE(decodeImageFile(p.string(), img, &reason)) << reason;
        ASSERT_EQ(img.spectrum(), 3);
        int w = 0, h = 0;
        ASSERT_TRUE(readImageSize(p.string(), w, h));
        ASSERT_EQ(w, img.width());
        ASSERT_EQ(h, img.height());
        const std::size_t n = static_cast<std::size_t>(w) * h;
        bool equal = true;
        // Ends at the first pixel whose planes differ. A picture counts as grey only if the three
        // planes agree everywhere, even when its file stores colour.
        for (std::size_t i = 0; i < n && equal; ++i)
            equal = img.plane(0)[i] == img.plane(1)[i] && img.plane(1)[i] == img.plane(2)[i];
        (equal ? grey : colour)++;
    }
    // Once any picture is found, at least one must be grey. A colour picture is demanded only if
    // the pedestrians set is present.
    EXPECT_GT(grey, 0u);
    if (fs::is_directory(root / "pedestrians" / "Images")) {
        EXPECT_GT(colour, 0u);
    }
}

}  // namespace
}  // namespace partdet
