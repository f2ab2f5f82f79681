// Entities on the preview. Wide polylines, donuts, circles and arcs are few
// and drawn one by one as they come; lines and plain polylines, usually
// almost all of a page, are collected per (colour, thickness) and drawn
// afterwards in a few large calls, so they lie on top of the rest.
#include "core/preview/preview_imp.h"
#include "core/rounding.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace plotmill::preview_imp {

namespace {

// OpenCV's largest line thickness.
constexpr int MAX_THICKNESS = 32767;

// The lines and plain polylines of one colour and thickness, their points
// back to back in fixed point.
struct Batch {
  cv::Scalar colour;
  int thickness = 1;
  std::vector<cv::Point> pts;
  std::vector<int> counts;  // points per polyline
};

// `v` rounded (halves to even) and held within lo..hi; NaN gives lo.
int held(double v, int lo, int hi) {
  if (!(v >= lo)) return lo;
  if (v >= hi) return hi;
  return static_cast<int>(round_even(v));
}

// Line thickness of a style, pixels: 2 for strokes wider than 1.6 pixels.
int thickness(const Style& st, double s) { return st.width_mm * s > 1.6 ? 2 : 1; }

// Appends the drawn points of a polyline record: its first vertex, then per
// segment (the closing one of a closed record included) the 12 arc points of
// a bulged segment or the segment's end vertex.
void append_points(const Entity& e, const View& view, std::vector<cv::Point>& out) {
  const size_t n = e.pts.size() / 2;
  if (n == 0) return;
  auto vertex = [&](size_t i) { return PointD{e.pts[2 * i], e.pts[2 * i + 1]}; };
  auto put = [&](PointD p) { out.push_back(view.fixed(p.x, p.y)); };
  put(vertex(0));
  const size_t segments = e.closed ? n : n - 1;
  for (size_t j = 0; j < segments; ++j) {
    const PointD end = vertex((j + 1) % n);
    const double b = j < e.bulges.size() ? e.bulges[j] : 0.0;
    if (b != 0.0)
      for_bulge_pts(vertex(j), end, b, BULGE_STEPS, put);
    else
      put(end);
  }
}

// An angle in degrees folded near 0..360 when it is far beyond: OpenCV
// brings arc angles into range 360 degrees at a time.
double folded(double deg) { return std::fabs(deg) > 720.0 ? std::fmod(deg, 360.0) : deg; }

void draw_donut(cv::Mat& canvas, const Entity& e, const View& view, const cv::Scalar& colour) {
  const cv::Point c = view.fixed(e.cx, e.cy);
  const double r = view.px(e.r), w = view.px(e.width);
  if (r - w / 2 <= 0.5)  // no visible hole: a disc
    cv::circle(canvas, c, held((r + w / 2) * ONE, 1, static_cast<int>(FIXED_LIMIT)), colour,
               cv::FILLED, cv::LINE_AA, SHIFT);
  else
    cv::circle(canvas, c, held(r * ONE, 1, static_cast<int>(FIXED_LIMIT)), colour,
               held(w, 1, MAX_THICKNESS), cv::LINE_AA, SHIFT);
}

void draw_arc(cv::Mat& canvas, const Entity& e, const View& view, const cv::Scalar& colour,
              int thick) {
  double a0 = e.start, a1 = e.end;
  if (!std::isfinite(a0) || !std::isfinite(a1)) return;
  a0 = folded(a0), a1 = folded(a1);
  if (a1 < a0) a1 += 360.0;
  const int r = held(view.px(e.r) * ONE, 1, static_cast<int>(FIXED_LIMIT));
  // Angles negated: the canvas's y axis points down.
  cv::ellipse(canvas, view.fixed(e.cx, e.cy), cv::Size(r, r), 0.0, -a1, -a0, colour, thick,
              cv::LINE_AA, SHIFT);
}

// The batch of (colour, thickness), made on first use; batches keep the
// order in which their pairs first appeared.
Batch& batch_of(std::vector<Batch>& batches, const cv::Scalar& colour, int thick) {
  for (Batch& b : batches)
    if (b.colour == colour && b.thickness == thick) return b;
  batches.push_back(Batch{colour, thick, {}, {}});
  return batches.back();
}

void draw_batches(cv::Mat& canvas, const std::vector<Batch>& batches) {
  std::vector<const cv::Point*> starts;
  for (const Batch& b : batches) {
    starts.clear();
    const cv::Point* at = b.pts.data();
    for (int n : b.counts) starts.push_back(at), at += n;
    for (size_t i = 0; i < starts.size(); i += MAX_BATCH) {
      const size_t k = std::min(MAX_BATCH, starts.size() - i);
      cv::polylines(canvas, starts.data() + i, b.counts.data() + i, static_cast<int>(k), false,
                    b.colour, b.thickness, cv::LINE_AA, SHIFT);
    }
  }
}

}  // namespace

void draw_entities(cv::Mat& canvas, const EntitySet& entities, const std::vector<Style>& styles,
                   const View& view) {
  std::vector<Batch> batches;
  std::vector<cv::Point> scratch;  // one wide polyline's points
  for (const auto& [sid, records] : entities) {
    if (records.empty()) continue;
    const Style& st = styles.at(static_cast<size_t>(sid));
    const cv::Scalar colour = scalar(st.rgb);
    const int thick = thickness(st, view.s);
    Batch* batch = nullptr;  // looked up once per style, on its first line
    for (const Entity& e : records) {
      switch (e.kind) {
        case EntityKind::Line:
          if (!batch) batch = &batch_of(batches, colour, thick);
          batch->pts.push_back(view.fixed(e.x1, e.y1));
          batch->pts.push_back(view.fixed(e.x2, e.y2));
          batch->counts.push_back(2);
          break;
        case EntityKind::Pl: {
          if (!batch) batch = &batch_of(batches, colour, thick);
          const size_t before = batch->pts.size();
          append_points(e, view, batch->pts);
          if (batch->pts.size() > before) batch->counts.push_back(static_cast<int>(batch->pts.size() - before));
          break;
        }
        case EntityKind::Wpl: {
          scratch.clear();
          append_points(e, view, scratch);
          if (scratch.empty()) break;
          const cv::Point* p = scratch.data();
          const int n = static_cast<int>(scratch.size());
          cv::polylines(canvas, &p, &n, 1, false, colour, held(view.px(e.width), 1, MAX_THICKNESS),
                        cv::LINE_AA, SHIFT);
          break;
        }
        case EntityKind::Donut: draw_donut(canvas, e, view, colour); break;
        case EntityKind::Circle:
          cv::circle(canvas, view.fixed(e.cx, e.cy),
                     held(view.px(e.r) * ONE, 1, static_cast<int>(FIXED_LIMIT)), colour, thick,
                     cv::LINE_AA, SHIFT);
          break;
        case EntityKind::Arc: draw_arc(canvas, e, view, colour, thick); break;
      }
    }
  }
  draw_batches(canvas, batches);
}

}  // namespace plotmill::preview_imp
