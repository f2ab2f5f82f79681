// Repairs of the tolerant fit's greedy pieces: arcs one circle holds are
// merged, joints move to where the two pieces together fit best, and the
// arcs of freeform stretches become straight again.
#include "core/curves/curves_imp.h"

#include <algorithm>
#include <cmath>

namespace plotmill::curves_imp {

namespace {

// Direction of travel at the start (at_end false) or the end of a piece.
double piece_direction(const Run& R, const TPiece& p, bool at_end) {
  if (!p.arc) return std::atan2(R.y(p.j) - R.y(p.i), R.x(p.j) - R.x(p.i));
  const size_t k = at_end ? p.j : p.i;
  const double a = std::atan2(R.y(k) - p.c.cy, R.x(k) - p.c.cx);
  return a + (p.sweep > 0 ? PI / 2 : -PI / 2);
}

double piece_length(const Run& R, const TPiece& p) {
  if (p.arc) return std::abs(p.sweep) * p.c.r;
  double s = 0;
  for (size_t k = p.i; k < p.j; ++k) s += norm(R.x(k + 1) - R.x(k), R.y(k + 1) - R.y(k));
  return s;
}

}  // namespace

void merge_arcs(const Run& R, std::vector<TPiece>& pieces) {
  std::vector<TPiece> out;
  for (const TPiece& p : pieces) {
    if (p.arc && !out.empty()) {
      size_t back = out.size() - 1;
      if (!out[back].arc && back > 0 && out[back].j - out[back].i <= 2) --back;
      if (out[back].arc) {
        if (auto a = window_arc(R, out[back].i, p.j)) {
          out.resize(back);
          out.push_back(*a);
          continue;
        }
      }
    }
    out.push_back(p);
  }
  pieces = std::move(out);
}

// Moves the joint between neighbouring pieces where a line runs into an arc
// or an arc into another: the greedy search lets the first piece run on as
// long as the second one's points stay within its tolerance (a tangent line
// stays near a circle for a while). Within the stretch that both pieces
// hold, the joint goes where the two pieces' squared distances are least
// together; arcs are fitted again over their new points.
void refine_joints(const Run& R, std::vector<TPiece>& pieces) {
  std::vector<double> cost;
  for (size_t q = 1; q < pieces.size(); ++q) {
    TPiece& P = pieces[q - 1];
    TPiece& Q = pieces[q];
    if (!P.arc && !Q.arc) continue;
    const PieceModel mp(R, P), mq(R, Q);
    const double tp = P.arc ? R.tol_arc(P.c.r) : R.noise, tq = Q.arc ? R.tol_arc(Q.c.r) : R.noise;
    const size_t b = P.j;
    // Keep an arc at 4 points and a line at 2.
    const size_t lo_min = P.i + (P.arc ? 3 : 1), hi_max = Q.j - (Q.arc ? 3 : 1);
    size_t lo = b, hi = b;
    while (lo > lo_min && mq.dist(R, lo - 1) <= tq) --lo;
    while (hi < hi_max && mp.dist(R, hi + 1) <= tp) ++hi;
    if (lo == hi) continue;
    // cost[t]: the joint at lo + t.
    cost.assign(hi - lo + 1, 0.0);
    double acc = 0;
    for (size_t k = lo; k <= hi; ++k) {
      acc += mp.dist(R, k) * mp.dist(R, k);
      cost[k - lo] = acc;
    }
    acc = 0;
    for (size_t k = hi + 1; k-- > lo;) {
      acc += mq.dist(R, k) * mq.dist(R, k);
      cost[k - lo] += acc;
    }
    const size_t best = lo + static_cast<size_t>(std::min_element(cost.begin(), cost.end()) - cost.begin());
    if (best == b) continue;
    TPiece np = P, nq = Q;
    np.j = nq.i = best;
    if (np.arc) {
      const auto a = window_arc(R, np.i, np.j);
      if (!a) continue;
      np = *a;
    }
    if (nq.arc) {
      const auto a = window_arc(R, nq.i, nq.j);
      if (!a) continue;
      nq = *a;
    }
    P = np;
    Q = nq;
  }
}

// Turns the arcs of smooth stretches that need more than one arc per
// FREEFORM_LENGTH of curve into straight pieces: such a stretch is a
// freeform curve, and its arcs would only be an approximation of it.
void drop_freeform_arcs(const Run& R, std::vector<TPiece>& pieces) {
  size_t a = 0;
  while (a < pieces.size()) {
    size_t b = a + 1;
    while (b < pieces.size()) {
      const double t = piece_direction(R, pieces[b], false) - piece_direction(R, pieces[b - 1], true);
      if (std::abs(floor_mod(t + PI, TWO_PI) - PI) >= SMOOTH_TURN) break;
      ++b;
    }
    size_t arcs = 0;
    double len = 0;
    for (size_t k = a; k < b; ++k) {
      arcs += pieces[k].arc;
      len += piece_length(R, pieces[k]);
    }
    if (arcs >= 2 && static_cast<double>(arcs) > len / FREEFORM_LENGTH)
      for (size_t k = a; k < b; ++k) pieces[k].arc = false;
    a = b;
  }
}

}  // namespace plotmill::curves_imp
