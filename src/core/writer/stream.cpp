// The entity stream: a page's geometry written in paint order through the
// entity writers, records fetched ahead of writing.
#include "core/writer/internal.h"

#include <algorithm>

namespace plotmill {

int64_t count_stream(const EntitySet& entities, const std::vector<int64_t>& dots,
                     const std::vector<TextItem>& texts) {
  int64_t n = 0;
  for (const auto& [sid, recs] : entities) n += static_cast<int64_t>(recs.size());
  // The lines of a paragraph share one entity.
  const auto joined = std::count_if(texts.begin(), texts.end(), [](const TextItem& t) { return t.para_next; });
  return n + static_cast<int64_t>(dots.size() / 4) + static_cast<int64_t>(texts.size()) - joined;
}

namespace detail {

StreamResult stream_entities(dxf::TagSink& out, const Plan& plan, const EntitySet& entities,
                             const std::vector<int64_t>& dots, const std::vector<TextItem>& texts,
                             dxf::HandleBlock& handles, dxf::Handle owner, bool r12, bool truecolor,
                             bool unicode_text) {
  std::vector<int64_t> sids;
  std::vector<const std::vector<Entity>*> groups;
  sids.reserve(entities.size());
  groups.reserve(entities.size());
  for (const auto& [sid, recs] : entities) {
    sids.push_back(sid);
    groups.push_back(&recs);
  }
  writer_detail::EntityOrder order(groups);

  writer_detail::EntityWriter w(out, plan, handles, owner, r12, truecolor, unicode_text);
  // Paint order jumps between styles, so records are visited out of memory
  // order and nearly every one is a cache and TLB miss. They are fetched in
  // batches two steps ahead of writing: the records of batch k + 2 and the
  // vertex arrays of batch k + 1 (known once their records have arrived)
  // while batch k is written. The fetches are plain loads in short loops, so
  // the processor keeps many misses in flight; prefetch hints measured far
  // worse (a processor may drop them, for one on pages missing from its
  // TLB). Only the lines of the batches in flight are held, whatever the
  // entity count.
  constexpr size_t BATCH = 64;
  auto rec = [&](size_t i) -> const Entity& { return (*groups[order.group(i)])[order.index(i)]; };
  const size_t nkeys = order.size();
  // A volatile read is performed even though its value goes unused.
  auto touch = [](const void* p) { (void)*static_cast<const volatile unsigned char*>(p); };
  auto fetch_records = [&](size_t b) {
    for (size_t i = b; i < std::min(b + BATCH, nkeys); ++i) {
      const char* p = reinterpret_cast<const char*>(&rec(i));
      touch(p), touch(p + 64), touch(p + 128), touch(p + sizeof(Entity) - 1);
    }
  };
  auto fetch_vertices = [&](size_t b) {
    for (size_t i = b; i < std::min(b + BATCH, nkeys); ++i) {
      const Entity& e = rec(i);
      if (e.kind == EntityKind::Pl || e.kind == EntityKind::Wpl) {
        if (!e.pts.empty()) touch(e.pts.data());
        if (!e.bulges.empty()) touch(e.bulges.data());
      }
    }
  };
  fetch_records(0), fetch_records(BATCH);
  fetch_vertices(0);
  for (size_t b = 0; b < nkeys; b += BATCH) {
    fetch_records(b + 2 * BATCH);
    fetch_vertices(b + BATCH);
    for (size_t i = b; i < std::min(b + BATCH, nkeys); ++i) {
      w.entity(sids[order.group(i)], rec(i));
      out.flush_if_full();
    }
  }
  order = writer_detail::EntityOrder({});
  for (size_t i = 0; i + 3 < dots.size(); i += 4) {
    w.point(dots[i], dots[i + 1], dots[i + 2]);
    out.flush_if_full();
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    size_t j = i;
    if (!r12)
      while (j + 1 < texts.size() && texts[j].para_next) ++j;
    if (j > i) w.mtext(std::span<const TextItem>(texts.data() + i, j - i + 1));
    else w.text(texts[i]);
    i = j;
    out.flush_if_full();
  }
  return w.result();
}

}  // namespace detail

}  // namespace plotmill
