// The parallel inflate trial: when it reports success its output is zlib's, byte for byte; it
// splits natural frames of every level and both wrappers; stored blocks serve as piece starts and
// fixed-code blocks are inflated but never started at; a block header that parses where no block
// starts makes it give up rather than splice; corrupt, cut or mis-sized input is refused. Every
// output buffer has exactly the declared size, so a sanitizer build sees any write past it.

#include "codec/parallel_inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/inflater.h"
#include "frames.h"
#include "zlib_helpers.h"

namespace {

using Bytes = std::vector<uint8_t>;
using codec_test::Compress;
using codec_test::Wrapper;
using gzip::detail::ParallelInflater;
using gzip::detail::PieceReport;

// zlib's verdict: true with its output, or false when it refuses the stream at that size.
bool Zlib(const Bytes& z, std::size_t expected, Bytes& out) {
  out.assign(expected, 0);
  try {
    gzip::detail::InflateExactZlib(out.data(), expected, reinterpret_cast<const char*>(z.data()),
                                   z.size());
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// Inflates `z` on `threads` threads and checks the result against zlib: a success must be one
// zlib also gives, with the same bytes. Returns whether the parallel inflate succeeded.
bool CheckAgainstZlib(const Bytes& z, std::size_t expected, unsigned threads,
                      std::vector<PieceReport>* report = nullptr) {
  Bytes out(expected, 0xaa);
  ParallelInflater inflater;
  const bool done = inflater.InflateExact(
      out.data(), expected, reinterpret_cast<const char*>(z.data()), z.size(), threads, report);
  if (!done) return false;
  Bytes reference;
  EXPECT_TRUE(Zlib(z, expected, reference)) << "accepted a stream zlib refuses";
  const auto diff = std::mismatch(out.begin(), out.end(), reference.begin());
  EXPECT_TRUE(diff.first == out.end()) << "first differing byte at " << (diff.first - out.begin())
                                       << " on " << threads << " threads";
  return true;
}

TEST(ParallelInflate, NaturalFramesMatchZlibAtEveryLevelAndWrapper) {
  struct Case {
    uint32_t width, height;
    int level;
    Wrapper wrapper;
  };
  const Case cases[] = {
      {320, 240, 6, Wrapper::ZLIB},  {1280, 720, 1, Wrapper::ZLIB},  {1280, 720, 6, Wrapper::GZIP},
      {1280, 720, 9, Wrapper::ZLIB}, {1920, 1080, 6, Wrapper::ZLIB}, {1920, 1080, 1, Wrapper::GZIP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " level " << c.level
                                      << (c.wrapper == Wrapper::GZIP ? " gzip" : " zlib"));
    const std::string pixels = kavro_frames::NaturalFrame(c.width, c.height, c.level);
    const Bytes z = Compress(pixels, c.wrapper, c.level);
    for (unsigned threads : {1u, 2u, 3u, 4u, 7u}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads");
      std::vector<PieceReport> report;
      EXPECT_TRUE(CheckAgainstZlib(z, pixels.size(), threads, &report));
      // One piece per thread, but at most one per 64 KiB of compressed bytes.
      const std::size_t header = c.wrapper == Wrapper::GZIP ? 10 : 2;
      ASSERT_EQ(report.size(), std::min<std::size_t>(threads, (z.size() - header) / 65536));
      for (std::size_t i = 1; i < report.size(); ++i) {
        EXPECT_GT(report[i].start_bit, report[i - 1].start_bit) << "piece " << i;
      }
    }
  }
}

TEST(ParallelInflate, StoredBlocksStartPiecesAndFixedBlocksAreInflatedThrough) {
  const std::string pixels = kavro_frames::NaturalFrame(640, 480, 3);
  // Level 0: stored blocks only; every piece starts at one.
  const Bytes stored = Compress(pixels, Wrapper::ZLIB, 0);
  for (unsigned threads : {1u, 2u, 4u}) {
    EXPECT_TRUE(CheckAgainstZlib(stored, pixels.size(), threads)) << threads << " threads";
  }
  // Fixed codes only: no piece may start at such a block, so the first piece has to run on
  // alone; one thread inflates it, more give up (or, never wrongly, succeed).
  const Bytes fixed = Compress(pixels.data(), pixels.size(), Wrapper::GZIP, 6, Z_FIXED);
  EXPECT_TRUE(CheckAgainstZlib(fixed, pixels.size(), 1));
  EXPECT_FALSE(CheckAgainstZlib(fixed, pixels.size(), 4));
}

TEST(ParallelInflate, BlockHeaderInsideStoredDataIsNotSplicedIn) {
  // The bytes of a complete final dynamic block (the deflate data of a small frame) placed
  // inside a stored block, just after where the second of two pieces begins its search: its
  // header parses and the block inflates, but it ends nowhere near the trailer, so the search
  // must pass over it to the next true block and the result must be zlib's.
  const std::string small = kavro_frames::NaturalFrame(64, 48, 5);
  const Bytes inner = Compress(small, Wrapper::ZLIB, 6);
  std::vector<gzip::detail::BlockInfo> blocks;
  ASSERT_TRUE(gzip::detail::DescribeBlocks(reinterpret_cast<const char*>(inner.data()),
                                           inner.size(), small.size(), blocks));
  ASSERT_EQ(blocks.size(), 1u);
  ASSERT_EQ(blocks[0].type, 2u);
  const std::string block(inner.begin() + 2, inner.end() - 4);  // the deflate data alone
  constexpr std::size_t kZeros = 200000;                        // two pieces of more than 64 KiB
  std::size_t before = kZeros / 2;
  Bytes z;
  std::size_t at = 0, nominal = 0;
  std::string input;
  for (int round = 0; round < 4; ++round) {
    input = std::string(before, '\0') + block + std::string(kZeros - before, '\0');
    z = Compress(input, Wrapper::ZLIB, 0);
    const Bytes planted(block.begin(), block.end());
    const auto found = std::search(z.begin(), z.end(), planted.begin(), planted.end());
    ASSERT_TRUE(found != z.end()) << "the block is cut by a stored block boundary";
    at = static_cast<std::size_t>(found - z.begin()) - 2;
    nominal = (z.size() - 2) / 2;  // where the second piece of two begins its search
    if (at >= nominal && at < nominal + 16) break;
    before += nominal + 8 - at;
  }
  ASSERT_GE(at, nominal);
  ASSERT_LT(at, nominal + 16);

  std::vector<PieceReport> report;
  EXPECT_TRUE(CheckAgainstZlib(z, input.size(), 2, &report));
  ASSERT_EQ(report.size(), 2u);
  EXPECT_GT(report[1].start_bit, (at + block.size()) * 8) << "the planted block was taken";
}

TEST(ParallelInflate, CorruptCutAndMisSizedInputIsRefused) {
  const std::string pixels = kavro_frames::NaturalFrame(320, 240, 9);
  const Bytes z = Compress(pixels, Wrapper::ZLIB, 6);
  const std::size_t n = pixels.size();
  // Cut anywhere, or a declared size off by one: never a success.
  for (std::size_t keep : {std::size_t{1}, std::size_t{2}, std::size_t{10}, z.size() / 3,
                           z.size() / 2, z.size() - 5, z.size() - 1}) {
    const Bytes cut(z.begin(), z.begin() + keep);
    for (unsigned threads : {1u, 4u}) {
      EXPECT_FALSE(CheckAgainstZlib(cut, n, threads)) << "kept " << keep;
    }
  }
  for (std::size_t expected : {n - 1, n + 1, std::size_t{1}}) {
    EXPECT_FALSE(CheckAgainstZlib(z, expected, 4)) << "declared " << expected;
  }
  // A changed check value, then changed bytes all through the stream: refused, or (where a
  // change leaves the stream valid) exactly what zlib makes of it.
  Bytes bad = z;
  bad.back() ^= 1;
  EXPECT_FALSE(CheckAgainstZlib(bad, n, 4));
  uint32_t seed = 7;
  for (int k = 0; k < 200; ++k) {
    bad = z;
    seed = seed * 1103515245u + 12345u;
    const std::size_t at = (seed >> 8) % bad.size();
    bad[at] ^= static_cast<uint8_t>(1u << (seed % 8));
    if (k % 2) std::fill(bad.begin() + at, bad.begin() + std::min(bad.size(), at + 64), 0);
    for (unsigned threads : {1u, 3u}) CheckAgainstZlib(bad, n, threads);
  }
}

}  // namespace
