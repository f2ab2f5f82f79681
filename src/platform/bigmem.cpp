#include "platform/bigmem.h"

#include <sys/mman.h>

#include <cstdint>

namespace bigmem {
namespace {

constexpr std::size_t DIRECT = std::size_t{1} << 20;  // mapped from this size on
constexpr std::size_t HUGE = std::size_t{2} << 20;    // huge page size and alignment

std::size_t mapped_size(std::size_t bytes) { return (bytes + HUGE - 1) / HUGE * HUGE; }

}  // namespace

void* allocate(std::size_t bytes) {
  if (bytes < DIRECT) return ::operator new(bytes == 0 ? 1 : bytes);
  const std::size_t size = mapped_size(bytes);
  if (size < bytes || size + HUGE < size) throw std::bad_alloc();
  // Map one huge page more than needed and trim to a 2 MiB boundary.
  void* raw = mmap(nullptr, size + HUGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto base = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t start = (base + HUGE - 1) / HUGE * HUGE;
  if (start > base) munmap(raw, start - base);
  const std::size_t tail = base + size + HUGE - (start + size);
  if (tail) munmap(reinterpret_cast<void*>(start + size), tail);
  void* p = reinterpret_cast<void*>(start);
  madvise(p, size, MADV_HUGEPAGE);  // advice only: may be refused
  return p;
}

void deallocate(void* p, std::size_t bytes) noexcept {
  if (!p) return;
  if (bytes < DIRECT) {
    ::operator delete(p);
    return;
  }
  munmap(p, mapped_size(bytes));
}

}  // namespace bigmem
