// Wide recovery of a page: which fills are offered to the recognisers, the
// grouping of half pieces into donuts, and the page's primitives reduced by
// what was recognised.
#include "core/wide.h"
#include "core/laid_segments.h"
#include "core/page_geom.h"
#include "core/progress.h"
#include "core/rounding.h"
#include "core/wide/wide_imp.h"
#include "platform/bigmem.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <tuple>

namespace plotmill {
namespace {

// Fills closer in paint order than this may be halves of one donut.
constexpr int64_t HALF_SEQ_GAP = 8;
// Growth of a half piece's box when looking for its neighbours (mm).
constexpr double HALF_TOUCH = 0.001;
// Fills examined between two progress calls.
constexpr size_t PROGRESS_EVERY = 2048;

// What the recognisers look at: one fill, or a run of fills of one triangle
// each that continue one another as a strip or a fan (a printer driver that
// re-prints a plot may write every triangle of a strip as a fill of its
// own). Fills first .. last, in fill order.
struct Candidate {
  size_t first = 0, last = 0;
  int64_t seq = 0;        // the largest paint order of its fills
  int64_t seq_first = 0;  // the paint order of its first fill
};

// A donut while recovery runs, with the candidates it replaces.
struct DonutDraft {
  DonutItem item;
  std::vector<size_t> parts;
};

// An opaque fill that is not white, small enough and of usable coordinates.
bool considered(const Fill& f) {
  if (!f.opaque || std::min({f.rgb[0], f.rgb[1], f.rgb[2]}) >= 250) return false;
  size_t n = 0;
  for (const auto r : f.polys) {
    n += r.size();
    if (n > wide_imp::MAX_FILL_POINTS || !wide_imp::usable(r)) return false;
  }
  return true;
}

// Whether fill b, painted right after fill a, continues a's single triangle
// as the next triangle of a strip (kind 1) or of a fan (kind 2); 0 if not.
int continues(const Fill& a, const Fill& b) {
  if (a.polys.size() != 1 || b.polys.size() != 1 || a.polys[0].size() != 3 || b.polys[0].size() != 3 ||
      b.seq != a.seq + 1 || a.rgb != b.rgb || a.layer != b.layer || a.evenodd != b.evenodd)
    return 0;
  const std::span<const PointD> p = a.polys[0], t = b.polys[0];
  if (!detail::same(t[0], p[1])) return 0;
  if (detail::same(t[1], p[2])) return 1;
  if (detail::same(t[2], p[2])) return 2;
  return 0;
}

// The candidates of the considered fills, in fill order.
std::vector<Candidate> candidates(const std::vector<Fill>& fills) {
  std::vector<Candidate> out;
  int kind = 0;  // of the run the last candidate is, 0 when no run
  for (size_t i = 0; i < fills.size(); ++i) {
    if (!considered(fills[i])) continue;
    if (!out.empty() && out.back().last + 1 == i) {
      const int k = continues(fills[i - 1], fills[i]);
      if (k != 0 && (kind == 0 || kind == k)) {
        out.back().last = i;
        out.back().seq = fills[i].seq;
        kind = k;
        continue;
      }
    }
    out.push_back({i, i, fills[i].seq, fills[i].seq});
    kind = 0;
  }
  return out;
}

// The rings of a candidate: a fill's own, or a run's triangles in order.
const Rings& rings_of(const std::vector<Fill>& fills, const Candidate& c, Rings& scratch) {
  if (c.first == c.last) return fills[c.first].polys;
  scratch.clear();
  for (size_t i = c.first; i <= c.last; ++i) scratch.push_back(fills[i].polys[0]);
  return scratch;
}

// Whether a box is small enough to hold a disc of at most `max_r`: the
// outline of an accepted disc lies within max(8 % of r, 0.02 mm) of its
// circle.
bool may_be_donut(const wide_imp::Box4& b, double max_r) {
  const double side = 2 * (max_r + std::max(0.08 * max_r, 0.02)) + 1e-9;
  return b.x1 - b.x0 <= side && b.y1 - b.y0 <= side;
}

// Union–find over 0 .. n-1 with path halving; a root is the smallest member.
class Components {
 public:
  explicit Components(size_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), size_t{0}); }
  size_t find(size_t a) {
    while (parent_[a] != a) a = parent_[a] = parent_[parent_[a]];
    return a;
  }
  void unite(size_t a, size_t b) {
    a = find(a), b = find(b);
    if (a != b) parent_[std::max(a, b)] = std::min(a, b);
  }

 private:
  std::vector<size_t> parent_;
};

// Donuts made of several strips of one colour and layer that the wide test
// refused (a plotter may write a donut as two half pieces): strips whose
// boxes touch and whose paint orders are close form components; a component
// whose united area is a disc or ring becomes a donut. `members` are
// candidate positions in fill order.
void half_piece_donuts(const std::vector<Fill>& fills, const std::vector<Candidate>& cands,
                       const std::vector<const Area*>& area, const std::vector<size_t>& members,
                       double max_r, std::vector<uint8_t>& used, std::vector<DonutDraft>& out) {
  std::vector<wide_imp::Box4> boxes;
  boxes.reserve(members.size());
  for (size_t c : members) boxes.push_back(wide_imp::bounds_of(*area[c]));
  Components comp(members.size());
  auto touch = [&](size_t a, size_t o) {
    const wide_imp::Box4 &b = boxes[a], &q = boxes[o];
    return q.x0 <= b.x1 + HALF_TOUCH && b.x0 - HALF_TOUCH <= q.x1 && q.y0 <= b.y1 + HALF_TOUCH &&
           b.y0 - HALF_TOUCH <= q.y1;
  };
  auto finite = [](const wide_imp::Box4& b) {
    return std::isfinite(b.x0) && std::isfinite(b.y0) && std::isfinite(b.x1) && std::isfinite(b.y1);
  };
  // Partners are within HALF_SEQ_GAP in paint order: walked in that order,
  // a member's partners are the few that follow it. Members come in fill
  // order, which is paint order; the sort only guards other input.
  const auto seq = [&](size_t a) { return cands[members[a]].seq; };
  std::vector<size_t> order(members.size());
  std::iota(order.begin(), order.end(), size_t{0});
  if (!std::is_sorted(order.begin(), order.end(), [&](size_t a, size_t b) { return seq(a) < seq(b); }))
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return seq(a) < seq(b); });
  for (size_t k = 0; k < order.size(); ++k) {
    const size_t a = order[k];
    if (!finite(boxes[a])) continue;
    const int64_t last = seq(a) + HALF_SEQ_GAP;
    for (size_t j = k + 1; j < order.size() && seq(order[j]) <= last; ++j)
      if (finite(boxes[order[j]]) && touch(a, order[j])) comp.unite(a, order[j]);
  }
  // Components in order of their first member (a root is its smallest
  // member), members ascending: each member is linked after the last one
  // of its component, which comes before it.
  constexpr size_t NONE = SIZE_MAX;
  std::vector<size_t> next(members.size(), NONE), tail(members.size());
  for (size_t a = 0; a < members.size(); ++a) {
    const size_t r = comp.find(a);
    if (r != a) next[tail[r]] = a;
    tail[r] = a;
  }
  std::vector<size_t> g;
  std::vector<const Area*> parts;
  for (size_t root = 0; root < members.size(); ++root) {
    if (comp.find(root) != root || next[root] == NONE) continue;  // not a root, or alone
    g.clear();
    for (size_t a = root; a != NONE; a = next[a]) g.push_back(a);
    wide_imp::Box4 box = boxes[g[0]];
    for (size_t a : g)
      box = {std::min(box.x0, boxes[a].x0), std::min(box.y0, boxes[a].y0), std::max(box.x1, boxes[a].x1),
             std::max(box.y1, boxes[a].y1)};
    if (!may_be_donut(box, max_r)) continue;
    parts.clear();
    for (size_t a : g) parts.push_back(area[members[a]]);
    const auto d = shape_to_donut(detail::unite(parts), max_r);
    if (!d) continue;
    const Fill& first = fills[cands[members[g[0]]].first];
    DonutDraft dd{{{d->cx, d->cy}, d->ro, d->ri, first.rgb, 0, first.layer}, {}};
    for (size_t a : g) {
      const size_t c = members[a];
      dd.item.seq = std::max(dd.item.seq, cands[c].seq);
      dd.parts.push_back(c);
      for (size_t i = cands[c].first; i <= cands[c].last; ++i) used[i] = 1;
    }
    out.push_back(std::move(dd));
  }
}

// The page's fills without those used, order kept.
void keep_unused(std::vector<Fill>& fills, const std::vector<uint8_t>& used) {
  const size_t k = static_cast<size_t>(std::count(used.begin(), used.end(), uint8_t{0}));
  if (k < fills.size() / 2) {
    // Strips are most of a plotter sheet's fills. The few kept are copied,
    // not moved: their copies are made while the replaced fills still hold
    // their blocks, so they land elsewhere, and the blocks of all the fills
    // read go back together, in large runs that what follows can use
    // rather than in gaps between kept ones (fresh memory costs a page
    // fault per page first touched).
    std::vector<Fill> kept;
    kept.reserve(k);
    for (size_t i = 0; i < fills.size(); ++i)
      if (!used[i]) kept.push_back(fills[i]);
    fills = std::move(kept);
    return;
  }
  size_t n = 0;
  for (size_t i = 0; i < fills.size(); ++i)
    if (!used[i]) {
      if (n != i) fills[n] = std::move(fills[i]);
      ++n;
    }
  fills.resize(n);
  if (n < fills.capacity() / 2) fills.shrink_to_fit();
}


// The recovery of one page: the candidates examined one by one into wide
// pieces, donuts and strips left over, then the half pieces, the fills
// replaced, the joined pieces and the hairlines.
class Recovery {
 public:
  Recovery(PagePrimitives& prim, double max_r) : prim_(prim), fills_(prim.fills), max_r_(max_r) {
    cands_ = candidates(fills_);
    built_.reserve(cands_.size());
    area_.assign(cands_.size(), nullptr);
    used_.assign(fills_.size(), 0);
    pieces_.reserve(cands_.size());
    donuts_.reserve(cands_.size());
    grid_at_.assign(cands_.size() + 1, 0);
  }

  // Every candidate, in fill order.
  void examine_all(ProgressFn progress) {
    for (size_t c = 0; c < cands_.size(); grid_at_[++c] = strip_grid_.size()) {
      if (progress && c % PROGRESS_EVERY == 0) (*progress)("extract", 1.0);
      examine(c);
    }
  }

  // The donuts of half pieces, then the fills replaced taken from the page;
  // returns how many were.
  size_t replace_used() {
    for (const auto& members : groups_) half_piece_donuts(fills_, cands_, area_, members, max_r_, used_, donuts_);

    // The fills replaced are done with: on a plotter sheet they are most of
    // the page's fills, and what follows (hairline removal above all) needs
    // the most memory of recovery. Their areas and paint orders stay; the
    // candidates' fill positions no longer hold from here on.
    size_t replaced = 0;
    for (uint8_t u : used_) replaced += u;
    if (replaced > 0) keep_unused(prim_.fills, used_);
    return replaced;
  }

  // What was painted around the discs found, for joining pieces across
  // round joints: before the fills replaced leave the page.
  void note_joints() {
    detail::RoundJoints& j = joints_.emplace();
    std::vector<uint8_t> disc_fill(fills_.size(), 0);
    for (size_t k = 0; k < donuts_.size(); ++k) {
      const DonutDraft& d = donuts_[k];
      if (d.parts.size() != 1 || d.item.ri != 0) continue;
      const Candidate& c = cands_[d.parts[0]];
      j.discs.push_back({d.item.c, 2 * d.item.ro, d.item.rgb, d.item.layer, c.seq_first, c.seq, k});
      for (size_t i = c.first; i <= c.last; ++i) disc_fill[i] = 1;
    }
    for (size_t i = 0; i < fills_.size(); ++i)
      if (!disc_fill[i]) j.fills.push_back(fills_[i].seq);
    std::sort(j.fills.begin(), j.fills.end());
    std::sort(j.discs.begin(), j.discs.end(),
              [](const detail::JointDisc& a, const detail::JointDisc& b) { return a.seq_first < b.seq_first; });
    // One entry per run of one look and paint order.
    auto stroke = [&](int64_t sid, int64_t seq) {
      if (!j.strokes.empty() && j.strokes.back().seq == seq && last_sid_ == sid) return;
      last_sid_ = sid;
      const bool known = sid >= 0 && static_cast<size_t>(sid) < prim_.styles.size();
      const Style* st = known ? &prim_.styles[static_cast<size_t>(sid)] : nullptr;
      j.strokes.push_back({seq, st ? st->rgb : Rgb{-1, -1, -1}, st && st->width_mm <= wide_imp::HAIRLINE_MAX_W});
    };
    for (size_t i = 0; i < prim_.ssq.size(); ++i) stroke(prim_.sst[i], prim_.ssq[i]);
    for (size_t r = 0; r < prim_.laid.seq.size(); ++r) stroke(prim_.laid.sid[r], prim_.laid.seq[r]);
    std::stable_sort(j.strokes.begin(), j.strokes.end(),
                     [](const detail::RoundJoints::Stroke& a, const detail::RoundJoints::Stroke& b) {
                       return a.seq < b.seq;
                     });
  }

  // The wide polylines joined from the pieces. Joined polylines that go
  // round a small circle are donuts. Discs bridged at round joints go into
  // their polylines.
  std::vector<detail::WideDraft> join_pieces() {
    std::vector<detail::WideDraft> wides;
    std::vector<size_t> taken;
    const detail::RoundJoints* joints = joints_ ? &*joints_ : nullptr;
    absorbed_.assign(donuts_.size(), 0);
    for (detail::WideDraft& d : detail::join(std::move(pieces_), joints, joints ? &taken : nullptr)) {
      const WideItem& w = d.item;
      if (w.closed) {
        if (const auto c = detail::circle_fit(w.pts); c && c->r <= max_r_) {
          donuts_.push_back({{{c->cx, c->cy}, c->r + w.w / 2, std::max(c->r - w.w / 2, 0.0), w.rgb, w.seq, w.layer},
                             std::move(d.parts)});
          continue;
        }
      }
      wides.push_back(std::move(d));
    }
    for (size_t k : taken) absorbed_[k] = 1;
    return wides;
  }

  // Removes the hairlines over the areas used; returns how many went.
  size_t drop_hairlines(const std::vector<detail::WideDraft>& wides) {
    // The areas used, by candidate: in paint order already, as hairline
    // removal wants them.
    std::vector<const Rgb*> rgb_of(cands_.size(), nullptr);
    for (const auto& w : wides)
      for (size_t c : w.parts) rgb_of[c] = &w.item.rgb;
    for (const auto& d : donuts_)
      for (size_t c : d.parts) rgb_of[c] = &d.item.rgb;
    const size_t count = cands_.size() - static_cast<size_t>(std::count(rgb_of.begin(), rgb_of.end(), nullptr));
    return detail::drop_hairlines(prim_, count, [&](const std::function<void(const detail::HairlineArea&)>& take) {
      for (size_t c = 0; c < cands_.size(); ++c)
        if (rgb_of[c])
          take({area_[c], *rgb_of[c], cands_[c].seq_first, cands_[c].seq,
                std::span<const int32_t>(strip_grid_).subspan(grid_at_[c], grid_at_[c + 1] - grid_at_[c])});
    });
  }

  // The wide polylines and donuts found, and the counts.
  WideResult result(std::vector<detail::WideDraft>& wides, size_t replaced, size_t hairlines) {
    WideResult res;
    res.wides.reserve(wides.size());
    for (auto& w : wides) res.wides.push_back(std::move(w.item));
    res.donuts.reserve(donuts_.size());
    size_t absorbed = 0;
    for (size_t k = 0; k < donuts_.size(); ++k) {
      if (k < absorbed_.size() && absorbed_[k]) ++absorbed;
      else res.donuts.push_back(std::move(donuts_[k].item));
    }
    res.stats["wide_polylines"] = res.wides.size();
    res.stats["donuts"] = res.donuts.size();
    res.stats["wide_fills_replaced"] = replaced;
    res.stats["hairlines_removed"] = hairlines;
    if (joints_) res.stats["joints_absorbed"] = absorbed;
    return res;
  }

 private:
  // Candidate c: a wide piece, a donut, a strip left over for the half
  // pieces, or nothing.
  void examine(size_t c) {
    const Fill& f = fills_[cands_[c].first];
    const Rings& rings = rings_of(fills_, cands_[c], scratch_);
    const bool strip = wide_imp::strip_vertices(rings, verts_);
    // Only strips can become wide pieces or half pieces; any other fill
    // matters only when it may be a disc or ring, so its area is built only
    // then.
    if (!strip) {
      wide_imp::Box4 b{INFINITY, INFINITY, -INFINITY, -INFINITY};
      for (const PointD& p : rings.points())
        b = {std::min(b.x0, p.x), std::min(b.y0, p.y), std::max(b.x1, p.x), std::max(b.y1, p.y)};
      if (!may_be_donut(b, max_r_)) return;
    }
    // A fill of several rings that is no strip takes the area its own rule
    // fills when that rule can cut holes (a ring drawn as one fill of two
    // circles): the union of its rings would fill them.
    const bool own_rule =
        !strip && cands_[c].first == cands_[c].last && wide_imp::rule_cuts_holes(rings, f.evenodd);
    auto shape = wide_imp::shape_of(rings, strip ? std::span<const PointD>(verts_) : std::span<const PointD>(),
                                    own_rule ? std::optional<bool>(f.evenodd) : std::nullopt);
    if (!shape) return;
    area_[c] = &built_.emplace_back(std::move(*shape));
    if (strip && wide_imp::is_strip_outline(*area_[c], verts_) && wide_imp::usable(verts_))
      for (const PointD& v : verts_)
        strip_grid_.insert(strip_grid_.end(),
                           {static_cast<int32_t>(round_even(v.x * Q)), static_cast<int32_t>(round_even(v.y * Q))});
    auto use = [&] {
      for (size_t i = cands_[c].first; i <= cands_[c].last; ++i) used_[i] = 1;
    };
    if (strip) {
      if (auto sl = wide_imp::strip_line(verts_, area_[c])) {
        detail::WideDraft d;
        d.item = {std::move(sl->pts), sl->w, f.rgb, cands_[c].seq, f.layer, {}, false};
        d.parts = {c};
        d.seq_first = cands_[c].seq_first;
        pieces_.push_back(std::move(d));
        use();
        return;
      }
    }
    if (may_be_donut(wide_imp::bounds_of(*area_[c]), max_r_)) {
      if (auto d = shape_to_donut(*area_[c], max_r_, own_rule ? RING_OVALITY : INFINITY)) {
        donuts_.push_back({{{d->cx, d->cy}, d->ro, d->ri, f.rgb, cands_[c].seq, f.layer}, {c}});
        use();
        return;
      }
    }
    if (strip) {
      auto [it, fresh] = group_of_.try_emplace({f.rgb, f.layer}, groups_.size());
      if (fresh) groups_.emplace_back();
      groups_[it->second].push_back(c);
    }
  }

  PagePrimitives& prim_;
  const std::vector<Fill>& fills_;
  const double max_r_;
  std::vector<Candidate> cands_;
  // The areas built, in one block that never moves (on a plotter sheet it
  // holds hundreds of thousands), and each candidate's.
  BigVec<Area> built_;
  std::vector<const Area*> area_;
  std::vector<uint8_t> used_;
  // Room for every candidate to become a piece or a donut: on a plotter
  // sheet either list reaches tens of thousands, and growing them would
  // copy them while recovery holds the most memory; room never written
  // costs address space only.
  std::vector<detail::WideDraft> pieces_;
  std::vector<DonutDraft> donuts_;
  // Strips left over, grouped by colour and layer in order of first
  // appearance, for the half pieces.
  std::map<std::tuple<Rgb, std::string>, size_t> group_of_;
  std::vector<std::vector<size_t>> groups_;
  Rings scratch_;
  std::vector<PointD> verts_;  // strip vertices of the candidate
  // The strip vertices on the grid of each candidate whose area is its
  // strip's outline, flat, for hairline removal: candidate c's are
  // strip_grid_[grid_at_[c] .. grid_at_[c + 1]). Usable coordinates fit 32
  // bits on the grid.
  static_assert(wide_imp::MAX_COORD * static_cast<double>(Q) < 2147483647.0);
  std::vector<int32_t> strip_grid_;
  std::vector<size_t> grid_at_;
  // Objects mode: what was painted between pieces, and the donuts that went
  // into polylines as their round joints.
  std::optional<detail::RoundJoints> joints_;
  int64_t last_sid_ = -1;
  std::vector<uint8_t> absorbed_;
};

}  // namespace

WideResult recover_wide(PagePrimitives& prim, double max_r, ProgressFn progress, PlotterMode mode) {
  Recovery rec(prim, max_r);
  rec.examine_all(progress);
  if (mode == PlotterMode::Objects) rec.note_joints();
  const size_t replaced = rec.replace_used();
  std::vector<detail::WideDraft> wides = rec.join_pieces();
  const size_t hairlines = replaced > 0 ? rec.drop_hairlines(wides) : 0;
  // Segments still laid (nothing was replaced, or no hairline could be)
  // are settled as they are.
  settle_segments(prim);
  return rec.result(wides, replaced, hairlines);
}

}  // namespace plotmill
