#pragma once

// A trial: one zlib or gzip stream inflated on several threads.
//
// The compressed bytes are cut into equal pieces, one per thread but at most one per
// `min_piece` bytes (64 KiB: a few blocks of a natural frame). The
// first piece is inflated from the stream's start; every later piece starts at the first block
// header at or after its first byte that parses (a dynamic header with complete codes, or a stored
// header whose length checks) and whose block then decodes in full. Those pieces are inflated with
// the 32 KiB before them unknown: each output symbol is a byte or a mark "byte k of the unknown
// window". A piece stops at the first block boundary past the next piece's first byte; when that is
// not exactly where the next piece started, or any piece fails, the whole call gives up. Once every
// piece is done, the marks are replaced piece after piece for the last 32 KiB of each, then side by
// side for the rest, and the stream's check value is computed from per-piece sums.
//
// The contract is the fast engine's (codec/inflater.h): true only when exactly `expected` bytes
// came out and the check value and, for gzip, the length in the trailer match; on false the
// caller asks a serial engine, whose verdict stands. Bytes after the stream's trailer, which
// the serial engines ignore, make it give up. Stricter than zlib, never more lenient: a
// stream zlib refuses never yields true. Never throws; `out` holds unspecified bytes after false.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace gzip {
namespace detail {

// What one call did, for the benchmark.
struct PieceReport {
  std::uint64_t start_bit = 0;    // where the piece's first block starts, in the deflate data
  std::uint64_t search_bits = 0;  // bit offsets tried before that block was found
  std::uint64_t produced = 0;     // bytes the piece inflated to
  std::uint64_t marks = 0;        // of those, bytes that were unknown window bytes
  double search_ms = 0, decode_ms = 0, resolve_ms = 0;
};

struct Piece;  // one piece's state during a call

// Holds per-piece scratch between calls. One call at a time per object.
class ParallelInflater {
 public:
  // Smaller pieces than the default only serve to test the splitting on small streams.
  explicit ParallelInflater(std::size_t min_piece = 64 * 1024) : min_piece_(min_piece) {}

  // True when exactly `expected` bytes were inflated into `out`, see above. `threads` of 1
  // inflates serially with this decoder (a baseline for its per-thread speed). `report`, when
  // given, tells what each piece did once they have all run, also when the call gives up.
  bool InflateExact(std::uint8_t* out, std::size_t expected, const char* data, std::size_t size,
                    unsigned threads, std::vector<PieceReport>* report = nullptr);

 private:
  static void Report(const std::vector<Piece>& pieces, std::vector<PieceReport>* report);

  std::size_t min_piece_;  // compressed bytes
  // One per piece after the first, sized for the whole output but never cleared: only the
  // pages a piece writes are ever touched.
  struct Scratch {
    std::unique_ptr<std::uint16_t[]> symbols;
    std::size_t size = 0;
  };
  std::vector<Scratch> scratch_;
};

// One deflate block of a stream, for the ceiling figures.
struct BlockInfo {
  unsigned type = 0;  // 0 stored, 1 fixed codes, 2 dynamic codes
  std::uint64_t start_bit = 0, bits = 0, produced = 0;
};

// The blocks of a zlib or gzip stream that inflates to `expected` bytes, inflated serially;
// false when it does not inflate to that size.
bool DescribeBlocks(const char* data, std::size_t size, std::size_t expected,
                    std::vector<BlockInfo>& blocks);

}  // namespace detail
}  // namespace gzip
