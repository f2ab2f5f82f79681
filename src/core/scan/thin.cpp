// Thinning: the neighbourhood code of a pixel, the two Zhang–Suen tables
// indexed by it, and the rounds of whole-image passes that peel ink down to
// a skeleton one pixel wide.
#include "core/scan/scan_imp.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace plotmill {
namespace {

// The neighbourhood code of the pixel in column `c` of row `here`, padded
// rows (so c - 1 and c + 1 exist), from the rows above and below given
// separately: a pass reads the rows as they were before it changed them.
// Values are 0/1.
inline unsigned code_at(const uint8_t* above, const uint8_t* here, const uint8_t* below, size_t c) {
  return unsigned(above[c]) | unsigned(above[c + 1]) << 1 | unsigned(here[c + 1]) << 2 |
         unsigned(below[c + 1]) << 3 | unsigned(below[c]) << 4 | unsigned(below[c - 1]) << 5 |
         unsigned(here[c - 1]) << 6 | unsigned(above[c - 1]) << 7;
}

// The Zhang–Suen conditions for every code: with B set neighbours and A
// paper-to-ink steps going once round, a pixel with 2 <= B <= 6 and A = 1
// goes in the first sub-iteration unless it has ink to its north, east and
// south or to its east, south and west; in the second unless north, east
// and west or north, south and west.
detail::ZsTables make_tables() {
  detail::ZsTables t;
  for (unsigned c = 0; c < 256; ++c) {
    const auto p = [c](int k) { return (c >> k) & 1u; };  // p(0) north ... p(7) north-west
    const int b = std::popcount(c);
    int a = 0;
    for (int k = 0; k < 8; ++k) a += p(k) == 0 && p((k + 1) % 8) == 1;
    if (b < 2 || b > 6 || a != 1) continue;
    // North, east, south, west are bits 0, 2, 4, 6.
    const unsigned n = p(0), e = p(2), s = p(4), w = p(6);
    t.first[c] = (n & e & s) == 0 && (e & s & w) == 0;
    t.second[c] = (n & e & w) == 0 && (n & s & w) == 0;
  }
  return t;
}

// One sub-iteration over the rows marked in `due`: every ink pixel whose
// code `table` marks becomes paper, decided on the image as it was before
// the pass. Rows that change get `pass` in `changed`. Returns the pixels
// removed.
size_t thin_pass(std::vector<uint8_t>& buf, int w, int h, const std::array<uint8_t, 256>& table,
                 const std::vector<uint8_t>& due, std::vector<int>& changed, int pass,
                 std::vector<uint8_t>& prev_copy, std::vector<uint8_t>& cur_copy) {
  const size_t stride = size_t(w) + 2;
  size_t removed = 0;
  bool prev_copied = false;  // prev_copy holds row r - 1 as it was before this pass
  for (int r = 1; r <= h; ++r) {
    uint8_t* row = buf.data() + size_t(r) * stride;
    if (!due[size_t(r)]) {
      prev_copied = false;
      continue;
    }
    std::memcpy(cur_copy.data(), row, stride);
    const uint8_t* above = prev_copied ? prev_copy.data() : row - stride;
    const uint8_t* here = cur_copy.data();
    const uint8_t* below = row + stride;
    size_t n = 0;
    for (size_t c = 1; c <= size_t(w);) {
      // Runs of paper are passed over eight pixels at a time.
      if (c + 8 <= size_t(w) + 1) {
        uint64_t word;
        std::memcpy(&word, here + c, 8);
        if (word == 0) {
          c += 8;
          continue;
        }
      }
      if (here[c] && table[code_at(above, here, below, c)]) {
        row[c] = 0;
        ++n;
      }
      ++c;
    }
    if (n) {
      changed[size_t(r)] = pass;
      removed += n;
    }
    std::swap(prev_copy, cur_copy);
    prev_copied = true;
  }
  return removed;
}

}  // namespace

namespace detail {

const ZsTables& zs_luts() {
  static const ZsTables tables = make_tables();
  return tables;
}

std::vector<uint8_t> neighbourhood_codes(const Bitmap& img) {
  const int w = img.w, h = img.h;
  const std::vector<uint8_t> pad = scan_imp::padded(img);
  std::vector<uint8_t> codes(img.px.size(), 0);
  for (int r = 0; r < h; ++r) {
    const uint8_t* here = pad.data() + size_t(r + 1) * size_t(w + 2);
    for (int c = 0; c < w; ++c)
      codes[size_t(r) * size_t(w) + size_t(c)] =
          static_cast<uint8_t>(code_at(here - (w + 2), here, here + (w + 2), size_t(c) + 1));
  }
  return codes;
}

}  // namespace detail

namespace scan_imp {

std::vector<uint8_t> padded(const Bitmap& img) {
  const size_t stride = size_t(img.w) + 2;
  std::vector<uint8_t> buf(stride * (size_t(img.h) + 2), 0);
  for (int r = 0; r < img.h; ++r)
    std::memcpy(buf.data() + size_t(r + 1) * stride + 1, img.px.data() + size_t(r) * size_t(img.w),
                size_t(img.w));
  return buf;
}

Bitmap unpadded(const std::vector<uint8_t>& buf, int w, int h) {
  Bitmap out(w, h);
  const size_t stride = size_t(w) + 2;
  for (int r = 0; r < h; ++r)
    std::memcpy(out.px.data() + size_t(r) * size_t(w), buf.data() + size_t(r + 1) * stride + 1, size_t(w));
  return out;
}

void thin_padded(std::vector<uint8_t>& buf, int w, int h, int max_rounds) {
  if (w <= 0 || h <= 0) return;
  const detail::ZsTables& t = detail::zs_luts();
  // A row needs a pass only when it or a row beside it changed since the
  // same table last looked at it, two passes ago: its pixels' codes are
  // otherwise the same, and so are the table's answers. The first two
  // passes look at every row.
  std::vector<int> changed(size_t(h) + 2, -1);
  std::vector<uint8_t> due(size_t(h) + 2, 0);
  std::vector<uint8_t> prev_copy(size_t(w) + 2), cur_copy(size_t(w) + 2);
  int pass = 0;
  for (int round = 0; round < max_rounds; ++round) {
    size_t removed = 0;
    for (const auto* table : {&t.first, &t.second}) {
      for (int r = 1; r <= h; ++r)
        due[size_t(r)] = std::max({changed[size_t(r) - 1], changed[size_t(r)], changed[size_t(r) + 1]}) >= pass - 2;
      removed += thin_pass(buf, w, h, *table, due, changed, pass, prev_copy, cur_copy);
      ++pass;
    }
    if (removed == 0) break;
  }
}

}  // namespace scan_imp

Bitmap thin(const Bitmap& ink, int max_rounds) {
  std::vector<uint8_t> buf = scan_imp::padded(ink);
  scan_imp::thin_padded(buf, ink.w, ink.h, max_rounds);
  return scan_imp::unpadded(buf, ink.w, ink.h);
}

}  // namespace plotmill
