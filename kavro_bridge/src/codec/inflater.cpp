#include "codec/inflater.h"

#include <libdeflate.h>

#include <memory>

namespace gzip {
namespace detail {

namespace {

enum class Form { ZLIB, GZIP, OTHER };

// The header forms the fast library handles exactly as zlib does (zlib told apart from gzip the
// way zlib's automatic detection does). Everything else goes to zlib: a gzip header with a header
// checksum (FHCRC, which zlib verifies and libdeflate skips) or reserved flags, a zlib header with
// a preset dictionary or a window over 32 KiB, a method other than deflate, or a bad check value.
Form Classify(const std::uint8_t* in, std::size_t size) {
  if (size < 2) return Form::OTHER;
  if (in[0] == 0x1f && in[1] == 0x8b) {
    constexpr std::uint8_t kHeaderCrcOrReserved = 0x02 | 0xe0;
    if (size < 10 || in[2] != 8 || (in[3] & kHeaderCrcOrReserved) != 0) return Form::OTHER;
    return Form::GZIP;
  }
  const unsigned method = in[0] & 0x0f, window = in[0] >> 4;
  const bool dictionary = (in[1] & 0x20) != 0;
  if (method != 8 || window > 7 || dictionary || ((in[0] << 8) | in[1]) % 31 != 0) {
    return Form::OTHER;
  }
  return Form::ZLIB;
}

struct FreeDecompressor {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One decompressor per thread: it holds only scratch tables, reused by every call on the thread.
libdeflate_decompressor* ThreadDecompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, FreeDecompressor> decompressor(
      libdeflate_alloc_decompressor());
  return decompressor.get();
}

}  // namespace

bool InflateExactFast(std::uint8_t* out, std::size_t expected, const char* data, std::size_t size) {
  const auto* in = reinterpret_cast<const std::uint8_t*>(data);
  const Form form = Classify(in, size);
  if (form == Form::OTHER || expected == 0) return false;
  libdeflate_decompressor* d = ThreadDecompressor();
  if (d == nullptr) return false;
  std::size_t in_used = 0, out_used = 0;  // asking for in_used lets data follow the stream
  const libdeflate_result result =
      form == Form::ZLIB
          ? libdeflate_zlib_decompress_ex(d, in, size, out, expected, &in_used, &out_used)
          : libdeflate_gzip_decompress_ex(d, in, size, out, expected, &in_used, &out_used);
  return result == LIBDEFLATE_SUCCESS && out_used == expected;
}

}  // namespace detail
}  // namespace gzip
