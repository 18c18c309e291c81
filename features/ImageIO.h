#pragma once
// Image file access: decoding a picture file into a 3-plane 0 ... 255 Image,
// and encoding an Image by the file name's extension.
//
// Conventions
// - A decoded picture is width x height x 1 x 3: plane 0 red, 1 green,
//   2 blue, whole values 0 ... 255; pixel (x, y) is column x, row y counted
//   from the top-left corner. Grey pictures give three equal planes, palette
//   pictures their looked-up colours; alpha is dropped; 16-bit samples are
//   scaled to 0 ... 255 with rounding.
// - The decoder is chosen by the file's first bytes (JPEG, PNG, GIF, TIFF,
//   BMP), never by its name. A GIF gives its first frame on its logical
//   screen; a TIFF its first page.
// - Encoding takes red from plane 0, green from plane 1 (else plane 0), blue
//   from plane 2 (else green's plane), depth slice 0. Each value v becomes 0
//   for v < 0 or NaN, 255 for v > 255, else (int)(v + 0.5): 127.5 -> 128.
// - The extension is the text from the last dot of the file name, compared
//   exactly (case-sensitive): ".jpg"/".jpeg" (quality 100, no chroma
//   subsampling; a one-plane image is written as a grey JPEG), ".bmp"
//   (24-bit), ".png" (8-bit RGB), ".gif", ".tif"/".tiff" (8-bit RGB). Any
//   other extension writes nothing and prints nothing.
// - A GIF holds the picture's own colours when it has at most 256 of them;
//   otherwise the 6 x 6 x 6 cube of levels 0, 51, ..., 255, each sample
//   taking its nearest level (ties to the lower one).

#include <cstddef>
#include <cstdint>
#include <string>

#include "features/Image.h"

namespace partdet {

// Pixel budget of a decoded picture, the same for every format: 2^24 pixels
// (4096 x 4096). Larger pictures are refused from their header, before any
// pixel buffer is made, with a reason naming the size and the budget. (A
// picture at the budget takes about 3.4 GB while it is scanned at
// Interval_Test 5.) Only regular files are opened.
constexpr std::int64_t MaxPicturePixels = std::int64_t(1) << 24;

// Decodes the file into width x height x 1 x 3 (R, G, B, 0 ... 255); the old
// content of `image` is discarded. On failure the image is left empty,
// "failed to unlock bits\n" is printed on stdout and one line naming the path
// and the reason on stderr.
void loadImageFile(const std::string& path, Image& image);
// The two lines loadImageFile prints for a picture it cannot load, given the
// reason decodeImageFile gave (a run that decodes on worker threads prints
// them in list order).
void reportImageLoadFailure(const std::string& path, const std::string& reason);

// Like loadImageFile but silent; returns false (image empty) on failure and
// puts the reason in *reason when given.
bool decodeImageFile(const std::string& path, Image& image, std::string* reason = nullptr);

// The picture of 8-bit RGB samples in memory, converted as a decoded file
// is (same planes, values, pixel budget and reasons): sample c of pixel
// (x, y) is pixels[y * rowStride + x * pixelStride + c * channelStride]
// (strides in bytes; channelStride 0 gives a grey picture three equal
// planes). Returns false (image empty) when the size is refused, with the
// reason in *reason when given.
bool imageFromRgb8(const unsigned char* pixels, int width, int height, std::ptrdiff_t rowStride,
                   std::ptrdiff_t pixelStride, std::ptrdiff_t channelStride, Image& image,
                   std::string* reason = nullptr);

// Reads only the picture header to learn its size (a GIF whose logical
// screen has size 0 is decoded). Returns false, leaving width and height
// unchanged, when the file cannot be read or holds no known header.
bool readImageSize(const std::string& path, int& width, int& height);

// Encodes the image by extension (see above). Returns true when a file was
// written completely; a failed write removes what it had written.
bool saveImageFile(const std::string& path, const Image& image);

}  // namespace partdet
