// PNG files from RGB pixels, written fast: the picture files of a page can
// hold tens of millions of pixels, so rows are filtered by their left
// neighbour and deflated at zlib's fastest level in run-length mode, which
// keeps flat areas and scans small at a fraction of the default level's time.
// Small images for messages are encoded in memory instead, whole, at a
// chosen level. Files are read back through libpng (the image codecs of
// OpenCV would load dozens of libraries into every process).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace png {

// Writes `h` rows of `w` pixels of 3 bytes (red, green, blue), rows `stride`
// bytes apart (not owned), as an 8-bit RGB PNG file at `path`, replacing a
// file there. Throws std::system_error when the file cannot be written,
// std::invalid_argument for a size below 1 × 1 or a stride below 3 × w,
// std::bad_alloc when memory runs out.
void write_rgb(const std::string& path, const unsigned char* rgb, int w, int h, std::size_t stride);

// The bytes of an 8-bit RGB PNG image of `h` rows of `w` pixels of 3 bytes
// in blue-green-red order (OpenCV's), rows `stride` bytes apart (not owned).
// Rows are filtered by the row above and deflated whole at `level` (1 to 12,
// 6 the usual balance of size and time). Throws std::invalid_argument for a
// size below 1 × 1, a stride below 3 × w or a level outside 1 to 12,
// std::bad_alloc when memory runs out.
std::vector<unsigned char> encode_bgr(const unsigned char* bgr, int w, int h, std::size_t stride,
                                      int level);

// Pixels read from a PNG file: `h` rows of `w` pixels of 3 bytes in
// blue-green-red order, rows back to back, top row first.
struct Bgr {
  int w = 0, h = 0;
  std::vector<unsigned char> px;
};

// The PNG file at `path` as 8-bit blue-green-red pixels (grey, palette and
// 16-bit images converted, transparency composed on black), or nothing when
// the file is missing or is no readable PNG. Throws std::bad_alloc when
// memory runs out.
std::optional<Bgr> read_bgr(const std::string& path);

}  // namespace png
