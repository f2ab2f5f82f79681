// os.h for POSIX systems (Linux).
#ifndef _WIN32

#include "platform/os.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace os {

namespace {
constexpr std::uintptr_t HUGE = std::uintptr_t{2} << 20;  // huge page size and alignment
}

void* map_zeroed(std::size_t size) {
  // Map one huge page more than needed and trim to a 2 MiB boundary.
  void* raw = mmap(nullptr, size + HUGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto base = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t start = (base + HUGE - 1) / HUGE * HUGE;
  if (start > base) munmap(raw, start - base);
  const std::size_t tail = base + size + HUGE - (start + size);
  if (tail) munmap(reinterpret_cast<void*>(start + size), tail);
  void* p = reinterpret_cast<void*>(start);
  madvise(p, size, MADV_HUGEPAGE);  // advice only: may be refused
  return p;
}

void unmap(void* p, std::size_t bytes) noexcept { munmap(p, bytes); }

bool can_map(std::size_t bytes) {
  void* probe = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (probe == MAP_FAILED) return false;
  munmap(probe, bytes);
  return true;
}

// A conversion's working arrays (segments, fills, areas) grow by doubling,
// and on a dense sheet the kernel's page faults on their fresh pages cost a
// quarter of the conversion's processor time. So before a conversion the
// heap is set up once:
// - It grows once by a large block that goes straight back to it, and that
//   range is marked for transparent huge pages, so first touching it costs
//   one fault per 2 MiB rather than one per 4 KiB. Growing takes address
//   space (and commit charge, where the system keeps count) but no memory:
//   nothing is touched until the heap hands it out. What a page needs
//   beyond it is served as usual.
// - Every block comes from the heap, none is mapped on its own (which
//   would get small pages, and fresh ones on each request), and what is
//   freed is kept (no trimming), for the later stages and pages to reuse.
// - Small blocks skip the fast bins: wide recovery frees a million small
//   blocks between large requests, and merging fast-bin chunks back in bulk
//   before each large request cost more than merging them as they are freed
//   (a dense sheet: about 2 % less processor time).
// When any step is refused the heap works as it would anyway. (The same
// could be had from glibc's tunables, but those are read at start only and
// would take a second start of the process: 30 ms, a third of a small job.)
void set_up_heap() {
  constexpr std::size_t RESERVE = std::size_t{1} << 30;
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
  mallopt(M_MXFAST, 0);
  mallopt(M_MMAP_MAX, 0);
  if (void* p = std::malloc(RESERVE)) {
    const std::uintptr_t lo = (reinterpret_cast<std::uintptr_t>(p) + HUGE - 1) / HUGE * HUGE;
    const std::uintptr_t hi = reinterpret_cast<std::uintptr_t>(sbrk(0)) / HUGE * HUGE;
    if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);  // advice only
    std::free(p);
  }
}

std::filesystem::path path(std::string_view utf8) { return std::filesystem::path(utf8); }

std::FILE* open_file(const std::string& utf8, const char* mode) { return std::fopen(utf8.c_str(), mode); }

bool sync_file(std::FILE* f) { return ::fsync(::fileno(f)) == 0; }

void replace_file(const std::string& from, const std::string& to, std::error_code& ec) {
  std::filesystem::rename(from, to, ec);
}

int probe_replace(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

int seek_file(std::FILE* f, std::int64_t offset, int whence) {
  return std::fseek(f, static_cast<long>(offset), whence);
}

std::int64_t tell_file(std::FILE* f) { return std::ftell(f); }

std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

void set_up_process() {}

}  // namespace os

#endif  // !_WIN32
