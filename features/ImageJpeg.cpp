// JPEG through libjpeg: decoding (grey, RGB, CMYK and Adobe's inverted CMYK),
// encoding at quality 100 without chroma subsampling, and the size read from
// the first frame marker.
//
// Damaged files are refused, never accepted half-decoded. libjpeg goes on
// past damage with a warning; these warnings refuse the file:
// - JWRN_JPEG_EOF: the data ends early (a truncated file);
// - JWRN_HIT_MARKER, JWRN_MUST_RESYNC: a marker where picture data was due
//   (an end marker or damage inside the data; libjpeg fills the rest grey);
// - JWRN_HUFF_BAD_CODE, JWRN_ARITH_BAD_CODE: a code no table holds;
// - JWRN_NOT_SEQUENTIAL, JWRN_BOGUS_PROGRESSION: scan parameters that leave
//   coefficients out;
// - JWRN_EXTRANEOUS_DATA once the picture's data has begun (after the first
//   scan header): the data held more bytes than its pixels used, so the
//   decoder was out of step with it (garbage or a flipped bit inside the
//   data). Two kinds of extra bytes are accepted because writers leave them
//   in sound files: any bytes between the header's markers (before the first
//   scan; no pixel depends on them), and zero bytes just before the end
//   marker (padding after the last scan).
// Other warnings (an unknown JFIF revision or Adobe transform code, a bad
// ICC profile marker) concern data the decoder does not use and are ignored.
// A flipped bit that still forms valid codes cannot be seen by any decoder
// and decodes to wrong pixels.

#include "features/ImageCodecs.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

namespace partdet::imagecodec {
namespace {

struct JpegError {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    bool truncated;
    // Reading: the whole file (extra bytes before the end marker are looked
    // at in it), whether the first scan header has been read, and the first
    // warning that refuses the file ("" while there is none).
    const std::vector<unsigned char>* file;
    bool inData;
    std::string damage;
};

void jpegErrorExit(j_common_ptr cinfo) {
    JpegError* err = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// Whether the `count` bytes just before the marker libjpeg has found (its
// source stands at the marker's first byte when it warns) are all zero.
bool zeroPaddingBeforeMarker(j_common_ptr cinfo, const std::vector<unsigned char>& file, long count) {
    const j_decompress_ptr d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->src == nullptr || count <= 0 || file.empty()) return false;
    const unsigned char* at = d->src->next_input_byte;
    const unsigned char* begin = file.data();
    if (at < begin + count || at > begin + file.size()) return false;
    return std::all_of(at - count, at, [](unsigned char b) { return b == 0; });
}

// Whether a warning means the picture's data is damaged (see the head of
// this file).
bool warningMeansDamage(j_common_ptr cinfo, const JpegError& err) {
    switch (cinfo->err->msg_code) {
        case JWRN_HIT_MARKER:
        case JWRN_MUST_RESYNC:
        case JWRN_HUFF_BAD_CODE:
        case JWRN_ARITH_BAD_CODE:
        case JWRN_NOT_SEQUENTIAL:
        case JWRN_BOGUS_PROGRESSION:
            return true;
        case JWRN_EXTRANEOUS_DATA: {
            if (!err.inData || err.file == nullptr) return false;
            const long count = cinfo->err->msg_parm.i[0];
            const int marker = cinfo->err->msg_parm.i[1];
            return !(marker == JPEG_EOI && zeroPaddingBeforeMarker(cinfo, *err.file, count));
        }
        default:
            return false;
    }
}

// Warnings are kept silent; running out of data marks the file truncated,
// and the first warning of damaged data is kept as the reason to refuse it.
void jpegEmitMessage(j_common_ptr cinfo, int level) {
    JpegError* err = reinterpret_cast<JpegError*>(cinfo->err);
    if (level < 0) {
        if (cinfo->err->msg_code == JWRN_JPEG_EOF) err->truncated = true;
        if (err->damage.empty() && warningMeansDamage(cinfo, *err)) {
            char text[JMSG_LENGTH_MAX];
            (*cinfo->err->format_message)(cinfo, text);
            err->damage = text;
        }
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
    err.file = nullptr;
    err.inData = false;
    err.damage.clear();
}

struct JpegReader {
    jpeg_decompress_struct cinfo;
    JpegError err;
    std::vector<unsigned char> bytes;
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
        // The decoder reads the file from memory so that extra bytes it
        // reports can be looked at.
        unsigned char chunk[65536];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
        if (std::ferror(f)) {
            reason = "cannot read the file";
            return false;
        }
        err.file = &bytes;
        jpeg_create_decompress(&cinfo);
        created = true;
        jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
        jpeg_read_header(&cinfo, TRUE);
        err.inData = true;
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
            if (jpeg_read_scanlines(&cinfo, rows, 1) != 1 || err.truncated || !err.damage.empty()) break;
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
        if (err.truncated || cinfo.output_scanline < cinfo.output_height) return refuse(reason);
        jpeg_finish_decompress(&cinfo);
        // The end-of-picture marker is missing, or damage shows only after
        // the last row (extra bytes before the end marker).
        if (err.truncated || !err.damage.empty()) return refuse(reason);
        return true;
    }

    // The reason for a file refused for missing or damaged data.
    bool refuse(std::string& reason) const {
        if (err.truncated)
            reason = "JPEG data ends early (truncated file)";
        else if (!err.damage.empty())
            reason = "JPEG data damaged (" + err.damage + ")";
        else
            reason = "JPEG data ends early (truncated file)";
        return false;
    }
};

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

}  // namespace

bool decodeJpeg(std::FILE* f, Rgb8& out, std::string& reason) {
    auto reader = std::make_unique<JpegReader>();
    return reader->read(f, out, reason);
}

bool writeJpeg(std::FILE* f, const Rgb8& rgb, bool grey) {
    auto writer = std::make_unique<JpegWriter>();
    return writer->write(f, rgb, grey);
}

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

}  // namespace partdet::imagecodec
