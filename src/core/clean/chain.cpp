// Chaining: the segments of each style become polylines through the nodes
// where exactly two segment ends meet.
#include "core/clean/clean_imp.h"
#include "core/rows.h"

#include <numeric>
#include <tuple>

namespace plotmill {
namespace {

// Node numbering of one style's 2m endpoints (endpoint 2q and 2q + 1 are the
// ends of segment q): nodes are the distinct positions in ascending (x, y).
// `keys` and `tmp` are scratch kept from call to call.
void number_nodes(const BigVec<int64_t>& ex, const BigVec<int64_t>& ey, BigVec<uint32_t>& node,
                  BigVec<int64_t>& nx, BigVec<int64_t>& ny, BigVec<uint64_t>& keys,
                  BigVec<uint64_t>& tmp) {
  const size_t ne = ex.size();
  node.resize(ne);
  nx.clear();
  ny.clear();
  const auto [xmn, xmx] = std::minmax_element(ex.begin(), ex.end());
  const auto [ymn, ymx] = std::minmax_element(ey.begin(), ey.end());
  const int bx = rows::bit_width_of(static_cast<uint64_t>(*xmx) - static_cast<uint64_t>(*xmn));
  const int by = rows::bit_width_of(static_cast<uint64_t>(*ymx) - static_cast<uint64_t>(*ymn));
  const int bi = rows::bit_width_of(ne - 1);
  auto assign = [&](auto&& endpoint_at, size_t count) {
    for (size_t p = 0; p < count; ++p) {
      const size_t e = endpoint_at(p);
      if (nx.empty() || ex[e] != nx.back() || ey[e] != ny.back()) {
        nx.push_back(ex[e]);
        ny.push_back(ey[e]);
      }
      node[e] = static_cast<uint32_t>(nx.size() - 1);
    }
  };
  if (bx + by + bi <= 64) {
    // One sortable key per endpoint: position offsets above the endpoint
    // number.
    keys.resize(ne);
    const uint64_t x0 = static_cast<uint64_t>(*xmn), y0 = static_cast<uint64_t>(*ymn);
    for (size_t e = 0; e < ne; ++e) {
      const uint64_t dx = static_cast<uint64_t>(ex[e]) - x0, dy = static_cast<uint64_t>(ey[e]) - y0;
      keys[e] = (bx ? dx << (by + bi) : 0) | (dy << bi) | e;
    }
    rows::radix_sort(keys, bx + by + bi, tmp);
    const uint64_t emask = bi ? (uint64_t{1} << bi) - 1 : 0;
    assign([&](size_t p) { return static_cast<size_t>(keys[p] & emask); }, ne);
  } else {
    BigVec<size_t> idx(ne);
    std::iota(idx.begin(), idx.end(), 0);
    std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
      return std::tie(ex[a], ey[a], a) < std::tie(ex[b], ey[b], b);
    });
    assign([&](size_t p) { return idx[p]; }, ne);
  }
}

// The segments grouped by style, received order kept within a style.
BigVec<size_t> style_order(const Segments& segs) {
  const size_t n = segs.size();
  BigVec<size_t> order(n);
  const auto [smn, smx] = std::minmax_element(segs.sst.begin(), segs.sst.end());
  if (*smn >= 0 && *smx < (int64_t{1} << 24)) {
    std::vector<size_t> start(static_cast<size_t>(*smx) + 2, 0);
    for (int64_t s : segs.sst) ++start[static_cast<size_t>(s) + 1];
    for (size_t s = 1; s < start.size(); ++s) start[s] += start[s - 1];
    for (size_t i = 0; i < n; ++i) order[start[static_cast<size_t>(segs.sst[i])]++] = i;
  } else {
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return segs.sst[a] < segs.sst[b]; });
  }
  return order;
}

}  // namespace

PolylineMap chain(const Segments& segs) {
  PolylineMap out;
  const size_t n = segs.size();
  if (n == 0) return out;

  const BigVec<size_t> order = style_order(segs);

  BigVec<int64_t> ex, ey, nx, ny;
  BigVec<uint32_t> node, deg, deg1, off, adj;
  BigVec<uint8_t> used;
  BigVec<uint64_t> keys, tmp;
  // What a walk reads of segment q, in one place: its end nodes and paint
  // order.
  struct Edge {
    uint32_t a, b;
    int64_t sq;
  };
  BigVec<Edge> edge;
  std::vector<int64_t> pts;  // the walk in progress
  for (size_t b = 0; b < n;) {
    const int64_t style = segs.sst[order[b]];
    size_t e = b;
    while (e < n && segs.sst[order[e]] == style) ++e;
    const size_t m = e - b;  // segments q = 0 … m − 1 are order[b + q]

    ex.resize(2 * m);
    ey.resize(2 * m);
    for (size_t q = 0; q < m; ++q) {
      const int64_t* r = &segs.seg[4 * order[b + q]];
      ex[2 * q] = r[0];
      ey[2 * q] = r[1];
      ex[2 * q + 1] = r[2];
      ey[2 * q + 1] = r[3];
    }
    number_nodes(ex, ey, node, nx, ny, keys, tmp);
    const size_t nn = nx.size();

    // Degrees and compressed adjacency: per node first the segments whose
    // first end lies on it, then those whose second end does, each in
    // ascending segment number.
    deg.assign(nn, 0);
    deg1.assign(nn, 0);
    for (size_t q = 0; q < m; ++q) {
      ++deg[node[2 * q]];
      ++deg1[node[2 * q]];
      ++deg[node[2 * q + 1]];
    }
    off.assign(nn + 1, 0);
    for (size_t v = 0; v < nn; ++v) off[v + 1] = off[v] + deg[v];
    adj.resize(2 * m);
    {
      BigVec<uint32_t> fill1(off.begin(), off.end() - 1), fill2(nn);
      for (size_t v = 0; v < nn; ++v) fill2[v] = off[v] + deg1[v];
      for (size_t q = 0; q < m; ++q) adj[fill1[node[2 * q]]++] = static_cast<uint32_t>(q);
      for (size_t q = 0; q < m; ++q) adj[fill2[node[2 * q + 1]]++] = static_cast<uint32_t>(q);
    }
    used.assign(m, 0);
    edge.resize(m);
    for (size_t q = 0; q < m; ++q) edge[q] = {node[2 * q], node[2 * q + 1], segs.ssq[order[b + q]]};

    std::vector<ChainedPolyline>& lines = out[style];
    auto walk = [&](uint32_t A, uint32_t s) {
      pts.assign({nx[A], ny[A]});
      int64_t sq = 0;
      uint32_t cur = A;
      for (;;) {
        const Edge& ed = edge[s];
        used[s] = 1;
        sq = std::max(sq, ed.sq);
        cur = cur == ed.a ? ed.b : ed.a;
        pts.push_back(nx[cur]);
        pts.push_back(ny[cur]);
        if (deg[cur] != 2 || cur == A) break;
        const uint32_t e0 = adj[off[cur]], e1 = adj[off[cur] + 1];
        const uint32_t ns = e0 != s ? e0 : e1;
        if (used[ns]) break;
        s = ns;
      }
      ChainedPolyline pl;
      // Back on its start after at least three segments: closed, the start
      // not repeated. Two segments between the same nodes stay open.
      pl.closed = cur == A && pts.size() > 6;
      pl.pts.assign(pts.begin(), pts.end() - (pl.closed ? 2 : 0));
      pl.seq = sq;
      lines.push_back(std::move(pl));
    };
    for (uint32_t v = 0; v < nn; ++v) {
      if (deg[v] == 2) continue;
      for (uint32_t p = off[v]; p < off[v + 1]; ++p)
        if (!used[adj[p]]) walk(v, adj[p]);
    }
    for (uint32_t q = 0; q < m; ++q)
      if (!used[q]) walk(edge[q].a, q);
    b = e;
  }
  return out;
}

}  // namespace plotmill
