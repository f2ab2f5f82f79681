// Content inflation: the decoded length of a page's content streams, the
// common FlateDecode case inflated whole by libdeflate (zlib when that
// fails), anything else read through MuPDF's own decoding.
#include "platform/pdf/pdf_imp.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <new>
#include <optional>

namespace pdf {
namespace detail {
namespace {

// The inflated size of raw deflate data, decoded whole by libdeflate into a
// scratch buffer kept for the next page (about three times faster than
// zlib's streaming inflate, and this runs for every page). Absent when the
// data is not one clean deflate stream, or would inflate beyond 1 GiB: zlib
// counts those in a stream.
std::optional<size_t> inflated_size(const unsigned char* in, size_t n) {
  struct Scratch {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    std::unique_ptr<unsigned char[]> buf;
    size_t size = 0;
    ~Scratch() { libdeflate_free_decompressor(d); }
  };
  static Scratch s;
  constexpr size_t MAX_OUT = size_t(1) << 30;
  constexpr size_t KEEP = size_t(16) << 20;  // larger scratch is let go after use
  if (!s.d) return std::nullopt;
  size_t want = std::max<size_t>(s.size, std::min(MAX_OUT, std::max<size_t>(n * 8, 1 << 16)));
  std::optional<size_t> out;
  for (;;) {
    if (want > s.size) {
      s.buf.reset(new (std::nothrow) unsigned char[want]);
      s.size = s.buf ? want : 0;
      if (!s.buf) break;
    }
    size_t used = 0, got = 0;
    const libdeflate_result r = libdeflate_deflate_decompress_ex(s.d, in, n, s.buf.get(), s.size, &used, &got);
    if (r == LIBDEFLATE_SUCCESS) {
      out = got;
      break;
    }
    if (r != LIBDEFLATE_INSUFFICIENT_SPACE || s.size >= MAX_OUT) break;
    want = std::min(MAX_OUT, s.size * 2);
  }
  if (s.size > KEEP) {
    s.buf.reset();
    s.size = 0;
  }
  return out;
}

// Decoded size of a content stream compressed with plain FlateDecode (the
// usual case, no predictor), inflated straight from its raw bytes: no filter chain and no
// checksum, a third cheaper than reading it through MuPDF. nullopt for any
// other encoding, an encrypted document, or data that does not inflate
// cleanly to its end; MuPDF's own decoding (which repairs) decides then.
std::optional<size_t> flate_size(pdf_document* doc, pdf_obj* stm) {
  struct Raw {
    fz_buffer* buf;
    bool plain;
  };
  const Raw raw = mu_call([&](fz_context* ctx) {
    Raw r{nullptr, false};
    if (doc->crypt || !pdf_is_stream(ctx, stm)) return r;
    pdf_obj* f = pdf_dict_get(ctx, stm, PDF_NAME(Filter));
    pdf_obj* parms = pdf_dict_get(ctx, stm, PDF_NAME(DecodeParms));
    if (pdf_is_array(ctx, f) && pdf_array_len(ctx, f) == 1) f = pdf_array_get(ctx, f, 0);
    if (pdf_is_array(ctx, parms) && pdf_array_len(ctx, parms) == 1) parms = pdf_array_get(ctx, parms, 0);
    // Parameters matter only when they ask for a predictor.
    if (!pdf_name_eq(ctx, f, PDF_NAME(FlateDecode)) ||
        (!pdf_is_null(ctx, parms) &&
         (!pdf_is_dict(ctx, parms) || pdf_dict_get_int(ctx, parms, PDF_NAME(Predictor)) > 1)))
      return r;
    r.plain = true;
    r.buf = pdf_load_raw_stream(ctx, stm);
    return r;
  });
  const BufferPtr buf(raw.buf);
  if (!raw.plain || !buf) return std::nullopt;
  const unsigned char* data = buf->data;
  const size_t len = buf->len;
  // A zlib header without a preset dictionary; the deflate data follows.
  if (len < 2 || (data[0] & 0x0F) != 8 || (data[0] >> 4) > 7 || (data[0] * 256 + data[1]) % 31 != 0 ||
      (data[1] & 0x20))
    return std::nullopt;
  if (const auto n = inflated_size(data + 2, len - 2)) return *n;
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  static unsigned char sink[1 << 18];  // output is counted, never kept
  z.next_in = const_cast<unsigned char*>(data + 2);
  z.avail_in = static_cast<uInt>(std::min<size_t>(len - 2, UINT_MAX));
  size_t total = 0;
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = sink;
    z.avail_out = sizeof sink;
    rc = inflate(&z, Z_NO_FLUSH);
    total += sizeof sink - z.avail_out;
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END || len - 2 > UINT_MAX) return std::nullopt;
  return total;
}

}  // namespace
}  // namespace detail

using namespace detail;

size_t Page::content_length() const {
  pdf_obj* page_obj = impl_->page->obj;
  pdf_document* doc = impl_->doc->doc;
  pdf_obj* contents = mu_call([&](fz_context* ctx) { return pdf_dict_get(ctx, page_obj, PDF_NAME(Contents)); });
  if (const auto n = flate_size(doc, contents)) return *n;
  // An array of streams reads as their concatenation with one space after
  // each part.
  const int parts = mu_call([&](fz_context* ctx) { return pdf_is_array(ctx, contents) ? pdf_array_len(ctx, contents) : 0; });
  std::optional<size_t> sum = parts > 0 ? std::optional<size_t>(0) : std::nullopt;
  for (int i = 0; i < parts && sum; ++i) {
    pdf_obj* part = mu_call([&](fz_context* ctx) { return pdf_array_get(ctx, contents, i); });
    const auto n = flate_size(doc, part);
    sum = n ? std::optional<size_t>(*sum + *n + 1) : std::nullopt;
  }
  if (sum) return *sum;

  StreamPtr stm(mu_call([&](fz_context* ctx) { return pdf_open_contents_stream(ctx, doc, contents); }));
  size_t total = 0;
  for (;;) {
    // Counts the decoded bytes without keeping them.
    const size_t n = mu_call([&](fz_context* ctx) {
      size_t got = 0;
      while (got < (size_t(1) << 24)) {
        if (fz_available(ctx, stm.get(), 1 << 16) == 0) break;
        const size_t avail = size_t(stm->wp - stm->rp);
        stm->rp += avail;
        got += avail;
      }
      return got;
    });
    total += n;
    if (n < (size_t(1) << 24)) break;
  }
  return total;
}

}  // namespace pdf
