#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Inflates the compressed pixel data of image messages (gzip or zlib streams).
//
// Every failure is thrown as std::runtime_error: a fixed text when a limit is passed or the
// stream does not end, zlib's own message when the stream is corrupt. Only the first stream
// counts; bytes after its end are ignored. A stream that breaks off before its end is a failure,
// never a shorter result.
namespace gzip {

// Deflate cannot expand one input byte to more than 1032 output bytes (two one-bit codes per
// 258-byte match), so no stream of n bytes inflates to more than n times this.
constexpr std::uint64_t kMaxRatio = 1032;

// Texts of the failures that are not zlib's own.
extern const char* const kCutShort;

// Inflates one gzip or zlib stream with zlib, refusing work whose input (times two) or output
// would pass a ceiling. Holds no stream between calls: one object may serve any number of calls,
// on any number of threads.
class Decompressor {
 public:
  explicit Decompressor(std::uint64_t max_bytes) : max_bytes(max_bytes) {}

  // Replaces `output` with the bytes inflated from the `size` bytes at `data`; the output grows
  // by twice the input size per pass. An empty input yields an empty output.
  void decompress(std::string& output, const char* data, std::size_t size) const;

 private:
  // Ceiling on both twice the input size and the output size, in bytes.
  std::uint64_t max_bytes;
};

// Inflates with a ceiling of 10^9 bytes. Throws what Decompressor::decompress throws.
std::string decompress(const char* data, std::size_t size);

// The library that inflates a stream whose size is known.
enum class Engine {
  FAST,  // libdeflate for the common header forms, zlib for the rest and for every failure
  ZLIB,  // zlib streaming, the reference
};
// What the engines guarantee: every stream zlib accepts gives the same bytes on both, and every
// stream the fast library refuses gets zlib's own verdict and text. The fast library is more
// lenient on malformed block data that zlib refuses: a dynamic block header declaring 287-288
// literal/length or 31-32 distance codes ("too many length or distance symbols"), a code length
// repeat that runs past the declared codes ("invalid bit length repeat"), the reserved length
// symbols 286-287 in a block with the fixed codes ("invalid literal/length code"). Such a stream
// inflates on the fast engine and fails on zlib. It cannot come from corruption in transit, which
// the stream's checksum catches in both, only from a peer that crafts it; telling it apart would
// mean decoding every block a second time, which costs what the fast engine saves.

// Throws when `expected` bytes cannot be what `size` compressed bytes inflate to (past the ratio
// deflate allows) or pass the ceiling of 10^9 bytes: a check to make before allocating the output.
void CheckExpectedSize(std::uint64_t expected, std::size_t size);

// Inflates the `size` bytes at `data` into exactly `expected` bytes at `out`, after
// CheckExpectedSize. Stops as soon as the output would pass `expected`; a stream that inflates to
// any other size fails, and so does one that is cut short or corrupt. `out` holds unspecified
// bytes after a failure. Both engines give the same output or the same failure text for every
// input, but for the lenient cases named above.
void InflateExact(std::uint8_t* out, std::size_t expected, const char* data, std::size_t size,
                  Engine engine = Engine::FAST);

}  // namespace gzip
