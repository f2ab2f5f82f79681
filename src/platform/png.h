// PNG files from RGB pixels, written fast: the picture files of a page can
// hold tens of millions of pixels, so rows are filtered by their left
// neighbour and deflated at zlib's fastest level in run-length mode, which
// keeps flat areas and scans small at a fraction of the default level's time.
#pragma once

#include <cstddef>
#include <string>

namespace png {

// Writes `h` rows of `w` pixels of 3 bytes (red, green, blue), rows `stride`
// bytes apart (not owned), as an 8-bit RGB PNG file at `path`, replacing a
// file there. Throws std::system_error when the file cannot be written,
// std::invalid_argument for a size below 1 × 1 or a stride below 3 × w,
// std::bad_alloc when memory runs out.
void write_rgb(const std::string& path, const unsigned char* rgb, int w, int h, std::size_t stride);

}  // namespace png
