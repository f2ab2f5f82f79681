// Memory for large working arrays (segment arrays, sort keys, rasters).
//
// Blocks of 32 MiB and more are mapped directly, aligned to 2 MiB and
// marked for transparent huge pages where the system offers them, so that
// first touching a fresh array of hundreds of megabytes costs a few page
// faults rather than thousands, and so that they go back to the system when
// done with. Smaller blocks come from the ordinary heap, which a conversion
// keeps on huge pages too (set up when the engine starts): there they reuse
// what earlier stages freed, while every fresh page costs a fault when first
// touched (on a virtual machine, the host's as well). Failure to get memory
// throws std::bad_alloc, as operator new does.
//
// While a Scope is open, freed mapped blocks are kept and handed out again
// to later requests of a similar size instead of being unmapped; closing the
// outermost Scope unmaps them. A stage that churns through big temporaries
// opens one Scope for its duration, so nothing is retained after it. The
// engine is single-threaded; so is this.
//
// BigVec(n) and resize(n) leave trivial elements uninitialised (fresh
// mappings read as zero, reused blocks do not): pass a value when the
// elements must start as zero.
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <utility>
#include <vector>

namespace bigmem {

// Never returns null; throws std::bad_alloc.
void* allocate(std::size_t bytes);
// `bytes` must be the size given to allocate. Never throws.
void deallocate(void* p, std::size_t bytes) noexcept;

// Keeps freed large blocks for reuse until the outermost Scope closes.
class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

// A block of zeroed bytes (fresh mappings are zero already; reused blocks
// are cleared). Owns its memory; movable.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(std::size_t bytes);
  ~Buffer();
  Buffer(Buffer&& o) noexcept : p_(o.p_), n_(o.n_) { o.p_ = nullptr, o.n_ = 0; }
  Buffer& operator=(Buffer&& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(n_, o.n_);
    return *this;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  void* data() const { return p_; }
  std::size_t size() const { return n_; }

 private:
  void* p_ = nullptr;
  std::size_t n_ = 0;
};

template <class T>
struct Allocator {
  using value_type = T;
  Allocator() = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(bigmem::allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { bigmem::deallocate(p, n * sizeof(T)); }
  // Default-initialise when no value is given: no zero fill of big arrays
  // that are written right after.
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0)
      ::new (static_cast<void*>(p)) U;
    else
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  friend bool operator==(const Allocator&, const Allocator&) { return true; }
};

}  // namespace bigmem

// A vector whose storage comes from bigmem.
template <class T>
using BigVec = std::vector<T, bigmem::Allocator<T>>;
