// Fuzz target: the geometry stages of a conversion (reading, wide recovery,
// cleaning, entity building) on pages drawn the way a CAD plotter draws
// wide lines and donuts, built from the input bytes. Mutated PDF bytes
// rarely reach the geometry of wide recovery; here every input is a valid
// page of triangle strips filled and stroked with hairlines, sectors and
// half rings of small discs, single-triangle fills, wide strokes, colour
// changes, transforms and clips, on a coarse grid so that shared corners,
// shared edges, touching and overlapping pieces are common. The preview
// and the files are left out: they cost most of a whole conversion's time
// and the page target reaches them. Any input must end in a result or an
// exception, never a crash, a hang or a sanitizer report.
#include "core/clean.h"
#include "core/curves.h"
#include "core/options.h"
#include "core/page_read.h"
#include "core/wide.h"
#include "platform/pdf.h"

#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

fs::path g_dir;

// The input read a byte at a time; zeros once it is used up.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool more() const { return p_ < end_; }
  uint8_t next() { return p_ < end_ ? *p_++ : 0; }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

struct Pt {
  double x, y;
};

// Numbers printed with three decimals: points that should coincide print
// alike, so the page holds them equal.
std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

std::string at(Pt p) { return num(p.x) + " " + num(p.y) + " "; }

// A grid point: a quarter point apart over a 64-point square, so that
// random points often land on one another.
Pt grid(Bytes& in) {
  const double x = 60 + 0.25 * in.next(), y = 60 + 0.25 * in.next();
  return {x, y};
}

void triangle(std::string& s, Pt a, Pt b, Pt c) { s += at(a) + "m " + at(b) + "l " + at(c) + "l h\n"; }

// The points of an arc band round c: outer then inner at each step.
std::vector<Pt> arc_band(Pt c, double r, double w, double a0, double a1, int n) {
  std::vector<Pt> v;
  for (int k = 0; k <= n; ++k) {
    const double a = a0 + (a1 - a0) * k / n;
    v.push_back({c.x + (r + w / 2) * std::cos(a), c.y + (r + w / 2) * std::sin(a)});
    v.push_back({c.x + (r - w / 2) * std::cos(a), c.y + (r - w / 2) * std::sin(a)});
  }
  return v;
}

// A strip's triangles as one path, filled and stroked with a hairline.
void strip(std::string& s, const std::vector<Pt>& v, const char* op) {
  if (v.size() < 3) return;
  s += "0 w\n";
  for (size_t k = 0; k + 2 < v.size(); ++k) triangle(s, v[k], v[k + 1], v[k + 2]);
  s += op;
  s += "\n";
}

std::string content_of(Bytes& in) {
  static const char* const COLOURS[] = {"0 0 0", "1 0 0", "0 0 1", "1 1 1", "0 0.5 0"};
  std::string s;
  int depth = 0;
  for (int ops = 0; in.more() && ops < 400; ++ops) {
    const uint8_t op = in.next();
    switch (op % 9) {
      case 0: {  // a strip of grid points
        std::vector<Pt> v(3 + in.next() % 12);
        for (Pt& p : v) p = grid(in);
        strip(s, v, (op / 9) % 3 == 0 ? "B" : "b");
        break;
      }
      case 1: {  // a polygon of grid points, filled one way or another
        const int n = 3 + in.next() % 10;
        s += at(grid(in)) + "m ";
        for (int k = 1; k < n; ++k) s += at(grid(in)) + "l ";
        static const char* const FILLS[] = {"h f\n", "h f*\n", "h b\n", "h b*\n", "h B\n"};
        s += FILLS[(op / 9) % 5];
        break;
      }
      case 2: {  // a disc drawn as sectors, one fill each, maybe overlapping
        const Pt c = grid(in);
        const double r = 0.2 + in.next() * 0.15;
        const int n = 2 + in.next() % 10;
        const double over = (in.next() % 4) * 0.1;
        for (int k = 0; k < n; ++k) {
          const double a0 = 2 * std::numbers::pi * (k - over) / n, a1 = 2 * std::numbers::pi * (k + 1) / n;
          const int steps = 1 + in.next() % 4;
          s += "0 w\n" + at(c) + "m ";
          for (int j = 0; j <= steps; ++j) {
            const double a = a0 + (a1 - a0) * j / steps;
            s += at({c.x + r * std::cos(a), c.y + r * std::sin(a)}) + "l ";
          }
          s += "h b\n";
        }
        break;
      }
      case 3: {  // a ring or disc as arc strips, halves or quarters
        const Pt c = grid(in);
        const double r = 0.3 + in.next() * 0.12, w = 0.05 + in.next() * 0.02;
        const int pieces = 1 + in.next() % 4, steps = 2 + in.next() % 12;
        const double extra = (in.next() % 3) * 0.1;
        for (int k = 0; k < pieces; ++k) {
          const double a0 = 2 * std::numbers::pi * k / pieces;
          std::vector<Pt> v = arc_band(c, r, w, a0, a0 + 2 * std::numbers::pi / pieces + extra, steps);
          if (in.next() % 2) v.pop_back();  // an odd count fails the wide test
          strip(s, v, "b");
        }
        break;
      }
      case 4: {  // single-triangle fills continuing a strip or a fan
        std::vector<Pt> v(3 + in.next() % 8);
        for (Pt& p : v) p = grid(in);
        const bool fan = in.next() % 2;
        for (size_t k = 0; k + 2 < v.size(); ++k) {
          std::string t;
          if (fan) triangle(t, v[k], v[k + 1], v[0]);
          else triangle(t, v[k], v[k + 1], v[k + 2]);
          s += t + "f\n";
        }
        break;
      }
      case 5: {  // a stroked line, hairline or wide
        const double w = (in.next() % 8) * 0.4;
        s += num(w) + " w " + at(grid(in)) + "m " + at(grid(in)) + "l S\n";
        break;
      }
      case 6: {  // fill and stroke colour
        const char* c = COLOURS[in.next() % 5];
        s += std::string(c) + " rg " + c + " RG\n";
        break;
      }
      case 7: {  // a transform, or the end of one
        if (depth > 0 && in.next() % 2) {
          s += "Q\n";
          --depth;
        } else if (depth < 8) {
          const double a = (in.next() % 8) * std::numbers::pi / 4, k = 0.5 + (in.next() % 4) * 0.5;
          s += "q " + num(k * std::cos(a)) + " " + num(k * std::sin(a)) + " " + num(-k * std::sin(a)) + " " +
               num(k * std::cos(a)) + " " + num(in.next() * 0.5) + " " + num(in.next() * 0.5) + " cm\n";
          ++depth;
        }
        break;
      }
      case 8: {  // a clipped stretch
        if (depth < 8) {
          s += "q " + at(grid(in)) + num(in.next() * 0.5) + " " + num(in.next() * 0.5) + " re W n\n";
          ++depth;
        }
        break;
      }
    }
  }
  while (depth-- > 0) s += "Q\n";
  return s;
}

// A one-page PDF (A4) of the content, with its cross-reference table.
std::string pdf_of(const std::string& content) {
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  auto object = [&](const std::string& body) {
    offsets.push_back(out.size());
    out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  object("<< /Type /Catalog /Pages 2 0 R >>");
  object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R >>");
  object("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (const size_t o : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = fs::temp_directory_path() / ("plotmill-fuzz-wide-" + std::to_string(::getpid()));
  fs::create_directories(g_dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  const std::string pdf_bytes = pdf_of(content_of(in));
  const fs::path pdf = g_dir / "input.pdf";
  {
    std::ofstream f(pdf, std::ios::binary | std::ios::trunc);
    f.write(pdf_bytes.data(), static_cast<std::streamsize>(pdf_bytes.size()));
  }
  try {
    const pdf::Document doc = pdf::Document::open(pdf.string());
    const pdf::Page page = doc.load_page(0);
    plotmill::PageRead read = plotmill::read_page(page, nullptr, false, false, false);
    plotmill::PagePrimitives& prim = read.prim;
    const plotmill::WideResult wide = plotmill::recover_wide(prim);
    const plotmill::Options opts;
    const plotmill::CleanResult cleaned = plotmill::clean(prim, opts, nullptr);
    (void)plotmill::build_entities(cleaned.polylines, opts, nullptr);
    (void)plotmill::wide_entities(wide, prim.styles, opts);
  } catch (const std::exception&) {
  }
  return 0;
}
