// The inflater on payloads from outside, against zlib's own one-shot inflate.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/gzip.h"

namespace {

constexpr std::size_t kCeiling = std::size_t{1} << 22;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string output;
  bool ok = true;
  try {
    gzip::Decompressor(kCeiling).decompress(output, reinterpret_cast<const char*>(data), size);
  } catch (const std::runtime_error&) {
    ok = false;
  }
  if (!ok) return 0;
  if (output.size() > kCeiling) __builtin_trap();
  if (size == 0) {
    if (!output.empty()) __builtin_trap();
    return 0;
  }

  // Everything the inflater returned is what zlib inflates from the same bytes, to the first
  // stream end or to where the input breaks off.
  std::vector<uint8_t> reference(output.size() + 1);
  z_stream z{};
  if (inflateInit2(&z, 15 + 32) != Z_OK) return 0;
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = reference.data();
  z.avail_out = static_cast<uInt>(reference.size());
  const int result = inflate(&z, Z_FINISH);
  const std::size_t produced = reference.size() - z.avail_out;
  inflateEnd(&z);
  if (result != Z_STREAM_END && result != Z_BUF_ERROR && result != Z_OK) __builtin_trap();
  if (produced != output.size()) __builtin_trap();
  if (output.compare(0, produced, reinterpret_cast<const char*>(reference.data()), produced) != 0) {
    __builtin_trap();
  }
  return 0;
}
