#include "platform/bigmem.h"

#include "platform/os.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace bigmem {
namespace {

constexpr std::size_t DIRECT = std::size_t{32} << 20;  // mapped from this size on
constexpr std::size_t HUGE = std::size_t{2} << 20;    // huge page size and alignment
constexpr std::size_t CACHE_BLOCK_MAX = std::size_t{128} << 20;  // larger blocks are unmapped
constexpr std::size_t CACHE_TOTAL_MAX = std::size_t{384} << 20;

std::size_t mapped_size(std::size_t bytes) { return (bytes + HUGE - 1) / HUGE * HUGE; }

struct Block {
  void* p;
  std::size_t size;  // mapped size
};

// Freed blocks kept while a Scope is open.
struct Cache {
  int depth = 0;
  std::size_t total = 0;
  std::vector<Block> blocks;
  std::vector<Block> oversized;  // live blocks larger than their request
};
Cache& cache() {
  static Cache c;
  return c;
}

void release_cache() {
  Cache& c = cache();
  for (const Block& b : c.blocks) os::unmap(b.p, b.size);
  c.blocks.clear();
  c.total = 0;
}

}  // namespace

namespace {

// allocate(), telling whether the block is a fresh mapping (all zero).
void* allocate_block(std::size_t bytes, bool& fresh) {
  fresh = false;
  if (bytes < DIRECT) return ::operator new(bytes == 0 ? 1 : bytes);
  const std::size_t size = mapped_size(bytes);
  if (size < bytes || size + HUGE < size) throw std::bad_alloc();
  Cache& c = cache();
  // Smallest kept block that fits: kept blocks are resident already, so a
  // larger one costs nothing more than a fresh mapping would.
  auto best = c.blocks.end();
  for (auto it = c.blocks.begin(); it != c.blocks.end(); ++it)
    if (it->size >= size && (best == c.blocks.end() || it->size < best->size)) best = it;
  if (best != c.blocks.end()) {
    const Block blk = *best;
    if (blk.size != size) c.oversized.push_back(blk);  // before erasing: may throw
    c.total -= blk.size;
    c.blocks.erase(best);
    return blk.p;
  }
  void* p = os::map_zeroed(size);
  if (!p && !c.blocks.empty()) {
    release_cache();  // give kept memory back and try once more
    p = os::map_zeroed(size);
  }
  if (!p) throw std::bad_alloc();
  fresh = true;
  return p;
}

}  // namespace

void* allocate(std::size_t bytes) {
  bool fresh;
  return allocate_block(bytes, fresh);
}

void deallocate(void* p, std::size_t bytes) noexcept {
  if (!p) return;
  if (bytes < DIRECT) {
    ::operator delete(p);
    return;
  }
  std::size_t size = mapped_size(bytes);
  Cache& c = cache();
  for (auto it = c.oversized.begin(); it != c.oversized.end(); ++it)
    if (it->p == p) {
      size = it->size;
      c.oversized.erase(it);
      break;
    }
  if (c.depth > 0 && size <= CACHE_BLOCK_MAX && c.total + size <= CACHE_TOTAL_MAX) {
    try {
      c.blocks.push_back({p, size});
      c.total += size;
      return;
    } catch (...) {  // no room to remember it: unmap instead
    }
  }
  os::unmap(p, size);
}

Buffer::Buffer(std::size_t bytes) : n_(bytes) {
  bool fresh;
  p_ = allocate_block(bytes, fresh);
  if (!fresh) std::memset(p_, 0, bytes);
}

Buffer::~Buffer() { deallocate(p_, n_); }

Scope::Scope() { ++cache().depth; }

Scope::~Scope() {
  if (--cache().depth == 0) release_cache();
}

}  // namespace bigmem
