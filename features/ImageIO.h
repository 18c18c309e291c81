#pragma once
// Image file access: decoding a picture file into a 3-plane 0 ... 255 Image,
// and encoding an Image by the file name's extension.

#include <string>

#include "features/Image.h"

namespace partdet {

// Decodes the file into width x height x 1 x 3 (R, G, B, 0 ... 255). The
// decoder is chosen by the file's content. On failure the image is left
// empty, "failed to unlock bits\n" is printed on stdout and one line naming
// the path and the reason on stderr.
void loadImageFile(const std::string& path, Image& image);

// Like loadImageFile but silent; returns false (image empty) on failure and
// puts the reason in *reason when given.
bool decodeImageFile(const std::string& path, Image& image, std::string* reason = nullptr);

// Reads only the picture header to learn its size. Returns false when the
// file cannot be read or decoded.
bool readImageSize(const std::string& path, int& width, int& height);

// Encodes the image by extension (".jpg"/".jpeg" quality 100, ".bmp", ".png",
// ".gif", ".tif"/".tiff"; exact, case-sensitive). Any other extension writes
// nothing. Returns true when a file was written completely.
bool saveImageFile(const std::string& path, const Image& image);

}  // namespace partdet
