#include "core/extract.h"
#include "core/laid_segments.h"

#include "platform/utf8.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

namespace plotmill {
namespace {

constexpr double MIN_OPACITY = 0.05;     // below this a stroke or fill is not drawn
// Farthest a drawn point may lie from the page's origin (mm): a kilometre of
// paper. Beyond it a coordinate is a broken file's, and on the grid of
// 0.01 mm its squares would no longer fit the integers the cleaning uses.
constexpr double MAX_COORD_MM = 1e6;

bool sane_mm(double x, double y) { return std::abs(x) <= MAX_COORD_MM && std::abs(y) <= MAX_COORD_MM; }
constexpr double OPAQUE = 0.98;          // fills at least this opaque can hide geometry
constexpr double CLIP_MARGIN = 0.01;     // points of slack in the visibility test
constexpr double MIN_RING_AREA = 1e-9;   // rings this small enclose nothing
constexpr int PROGRESS_EVERY = 16384;    // drawing records between progress reports

PointD P(const pdf::Point& p) { return {p.x, p.y}; }


bool same(PointD a, PointD b) { return a.x == b.x && a.y == b.y; }

bool same_colour(const pdf::Colour& a, const pdf::Colour& b) {
  if (a.n != b.n) return false;
  for (int i = 0; i < a.n && i < 4; ++i)
    if (a.v[i] != b.v[i]) return false;
  return true;
}

std::vector<geos::XY> to_xy(std::span<const PointD> pts) {
  std::vector<geos::XY> out;
  out.reserve(pts.size());
  for (const auto& p : pts) out.push_back({p.x, p.y});
  return out;
}

// The polygonal part of `g` (make-valid may add lines and points beside the
// areas); an empty polygon when there is none.
geos::Geom polygonal(geos::Geom g) {
  const int t = geos::type_id(g.get());
  if (t == GEOS_POLYGON || t == GEOS_MULTIPOLYGON) return g;
  std::vector<geos::Geom> parts;
  std::vector<const GEOSGeometry*> work{g.get()};
  while (!work.empty()) {
    const GEOSGeometry* cur = work.back();
    work.pop_back();
    const int ct = geos::type_id(cur);
    if (ct == GEOS_POLYGON) {
      parts.push_back(geos::clone(cur));
    } else if (ct == GEOS_MULTIPOLYGON || ct == GEOS_GEOMETRYCOLLECTION) {
      for (int i = 0; i < geos::num_geometries(cur); ++i) work.push_back(geos::geometry_n(cur, i));
    }
  }
  return geos::union_all(std::move(parts));
}

}  // namespace

geos::Geom detail::ring_polygon(std::span<const PointD> pts) {
  geos::Geom p = geos::polygon(to_xy(pts));
  if (geos::is_valid(p.get())) return p;
  return polygonal(geos::make_valid(p.get()));
}

namespace {

geos::Geom shape_of(std::span<const std::span<const PointD>> rings, bool evenodd) {
  struct Cand {
    std::span<const PointD> pts;
    double area;
  };
  std::vector<Cand> cands;
  for (const auto& r : rings) {
    if (r.size() < 3) continue;
    const double a = signed_area(r);
    // A self-crossing ring can enclose area while its lobes cancel in the
    // signed sum (a symmetric bow-tie): such a ring is judged after repair.
    if (std::abs(a) > MIN_RING_AREA || geos::area(detail::ring_polygon(r).get()) > MIN_RING_AREA)
      cands.push_back({r, a});
  }
  if (cands.empty()) return nullptr;
  std::stable_sort(cands.begin(), cands.end(),
                   [](const Cand& a, const Cand& b) { return std::abs(a.area) > std::abs(b.area); });

  const int outer = cands[0].area > 0 ? 1 : -1;
  geos::Geom g = detail::ring_polygon(cands[0].pts);
  for (size_t i = 1; i < cands.size(); ++i) {
    geos::Geom q = detail::ring_polygon(cands[i].pts);
    if (evenodd) {
      g = geos::sym_difference(g.get(), q.get());
      continue;
    }
    // Non-zero: a ring wound against the outermost one cuts a hole, but only
    // where it lies inside what has been accumulated; otherwise it adds area.
    const int sign = cands[i].area > 0 ? 1 : -1;
    bool hole = false;
    if (sign != outer) {
      geos::Geom rep = geos::point_on_surface(q.get());
      hole = !geos::is_empty(rep.get()) && geos::contains(g.get(), rep.get());
    }
    g = hole ? geos::difference(g.get(), q.get()) : geos::union_(g.get(), q.get());
  }
  return g;
}

// Appends the line-string pieces of an intersection result as segments.
void emit_lines(const GEOSGeometry* g, std::vector<Seg>& out) {
  if (geos::is_empty(g)) return;
  const int t = geos::type_id(g);
  if (t == GEOS_LINESTRING) {
    const std::vector<geos::XY> c = geos::coords(g);
    for (size_t i = 0; i + 1 < c.size(); ++i) out.push_back({c[i].x, c[i].y, c[i + 1].x, c[i + 1].y});
  } else if (t == GEOS_MULTILINESTRING || t == GEOS_GEOMETRYCOLLECTION) {
    for (int i = 0; i < geos::num_geometries(g); ++i) emit_lines(geos::geometry_n(g, i), out);
  }
}

// White space in the Unicode sense (what a trim of a text drops).
bool is_blank(int c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

bool valid_code_point(int c) { return c >= 0 && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

// An angle in degrees reduced into [0, 360).
double norm_deg(double deg) {
  double r = std::fmod(deg, 360.0);
  if (r < 0) r += 360.0;
  if (r >= 360.0) r -= 360.0;  // a tiny negative remainder rounds up to 360
  return r == 0 ? 0.0 : r;
}

// The font size of a span across its writing direction. The library reports
// the size as the square root of the text matrix's area scale, so text
// stretched or condensed along the line (horizontal scaling, a non-uniform
// text matrix) would get a wrong height and only part of its stretch in the
// width factor. The glyph box of the first character shows the true height:
// its side across the line is (ascender - descender) × size. Spans whose
// boxes agree with the reported size within 2 % keep it unchanged.
double body_size(const pdf::TextSpan& span, const pdf::TextChar& ch, double cx, double cy) {
  const double em = span.ascender - span.descender;
  const double dl = std::hypot(cx, cy);
  if (!(em > 0) || !(dl > 0)) return span.size;
  const double vx = ch.quad[0].x - ch.quad[2].x, vy = ch.quad[0].y - ch.quad[2].y;  // ll -> ul
  const double across = std::abs(cx * vy - cy * vx) / dl;
  const double v = across / em;
  if (!std::isfinite(v) || !(v > 0) || std::abs(v / span.size - 1) <= 0.02) return span.size;
  return v;
}

// The advance of a glyph along the writing direction (cx, cy). The glyph
// box's upper side runs from the origin's upright to the next origin's, so
// it gives the advance whatever the text's rotation or slant; the axis-aligned
// bounding box would add the glyph's height for text turned off the axes and
// its lean for slanted text. Without a glyph box the bounding box's side along
// the direction stands in.
double advance(const pdf::TextChar& ch, double cx, double cy) {
  const double ux = ch.quad[1].x - ch.quad[0].x, uy = ch.quad[1].y - ch.quad[0].y;  // ul -> ur
  if (ux != 0 || uy != 0) return std::abs(ux * cx + uy * cy);
  return std::abs((ch.bbox.x1 - ch.bbox.x0) * cx) + std::abs((ch.bbox.y1 - ch.bbox.y0) * cy);
}

bool contains_ci(const std::string& s, std::string_view word) {
  std::string low(s);
  for (char& ch : low)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return low.find(word) != std::string::npos;
}

}  // namespace

// ================================================================ subpaths

namespace detail {

void flatten(PointD p0, PointD p1, PointD p2, PointD p3, std::vector<PointD>& out) {
  const double len = std::hypot(p1.x - p0.x, p1.y - p0.y) + std::hypot(p2.x - p1.x, p2.y - p1.y) +
                     std::hypot(p3.x - p2.x, p3.y - p2.y);
  const double k = std::floor(0.7 * len) + 2;
  const int n = k < 32 ? std::max(3, static_cast<int>(k)) : 32;  // NaN lengths take 32
  for (int i = 1; i <= n; ++i) {
    const double t = static_cast<double>(i) / n, u = 1 - t;
    const double b0 = u * u * u, b1 = 3 * u * u * t, b2 = 3 * u * t * t, b3 = t * t * t;
    out.push_back({b0 * p0.x + b1 * p1.x + b2 * p2.x + b3 * p3.x,
                   b0 * p0.y + b1 * p1.y + b2 * p2.y + b3 * p3.y});
  }
}

std::optional<CircularArc> circular_arc(PointD p0, PointD p1, PointD p2, PointD p3) {
  const double d1x = p1.x - p0.x, d1y = p1.y - p0.y, d2x = p3.x - p2.x, d2y = p3.y - p2.y;
  const double kx = p3.x - p0.x, ky = p3.y - p0.y;
  const double l1 = std::hypot(d1x, d1y), l2 = std::hypot(d2x, d2y), c = std::hypot(kx, ky);
  if (!(l1 > 0 && l2 > 0 && c > 0) || !std::isfinite(l1 + l2 + c)) return std::nullopt;
  // The curve bulges to the side of the chord its first arm points to, and
  // turns the other way: away from the bulge, towards the centre.
  const double bulge_side = kx * d1y - ky * d1x;
  if (bulge_side == 0) return std::nullopt;
  // The tangent turns by the sweep between the two ends.
  const double turn = std::atan2(std::abs(d1x * d2y - d1y * d2x), d1x * d2x + d1y * d2y);
  if (turn < 2e-3) return std::nullopt;
  const double half = turn / 2;
  CircularArc a;
  a.sweep = bulge_side < 0 ? turn : -turn;
  if (turn <= std::numbers::pi / 3) {
    // Short arms say little about the tangents of a small sweep: take the
    // circle through both ends and the curve's middle, which the
    // construction puts on the circle.
    const double mx = (p0.x + 3 * p1.x + 3 * p2.x + p3.x) / 8, my = (p0.y + 3 * p1.y + 3 * p2.y + p3.y) / 8;
    const double bx = mx - p0.x, by = my - p0.y;
    const double d = 2 * (bx * ky - by * kx);
    if (!(std::abs(d) > 0)) return std::nullopt;
    const double b2 = bx * bx + by * by, c2 = kx * kx + ky * ky;
    const double ux = (ky * b2 - by * c2) / d, uy = (bx * c2 - kx * b2) / d;
    a.cx = p0.x + ux;
    a.cy = p0.y + uy;
    a.r = std::hypot(ux, uy);
  } else {
    // The centre lies on the chord's bisector, on the side the curve turns to.
    a.r = c / (2 * std::sin(half));
    const double side = (a.sweep > 0 ? 1.0 : -1.0) * a.r * std::cos(half) / c;
    a.cx = (p0.x + p3.x) / 2 - ky * side;
    a.cy = (p0.y + p3.y) / 2 + kx * side;
  }
  const double r = a.r;
  if (!std::isfinite(r) || !(r > 0)) return std::nullopt;
  a.a0 = std::atan2(p0.y - a.cy, p0.x - a.cx);
  // Arms of the circular construction: tangent at both ends and of length
  // 4/3·tan(sweep/4)·r; writers differ in the last digits of that factor.
  const double k = 4.0 / 3.0 * std::tan(half / 2) * r;
  if (std::abs(l1 - k) > 0.02 * k || std::abs(l2 - k) > 0.02 * k) return std::nullopt;
  if (std::abs(d1x * (p0.x - a.cx) + d1y * (p0.y - a.cy)) > 0.02 * l1 * r) return std::nullopt;
  if (std::abs(d2x * (p3.x - a.cx) + d2y * (p3.y - a.cy)) > 0.02 * l2 * r) return std::nullopt;
  if (std::abs(std::hypot(p3.x - a.cx, p3.y - a.cy) - r) > 0.002 * r) return std::nullopt;
  for (const double t : {0.25, 0.5, 0.75}) {
    const double u = 1 - t;
    const double b0 = u * u * u, b1 = 3 * u * u * t, b2 = 3 * u * t * t, b3 = t * t * t;
    const double x = b0 * p0.x + b1 * p1.x + b2 * p2.x + b3 * p3.x;
    const double y = b0 * p0.y + b1 * p1.y + b2 * p2.y + b3 * p3.y;
    if (std::abs(std::hypot(x - a.cx, y - a.cy) - r) > 0.02 * r) return std::nullopt;
  }
  return a;
}

void flatten_arc(const CircularArc& a, PointD p3, std::vector<PointD>& out) {
  // Chords whose sagitta stays under 0.02 pt (0.007 mm), and at most 10°.
  constexpr double SAGITTA = 0.02, MAX_STEP = 10.0 * std::numbers::pi / 180.0;
  const double step =
      a.r > SAGITTA ? std::min(MAX_STEP, 2 * std::acos(1 - SAGITTA / a.r)) : MAX_STEP;
  // A sweep of a whole number of steps (a quarter in 10° pieces) takes no
  // extra piece for its rounding.
  const int n = std::clamp(static_cast<int>(std::ceil(std::abs(a.sweep) / step - 1e-9)), 2, 64);
  for (int i = 1; i < n; ++i) {
    const double t = a.a0 + a.sweep * i / n;
    out.push_back({a.cx + a.r * std::cos(t), a.cy + a.r * std::sin(t)});
  }
  // The end exactly as given, so that the next item continues the subpath.
  out.push_back(p3);
}

void subpaths_into(std::span<const pdf::PathItem> items, bool close_last, Subpaths& out,
                   bool on_circle, std::vector<CircularArc>* circles) {
  out.clear();
  bool open = false;  // the last run can still be extended by lines and curves
  PointD last{};
  // Lines and curves continue the open subpath only when they start exactly
  // where the previous piece ended.
  auto continue_at = [&](PointD s) {
    if (!open || !same(s, last)) {
      out.runs.push_back({out.pts.size(), 1, false});
      out.pts.push_back(s);
      open = true;
    }
  };
  auto closed_run = [&](PointD a, PointD b, PointD c, PointD d) {
    out.runs.push_back({out.pts.size(), 4, true});
    out.pts.insert(out.pts.end(), {a, b, c, d});
    open = false;
  };
  for (const auto& it : items) {
    switch (it.kind) {
      case 'l':
        continue_at(P(it.p[0]));
        out.pts.push_back(P(it.p[1]));
        out.runs.back().n += 1;
        last = P(it.p[1]);
        break;
      case 'c': {
        continue_at(P(it.p[0]));
        const size_t before = out.pts.size();
        const auto arc = on_circle ? circular_arc(P(it.p[0]), P(it.p[1]), P(it.p[2]), P(it.p[3]))
                                   : std::nullopt;
        if (arc) {
          flatten_arc(*arc, P(it.p[3]), out.pts);
          if (circles) circles->push_back(*arc);
        } else {
          flatten(P(it.p[0]), P(it.p[1]), P(it.p[2]), P(it.p[3]), out.pts);
        }
        out.runs.back().n += out.pts.size() - before;
        last = P(it.p[3]);
        break;
      }
      case 'r': {
        const double x0 = it.p[0].x, y0 = it.p[0].y, x1 = it.p[1].x, y1 = it.p[1].y;
        closed_run({x0, y0}, {x1, y0}, {x1, y1}, {x0, y1});
        break;
      }
      case 'q':  // delivered as ul, ur, ll, lr; walked round the outline
        closed_run(P(it.p[0]), P(it.p[1]), P(it.p[3]), P(it.p[2]));
        break;
      default:
        break;
    }
  }
  if (close_last && !out.runs.empty()) out.runs.back().closed = true;
  for (auto& r : out.runs) {
    if (r.n > 2 && same(out.pts[r.begin], out.pts[r.begin + r.n - 1])) {
      r.n -= 1;
      r.closed = true;
    }
  }
}

Subpaths subpaths(std::span<const pdf::PathItem> items, bool close_last) {
  Subpaths sp;
  subpaths_into(items, close_last, sp);
  return sp;
}

// ================================================================ colours, dashes

std::optional<Rgb> rgb(const pdf::Colour& c) {
  if (c.n <= 0) return std::nullopt;
  auto ch = [](double v) {
    v = v > 1 ? 1.0 : (v >= 0 ? v : 0.0);  // NaN counts as 0
    return static_cast<int>(round_even(v * 255));
  };
  const double v0 = c.v[0], v1 = c.v[1], v2 = c.v[2], v3 = c.v[3];
  if (c.n == 1) return Rgb{ch(v0), ch(v0), ch(v0)};
  if (c.n == 4) return Rgb{ch((1 - v0) * (1 - v3)), ch((1 - v1) * (1 - v3)), ch((1 - v2) * (1 - v3))};
  return Rgb{ch(v0), ch(c.n > 1 ? v1 : 0.0), ch(c.n > 2 ? v2 : 0.0)};
}

std::optional<std::vector<double>> parse_dash(std::string_view text) {
  const auto b = text.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return std::nullopt;
  text.remove_prefix(b);
  if (text.front() != '[') return std::nullopt;
  const auto close = text.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  // The phase after the bracket plays no part.
  std::string inner(text.substr(1, close - 1));
  std::replace(inner.begin(), inner.end(), ',', ' ');

  std::vector<double> v;
  const char* s = inner.c_str();
  while (*s) {
    while (*s && std::isspace(static_cast<unsigned char>(*s))) ++s;
    if (!*s) break;
    const char* tok = s;
    while (*s && !std::isspace(static_cast<unsigned char>(*s))) ++s;
    const std::string t(tok, s);
    char* end = nullptr;
    const double x = std::strtod(t.c_str(), &end);
    // Unreadable tokens and negative or non-finite lengths are dropped.
    if (end != t.c_str() + t.size() || !std::isfinite(x) || x < 0) continue;
    v.push_back(x);
  }
  double sum = 0;
  for (double x : v) sum += x;
  if (v.empty() || sum <= 1e-6) return std::nullopt;
  if (v.size() % 2 == 1) {
    const size_t n = v.size();
    for (size_t i = 0; i < n; ++i) v.push_back(v[i]);
  }
  for (double& x : v) x = round_to(x, 3);
  return v;
}

double round_width(double w) {
  if (!std::isfinite(w)) return 0.0;
  // Away from a decimal half, rounding the scaled value is exact and cheap;
  // near one, decide on the double's exact decimal expansion.
  const double s = w * 100.0;
  double r;
  if (std::abs(s) < 1e12 && std::abs(s - std::floor(s) - 0.5) > 1e-6)
    r = std::nearbyint(s) / 100.0;
  else
    r = round_to(w, 2);
  return r == 0 ? 0.0 : r;
}

}  // namespace detail

// ================================================================ areas and clipping

double signed_area(std::span<const PointD> pts) {
  const size_t n = pts.size();
  if (n < 3) return 0.0;
  double s = 0;
  for (size_t i = 0; i < n; ++i) {
    const PointD& a = pts[i];
    const PointD& b = pts[i + 1 == n ? 0 : i + 1];
    s += a.x * b.y - b.x * a.y;
  }
  return s / 2;
}

geos::Geom shape(const Rings& rings, bool evenodd) {
  std::vector<std::span<const PointD>> v;
  v.reserve(rings.size());
  for (const auto& r : rings) v.emplace_back(r);
  return shape_of(v, evenodd);
}

geos::Geom shape(const Subpaths& sp, bool evenodd) {
  std::vector<std::span<const PointD>> v;
  v.reserve(sp.size());
  for (size_t i = 0; i < sp.size(); ++i) v.push_back(sp.points(i));
  return shape_of(v, evenodd);
}

namespace detail {

std::optional<Box> rect_of(const Subpaths& sp) {
  if (sp.size() != 1 || sp.runs[0].n != 4) return std::nullopt;
  const auto p = sp.points(0);
  double xs[4], ys[4];
  for (int i = 0; i < 4; ++i) {
    xs[i] = round_to(p[i].x, 3);
    ys[i] = round_to(p[i].y, 3);
  }
  const auto [xlo, xhi] = std::minmax({xs[0], xs[1], xs[2], xs[3]});
  const auto [ylo, yhi] = std::minmax({ys[0], ys[1], ys[2], ys[3]});
  for (int i = 0; i < 4; ++i) {
    if ((xs[i] != xlo && xs[i] != xhi) || (ys[i] != ylo && ys[i] != yhi)) return std::nullopt;
    // Every side must run along an axis: four corner points walked as a "Z"
    // make a bow-tie, not a rectangle.
    const int j = (i + 1) % 4;
    if ((xs[i] != xs[j]) == (ys[i] != ys[j])) return std::nullopt;
  }
  if (xlo == xhi || ylo == yhi) return std::nullopt;
  return Box{xlo, ylo, xhi, yhi};
}

geos::Geom rect_geom(double x0, double y0, double x1, double y1) {
  const bool thin_x = std::abs(x1 - x0) < 1e-6, thin_y = std::abs(y1 - y0) < 1e-6;
  if (thin_x && thin_y) return geos::point(x0, y0);
  if (thin_x || thin_y) return geos::segment(x0, y0, x1, y1);
  return geos::box(std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1));
}

ClipRef make_clip(const pdf::DrawRecord& clip, const ClipEntry* parent) {
  auto e = std::make_shared<ClipEntry>();
  if (parent && !parent->box) return e;  // nothing visible stays so

  const Subpaths sp = subpaths(clip.items, clip.close_path);
  std::optional<Box> r = rect_of(sp);
  if (!r && sp.size() == 0 && clip.scissor)
    r = Box{clip.scissor->x0, clip.scissor->y0, clip.scissor->x1, clip.scissor->y1};

  // Rectangles inside rectangles stay plain boxes, intersected as numbers.
  if (r && (!parent || !parent->region)) {
    Box b = *r;
    if (parent) {
      b.x0 = std::max(b.x0, parent->box->x0);
      b.y0 = std::max(b.y0, parent->box->y0);
      b.x1 = std::min(b.x1, parent->box->x1);
      b.y1 = std::min(b.y1, parent->box->y1);
    }
    if (b.x0 < b.x1 && b.y0 < b.y1) e->box = b;
    return e;
  }

  geos::Geom g = r ? rect_geom(r->x0, r->y0, r->x1, r->y1) : shape(sp, clip.even_odd);
  if (!g) return e;
  if (parent) {
    if (parent->region) {
      g = geos::intersection(g.get(), parent->region.get());
    } else {
      const Box& pb = *parent->box;
      geos::Geom pg = geos::box(pb.x0, pb.y0, pb.x1, pb.y1);
      g = geos::intersection(g.get(), pg.get());
    }
  }
  if (geos::is_empty(g.get())) return e;

  Box bb;
  geos::bounds(g.get(), bb.x0, bb.y0, bb.x1, bb.y1);
  e->box = bb;
  const double ag = geos::area(g.get());
  const double abb = (bb.x1 - bb.x0) * (bb.y1 - bb.y0);
  // A region that fills its bounding box is a rectangle in all but name.
  if (!(std::abs(ag - abb) < 1e-6 * std::max(ag, 1.0))) {
    e->region = std::move(g);
    e->prepared = geos::prepare(e->region.get());
  }
  return e;
}

Visibility visibility(const ClipEntry& clip, const std::optional<pdf::Rect>& rect) {
  if (!clip.box) return Visibility::Hidden;
  const Box& b = *clip.box;
  if (!(b.x0 < b.x1) || !(b.y0 < b.y1)) return Visibility::Hidden;
  if (!rect) return Visibility::Partial;
  const double m = CLIP_MARGIN;
  if (rect->x0 > b.x1 + m || rect->x1 < b.x0 - m || rect->y0 > b.y1 + m || rect->y1 < b.y0 - m)
    return Visibility::Hidden;
  bool inside = rect->x0 >= b.x0 - m && rect->x1 <= b.x1 + m && rect->y0 >= b.y0 - m &&
                rect->y1 <= b.y1 + m;
  if (inside && clip.prepared) {
    geos::Geom rg = rect_geom(rect->x0, rect->y0, rect->x1, rect->y1);
    inside = geos::covers(clip.prepared.get(), rg.get());
  }
  return inside ? Visibility::Inside : Visibility::Partial;
}

std::optional<Seg> clip_seg(double x0, double y0, double x1, double y1, const Box& box) {
  const double dx = x1 - x0, dy = y1 - y0;
  const double p[4] = {-dx, dx, -dy, dy};
  const double q[4] = {x0 - box.x0, box.x1 - x0, y0 - box.y0, box.y1 - y0};
  double t0 = 0, t1 = 1;
  for (int i = 0; i < 4; ++i) {
    if (p[i] == 0) {
      if (q[i] < 0) return std::nullopt;
      continue;
    }
    const double t = q[i] / p[i];
    if (p[i] < 0) {
      if (t > t1) return std::nullopt;
      if (t > t0) t0 = t;
    } else {
      if (t < t0) return std::nullopt;
      if (t < t1) t1 = t;
    }
  }
  // Uncut ends keep their exact coordinates.
  Seg s{x0, y0, x1, y1};
  if (t0 > 0) {
    s.x0 = x0 + t0 * dx;
    s.y0 = y0 + t0 * dy;
  }
  if (t1 < 1) {
    s.x1 = x0 + t1 * dx;
    s.y1 = y0 + t1 * dy;
  }
  return s;
}

std::vector<Seg> clip_segs_shape(std::span<const Seg> segs, const GEOSGeometry* region,
                                 const GEOSPreparedGeometry* prepared) {
  std::vector<Seg> out;
  for (const Seg& s : segs) {
    geos::Geom line = geos::segment(s.x0, s.y0, s.x1, s.y1);
    if (prepared && !geos::prepared_intersects(prepared, line.get())) continue;
    geos::Geom cut = geos::intersection(region, line.get());
    emit_lines(cut.get(), out);
  }
  return out;
}

std::vector<Ring> clip_fill(const Subpaths& sp, bool evenodd, const ClipEntry& clip) {
  geos::Geom g = shape(sp, evenodd);
  if (!g || !clip.box) return {};
  geos::Geom cut;
  if (clip.region) {
    cut = geos::intersection(g.get(), clip.region.get());
  } else {
    const Box& b = *clip.box;
    geos::Geom bg = geos::box(b.x0, b.y0, b.x1, b.y1);
    cut = geos::intersection(g.get(), bg.get());
  }
  return rings(cut.get());
}

std::vector<Ring> rings(const GEOSGeometry* g) {
  std::vector<Ring> out;
  auto add = [&](const GEOSGeometry* ring) {
    const std::vector<geos::XY> c = geos::coords(ring);
    if (c.size() < 4) return;  // fewer than 3 distinct corners
    Ring r;
    r.reserve(c.size() - 1);
    for (size_t i = 0; i + 1 < c.size(); ++i) r.push_back({c[i].x, c[i].y});
    out.push_back(std::move(r));
  };
  std::vector<const GEOSGeometry*> work{g};
  while (!work.empty()) {
    const GEOSGeometry* cur = work.back();
    work.pop_back();
    if (geos::is_empty(cur)) continue;
    const int t = geos::type_id(cur);
    if (t == GEOS_POLYGON) {
      add(geos::exterior_ring(cur));
      for (int i = 0; i < geos::num_interior_rings(cur); ++i) add(geos::interior_ring(cur, i));
    } else if (t == GEOS_MULTIPOLYGON || t == GEOS_GEOMETRYCOLLECTION) {
      for (int i = 0; i < geos::num_geometries(cur); ++i) work.push_back(geos::geometry_n(cur, i));
    }
  }
  return out;
}

}  // namespace detail

// ================================================================ extraction

VectorExtractor::VectorExtractor(const PageGeom& geom, Progress* progress, int64_t estimate)
    : geom_(geom), progress_(progress), estimate_(estimate) {}

void VectorExtractor::reserve(size_t segments) {
  // Laid, a segment takes 2 words; settled in place, 4.
  laid_.xy.reserve(4 * segments);
}

void VectorExtractor::push_seg(double x0, double y0, double x1, double y1, int32_t sid, int64_t seq) {
  const auto [ax, ay] = geom_.pt(x0, y0);
  const auto [bx, by] = geom_.pt(x1, y1);
  if (!sane_mm(ax, ay) || !sane_mm(bx, by)) {
    ++out_of_range_;
    return;
  }
  static_assert(MAX_COORD_MM * Q < static_cast<double>(LAID_MAX_COORD));
  lay_segment(laid_, round_even(ax * Q), round_even(ay * Q), round_even(bx * Q), round_even(by * Q), sid, seq);
}

int32_t VectorExtractor::sid_for(const Rgb& rgb, double width_pt,
                                 const std::optional<std::vector<double>>& dash,
                                 const std::string& layer) {
  StyleKey key{rgb, width_pt, dash, layer};
  auto it = style_ids_.find(key);
  if (it != style_ids_.end()) return it->second;
  const auto id = static_cast<int32_t>(styles_.size());
  Style s;
  s.rgb = rgb;
  s.width_mm = width_pt * PT2MM;
  if (dash) {
    s.dash_mm.emplace();
    for (double d : *dash) s.dash_mm->push_back(d * PT2MM);
  }
  s.layer = layer;
  styles_.push_back(std::move(s));
  style_ids_.emplace(std::move(key), id);
  return id;
}

int32_t VectorExtractor::stroke_sid(const pdf::DrawRecord& r) {
  auto& c = last_style_;
  if (c.valid && c.width == r.width && same_colour(c.color, r.color) && c.dashes == r.dashes &&
      c.layer == r.layer)
    return c.sid;
  if (r.dashes != last_dash_text_) {
    last_dash_ = detail::parse_dash(r.dashes);
    last_dash_text_ = r.dashes;
  }
  const int32_t sid = sid_for(detail::rgb(r.color).value_or(Rgb{0, 0, 0}),
                              detail::round_width(r.width), last_dash_, r.layer);
  c.valid = true;
  c.color = r.color;
  c.width = r.width;
  c.dashes = r.dashes;
  c.layer = r.layer;
  c.sid = sid;
  return sid;
}

void VectorExtractor::clip_step(const pdf::DrawRecord& r, int level) {
  const size_t L = static_cast<size_t>(level);
  if (clips_.size() > L) clips_.resize(L);
  const ClipRef parent = clips_.empty() ? nullptr : clips_.back();
  while (clips_.size() < L) clips_.push_back(parent);
  if (r.type == pdf::DrawType::Group) {
    clips_.push_back(parent);  // a group passes its enclosing clip on
    return;
  }
  ClipRef e = detail::make_clip(r, parent.get());
  if (e->region) ++clips_shaped_;
  clips_.push_back(std::move(e));
}

void VectorExtractor::to_mm(std::span<const PointD> pts, Rings& out) const {
  const std::span<PointD> ring = out.append(pts.size());
  for (size_t i = 0; i < pts.size(); ++i) {
    const auto [x, y] = geom_.pt(pts[i].x, pts[i].y);
    ring[i] = {x, y};
  }
}

void VectorExtractor::keep_circles() {
  for (const CircularArc& a : arcs_) {
    // The Béziers of one circle follow each other: compare with the last
    // circle kept, within the precision a writer's coordinates carry.
    const size_t n = circles_.size();
    if (n >= 3 && std::hypot(circles_[n - 3] - a.cx, circles_[n - 2] - a.cy) <= 1e-3 * a.r + 1e-4 &&
        std::abs(circles_[n - 1] - a.r) <= 1e-3 * a.r + 1e-4)
      continue;
    circles_.insert(circles_.end(), {a.cx, a.cy, a.r});
  }
}

void VectorExtractor::step(const pdf::DrawRecord& r) {
  const int level = std::max(r.level, 0);
  if (r.type == pdf::DrawType::Clip || r.type == pdf::DrawType::Group) {
    clip_step(r, level);
    return;
  }
  ++records_;
  if (progress_ && records_ % PROGRESS_EVERY == 0)
    (*progress_)("extract",
                 std::min(0.95, static_cast<double>(records_) /
                                    static_cast<double>(std::max<int64_t>(estimate_, 1))));

  // The clip of a path at level L is the entry of level L - 1.
  const ClipEntry* clip = nullptr;
  if (level > 0 && static_cast<size_t>(level) <= clips_.size()) clip = clips_[level - 1].get();
  const Visibility vis = clip ? detail::visibility(*clip, r.rect) : Visibility::Inside;
  if (vis == Visibility::Hidden) {
    ++clipped_out_;
    return;
  }
  const int64_t seq = r.seqno >= 0 ? r.seqno : records_;
  ++paths_;

  // A stroke wider than the sane range is a broken file's: its line work is
  // dropped and counted like a point out of range (a fill keeps its area).
  const bool absurd_width = std::isfinite(r.width) && std::abs(r.width) * PT2MM > MAX_COORD_MM;
  if (absurd_width && (r.type == pdf::DrawType::Stroke || r.type == pdf::DrawType::FillStroke)) {
    ++out_of_range_;
    if (r.type == pdf::DrawType::Stroke) return;
  }

  // The common CAD record: one visible stroked line.
  if (r.type == pdf::DrawType::Stroke && vis == Visibility::Inside && r.items.size() == 1 &&
      r.items[0].kind == 'l') {
    if (r.stroke_opacity.value_or(1.0) < MIN_OPACITY) return;
    const auto& it = r.items[0];
    push_seg(it.p[0].x, it.p[0].y, it.p[1].x, it.p[1].y, stroke_sid(r), seq);
    return;
  }

  detail::subpaths_into(r.items, r.close_path, sp_);
  const bool fill = r.type == pdf::DrawType::Fill || r.type == pdf::DrawType::FillStroke;
  const bool stroke = r.type == pdf::DrawType::Stroke || r.type == pdf::DrawType::FillStroke;
  if (fill) add_fill(r, vis, clip, seq);
  if (!stroke || absurd_width) return;
  // Fills keep the usual flattening: only strokes go on to the arc fit.
  if (on_circle_ && std::any_of(r.items.begin(), r.items.end(),
                                [](const pdf::PathItem& it) { return it.kind == 'c'; })) {
    arcs_.clear();
    detail::subpaths_into(r.items, r.close_path, sp_, true, &arcs_);
    keep_circles();
  }
  add_stroke(r, vis, clip, seq);
}

void VectorExtractor::add_fill(const pdf::DrawRecord& r, Visibility vis, const ClipEntry* clip,
                               int64_t seq) {
  const double opacity = r.fill_opacity.value_or(1.0);
  if (opacity < MIN_OPACITY) return;
  Fill f;
  if (vis == Visibility::Inside) {
    size_t points = 0;
    for (const Subpaths::Run& run : sp_.runs)
      if (run.n >= 3) points += run.n;
    f.polys.reserve(points);
    for (size_t i = 0; i < sp_.size(); ++i)
      if (sp_.runs[i].n >= 3) to_mm(sp_.points(i), f.polys);
    f.evenodd = r.even_odd;
  } else {
    ++fills_clipped_;
    for (const Ring& ring : detail::clip_fill(sp_, r.even_odd, *clip)) to_mm(ring, f.polys);
    f.evenodd = true;
  }
  if (f.polys.empty()) return;
  for (const PointD& p : f.polys.points())
    if (!sane_mm(p.x, p.y)) {
      ++out_of_range_;
      return;
    }
  f.rgb = detail::rgb(r.fill).value_or(Rgb{0, 0, 0});
  f.seq = seq;
  f.layer = r.layer;
  f.opaque = opacity >= OPAQUE;
  fills_.push_back(std::move(f));
}

void VectorExtractor::add_stroke(const pdf::DrawRecord& r, Visibility vis, const ClipEntry* clip,
                                 int64_t seq) {
  if (r.stroke_opacity.value_or(1.0) < MIN_OPACITY) return;
  const int32_t sid = stroke_sid(r);
  if (vis == Visibility::Inside) {
    for (size_t i = 0; i < sp_.size(); ++i) {
      const auto p = sp_.points(i);
      for (size_t k = 0; k + 1 < p.size(); ++k) push_seg(p[k].x, p[k].y, p[k + 1].x, p[k + 1].y, sid, seq);
      if (sp_.runs[i].closed && p.size() > 2)
        push_seg(p.back().x, p.back().y, p[0].x, p[0].y, sid, seq);
    }
    return;
  }
  segs_.clear();
  for (size_t i = 0; i < sp_.size(); ++i) {
    const auto p = sp_.points(i);
    for (size_t k = 0; k + 1 < p.size(); ++k) segs_.push_back({p[k].x, p[k].y, p[k + 1].x, p[k + 1].y});
    if (sp_.runs[i].closed && p.size() > 2) segs_.push_back({p.back().x, p.back().y, p[0].x, p[0].y});
  }
  if (!clip->region) {
    for (const Seg& s : segs_)
      if (const auto c = detail::clip_seg(s.x0, s.y0, s.x1, s.y1, *clip->box))
        push_seg(c->x0, c->y0, c->x1, c->y1, sid, seq);
    return;
  }
  ++strokes_shape_clipped_;
  for (const Seg& s : detail::clip_segs_shape(segs_, clip->region.get(), clip->prepared.get()))
    push_seg(s.x0, s.y0, s.x1, s.y1, sid, seq);
}

PagePrimitives VectorExtractor::finish(SegmentForm form) {
  PagePrimitives out;
  out.geom = geom_;
  // Circles to the grid: the page mapping turns and moves but never scales
  // unevenly, so a radius only changes its unit. Circles outside the sane
  // range go like segments there.
  out.circles.reserve(circles_.size());
  for (size_t i = 0; i + 2 < circles_.size(); i += 3) {
    const auto [x, y] = geom_.pt(circles_[i], circles_[i + 1]);
    const double r = circles_[i + 2] * PT2MM;
    if (sane_mm(x, y) && sane_mm(r, r)) out.circles.insert(out.circles.end(), {x * Q, y * Q, r * Q});
  }
  out.laid = std::move(laid_);
  if (form == SegmentForm::Settled) settle_segments(out);
  out.styles = std::move(styles_);
  out.fills = std::move(fills_);
  out.stat = Json::object();
  out.stat["paths"] = paths_;
  out.stat["clipped_out"] = clipped_out_;
  out.stat["clips_shaped"] = clips_shaped_;
  out.stat["fills_clipped"] = fills_clipped_;
  out.stat["strokes_shape_clipped"] = strokes_shape_clipped_;
  out.stat["out_of_range"] = out_of_range_;
  if (progress_) (*progress_)("extract", 1.0);
  return out;
}

PagePrimitives extract_vectors(const pdf::Page& page, Progress* progress, bool on_circle) {
  return extract_vectors(page, progress, on_circle,
                         [&page](const DrawingSink& sink) { page.walk_drawings(sink); });
}

PagePrimitives extract_vectors(const pdf::Page& page, Progress* progress, bool on_circle,
                               const std::function<void(const DrawingSink&)>& walk, SegmentForm form) {
  TraceScope scope("extract_vectors");
  const PageGeom geom(page);
  int64_t estimate = 100000;  // when the content cannot be read
  size_t content = 0;
  try {
    content = page.content_length();
    estimate = std::max<int64_t>(1000, static_cast<int64_t>(content / 28));
  } catch (const pdf::Error&) {
  }
  VectorExtractor ex(geom, progress, estimate);
  ex.flatten_on_circle(on_circle);
  // Dense CAD pages spend 16 to 45 content bytes per segment: room for one
  // segment per 12 bytes saves the regrowth copies on the pages where they
  // hurt, up to 2M segments settled in place (64 MB of address space; laid,
  // twice as many fit).
  ex.reserve(std::min<size_t>(content / 12, size_t(1) << 21));
  walk([&ex](const pdf::DrawRecord& r) { ex.step(r); });
  return ex.finish(form);
}

// ================================================================ texts

namespace detail {

double natural_width(const std::string& text, double size, bool bold) {
  try {
    const double w = pdf::helvetica_width(text, size, bold);
    return std::isfinite(w) ? w : 0.0;
  } catch (const std::exception&) {
    return 0.0;
  }
}

TextResult text_items(const std::vector<pdf::TextBlock>& blocks, const PageGeom& geom) {
  TextResult out;
  auto& items = out.items;
  std::vector<const pdf::TextChar*> kept;
  for (const auto& block : blocks) {
    if (block.type != 0) continue;
    for (const auto& line : block.lines) {
      const double cx = line.dir.x, cy = line.dir.y;
      const auto [vx, vy] = geom.vec(cx, cy);
      const double rot = norm_deg(std::atan2(vy, vx) * 180.0 / std::numbers::pi);
      for (const auto& span : line.spans) {
        if (span.alpha == 0) continue;  // invisible text
        kept.clear();
        for (const auto& ch : span.chars)
          if (ch.c != '\n' && ch.c != '\r') kept.push_back(&ch);
        size_t b = 0, e = kept.size();
        while (b < e && is_blank(kept[b]->c)) ++b;
        while (e > b && is_blank(kept[e - 1]->c)) --e;
        if (b == e) continue;

        std::string text;
        bool unreadable = false, latin = true;
        for (size_t i = b; i < e; ++i) {
          int c = kept[i]->c;
          // Code points that cannot be written as UTF-8 are as unreadable
          // as the replacement character.
          if (c == 0xFFFD || !valid_code_point(c)) {
            unreadable = true;
            c = '?';
          }
          if (c >= 592) latin = false;
          utf8::append(text, static_cast<char32_t>(c));
        }
        if (unreadable) ++out.unreadable;
        if (!(span.size > 0)) continue;
        const double size = line.wmode == 0 ? body_size(span, *kept[b], cx, cy) : span.size;

        const pdf::TextChar& first = *kept[b];
        const pdf::TextChar& last = *kept[e - 1];
        const double adv = advance(last, cx, cy);
        TextItem t;
        std::tie(t.x, t.y) = geom.pt(first.origin.x, first.origin.y);
        const auto [x2, y2] = geom.pt(last.origin.x + cx * adv, last.origin.y + cy * adv);
        t.bold = contains_ci(span.font, "bold") || contains_ci(span.font, "black") ||
                 (span.flags & 16) != 0;
        t.h = size * 0.716 * PT2MM;
        const double length = std::hypot(x2 - t.x, y2 - t.y);
        if (latin) {
          const double natural = natural_width(text, size, t.bold) * PT2MM;
          if (natural > 0 && length > 0) {
            t.wf = length / natural;
            if (!(t.wf > 0.3 && t.wf < 3.0)) t.wf = 1.0;
          }
        }
        if (length > 0.3 * t.h && e - b > 1) {
          t.x2 = x2;
          t.y2 = y2;
        }
        t.text = std::move(text);
        t.rot = rot;
        t.rgb = {static_cast<int>((span.color >> 16) & 0xFF), static_cast<int>((span.color >> 8) & 0xFF),
                 static_cast<int>(span.color & 0xFF)};
        t.seq = static_cast<int64_t>(items.size());
        t.font = span.font;
        items.push_back(std::move(t));
      }
    }
  }
  return out;
}

}  // namespace detail

TextResult extract_text(const pdf::Page& page, const PageGeom& geom) {
  std::vector<pdf::TextBlock> blocks;
  try {
    blocks = page.stext(TEXT_OPTIONS);
  } catch (const pdf::Error&) {
    return {};
  }
  return detail::text_items(blocks, geom);
}

TextResult extract_text(const std::vector<pdf::TextBlock>& blocks, const PageGeom& geom) {
  return detail::text_items(blocks, geom);
}

}  // namespace plotmill
