// The parallel inflate trial on natural camera frames (kavro_frames::NaturalFrame, zlib levels 1
// and 6: the stand-in sends level 6), each figure beside its baselines from the same run.
//
// First the ceiling: the frame's deflate blocks (count, sizes) and, for 4 pieces, how much of each
// piece's output came from the unknown window before it. Then per frame the median wall time of
// zlib on one thread, of today's fast engine (libdeflate), of this decoder on one thread, and of
// the parallel inflate on 2 and 4 threads, with the speed-up over the fast engine and whether the
// output is byte-identical to zlib's, and the thread time the pieces took (the CPU cost beside
// the one-thread engine's). Run it pinned to the cores it may use, e.g. taskset -c 0-3.
// Usage: bench_parallel_inflate [repeats]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "codec/gzip.h"
#include "codec/inflater.h"
#include "codec/parallel_inflate.h"
#include "frames.h"

namespace {

using gzip::detail::BlockInfo;
using gzip::detail::ParallelInflater;
using gzip::detail::PieceReport;

double MedianMs(int repeats, const std::function<bool()>& run, bool& ok) {
  std::vector<double> ms;
  ok = true;
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    ok = run() && ok;
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

void PrintBlocks(const char* name, int level, const std::vector<uint8_t>& z, std::size_t raw) {
  std::vector<BlockInfo> blocks;
  if (!gzip::detail::DescribeBlocks(reinterpret_cast<const char*>(z.data()), z.size(), raw,
                                    blocks)) {
    std::printf("%s level %d: blocks could not be read\n", name, level);
    return;
  }
  unsigned by_type[3] = {0, 0, 0};
  std::vector<uint64_t> bytes;
  for (const BlockInfo& b : blocks) {
    ++by_type[b.type];
    bytes.push_back(b.bits / 8);
  }
  std::sort(bytes.begin(), bytes.end());
  std::printf(
      "%s level %d: %zu bytes -> %zu compressed (%.2f:1), %zu blocks (stored %u, fixed %u, "
      "dynamic %u), compressed block bytes min %llu median %llu max %llu, inflated median %llu\n",
      name, level, raw, z.size(), double(raw) / z.size(), blocks.size(), by_type[0], by_type[1],
      by_type[2], (unsigned long long)bytes.front(), (unsigned long long)bytes[bytes.size() / 2],
      (unsigned long long)bytes.back(), (unsigned long long)(raw / blocks.size()));
  std::fflush(stdout);
}

void Frame(const char* name, uint32_t width, uint32_t height, int level, int repeats) {
  const std::string pixels = kavro_frames::NaturalFrame(width, height);
  const std::vector<uint8_t> z = kavro_frames::ZlibCompress(pixels.data(), pixels.size(), level);
  const char* data = reinterpret_cast<const char*>(z.data());
  const std::size_t n = pixels.size();
  PrintBlocks(name, level, z, n);

  std::vector<uint8_t> out(n);
  auto same = [&] { return std::memcmp(out.data(), pixels.data(), n) == 0; };
  bool ok;
  const double zlib_ms = MedianMs(
      repeats,
      [&] {
        gzip::detail::InflateExactZlib(out.data(), n, data, z.size());
        return same();
      },
      ok);
  const double fast_ms = MedianMs(
      repeats,
      [&] { return gzip::detail::InflateExactFast(out.data(), n, data, z.size()) && same(); }, ok);
  std::printf("%s level %d: zlib %.2f ms, InflateExactFast %.2f ms (%s)\n", name, level, zlib_ms,
              fast_ms, ok ? "identical" : "DIFFERENT");
  ParallelInflater inflater;
  for (unsigned threads : {1u, 2u, 4u}) {
    std::vector<PieceReport> report;
    bool identical = true;
    const double ms = MedianMs(
        repeats,
        [&] {
          std::memset(out.data(), 0, n);
          const bool done = inflater.InflateExact(out.data(), n, data, z.size(), threads, &report);
          identical = identical && done && same();
          return done;
        },
        ok);
    double busy = 0;  // thread time spent in the pieces, last run
    for (const PieceReport& p : report) busy += p.search_ms + p.decode_ms + p.resolve_ms;
    const char* verdict = !ok ? "REFUSED (fell back)" : identical ? "identical" : "DIFFERENT";
    std::printf(
        "%s level %d: parallel inflate on %u thread%s %.2f ms, %.2fx InflateExactFast, %.2fx "
        "zlib, %s; thread time in the pieces %.1f ms (InflateExactFast: %.1f)\n",
        name, level, threads, threads == 1 ? "" : "s", ms, fast_ms / ms, zlib_ms / ms, verdict,
        busy, fast_ms);
    for (std::size_t i = 0; ok && i < report.size(); ++i) {
      const PieceReport& p = report[i];
      std::printf(
          "  piece %zu: starts at bit %llu after %llu offsets tried (%.2f ms), %llu bytes, %.2f%% "
          "of them from the unknown window, decode %.2f ms, resolve and sum %.2f ms\n",
          i, (unsigned long long)p.start_bit, (unsigned long long)p.search_bits, p.search_ms,
          (unsigned long long)p.produced, p.produced ? 100.0 * p.marks / p.produced : 0.0,
          p.decode_ms, p.resolve_ms);
    }
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  for (int level : {6, 1}) {
    Frame("1080p", 1920, 1080, level, repeats);
    Frame("4K", 3840, 2160, level, repeats);
  }
  return 0;
}
