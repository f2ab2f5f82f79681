// The strokes of each label: the unbroken run of short paths of one look
// painted next to it, inside the band along its baseline.
#include "core/labels/labels_imp.h"

#include "core/laid_segments.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace plotmill::labels_detail {
namespace {

// The band along a label's baseline, in font sizes: glyphs with their
// descenders, ascenders and an overbar, from a little before the origin to
// well past the invisible run (a stroke font sets wider than Helvetica).
constexpr double BAND_BELOW = 0.5, BAND_ABOVE = 1.5, BAND_BEFORE = 0.35;
constexpr double BAND_PAST_FACTOR = 2.0, BAND_PAST = 1.5;
// With the page's reach known, the strokes may pass it by this many font
// sizes.
constexpr double PAST_SLACK = 0.5;
// No path of a glyph is longer than this many font sizes.
constexpr double MAX_GLYPH = 1.6;
// A path further than this many font sizes from the strokes run so far
// belongs to something else (a label's arrow, a pin).
constexpr double MAX_GAP = 1.6;

struct Extent {
  double tmin = std::numeric_limits<double>::infinity(), tmax = -tmin, vmin = tmin, vmax = -tmin;
  void add(double t, double v) {
    tmin = std::min(tmin, t), tmax = std::max(tmax, t);
    vmin = std::min(vmin, v), vmax = std::max(vmax, v);
  }
};

class RunFinder {
 public:
  // `past`: how far past the origin the strokes may reach, in grid units.
  RunFinder(const PagePaths& paths, const Label& l, double past) : paths_(paths), l_(l), past_(past) {}

  // Takes path `i` into the run when it can be part of the label's strokes.
  bool take(size_t i) {
    const PathRun& p = paths_.paths()[i];
    if (!run_.paths.empty() && p.sid != sid_) return false;
    Extent e;
    for (size_t r = p.begin; r < p.end; ++r) {
      const auto s = paths_.row(r);
      e.add(l_.t(double(s[0]), double(s[1])), l_.v(double(s[0]), double(s[1])));
      e.add(l_.t(double(s[2]), double(s[3])), l_.v(double(s[2]), double(s[3])));
    }
    const double S = l_.size;
    if (e.vmin < -BAND_BELOW * S || e.vmax > BAND_ABOVE * S) return false;
    if (e.tmin < -BAND_BEFORE * S || e.tmax > past_) return false;
    const bool long_bar = l_.overbar && e.vmax - e.vmin < 0.1 * S && e.vmin > 0.6 * S;
    if (!long_bar && (e.tmax - e.tmin > MAX_GLYPH * S || e.vmax - e.vmin > MAX_GLYPH * S)) return false;
    if (!run_.paths.empty() && (e.tmin > ext_.tmax + MAX_GAP * S || e.tmax < ext_.tmin - MAX_GAP * S))
      return false;
    if (run_.paths.empty()) sid_ = p.sid;
    run_.paths.push_back(i);
    ext_.add(e.tmin, e.vmin);
    ext_.add(e.tmax, e.vmax);
    return true;
  }

  // The run, when it draws the label: it starts near the origin and covers
  // most of the invisible run.
  StrokeRun result() {
    if (run_.paths.empty()) return {};
    const double S = l_.size;
    if (ext_.tmin > 1.0 * S || ext_.tmax - ext_.tmin < 0.4 * l_.length) return {};
    std::sort(run_.paths.begin(), run_.paths.end());
    run_.tmin = ext_.tmin, run_.tmax = ext_.tmax, run_.vmin = ext_.vmin, run_.vmax = ext_.vmax;
    return std::move(run_);
  }

 private:
  const PagePaths& paths_;
  const Label& l_;
  double past_;
  int32_t sid_ = 0;
  StrokeRun run_;
  Extent ext_;
};

}  // namespace

PagePaths::PagePaths(const PagePrimitives& prim) : prim_(prim), laid_(!prim.laid.empty()) {
  if (laid_) {
    const LaidSegments& l = prim.laid;
    paths_.reserve(l.end.size());
    for (size_t r = 0; r < l.end.size(); ++r)
      paths_.push_back({l.seq[r], l.sid[r], r == 0 ? 0 : size_t(l.end[r - 1]), size_t(l.end[r])});
    return;
  }
  const size_t n = prim.sst.size();
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && prim.ssq[j] == prim.ssq[i] && prim.sst[j] == prim.sst[i]) ++j;
    paths_.push_back({prim.ssq[i], static_cast<int32_t>(prim.sst[i]), i, j});
    i = j;
  }
}

std::array<int64_t, 4> PagePaths::row(size_t i) const {
  if (laid_) {
    const int64_t a = prim_.laid.xy[2 * i], b = prim_.laid.xy[2 * i + 1];
    return {laid_detail::unpack_x(a), laid_detail::unpack_y(a), laid_detail::unpack_x(b), laid_detail::unpack_y(b)};
  }
  const int64_t* s = prim_.seg.data() + 4 * i;
  return {s[0], s[1], s[2], s[3]};
}

size_t PagePaths::first_after(int64_t seq) const {
  return static_cast<size_t>(
      std::upper_bound(paths_.begin(), paths_.end(), seq, [](int64_t s, const PathRun& p) { return s < p.seq; }) -
      paths_.begin());
}

std::vector<StrokeRun> stroke_runs(const std::vector<Label>& labels, const PagePaths& paths,
                                   const std::vector<int64_t>& fill_seqs, Side side, double reach) {
  std::vector<StrokeRun> runs(labels.size());
  const auto& all = paths.paths();
  constexpr int64_t NONE = std::numeric_limits<int64_t>::max();
  for (size_t k = 0; k < labels.size(); ++k) {
    const Label& l = labels[k];
    const double past = reach > 0 ? reach * l.length + PAST_SLACK * l.size
                                  : BAND_PAST_FACTOR * l.length + BAND_PAST * l.size;
    RunFinder finder(paths, l, past);
    if (side == Side::After) {
      // Up to the next label's span or the next fill.
      int64_t stop = k + 1 < labels.size() ? labels[k + 1].seq_first : NONE;
      const auto f = std::upper_bound(fill_seqs.begin(), fill_seqs.end(), l.seq_last);
      if (f != fill_seqs.end()) stop = std::min(stop, *f);
      for (size_t i = paths.first_after(l.seq_last); i < all.size() && all[i].seq < stop; ++i)
        if (!finder.take(i)) break;
    } else {
      int64_t stop = k > 0 ? labels[k - 1].seq_last : -1;
      const auto f = std::lower_bound(fill_seqs.begin(), fill_seqs.end(), l.seq_first);
      if (f != fill_seqs.begin()) stop = std::max(stop, *(f - 1));
      for (size_t i = paths.first_after(l.seq_first - 1); i-- > 0 && all[i].seq > stop;)
        if (all[i].seq < l.seq_first && !finder.take(i)) break;
    }
    runs[k] = finder.result();
  }
  return runs;
}

double median(std::vector<double>& v) {
  if (v.empty()) return 0;
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

}  // namespace plotmill::labels_detail
