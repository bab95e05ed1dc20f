// The parallel inflate against zlib: whenever it reports success, zlib inflates the same payload
// to the same declared size with the same bytes. Pieces as small as 16 bytes make the splitting,
// the block search and the joins run on inputs of fuzzer size.
//
// Input: one byte choosing the threads (1-4) and the smallest piece (16-128 bytes), a 3-byte
// little-endian declared size, then the compressed payload. The payload is also inflated without
// a declared size; when that succeeds, its size and that size plus and minus one are tried too.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "codec/gzip.h"
#include "codec/inflater.h"
#include "codec/parallel_inflate.h"

namespace {

constexpr std::size_t kCeiling = std::size_t{1} << 24;

void Compare(const char* data, std::size_t size, std::size_t expected, unsigned threads,
             std::size_t min_piece) {
  if (expected > gzip::kMaxRatio * size || expected > kCeiling) return;
  std::string out(expected, '\0');
  gzip::detail::ParallelInflater inflater(min_piece);
  if (!inflater.InflateExact(reinterpret_cast<uint8_t*>(&out[0]), expected, data, size, threads)) {
    return;
  }
  std::string reference(expected, '\0');
  try {
    gzip::detail::InflateExactZlib(reinterpret_cast<uint8_t*>(&reference[0]), expected, data, size);
  } catch (const std::runtime_error&) {
    __builtin_trap();  // accepted what zlib refuses
  }
  if (out != reference) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const unsigned threads = 1 + (data[0] & 3);
  const std::size_t min_piece = std::size_t{16} << ((data[0] >> 2) & 3);
  const std::size_t declared = data[1] | data[2] << 8 | data[3] << 16;
  const char* payload = reinterpret_cast<const char*>(data + 4);
  const std::size_t payload_size = size - 4;
  Compare(payload, payload_size, declared, threads, min_piece);

  std::string whole;
  try {
    gzip::Decompressor(kCeiling).decompress(whole, payload, payload_size);
  } catch (const std::runtime_error&) {
    return 0;
  }
  for (std::size_t expected : {whole.size(), whole.size() + 1, whole.size() - 1}) {
    Compare(payload, payload_size, expected, threads, min_piece);
  }
  return 0;
}
