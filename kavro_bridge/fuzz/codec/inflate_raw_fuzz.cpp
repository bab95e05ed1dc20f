// The assumption behind the fast inflater: on a raw deflate stream (no header, no checksum, so
// that mutated block data reaches the decoders instead of failing a checksum), whatever zlib
// accepts libdeflate accepts too and inflates to the same bytes. libdeflate is known to accept
// some block data zlib refuses (see codec/gzip.h); that leniency is not a failure here.
//
// Input: a 2-byte little-endian output room, then the raw deflate stream.

#include <libdeflate.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// The libraries are not instrumented, so the harness gives libFuzzer the outcome as coverage:
// each distinct outcome (who accepted, zlib's message, sizes in powers of two) reaches a
// function of its own, and inputs that reach a new one are kept.
template <int N>
__attribute__((noinline)) void Reached() {
  asm volatile("" ::: "memory");
}
template <int... N>
void Mark(unsigned k, std::integer_sequence<int, N...>) {
  static void (*const table[])() = {&Reached<N>...};
  table[k % sizeof...(N)]();
}
void Outcome(unsigned k) { Mark(k, std::make_integer_sequence<int, 256>()); }

unsigned Log2(size_t n) {
  unsigned bits = 0;
  while (n >>= 1) ++bits;
  return bits;
}

struct FreeDecompressor {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// zlib's raw inflate of the whole input into `room` bytes: the bytes, or false with its message.
bool ZlibRaw(const uint8_t* in, size_t size, size_t room, std::vector<uint8_t>* out,
             std::string* message) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  out->assign(room + 1, 0);  // one byte more tells "ends exactly at room" from "wants more"
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = out->data();
  z.avail_out = static_cast<uInt>(out->size());
  const int result = inflate(&z, Z_FINISH);
  if (z.msg != nullptr) *message = z.msg;
  const size_t produced = out->size() - z.avail_out;
  inflateEnd(&z);
  out->resize(produced);
  return result == Z_STREAM_END && produced <= room;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t room = data[0] | data[1] << 8;
  const uint8_t* in = data + 2;
  size -= 2;

  static std::unique_ptr<libdeflate_decompressor, FreeDecompressor> d(
      libdeflate_alloc_decompressor());
  std::vector<uint8_t> fast(room + 1);
  size_t in_used = 0, out_used = 0;
  const bool fast_ok = libdeflate_deflate_decompress_ex(d.get(), in, size, fast.data(), room,
                                                        &in_used, &out_used) == LIBDEFLATE_SUCCESS;
  std::vector<uint8_t> reference;
  std::string message;
  const bool zlib_ok = ZlibRaw(in, size, room, &reference, &message);

  unsigned message_id = 0;
  for (char c : message) message_id = message_id * 31 + static_cast<unsigned char>(c);
  Outcome(fast_ok * 2 + zlib_ok);
  Outcome(4 + message_id % 64);
  Outcome(68 + Log2(reference.size()) * 2 + fast_ok);
  Outcome(128 + Log2(in_used + 1) * 4 + Log2(size + 1) % 4);

  if (!zlib_ok) return 0;  // libdeflate's verdict on what zlib refuses is not compared
  if (!fast_ok || out_used != reference.size() ||
      std::memcmp(fast.data(), reference.data(), out_used) != 0) {
    __builtin_trap();
  }
  return 0;
}
