// The fast inflater against zlib on payloads from outside: for every input and declared size,
// both engines give the same output or the same failure text, except that the fast engine may
// accept a malformed stream zlib refuses (the leniency codec/gzip.h describes).
//
// Input: a 3-byte little-endian declared size, then the compressed payload. The payload is also
// inflated without a declared size; when that succeeds, both engines are run once more with the
// size it found, so streams whose size the fuzzer never guessed still test the success path.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "codec/gzip.h"

namespace {

constexpr std::size_t kCeiling = std::size_t{1} << 24;

struct Verdict {
  std::string error;
  std::string output;
};

Verdict Inflate(const char* data, std::size_t size, std::size_t expected, gzip::Engine engine) {
  Verdict v;
  std::string out(expected, '\0');
  try {
    gzip::InflateExact(reinterpret_cast<uint8_t*>(&out[0]), expected, data, size, engine);
    v.output = std::move(out);
  } catch (const std::runtime_error& e) {
    v.error = e.what();
  }
  return v;
}

void Compare(const char* data, std::size_t size, std::size_t expected) {
  // Sizes no payload of this length can inflate to are refused before either engine runs.
  if (expected > gzip::kMaxRatio * size) return;
  const Verdict fast = Inflate(data, size, expected, gzip::Engine::FAST);
  const Verdict reference = Inflate(data, size, expected, gzip::Engine::ZLIB);
  if (!fast.error.empty() || reference.error.empty()) {
    if (fast.error != reference.error || fast.output != reference.output) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const std::size_t declared = data[0] | data[1] << 8 | data[2] << 16;
  const char* payload = reinterpret_cast<const char*>(data + 3);
  const std::size_t payload_size = size - 3;
  Compare(payload, payload_size, declared);

  std::string whole;
  try {
    gzip::Decompressor(kCeiling).decompress(whole, payload, payload_size);
  } catch (const std::runtime_error&) {
    return 0;
  }
  Compare(payload, payload_size, whole.size());
  const Verdict fast = Inflate(payload, payload_size, whole.size(), gzip::Engine::FAST);
  if (!fast.error.empty() || fast.output != whole) __builtin_trap();
  return 0;
}
