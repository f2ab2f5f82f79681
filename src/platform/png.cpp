// The PNG writer: signature, header chunk, the deflated rows in IDAT chunks
// of at most CHUNK bytes, end chunk; each chunk with its CRC. Files are
// streamed through zlib row by row; images in memory are deflated whole by
// libdeflate, several times faster than zlib at the same level.
#include "platform/png.h"
#include "platform/os.h"

#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace png {
namespace {

constexpr size_t CHUNK = 1 << 18;  // bytes of deflated data per IDAT chunk

const unsigned char SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

void put32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// The 8 bytes before a chunk's data (length, type) and the 4 after (CRC of
// type and data).
void frame(const char type[4], const unsigned char* data, size_t n, unsigned char head[8],
           unsigned char tail[4]) {
  put32(head, uint32_t(n));
  for (int i = 0; i < 4; ++i) head[4 + i] = static_cast<unsigned char>(type[i]);
  uLong crc = crc32(0, head + 4, 4);
  // (zlib's crc32 restarts when given no data pointer.)
  if (n) crc = crc32(crc, data, uInt(n));
  put32(tail, uint32_t(crc));
}

// The header chunk's data: size, 8 bits per sample, RGB; compression,
// filter method and interlace 0.
std::array<unsigned char, 13> rgb_header(int w, int h) {
  std::array<unsigned char, 13> ihdr{};
  put32(ihdr.data(), uint32_t(w));
  put32(ihdr.data() + 4, uint32_t(h));
  ihdr[8] = 8;
  ihdr[9] = 2;
  return ihdr;
}

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

class Writer {
 public:
  explicit Writer(const std::string& path) : path_(path), f_(os::open_file(path, "wb")) {
    if (!f_) fail();
  }

  void bytes(const void* p, size_t n) {
    if (n && std::fwrite(p, 1, n, f_.get()) != n) fail();
  }

  void chunk(const char type[4], const unsigned char* data, size_t n) {
    unsigned char head[8], tail[4];
    frame(type, data, n, head, tail);
    bytes(head, 8);
    bytes(data, n);
    bytes(tail, 4);
  }

  void close() {
    std::FILE* f = f_.release();
    if (std::fclose(f) != 0) fail();
  }

 private:
  [[noreturn]] void fail() const {
    throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot write " + path_);
  }
  std::string path_;
  std::unique_ptr<std::FILE, FileCloser> f_;
};

// A zlib stream that ends however the writing ends.
struct Deflater {
  z_stream z{};
  Deflater() {
    if (deflateInit2(&z, 1, Z_DEFLATED, 15, 8, Z_RLE) != Z_OK) throw std::bad_alloc();
  }
  ~Deflater() { deflateEnd(&z); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
};

}  // namespace

void write_rgb(const std::string& path, const unsigned char* rgb, int w, int h, size_t stride) {
  if (w < 1 || h < 1 || stride < size_t(w) * 3) throw std::invalid_argument("no pixels to write as PNG");
  Writer out(path);
  out.bytes(SIGNATURE, 8);
  const auto ihdr = rgb_header(w, h);
  out.chunk("IHDR", ihdr.data(), ihdr.size());

  const size_t row_bytes = size_t(w) * 3;
  std::vector<unsigned char> row(row_bytes + 1), buf(CHUNK);
  Deflater d;
  d.z.next_out = buf.data();
  d.z.avail_out = uInt(buf.size());
  auto drain = [&](int flush) {
    int rc = Z_OK;
    do {
      rc = deflate(&d.z, flush);
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
      if (d.z.avail_out == 0 || (flush == Z_FINISH && rc == Z_STREAM_END)) {
        out.chunk("IDAT", buf.data(), buf.size() - d.z.avail_out);
        d.z.next_out = buf.data();
        d.z.avail_out = uInt(buf.size());
      }
    } while (d.z.avail_in > 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  };
  for (int y = 0; y < h; ++y) {
    // Filter "Sub": each byte minus the same channel of the pixel to its left.
    const unsigned char* src = rgb + size_t(y) * stride;
    row[0] = 1;
    for (size_t i = 0; i < 3 && i < row_bytes; ++i) row[1 + i] = src[i];
    for (size_t i = 3; i < row_bytes; ++i) row[1 + i] = static_cast<unsigned char>(src[i] - src[i - 3]);
    d.z.next_in = row.data();
    d.z.avail_in = uInt(row.size());
    drain(Z_NO_FLUSH);
  }
  drain(Z_FINISH);
  out.chunk("IEND", nullptr, 0);
  out.close();
}

std::vector<unsigned char> encode_bgr(const unsigned char* bgr, int w, int h, size_t stride,
                                      int level) {
  if (w < 1 || h < 1 || stride < size_t(w) * 3) throw std::invalid_argument("no pixels to encode as PNG");
  if (level < 1 || level > 12) throw std::invalid_argument("no deflate level " + std::to_string(level));
  // Filter "Up": each byte minus the same byte of the row above (0 above the
  // first row); red and blue swapped into place on the way.
  const size_t row_bytes = size_t(w) * 3;
  std::vector<unsigned char> rows((row_bytes + 1) * size_t(h));
  for (int y = 0; y < h; ++y) {
    const unsigned char* src = bgr + size_t(y) * stride;
    const unsigned char* up = y > 0 ? src - stride : nullptr;
    unsigned char* row = rows.data() + (row_bytes + 1) * size_t(y);
    row[0] = 2;
    for (size_t i = 0; i < row_bytes; i += 3)
      for (size_t c = 0; c < 3; ++c)
        row[1 + i + c] = static_cast<unsigned char>(src[i + 2 - c] - (up ? up[i + 2 - c] : 0));
  }
  std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> z(
      libdeflate_alloc_compressor(level), libdeflate_free_compressor);
  if (!z) throw std::bad_alloc();
  std::vector<unsigned char> idat(libdeflate_zlib_compress_bound(z.get(), rows.size()));
  idat.resize(libdeflate_zlib_compress(z.get(), rows.data(), rows.size(), idat.data(), idat.size()));
  if (idat.empty()) throw std::runtime_error("deflate failed");
  rows = {};

  std::vector<unsigned char> out(SIGNATURE, SIGNATURE + 8);
  auto chunk = [&](const char type[4], const unsigned char* data, size_t n) {
    unsigned char head[8], tail[4];
    frame(type, data, n, head, tail);
    out.insert(out.end(), head, head + 8);
    out.insert(out.end(), data, data + n);
    out.insert(out.end(), tail, tail + 4);
  };
  const auto ihdr = rgb_header(w, h);
  out.reserve(idat.size() + 64);
  chunk("IHDR", ihdr.data(), ihdr.size());
  for (size_t at = 0; at < idat.size(); at += CHUNK)
    chunk("IDAT", idat.data() + at, std::min(CHUNK, idat.size() - at));
  chunk("IEND", nullptr, 0);
  return out;
}

std::optional<Bgr> read_bgr(const std::string& path) {
  // Opened here rather than by libpng, which takes the name in the system's
  // narrow encoding (not UTF-8 on Windows).
  const std::unique_ptr<std::FILE, FileCloser> file(os::open_file(path, "rb"));
  if (!file) return std::nullopt;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_stdio(&image, file.get())) return std::nullopt;
  image.format = PNG_FORMAT_BGR;
  Bgr out;
  out.w = static_cast<int>(image.width);
  out.h = static_cast<int>(image.height);
  try {
    out.px.resize(PNG_IMAGE_SIZE(image));
  } catch (...) {
    png_image_free(&image);
    throw;
  }
  // A null background composes transparent pixels on black.
  if (out.w < 1 || out.h < 1 || !png_image_finish_read(&image, nullptr, out.px.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

}  // namespace png
