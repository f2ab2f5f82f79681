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
  int64_t first_seq = 0;  // paint order of the first fill of its first piece
  PointD last_from, last_to;  // ends of the piece added last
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

// Joins piece `b` to chain `a` at the first pairing of ends that meet:
// when painted right after it, or, with `joints`, across a round joint.
// The discs of a joint bridged go to `taken`.
bool try_join(Chain& a, WideDraft& b, const RoundJoints* joints, std::vector<size_t>* taken) {
  const WideItem& ai = a.draft.item;
  std::vector<PointD>& bp = b.item.pts;
  const bool next = b.item.seq - a.last_seq <= JOIN_SEQ_GAP;
  if (ai.rgb != b.item.rgb || ai.layer != b.item.layer || (!next && !joints) ||
      std::abs(ai.w - b.item.w) > JOIN_TOL)
    return false;
  const double la = a.len, lb = plen(bp);
  const PointD start = a.pts.at(0), end = a.pts.at(a.pts.size() - 1);
  // End to start, end to end, start to end, start to start.
  int pairing = 0;
  if (same(end, bp.front(), JOIN_TOL)) pairing = 1;
  else if (same(end, bp.back(), JOIN_TOL)) pairing = 2;
  else if (same(start, bp.back(), JOIN_TOL)) pairing = 3;
  else if (same(start, bp.front(), JOIN_TOL)) pairing = 4;
  if (pairing == 0) return false;
  if (joints) {
    // A piece painted right after joins as ever; the joint's discs go into
    // the polyline only when they are all that lies between.
    std::vector<size_t> discs;
    const PointD at[] = {pairing <= 2 ? end : start, a.last_from, a.last_to};
    const bool bridged = joints->bridge(a.last_seq, b.seq_first, at, b.item.w, ai.rgb, ai.layer, discs);
    if (!bridged && !next) return false;
    if (bridged && taken) taken->insert(taken->end(), discs.begin(), discs.end());
  }
  if (pairing == 2 || pairing == 4) std::reverse(bp.begin(), bp.end());
  a.last_from = bp.front();
  a.last_to = bp.back();
  if (pairing <= 2) append(a, std::move(bp));
  else prepend(a, std::move(bp));
  WideItem& it = a.draft.item;
  it.w = (it.w * la + b.item.w * lb) / std::max(la + lb, 1e-9);
  it.seq = std::max(it.seq, b.item.seq);
  a.last_seq = b.item.seq;
  a.draft.parts.insert(a.draft.parts.end(), b.parts.begin(), b.parts.end());
  return true;
}

}  // namespace

std::vector<WideDraft> join(std::vector<WideDraft> pieces, const RoundJoints* joints, std::vector<size_t>* taken) {
  // Recovery hands the pieces over in paint order already; the sort only
  // guards other input.
  const auto by_seq = [](const WideDraft& a, const WideDraft& b) { return a.item.seq < b.item.seq; };
  if (!std::is_sorted(pieces.begin(), pieces.end(), by_seq)) std::stable_sort(pieces.begin(), pieces.end(), by_seq);
  std::vector<Chain> chains;
  chains.reserve(pieces.size());
  for (WideDraft& b : pieces) {
    if (b.item.pts.size() < 2) continue;
    if (!chains.empty() && try_join(chains.back(), b, joints, taken)) continue;
    Chain& c = chains.emplace_back();
    c.pts.back = b.item.pts;
    c.len = plen(b.item.pts);
    c.last_seq = b.item.seq;
    c.first_seq = b.seq_first;
    c.last_from = b.item.pts.front();
    c.last_to = b.item.pts.back();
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
      // The joint where a closed outline meets itself is painted with its
      // pieces, before the last or right after it.
      if (joints && taken)
        joints->bridge_closing(c.first_seq, c.last_seq, it.pts.front(), it.w, it.rgb, it.layer, *taken);
    }
    out.push_back(std::move(c.draft));
  }
  return out;
}

}  // namespace plotmill::detail
