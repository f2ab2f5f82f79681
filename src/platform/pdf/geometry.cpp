// Point, rectangle and matrix helpers of the public contract (pdf.h); they
// call no MuPDF.
#include "platform/pdf/pdf_imp.h"

#include <algorithm>
#include <cmath>

namespace pdf {

Point transform(Point p, const Matrix& m) { return detail::transform_point(p, m); }

// The upright box around all four moved corners. Two would not do: turned by 45 degrees, (0, 0)
// and (1, 1) land on one vertical line and give no width.
Rect transform(const Rect& r, const Matrix& m) {
  const Point q[4] = {transform(Point{r.x0, r.y0}, m), transform(Point{r.x1, r.y0}, m),
                      transform(Point{r.x0, r.y1}, m), transform(Point{r.x1, r.y1}, m)};
  Rect out{q[0].x, q[0].y, q[0].x, q[0].y};
  for (const Point& p : q) {
    out.x0 = std::min(out.x0, p.x);
    out.y0 = std::min(out.y0, p.y);
    out.x1 = std::max(out.x1, p.x);
    out.y1 = std::max(out.y1, p.y);
  }
  return out;
}

Rect normalize(const Rect& r) {
  return {std::min(r.x0, r.x1), std::min(r.y0, r.y1), std::max(r.x0, r.x1), std::max(r.y0, r.y1)};
}

// Rectangles that do not meet give an inverted result: 0..10 and 20..30 give x0 = 20, x1 = 10.
// Test for that before normalize, which would make it look like a real area.
Rect intersect(const Rect& a, const Rect& b) {
  return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

// Applies `f` first, then `t`; the order matters.
Matrix concat(const Matrix& f, const Matrix& t) {
  return {f.a * t.a + f.b * t.c,       f.a * t.b + f.b * t.d,
          f.c * t.a + f.d * t.c,       f.c * t.b + f.d * t.d,
          f.e * t.a + f.f * t.c + t.e, f.e * t.b + f.f * t.d + t.f};
}

Matrix invert(const Matrix& m) {
  const double det = m.a * m.d - m.b * m.c;
  if (det == 0 || !std::isfinite(det)) throw Error("matrix is not invertible");
  const double a = m.d / det, b = -m.b / det, c = -m.c / det, d = m.a / det;
  // The offset is the old one sent back through the inverted linear part: scale 2 with e = 10
  // gives scale 0.5 with e = -5.
  return {a, b, c, d, -(m.e * a + m.f * c), -(m.e * b + m.f * d)};
}

}  // namespace pdf
