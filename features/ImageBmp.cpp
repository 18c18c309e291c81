// BMP, our own codec: decoding 1, 4, 8, 16, 24 and 32-bit pictures (palette,
// bit-field and run-length coded ones, bottom-up or top-down, OS/2 core
// headers too), encoding as 24-bit bottom-up, and the size from the headers.

#include "features/ImageCodecs.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace partdet::imagecodec {
namespace {

// Turns BMP bytes into an Rgb8 picture and back. Decoding reads the whole file into memory, parses
// its headers into a BmpHeader, builds an RGB palette for depths up to 8 bits, then either hands
// over to the run-length decoder or walks rows of fixed size. The header parse comes first because
// its offset, depth and masks steer the later steps; the size reader uses the same parse and stops
// there. Both pixel paths write into a picture that allocate has zeroed, so a pixel left unwritten
// is black.
struct BmpHeader {
    std::uint32_t dataOffset = 0;
    std::uint32_t headerSize = 0;
    int width = 0;
    int height = 0;  // absolute value
    bool topDown = false;
    int bpp = 0;
    std::uint32_t compression = 0;
    std::uint32_t colorsUsed = 0;
    // Red, green, blue in that order; filled for compression 3 and 6, otherwise zero.
    std::uint32_t masks[3] = {0, 0, 0};
};

// Parses the file and info headers from the first bytes of the file.
bool parseBmpHeader(const unsigned char* b, std::size_t n, BmpHeader& h, std::string& reason) {
    // 26 bytes hold the 14-byte file header and the 12-byte core header, the shortest form
    // accepted; longer headers are checked again below.
    if (n < 26 || b[0] != 'B' || b[1] != 'M') {
        reason = "BMP header incomplete";
        return false;
    }
    h.dataOffset = le32(b + 10);
    h.headerSize = le32(b + 14);
    // 64 bits wide, so that negating a stored height of -2147483648 does not overflow; the range
    // test below then rejects it.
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
            // The masks start at byte 54 either way, inside a header of 52 bytes or more or right
            // behind a 40-byte one, so 66 bytes must be present.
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
    // A negative height marks rows stored top to bottom. The core header's height is read
    // unsigned, so only the longer headers can set this.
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
    // With a zero mask the loop below would never find a set bit, and the division would be by
    // zero.
    if (!mask) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1u)) ++shift;
    const std::uint32_t field = mask >> shift;
    const std::uint64_t value = (v & mask) >> shift;
    // Adding half the divisor rounds to nearest, in 64 bits because value * 255 can exceed 32.
    // With mask 0x7C00 the field is 31, and a value of 16 gives (4080 + 15) / 31 = 132.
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
    // Paints one pixel if the cursor is inside the picture and the index has a palette entry, and
    // advances x in either case. A run crossing the right edge is thus clipped and does not wrap
    // into the next row.
    auto put = [&](std::size_t index) {
        if (x < h.width && y < h.height && index < paletteSize)
            std::memcpy(out.row(h.height - 1 - y) + 3 * x, &palette[3 * index], 3);
        ++x;
    };
    while (at + 1 < file.size()) {
        const int count = file[at], value = file[at + 1];
        at += 2;
        if (count > 0) {
            // A 4-bit run alternates the two halves of its value byte, high half first: count 5
            // with value 0x12 paints 1, 2, 1, 2, 1.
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
            // Two 4-bit pixels share a byte, rounded up: 5 pixels take 3 bytes, and the skip below
            // adds 1 for padding.
            const std::size_t bytes = four ? (value + 1) / 2 : value;
            if (at + bytes > file.size()) break;
            for (int i = 0; i < value; ++i)
                put(four ? ((i % 2) ? file[at + i / 2] & 0x0F : file[at + i / 2] >> 4) : file[at + i]);
            at += bytes + (bytes & 1);
        }
        // Moving past the top row also finishes the picture, so data whose last row is closed by
        // an end-of-row code succeeds without an end-of-picture code.
        if (y >= h.height) return true;
    }
    reason = "BMP run-length data ends early (truncated file)";
    return false;
}

}  // namespace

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
    // Run-length coding is accepted only at its own depth (1 with 8 bits, 2 with 4) and masks only
    // at 16 or 32 bits. Other pairings stop here, before pixel data is touched.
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
        // A stored count of 0 stands for the full palette of the depth, for instance 16 entries at
        // 4 bits.
        std::size_t count = h.colorsUsed ? h.colorsUsed : (std::size_t(1) << h.bpp);
        count = std::min<std::size_t>(count, 256);
        const std::size_t start = 14 + static_cast<std::size_t>(h.headerSize);
        if (start > file.size()) {
            reason = "BMP palette missing";
            return false;
        }
        // A palette cut off by the end of the file is kept as far as whole entries go; pixels with
        // an index beyond it stay black.
        count = std::min(count, (file.size() - start) / entry);
        for (std::size_t i = 0; i < count; ++i) {
            const unsigned char* e = &file[start + i * entry];
            palette.push_back(e[2]);
            palette.push_back(e[1]);
            palette.push_back(e[0]);
        }
    }
    if (rle) {
        // The length of run-length data is not known in advance, so only its start is checked
        // here; decodeBmpRle reports an early end itself.
        if (h.dataOffset > file.size()) {
            reason = "BMP pixel data missing";
            return false;
        }
        if (!out.allocate(h.width, h.height, reason)) return false;
        return decodeBmpRle(file, h, palette, out, reason);
    }
    // Rows are padded to a multiple of 4 bytes: 5 pixels at 24 bits make 120 bits, (120 + 31) / 32
    // = 4 words, hence 16 bytes.
    const std::uint64_t rowBytes = ((static_cast<std::uint64_t>(h.width) * h.bpp + 31) / 32) * 4;
    // Dividing the available bytes by the height avoids a product that could overflow. The test
    // stands before allocate, so a header that claims more rows than the file holds costs no
    // picture memory.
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
                // The leftmost pixel sits in the highest bits. At 4 bits, x = 3 reads byte 1 with
                // shift 8 - 4 * 2 = 0, its low half.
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
                    // Green occupies bits 5 to 9; the shift by 2 moves it to bits 3 to 7, so a
                    // field of 16 becomes 128.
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
    // The file size field has 32 bits, so a larger picture is refused before a byte is written.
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
    // A positive height declares bottom-up rows, which is why the loop below starts at the last
    // row.
    put32(22, static_cast<std::uint32_t>(rgb.height));
    header[26] = 1;
    header[28] = 24;
    put32(34, static_cast<std::uint32_t>(dataSize));
    put32(38, 2835);  // 72 dpi
    put32(42, 2835);
    if (std::fwrite(header, 1, sizeof header, f) != sizeof header) return false;
    // One buffer serves all rows. Its padding bytes are never written and stay 0: at width 5, 15
    // of the 16 bytes carry pixels.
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

// Depth and compression are not judged here, so a size can come back for a picture decodeBmp
// refuses. When the parse fails, width and height are both set to 0.
bool bmpSize(const unsigned char* b, std::size_t n, int& width, int& height) {
    BmpHeader h;
    std::string reason;
    const bool ok = parseBmpHeader(b, n, h, reason);
    width = h.width;
    height = h.height;
    return ok;
}

}  // namespace partdet::imagecodec
