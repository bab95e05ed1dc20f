#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Inflates the compressed pixel data of image messages (gzip or zlib streams).
namespace gzip {

// Inflates one gzip or zlib stream, refusing work whose input (times two) or output
// would pass a ceiling. Holds no stream between calls: one object may serve any
// number of calls, on any number of threads.
class Decompressor {
 public:
  explicit Decompressor(std::uint64_t max_bytes) : max_bytes(max_bytes) {}

  // Replaces `output` with the bytes inflated from the `size` bytes at `data`. A stream
  // that breaks off early yields what was inflated up to the break; bytes after the end
  // of the first stream are ignored; an empty input yields an empty output. Throws
  // std::runtime_error with a fixed text when a limit is passed, or with zlib's own
  // message when the stream is corrupt.
  void decompress(std::string& output, const char* data, std::size_t size) const;

 private:
  // Ceiling on both twice the input size and the output size, in bytes.
  std::uint64_t max_bytes;
};

// Inflates with a ceiling of 10^9 bytes. Throws what Decompressor::decompress throws.
std::string decompress(const char* data, std::size_t size);

}  // namespace gzip
