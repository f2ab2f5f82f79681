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
// Each order is measured `runs` times, stream and plain write alternating
// (the machine may be shared); the medians are reported.
//
// Usage: bench_writer [folder] [entities per kind] [runs]
#include "core/writer.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
  const size_t n = argc > 2 ? std::stoul(argv[2]) : 1000000;
  const int runs = argc > 3 ? std::max(1, std::stoi(argv[3])) : 5;

  std::vector<Style> styles;
  for (int i = 0; i < 16; ++i) {
    Style s;
    s.rgb = {i * 15, 255 - i * 10, (i * 37) % 256};
    s.width_mm = 0.13 + 0.05 * i;
    if (i % 4 == 3) s.dash_mm = std::vector<double>{2, 1};
    styles.push_back(s);
  }
  const Plan plan(styles, Options{}, {}, {}, {});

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
    std::vector<double> ts, cs, tp, cp, ratio_wall, ratio_cpu;
    double mb = 0, grew = 0, rss0 = 0;
    StreamResult res;
    for (int run = 0; run < runs; ++run) {
      rss0 = rss_mb();
      const double peak0 = peak_mb();
      double t0 = now(), c0 = cpu_now();
      {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) { std::perror(path.c_str()); return 1; }
        dxf::TagSink sink([f](std::string_view b) { std::fwrite(b.data(), 1, b.size(), f); },
                          dxf::Encoding::Utf8);
        dxf::HandleBlock handles(0x400, static_cast<dxf::Handle>(count_stream(ents, {}, {})));
        res = detail::stream_entities(sink, plan, ents, {}, {}, handles, 0x1F);
        sink.flush();
        std::fclose(f);
      }
      ts.push_back(now() - t0), cs.push_back(cpu_now() - c0);
      grew = std::max(grew, peak_mb() - peak0);
      mb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;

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
      tp.push_back(now() - t0), cp.push_back(cpu_now() - c0);
      std::filesystem::remove(path2);
      ratio_wall.push_back(tp.back() / ts.back()), ratio_cpu.push_back(cp.back() / cs.back());
    }

    const double t_stream = median(ts), c_stream = median(cs), t_plain = median(tp), c_plain = median(cp);
    std::printf("[%s paint order] %zu lines + %zu bulged polylines, %lld handles, %.1f MB; medians of %d runs\n",
                order, n, n, static_cast<long long>(res.handles), mb, runs);
    std::printf("  stream:      %.3f s wall (%.0f MB/s), %.3f s cpu (%.0f MB/s)\n", t_stream, mb / t_stream,
                c_stream, mb / c_stream);
    std::printf("  plain write: %.3f s wall (%.0f MB/s), %.3f s cpu (%.0f MB/s)\n", t_plain, mb / t_plain,
                c_plain, mb / c_plain);
    std::printf("  speed ratio stream / plain: %.2f wall, %.2f cpu (median of the runs' ratios)\n",
                median(ratio_wall), median(ratio_cpu));
    std::printf("  memory: resident %.0f MB before; peak grew %.1f MB while streaming (sort keys and their sort scratch %.1f MB, chunk 4 MB)\n",
                rss0, grew, 2.0 * n * 16 / 1e6);
  }
  return 0;
}
