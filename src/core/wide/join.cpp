// Joining wide pieces: a plotter writes each straight run and each arc of a
// wide polyline as its own strip, one after the other, so a piece is joined
// only with the polyline made just before it.
#include "core/wide.h"
#include "core/wide/wide_imp.h"

#include <algorithm>
#include <cmath>

namespace plotmill::detail {
namespace {

// Largest step in paint order from a polyline's last piece to the next one.
constexpr int64_t JOIN_SEQ_GAP = 3;

using wide_imp::dist;

// A sequence that grows at both ends: `front` holds the leading part
// reversed (its last element comes first), `back` the rest from `skip` on.
template <class T>
struct TwoEnded {
  std::vector<T> front, back;
  size_t skip = 0;

  size_t size() const { return front.size() + back.size() - skip; }
  const T& at(size_t i) const {
    return i < front.size() ? front[front.size() - 1 - i] : back[skip + i - front.size()];
  }
  void pop_front() {
    if (!front.empty()) front.pop_back();
    else ++skip;
  }
  std::vector<T> take() {
    std::vector<T> out;
    out.reserve(size());
    for (auto it = front.rbegin(); it != front.rend(); ++it) out.push_back(std::move(*it));
    for (size_t i = skip; i < back.size(); ++i) out.push_back(std::move(back[i]));
    return out;
  }
};

// A polyline being joined, its length kept as it grows.
struct Chain {
  WideDraft draft;  // item.pts and item.pieces unused until done
  TwoEnded<PointD> pts;
  TwoEnded<std::vector<PointD>> pieces;
  double len = 0;        // plen of pts
  int64_t last_seq = 0;  // paint order of the piece added last
};

// Appends `b` (oriented along the chain, its first point at the chain's end)
// without its first point.
void append(Chain& a, std::vector<PointD> b) {
  a.len += dist(a.pts.at(a.pts.size() - 1), b[1]) + plen({b.data() + 1, b.size() - 1});
  a.pts.back.insert(a.pts.back.end(), b.begin() + 1, b.end());
  a.pieces.back.push_back(std::move(b));
}

// Puts `b` (oriented along the chain, its last point at the chain's start)
// in front, the chain losing its first point.
void prepend(Chain& a, std::vector<PointD> b) {
  a.len += plen(b) + dist(b.back(), a.pts.at(1)) - dist(a.pts.at(0), a.pts.at(1));
  a.pts.pop_front();
  a.pts.front.insert(a.pts.front.end(), b.rbegin(), b.rend());
  a.pieces.front.push_back(std::move(b));
}

// Joins piece `b` to chain `a` at the first pairing of ends that meet.
bool try_join(Chain& a, WideDraft& b) {
  const WideItem& ai = a.draft.item;
  std::vector<PointD>& bp = b.item.pts;
  if (ai.rgb != b.item.rgb || ai.layer != b.item.layer || b.item.seq - a.last_seq > JOIN_SEQ_GAP ||
      std::abs(ai.w - b.item.w) > JOIN_TOL)
    return false;
  const double la = a.len, lb = plen(bp);
  const PointD start = a.pts.at(0), end = a.pts.at(a.pts.size() - 1);
  if (same(end, bp.front(), JOIN_TOL)) {
    append(a, std::move(bp));
  } else if (same(end, bp.back(), JOIN_TOL)) {
    std::reverse(bp.begin(), bp.end());
    append(a, std::move(bp));
  } else if (same(start, bp.back(), JOIN_TOL)) {
    prepend(a, std::move(bp));
  } else if (same(start, bp.front(), JOIN_TOL)) {
    std::reverse(bp.begin(), bp.end());
    prepend(a, std::move(bp));
  } else {
    return false;
  }
  WideItem& it = a.draft.item;
  it.w = (it.w * la + b.item.w * lb) / std::max(la + lb, 1e-9);
  it.seq = std::max(it.seq, b.item.seq);
  a.last_seq = b.item.seq;
  a.draft.parts.insert(a.draft.parts.end(), b.parts.begin(), b.parts.end());
  return true;
}

}  // namespace

std::vector<WideDraft> join(std::vector<WideDraft> pieces) {
  // Recovery hands the pieces over in paint order already; the sort only
  // guards other input.
  const auto by_seq = [](const WideDraft& a, const WideDraft& b) { return a.item.seq < b.item.seq; };
  if (!std::is_sorted(pieces.begin(), pieces.end(), by_seq)) std::stable_sort(pieces.begin(), pieces.end(), by_seq);
  std::vector<Chain> chains;
  chains.reserve(pieces.size());
  for (WideDraft& b : pieces) {
    if (b.item.pts.size() < 2) continue;
    if (!chains.empty() && try_join(chains.back(), b)) continue;
    Chain& c = chains.emplace_back();
    c.pts.back = b.item.pts;
    c.len = plen(b.item.pts);
    c.last_seq = b.item.seq;
    c.pieces.back.push_back(std::move(b.item.pts));
    c.draft = std::move(b);
  }

  std::vector<WideDraft> out;
  out.reserve(chains.size());
  for (Chain& c : chains) {
    WideItem& it = c.draft.item;
    it.pts = c.pts.take();
    it.pieces = c.pieces.take();
    if (it.pts.size() > 3 && same(it.pts.front(), it.pts.back(), JOIN_TOL)) {
      it.pts.pop_back();
      it.closed = true;
    }
    out.push_back(std::move(c.draft));
  }
  return out;
}

}  // namespace plotmill::detail
