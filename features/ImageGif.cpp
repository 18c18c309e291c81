// GIF through giflib: the first frame decoded onto its logical screen,
// encoding with the picture's own palette or the 6 x 6 x 6 colour cube, and
// the logical screen's size from the header.

#include "features/ImageCodecs.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include <gif_lib.h>

namespace partdet::imagecodec {
namespace {

// Reads and writes GIF files through giflib, with a GifHandle closing the file on each early
// return. Decoding skips records up to the first image, paints the screen with the background
// colour, then copies the frame's rows over it, clipped to the screen. Encoding settles the
// palette and the index of each pixel before it creates the file, then writes the screen, the
// image description and the rows in the order the format needs.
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

// GifErrorString gives a null pointer for a code it does not know, which must not reach the string
// concatenation.
std::string gifReason(int code) {
    const char* text = GifErrorString(code);
    return std::string("GIF error: ") + (text ? text : "unknown error");
}

}  // namespace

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
    // Walks the records up to the first image. Extensions are read and dropped, including any that
    // mark a transparent colour, so such pixels take their palette colour.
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
            // An extension is a chain of sub-blocks; it has to be read to its end, where ext
            // becomes null, before the next record can be asked for.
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
    // The frame's own colour map takes precedence over the one shared by the file; with neither,
    // map is null and lookup yields black.
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    const int fw = desc.Width, fh = desc.Height;
    if (fw <= 0 || fh <= 0) {
        reason = "GIF frame has no pixels";
        return false;
    }
    const bool screen = gif->SWidth > 0 && gif->SHeight > 0;
    const int sw = screen ? gif->SWidth : fw;
    const int sh = screen ? gif->SHeight : fh;
    // Without a screen the picture is exactly the frame, so the frame's offset is dropped.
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
        // The background index refers to the shared map, not the frame's. Since lookup captures
        // map by reference, swapping it for one call is enough, and it must be restored before
        // rows are read.
        const ColorMapObject* saved = map;
        map = gif->SColorMap;
        lookup(gif->SBackGroundColor, bg);
        map = saved;
        for (std::size_t i = 0; i < out.pixels.size(); i += 3) std::memcpy(&out.pixels[i], bg, 3);
    }
    std::vector<GifPixelType> line(static_cast<std::size_t>(fw));
    auto readRow = [&](int y) -> bool {
        // The line is fetched even when it falls outside the screen, because the compressed rows
        // can only be read in sequence.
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
        // Interlaced rows arrive in four passes. A frame 10 rows high delivers 0, 8, then 4, then
        // 2, 6, then 1, 3, 5, 7, 9.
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
            // This is the 257th distinct colour, one more than a palette can hold. The indices
            // stored so far are all overwritten by the cube pass below.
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
        // Adding 25 rounds to the nearest multiple of 51: 25 gives level 0 and 26 gives level 1.
        // The colour (255, 128, 0) has levels 5, 3, 0 and index 180 + 18 + 0 = 198.
        auto level = [](unsigned char v) { return (v + 25) / 51; };
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned char* p = &rgb.pixels[3 * i];
            indices[i] = static_cast<GifPixelType>(36 * level(p[0]) + 6 * level(p[1]) + level(p[2]));
        }
    }
    const int bits = std::max(1, GifBitSize(static_cast<int>(colors.size())));
    // GifMakeMapObject accepts only a power of two, so the list is filled up with black: 5 colours
    // need 3 bits and become 8 entries, the 216 of the cube become 256. No pixel refers to the
    // filler.
    colors.resize(std::size_t(1) << bits, GifColorType{0, 0, 0});
    ColorMapObject* cmap = GifMakeMapObject(static_cast<int>(colors.size()), colors.data());
    if (!cmap) return false;
    // Declared before the GifHandle and so destroyed after it: on an early return the file is
    // closed while the colour map still exists.
    struct MapFree {
        ColorMapObject* m;
        ~MapFree() { GifFreeMapObject(m); }
    } mapFree{cmap};

    int err = 0;
    GifHandle h;
    h.writing = true;
    h.gif = EGifOpenFileName(path.c_str(), false, &err);
    if (!h.gif) return false;
    // Set as soon as the file exists, so that the caller can remove it if a later step fails.
    opened = true;
    if (EGifPutScreenDesc(h.gif, rgb.width, rgb.height, bits, 0, cmap) == GIF_ERROR) return false;
    if (EGifPutImageDesc(h.gif, 0, 0, rgb.width, rgb.height, false, nullptr) == GIF_ERROR) return false;
    for (int y = 0; y < rgb.height; ++y)
        if (EGifPutLine(h.gif, indices.data() + static_cast<std::size_t>(y) * rgb.width, rgb.width) == GIF_ERROR)
            return false;
    GifFileType* gif = h.gif;
    // Emptying the handle keeps its destructor from closing the file twice. The close is made here
    // because it writes the end of the file, and its result decides success.
    h.gif = nullptr;
    return EGifCloseFile(gif, &err) == GIF_OK;
}

// The size follows the 6-byte signature as two 16-bit fields, ending at byte 10. Both outputs are
// set even when a zero makes the result false.
bool gifScreenSize(const unsigned char* b, std::size_t n, int& width, int& height) {
    if (n < 10) return false;
    width = le16(b + 6);
    height = le16(b + 8);
    return width > 0 && height > 0;
}

}  // namespace partdet::imagecodec
