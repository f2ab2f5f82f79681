// Tracing: the skeleton's pixels numbered in row-major order, their links to
// the eight neighbours (diagonals that a straight neighbour bridges left
// out), and the walk that cuts the links into paths between end points and
// junctions, then into closed loops, less the short spurs.
#include "core/scan/scan_imp.h"

#include <algorithm>
#include <array>

namespace plotmill {
namespace {

// Directions in link order: north, north-east, east, south-east, south,
// south-west, west, north-west. OPPOSITE[k] is the direction back.
constexpr int N = 0, NE = 1, E = 2, SE = 3, S = 4, SW = 5, W = 6, NW = 7;
constexpr std::array<int, 8> OPPOSITE{S, SW, W, NW, N, NE, E, SE};
// A path this short (pixels) with an end point at either end is a spur.
constexpr size_t MAX_SPUR = 4;

// Links between skeleton pixels: 8 per pixel, the neighbour's number or -1.
struct Graph {
  std::vector<int32_t> link;
  std::vector<uint8_t> degree;
  int32_t at(int32_t v, int k) const { return link[size_t(v) * 8 + size_t(k)]; }
};

void connect(Graph& g, int32_t a, int k, int32_t b) {
  g.link[size_t(a) * 8 + size_t(k)] = b;
  g.link[size_t(b) * 8 + size_t(OPPOSITE[size_t(k)])] = a;
}

// Numbers the skeleton's pixels (filling out.row, out.col) and links each to
// its neighbours: east within a row, and the row below by walking both rows
// side by side, so nothing is looked up per pixel.
Graph build_graph(const Bitmap& sk, TracedPaths& out) {
  const size_t count = size_t(std::count(sk.px.begin(), sk.px.end(), uint8_t(1)));
  out.row.reserve(count);
  out.col.reserve(count);
  out.px.reserve(count + count / 8);
  std::vector<size_t> row_start(size_t(sk.h) + 1, 0);
  for (int r = 0; r < sk.h; ++r) {
    row_start[size_t(r)] = out.col.size();
    const uint8_t* p = sk.px.data() + size_t(r) * size_t(sk.w);
    for (int c = 0; c < sk.w; ++c)
      if (p[c]) {
        out.row.push_back(r);
        out.col.push_back(c);
      }
  }
  row_start[size_t(sk.h)] = out.col.size();
  Graph g;
  g.link.assign(out.col.size() * 8, -1);
  for (int r = 0; r < sk.h; ++r) {
    const size_t b = row_start[size_t(r)], e = row_start[size_t(r) + 1];
    for (size_t i = b; i + 1 < e; ++i)
      if (out.col[i + 1] == out.col[i] + 1) connect(g, int32_t(i), E, int32_t(i + 1));
    if (r + 1 >= sk.h) continue;
    const size_t nb = row_start[size_t(r) + 1], ne = row_start[size_t(r) + 2];
    size_t j = nb;
    for (size_t i = b; i < e; ++i) {
      const int32_t c = out.col[i];
      while (j < ne && out.col[j] < c - 1) ++j;
      for (size_t k = j; k < ne && out.col[k] <= c + 1; ++k) {
        const int dir = out.col[k] == c - 1 ? SW : out.col[k] == c ? S : SE;
        connect(g, int32_t(i), dir, int32_t(k));
      }
    }
  }
  // A diagonal link is dropped when a straight neighbour bridges it. Both
  // ends see the same two straight neighbours' presence, so the drop is
  // mutual; all drops are decided on the links before any is dropped.
  const size_t n = out.col.size();
  std::vector<uint8_t> straight(n, 0);
  for (size_t v = 0; v < n; ++v)
    for (int k : {N, E, S, W}) straight[v] |= uint8_t((g.at(int32_t(v), k) >= 0) << k);
  for (size_t v = 0; v < n; ++v) {
    const auto has = [&](int k) { return (straight[v] >> k) & 1; };
    if (has(N) || has(E)) g.link[v * 8 + NE] = -1;
    if (has(E) || has(S)) g.link[v * 8 + SE] = -1;
    if (has(S) || has(W)) g.link[v * 8 + SW] = -1;
    if (has(W) || has(N)) g.link[v * 8 + NW] = -1;
  }
  g.degree.assign(n, 0);
  for (size_t v = 0; v < n; ++v)
    for (int k = 0; k < 8; ++k) g.degree[v] += g.link[v * 8 + size_t(k)] >= 0;
  return g;
}

// The first neighbour of `v` in link order other than `prev`, or -1.
int32_t next_from(const Graph& g, int32_t v, int32_t prev) {
  for (int k = 0; k < 8; ++k) {
    const int32_t u = g.at(v, k);
    if (u >= 0 && u != prev) return u;
  }
  return -1;
}

// Ends the path begun at out.start.back(): kept, or dropped when a spur.
void close_path(const Graph& g, TracedPaths& out) {
  const size_t b = out.start.back(), len = out.px.size() - b;
  if (len <= MAX_SPUR && (g.degree[size_t(out.px[b])] == 1 || g.degree[size_t(out.px.back())] == 1)) {
    out.px.resize(b);
    return;
  }
  out.start.push_back(out.px.size());
}

// The path from node `v` through its neighbour `u` to the next node, or
// back onto pixels already walked.
void walk_from_node(const Graph& g, std::vector<uint8_t>& visited, int32_t v, int32_t u, TracedPaths& out) {
  out.px.push_back(v);
  int32_t prev = v, cur = u;
  for (;;) {
    out.px.push_back(cur);
    if (g.degree[size_t(cur)] != 2) break;
    visited[size_t(cur)] = 1;
    const int32_t next = next_from(g, cur, prev);
    if (next < 0) break;
    if (g.degree[size_t(next)] == 2 && visited[size_t(next)]) {
      out.px.push_back(next);
      break;
    }
    prev = cur;
    cur = next;
  }
  close_path(g, out);
}

// The ring through the unvisited pixel `s` of degree 2, closed on `s`.
void walk_ring(const Graph& g, std::vector<uint8_t>& visited, int32_t s, TracedPaths& out) {
  visited[size_t(s)] = 1;
  out.px.push_back(s);
  int32_t prev = s, cur = next_from(g, s, -1);
  while (cur >= 0 && !visited[size_t(cur)]) {
    visited[size_t(cur)] = 1;
    out.px.push_back(cur);
    const int32_t next = next_from(g, cur, prev);
    prev = cur;
    cur = next;
  }
  out.px.push_back(s);
  close_path(g, out);
}

}  // namespace

TracedPaths trace(const Bitmap& skeleton) {
  TracedPaths out;
  const Graph g = build_graph(skeleton, out);
  const int32_t n = int32_t(out.col.size());
  std::vector<uint8_t> visited(size_t(n), 0);
  for (int32_t v = 0; v < n; ++v) {
    if (g.degree[size_t(v)] == 2 || g.degree[size_t(v)] == 0) continue;
    for (int k = 0; k < 8; ++k) {
      const int32_t u = g.at(v, k);
      if (u < 0) continue;
      if (g.degree[size_t(u)] == 2 && visited[size_t(u)]) continue;
      // Two touching nodes are walked once, from the lower number: it
      // reaches the pair first, in number order.
      if (g.degree[size_t(u)] != 2 && u < v) continue;
      walk_from_node(g, visited, v, u, out);
    }
  }
  for (int32_t v = 0; v < n; ++v)
    if (g.degree[size_t(v)] == 2 && !visited[size_t(v)]) walk_ring(g, visited, v, out);
  return out;
}

}  // namespace plotmill
