// Entity stream throughput: one million lines and one million bulged
// polylines streamed into a DXF entity section on disk, against writing the
// same bytes from memory with one plain write. Also reports how much the
// resident set grew while streaming (it should stay near the sort keys and
// the chunk buffer, whatever the entity count).
//
// Two paint orders: "random" (paint order unrelated to storage, every record
// a cache miss) and "storage" (paint order rising along each style's records,
// styles interleaved, as chained drawings mostly are).
//
// Usage: bench_writer [folder] [entities per kind]
#include "core/writer.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

using namespace plotmill;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Current resident set in MB (from /proc/self/statm).
double rss_mb() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

double peak_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
  const size_t n = argc > 2 ? std::stoul(argv[2]) : 1000000;

  std::vector<Style> styles;
  for (int i = 0; i < 16; ++i) {
    Style s;
    s.rgb = {i * 15, 255 - i * 10, (i * 37) % 256};
    s.width_mm = 0.13 + 0.05 * i;
    if (i % 4 == 3) s.dash_mm = std::vector<double>{2, 1};
    styles.push_back(s);
  }
  const Plan plan(styles, Options{{"scale", 1.0}, {"units", "mm"}}, {}, {}, {});

  // A0 sheet in grid units; paint orders interleave the styles.
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> X(0, 118900), Y(0, 84100), D(-2000, 2000), B(-1, 1);
  EntitySet ents;
  for (size_t i = 0; i < n; ++i) {
    Entity e;
    e.kind = EntityKind::Line;
    e.x1 = std::round(X(rng)), e.y1 = std::round(Y(rng));
    e.x2 = e.x1 + std::round(D(rng)), e.y2 = e.y1 + std::round(D(rng));
    e.seq = static_cast<int64_t>(rng() % (2 * n));
    ents[static_cast<int64_t>(i % 16)].push_back(std::move(e));
  }
  for (size_t i = 0; i < n; ++i) {
    Entity e;
    e.kind = EntityKind::Pl;
    double x = std::round(X(rng)), y = std::round(Y(rng));
    for (int j = 0; j < 4; ++j) {
      e.pts.push_back(x), e.pts.push_back(y);
      e.bulges.push_back(j % 2 ? 0.0 : std::round(B(rng) * 1e6) / 1e6);
      x += std::round(D(rng)), y += std::round(D(rng));
    }
    e.seq = static_cast<int64_t>(rng() % (2 * n));
    ents[static_cast<int64_t>(i % 16)].push_back(std::move(e));
  }

  const std::string path = (dir / "bench_writer_stream.dxf").string();
  const std::string path2 = (dir / "bench_writer_plain.dxf").string();
  for (const char* order : {"random", "storage"}) {
    if (std::string(order) == "storage") {
      // Paint order rises along each style's records; styles interleave.
      int64_t seq = 0;
      for (size_t i = 0; i < 2 * n; ++i) {
        auto& recs = ents[static_cast<int64_t>(i % 16)];
        const size_t idx = i / 16;
        if (idx < recs.size()) recs[idx].seq = seq++;
      }
    }
    const double rss0 = rss_mb(), peak0 = peak_mb();
    double t0 = now(), c0 = cpu_now();
    StreamResult res;
    {
      std::FILE* f = std::fopen(path.c_str(), "wb");
      if (!f) { std::perror(path.c_str()); return 1; }
      DxfSink sink(f, Encoding::Utf8);
      res = detail::stream_entities(sink, plan, ents, {}, {}, 0x400, "1F");
      std::fclose(f);
    }
    const double t_stream = now() - t0, c_stream = cpu_now() - c0;
    const double peak1 = peak_mb();
    const double mb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;

    // The same bytes from memory with one plain write.
    std::string all;
    {
      std::ifstream in(path, std::ios::binary);
      all.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::filesystem::remove(path);
    t0 = now(), c0 = cpu_now();
    {
      const int fd = ::open(path2.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      size_t off = 0;
      while (off < all.size()) {
        const ssize_t w = ::write(fd, all.data() + off, all.size() - off);
        if (w <= 0) { std::perror("write"); return 1; }
        off += static_cast<size_t>(w);
      }
      ::close(fd);
    }
    const double t_plain = now() - t0, c_plain = cpu_now() - c0;
    std::filesystem::remove(path2);

    std::printf("[%s paint order] %zu lines + %zu bulged polylines, %lld handles, %.1f MB\n", order, n, n,
                static_cast<long long>(res.handles), mb);
    std::printf("  stream:      %.3f s wall (%.0f MB/s), %.3f s cpu (%.0f MB/s)\n", t_stream, mb / t_stream,
                c_stream, mb / c_stream);
    std::printf("  plain write: %.3f s wall (%.0f MB/s), %.3f s cpu (%.0f MB/s)\n", t_plain, mb / t_plain,
                c_plain, mb / c_plain);
    std::printf("  speed ratio stream / plain: %.2f wall, %.2f cpu\n", t_plain / t_stream, c_plain / c_stream);
    std::printf("  memory: resident %.0f MB before; peak grew %.1f MB while streaming (sort keys %.1f MB, chunk 4 MB)\n",
                rss0, peak1 - peak0, 2.0 * n * 16 / 1e6);
  }
  return 0;
}
