// Overpaint removal: the parts of lines painted over, on the same straight
// line, by a later line of another style at least as wide go. Alone, or
// fused with the collinear merge (merge.cpp) over one shared sort by line.
#include "core/clean/clean_imp.h"
#include "core/rounding.h"
#include "core/rows.h"

#include <numeric>
#include <tuple>

namespace plotmill {

using namespace clean_imp;

namespace detail {

void sub_iv_into(const Intervals& pieces, const Intervals& lst, Intervals& out) {
  out.clear();
  for (const auto& [lo, hi] : pieces) {
    auto it = std::lower_bound(lst.begin(), lst.end(), Interval{lo, lo});
    if (it != lst.begin() && std::prev(it)->second > lo) --it;
    int64_t cur = lo;
    for (; it != lst.end() && it->first < hi; ++it) {
      if (it->first > cur) out.push_back({cur, std::min(it->first, hi)});
      cur = std::max(cur, it->second);
      if (cur >= hi) break;
    }
    if (cur < hi) out.push_back({cur, hi});
  }
}

Intervals sub_iv(const Intervals& pieces, const Intervals& lst) {
  Intervals out;
  sub_iv_into(pieces, lst, out);
  return out;
}

void add_iv(Intervals& lst, int64_t lo, int64_t hi) {
  auto it = std::lower_bound(lst.begin(), lst.end(), Interval{lo, lo});
  if (it != lst.begin() && std::prev(it)->second >= lo) --it;
  auto first = it;
  for (; it != lst.end() && it->first <= hi; ++it) {
    lo = std::min(lo, it->first);
    hi = std::max(hi, it->second);
  }
  if (first == it) {
    lst.insert(first, {lo, hi});
  } else {
    *first = {lo, hi};
    lst.erase(first + 1, it);
  }
}

}  // namespace detail

namespace {

// The overpaint walk along one line: the segments come latest paint first;
// each loses what later paint of another, at least as wide (3 grid units of
// slack) style covers, and then adds its whole interval to its own style's
// coverage.
class LineWalk {
 public:
  explicit LineWalk(const std::vector<int64_t>& wid_units) : wid_(wid_units) {}

  void start_line() {
    for (size_t c = 0; c < active_; ++c) pool_[c].iv.clear();
    active_ = 0;
  }

  // Segment row r of style s with positions ta, tb: calls emit(row, whole)
  // for the unchanged row or each remaining piece (ascending position);
  // returns false when nothing is left of it.
  template <class Emit>
  bool step(const int64_t* r, int64_t s, int64_t ta, int64_t tb, Emit&& emit) {
    const int64_t a = std::min(ta, tb), b = std::max(ta, tb);
    pieces_.assign(1, {a, b});
    const int64_t ws = width(s);
    for (size_t c = 0; c < active_ && !pieces_.empty(); ++c) {
      if (pool_[c].st == s || width(pool_[c].st) < ws - 3) continue;
      detail::sub_iv_into(pieces_, pool_[c].iv, rest_);
      pieces_.swap(rest_);
    }
    const bool left = !pieces_.empty();
    if (pieces_.size() == 1 && pieces_[0] == detail::Interval{a, b}) {
      emit(r, true);
    } else {
      // A piece runs from its lower to its higher position.
      const double span = tb == ta ? 1.0 : static_cast<double>(tb - ta);
      const double x1 = static_cast<double>(r[0]), y1 = static_cast<double>(r[1]);
      const double ddx = static_cast<double>(r[2] - r[0]), ddy = static_cast<double>(r[3] - r[1]);
      for (const auto& [lo, hi] : pieces_) {
        const double fa = static_cast<double>(lo - ta) / span;
        const double fb = static_cast<double>(hi - ta) / span;
        const int64_t row[4] = {round_even(x1 + fa * ddx), round_even(y1 + fa * ddy),
                                round_even(x1 + fb * ddx), round_even(y1 + fb * ddy)};
        emit(row, false);
      }
    }
    // Paint that is itself covered still hides what lies under it.
    size_t c = 0;
    while (c < active_ && pool_[c].st != s) ++c;
    if (c == active_) {
      if (active_ == pool_.size()) pool_.push_back({s, {}});
      pool_[active_++].st = s;
    }
    detail::add_iv(pool_[c].iv, a, b);
    return left;
  }

 private:
  int64_t width(int64_t st) const {
    return st >= 0 && static_cast<size_t>(st) < wid_.size() ? wid_[st] : 0;
  }
  struct Coverage {
    int64_t st;
    detail::Intervals iv;
  };
  const std::vector<int64_t>& wid_;
  std::vector<Coverage> pool_;  // coverage per style in order of entry; buffers kept
  size_t active_ = 0;
  detail::Intervals pieces_, rest_;
};

}  // namespace

OverpaintResult remove_overpainted(Segments segs, const std::vector<int64_t>& wid_units) {
  OverpaintResult res;
  const size_t n = segs.size();
  if (n < 2) {
    res.segs = std::move(segs);
    return res;
  }
  // One sort gives the groups in ascending (kind, angle key, offset) and,
  // within a group, the walking order: latest paint first, ties in input
  // order. A group is walked when it holds two or more styles.
  BigVec<uint32_t> order;  // walked segments in walking order
  std::vector<size_t> group_end;
  BigVec<uint8_t> aside(n, 1);
  BigVec<int64_t> t1, t2;
  {
    PackedKeys K = packed_keys(segs.seg);
    const rows::RowPacker pk(n, {{K.ka.data()}, {K.off.data()}, {segs.ssq.data(), 1, true}});
    const BigVec<rows::KV> sorted = rows::sorted_rows(n, pk);
    for (size_t a = 0; a < n;) {
      const size_t ia = static_cast<size_t>(sorted[a].v);
      size_t b = a + 1;
      bool styles2 = false;
      for (; b < n; ++b) {
        const size_t ib = static_cast<size_t>(sorted[b].v);
        const bool same = pk.exact() ? rows::same_above(sorted[a], sorted[b], pk.off[1])
                                     : K.ka[ib] == K.ka[ia] && K.off[ib] == K.off[ia];
        if (!same) break;
        styles2 |= segs.sst[ib] != segs.sst[ia];
      }
      if (styles2) {
        for (size_t j = a; j < b; ++j) {
          order.push_back(static_cast<uint32_t>(sorted[j].v));
          aside[order.back()] = 0;
        }
        group_end.push_back(order.size());
      }
      a = b;
    }
    if (order.empty()) {
      res.segs = std::move(segs);
      return res;
    }
    t1 = std::move(K.t1);
    t2 = std::move(K.t2);
  }

  // The walked rows, copied in walking order; the others stay in place, in
  // input order, and the walk appends after them.
  const size_t nw = order.size();
  BigVec<int64_t> W(8 * nw);  // x1, y1, x2, y2, style, paint order, t1, t2
  for (size_t p = 0; p < nw; ++p) {
    const size_t j = order[p];
    int64_t* w = &W[8 * p];
    copy4(&segs.seg[4 * j], w);
    w[4] = segs.sst[j];
    w[5] = segs.ssq[j];
    w[6] = t1[j];
    w[7] = t2[j];
  }
  order = {};
  t1 = {};
  t2 = {};
  compact(segs, aside);
  aside = {};

  LineWalk walk(wid_units);
  size_t p = 0;
  for (size_t gend : group_end) {
    walk.start_line();
    for (; p < gend; ++p) {
      const int64_t* r = &W[8 * p];
      const int64_t st = r[4], sq = r[5];
      const bool left = walk.step(r, st, r[6], r[7], [&](const int64_t* row, bool) {
        push_seg(segs, row, st, sq);
      });
      res.removed += !left;
    }
  }
  res.segs = std::move(segs);
  return res;
}

// -------------------------------------------- overpaint fused with merge

namespace {

// A row with its merge data. `tie` is the row's place in the output of the
// overpaint stage: kept rows in input order first, then the walked ones.
struct Row {
  int64_t r[4];
  int64_t st, sq, t1, t2, tie;
};
struct Merged {
  int64_t r[4];
  int64_t st, sq;
};
// A line of the output: its key and where its merged rows begin.
struct Line {
  int64_t ka, off;
  size_t begin;
};
// Pieces whose own key names another line than the one they were cut on.
struct Stray {
  int64_t ka, off;
  Row row;
};

// Merge runs over rows of one line sorted by (style, t1, tie).
template <class RowAt>
void merge_runs(size_t cnt, RowAt&& row_at, BigVec<Merged>& dst) {
  for (size_t a = 0; a < cnt;) {
    const Row f = row_at(a);
    int64_t tmax = f.t2, sq = f.sq, ex = f.r[2], ey = f.r[3];
    size_t b = a + 1;
    for (; b < cnt; ++b) {
      const Row g = row_at(b);
      if (g.st != f.st || g.t1 > tmax) break;
      if (g.t2 > tmax) {
        tmax = g.t2;
        ex = g.r[2];
        ey = g.r[3];
      }
      sq = std::max(sq, g.sq);
    }
    dst.push_back({{f.r[0], f.r[1], ex, ey}, f.st, sq});
    a = b;
  }
}

constexpr auto by_style_pos = [](const Row& x, const Row& y) {
  return std::tie(x.st, x.t1, x.tie) < std::tie(y.st, y.t1, y.tie);
};

inline bool reversed(const int64_t* r) { return r[0] > r[2] || (r[0] == r[2] && r[1] > r[3]); }

// The lines that need more than a plain merge: several styles (walked for
// overpaint first) or rows the merge stage turns. What is left of such a
// line goes to the merge as the merge stage would key it: rows whose key
// names another line become strays. One object serves all lines of a page,
// keeping its buffers.
class LineMerge {
 public:
  LineMerge(size_t n, const std::vector<int64_t>& wid_units) : n_(n), walk_(wid_units) {}

  // Merges line (ka, off) of the rows in `group` (sorted by style, position
  // and input order) into `out`; `one_style` when they share one style.
  void run(int64_t ka, int64_t off, bool one_style, BigVec<Merged>& out) {
    ka_ = ka;
    off_ = off;
    kept_.clear();
    if (one_style) {
      for (const Row& g : group) keep(g, false);
    } else {
      // Walk the line latest paint first (ties in input order).
      worder_.resize(group.size());
      std::iota(worder_.begin(), worder_.end(), 0);
      std::sort(worder_.begin(), worder_.end(), [&](size_t x, size_t y) {
        return group[x].sq != group[y].sq ? group[x].sq > group[y].sq : group[x].tie < group[y].tie;
      });
      walk_.start_line();
      for (size_t q : worder_) {
        const Row& g = group[q];
        const bool left = walk_.step(g.r, g.st, g.t1, g.t2, [&](const int64_t* r, bool whole) {
          const int64_t tie = static_cast<int64_t>(n_) + walked_out_++;
          keep(Row{{r[0], r[1], r[2], r[3]}, g.st, g.sq, g.t1, g.t2, tie}, !whole);
        });
        removed += !left;
      }
    }
    std::sort(kept_.begin(), kept_.end(), by_style_pos);
    merge_runs(kept_.size(), [&](size_t q) { return kept_[q]; }, out);
  }

  std::vector<Row> group;      // the rows of the line to run
  std::vector<Stray> strays;   // rows that left their line, all lines so far
  int64_t removed = 0;         // rows painted over entirely

 private:
  // A row as the merge stage takes it: oriented, and keyed afresh when it
  // was turned or newly cut; it stays with this line only when its key
  // still names it. A short oblique keeps a key of its own.
  void keep(Row k, bool fresh) {
    const bool turn = reversed(k.r);
    if (turn) {
      std::swap(k.r[0], k.r[2]);
      std::swap(k.r[1], k.r[3]);
    }
    if (!turn && !fresh) {
      kept_.push_back(k);
      return;
    }
    const LineKey lk = line_key(k.r, 0);
    k.t1 = lk.t1;
    k.t2 = lk.t2;
    const bool short_line = ka_ < kind_angle(2, -1'000'000'000 + 1);
    int64_t pka = kind_angle(lk.kind, lk.akey);
    if (lk.kind == 2 && lk.akey <= -1'000'000'000) {
      if (!fresh && short_line) {  // the same short row, turned: still its own line
        kept_.push_back(k);
        return;
      }
      // A new short piece comes after all input rows in the merge stage's
      // input, so its own key lies below theirs.
      pka = kind_angle(2, -1'000'000'000 - static_cast<int64_t>(n_) - k.tie);
    }
    if (pka == ka_ && lk.off == off_)
      kept_.push_back(k);
    else
      strays.push_back({pka, lk.off, k});
  }

  size_t n_;  // input rows
  LineWalk walk_;
  int64_t ka_ = 0, off_ = 0;  // the line being run
  std::vector<Row> kept_;
  std::vector<size_t> worder_;
  int64_t walked_out_ = 0;  // pieces the walks gave so far
};

// Strays merge among themselves, line by line, and their lines are
// interleaved with `lines` (both ascend) in `out`. False, with nothing
// changed, when a stray lies on a line that has rows of its own: that needs
// the two stages.
bool merge_strays(std::vector<Stray>& strays, std::vector<Line>& lines, BigVec<Merged>& out) {
  std::sort(strays.begin(), strays.end(), [&](const Stray& x, const Stray& y) {
    return std::tie(x.ka, x.off) != std::tie(y.ka, y.off) ? std::tie(x.ka, x.off) < std::tie(y.ka, y.off)
                                                          : by_style_pos(x.row, y.row);
  });
  BigVec<Merged> sout;
  std::vector<Line> slines;
  for (size_t a = 0; a < strays.size();) {
    size_t b = a + 1;
    while (b < strays.size() && strays[b].ka == strays[a].ka && strays[b].off == strays[a].off) ++b;
    const auto at = std::lower_bound(lines.begin(), lines.end(), strays[a], [](const Line& l, const Stray& x) {
      return std::tie(l.ka, l.off) < std::tie(x.ka, x.off);
    });
    if (at != lines.end() && at->ka == strays[a].ka && at->off == strays[a].off) return false;
    slines.push_back({strays[a].ka, strays[a].off, sout.size()});
    merge_runs(b - a, [&](size_t q) { return strays[a + q].row; }, sout);
    a = b;
  }
  // Both line lists ascend: interleave them line by line.
  BigVec<Merged> all;
  all.reserve(out.size() + sout.size());
  std::vector<Line> alll;
  size_t i = 0, j = 0;
  auto take = [&](const std::vector<Line>& ls, size_t k, const BigVec<Merged>& src) {
    const size_t end = k + 1 < ls.size() ? ls[k + 1].begin : src.size();
    alll.push_back({ls[k].ka, ls[k].off, all.size()});
    all.insert(all.end(), src.begin() + static_cast<ptrdiff_t>(ls[k].begin),
               src.begin() + static_cast<ptrdiff_t>(end));
  };
  while (i < lines.size() || j < slines.size()) {
    const bool main_first =
        j == slines.size() ||
        (i < lines.size() && std::tie(lines[i].ka, lines[i].off) < std::tie(slines[j].ka, slines[j].off));
    if (main_first)
      take(lines, i++, out);
    else
      take(slines, j++, sout);
  }
  out.swap(all);
  lines.swap(alll);
  return true;
}

// Line-major to style-major: a stable counting sort by style gives the
// order of the merge stage (style, line, position), written over `segs`.
void write_style_major(BigVec<Merged>& out, Segments& segs) {
  const size_t m = out.size();
  int64_t smax = 0, smin = 0;
  for (const Merged& r : out) {
    smax = std::max(smax, r.st);
    smin = std::min(smin, r.st);
  }
  resize_segs(segs, m);
  auto put = [&](size_t w, const Merged& r) {
    copy4(r.r, &segs.seg[4 * w]);
    segs.sst[w] = r.st;
    segs.ssq[w] = r.sq;
  };
  if (smin >= 0 && smax < (int64_t{1} << 24)) {
    std::vector<size_t> start(static_cast<size_t>(smax) + 2, 0);
    for (const Merged& r : out) ++start[static_cast<size_t>(r.st) + 1];
    for (size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
    for (const Merged& r : out) put(start[static_cast<size_t>(r.st)]++, r);
  } else {
    std::stable_sort(out.begin(), out.end(), [](const Merged& x, const Merged& y) { return x.st < y.st; });
    for (size_t w = 0; w < m; ++w) put(w, out[w]);
  }
}

}  // namespace

namespace detail {

OverpaintResult overpaint_merge(Segments segs, const std::vector<int64_t>& wid_units) {
  const size_t n = segs.size();
  auto one_by_one = [&] {
    OverpaintResult o = remove_overpainted(std::move(segs), wid_units);
    o.segs = merge_collinear(std::move(o.segs));
    return o;
  };
  if (n < 2) return one_by_one();

  // Sorted by line, style, position and input order. The input is read-only
  // until the end, so that a case the shared sort cannot settle can still go
  // through the two stages.
  PackedKeys K = packed_keys(segs.seg);
  const rows::RowPacker pk(n, {{K.ka.data()}, {K.off.data()}, {segs.sst.data()}, {K.t1.data()}});
  const BigVec<rows::KV> sorted = rows::sorted_rows(n, pk);
  auto same_line = [&](size_t x, size_t y) {
    const size_t i = static_cast<size_t>(sorted[x].v), j = static_cast<size_t>(sorted[y].v);
    return pk.exact() ? rows::same_above(sorted[x], sorted[y], pk.off[1])
                      : K.ka[i] == K.ka[j] && K.off[i] == K.off[j];
  };
  auto input_row = [&](size_t i) {
    const int64_t* r = &segs.seg[4 * i];
    return Row{{r[0], r[1], r[2], r[3]}, segs.sst[i], segs.ssq[i], K.t1[i], K.t2[i],
               static_cast<int64_t>(i)};
  };
  // Rows are read in sorted order, scattered over the arrays: ask for them
  // a little ahead.
  size_t ahead = 0;
  auto prefetch_to = [&](size_t end) {
    for (end = std::min(end, n); ahead < end; ++ahead) {
      const size_t i = static_cast<size_t>(sorted[ahead].v);
      __builtin_prefetch(&segs.seg[4 * i]);
      __builtin_prefetch(&segs.sst[i]);
      __builtin_prefetch(&segs.ssq[i]);
      __builtin_prefetch(&K.t1[i]);
      __builtin_prefetch(&K.t2[i]);
    }
  };

  BigVec<Merged> out;
  out.reserve(n);
  std::vector<Line> lines;
  LineMerge lm(n, wid_units);
  for (size_t a = 0; a < n;) {
    size_t b = a + 1;
    while (b < n && same_line(a, b)) ++b;
    prefetch_to(b + 32);
    const size_t ia = static_cast<size_t>(sorted[a].v), ib = static_cast<size_t>(sorted[b - 1].v);
    const int64_t ka = K.ka[ia], off = K.off[ia];
    lines.push_back({ka, off, out.size()});
    const bool one_style = segs.sst[ia] == segs.sst[ib];
    bool canonical = true;
    for (size_t q = a; q < b && canonical; ++q) canonical = !reversed(&segs.seg[4 * sorted[q].v]);
    if (one_style && canonical) {
      // One style on this line, as the merge stage sees it: merge straight
      // away.
      merge_runs(
          b - a, [&](size_t q) { return input_row(static_cast<size_t>(sorted[a + q].v)); }, out);
      a = b;
      continue;
    }
    lm.group.clear();
    for (size_t q = a; q < b; ++q) lm.group.push_back(input_row(static_cast<size_t>(sorted[q].v)));
    lm.run(ka, off, one_style, out);
    a = b;
  }
  if (!lm.strays.empty() && !merge_strays(lm.strays, lines, out)) return one_by_one();

  write_style_major(out, segs);
  OverpaintResult res;
  res.segs = std::move(segs);
  res.removed = lm.removed;
  return res;
}

}  // namespace detail
}  // namespace plotmill
