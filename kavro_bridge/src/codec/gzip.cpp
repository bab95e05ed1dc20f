#include "codec/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "codec/inflater.h"
#include "string_helper.h"

namespace gzip {

const char* const kCutShort = "compressed data cut short: the stream does not end";

namespace {

// 15 selects a 32 KiB window; adding 32 makes zlib detect a gzip or a zlib header itself.
constexpr int kWindowBitsAutoHeader = 15 + 32;

constexpr std::uint64_t kDefaultMaxBytes = 1000000000;

// One inflate stream; ended on every path once it has been initialised.
class InflateStream {
 public:
  InflateStream() { std::memset(&stream_, 0, sizeof(stream_)); }
  ~InflateStream() {
    if (initialised_) inflateEnd(&stream_);
  }
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;

  void Init(const char* data, std::size_t size) {
    initialised_ = inflateInit2(&stream_, kWindowBitsAutoHeader) == Z_OK;
    if (!initialised_) throw std::runtime_error("inflate init failed");
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    stream_.avail_in = static_cast<uInt>(size);
  }
  z_stream* get() { return &stream_; }

  // Inflates into [out, out + room); returns zlib's result, throwing zlib's message on an error.
  int Inflate(std::uint8_t* out, std::size_t room) {
    std::uint8_t unused;  // zlib refuses a null output pointer even when there is no room
    stream_.next_out = out != nullptr ? out : &unused;
    stream_.avail_out = static_cast<uInt>(room);
    const int result = inflate(&stream_, Z_FINISH);
    if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
      // zlib leaves msg unset for a few results (a preset dictionary, for one).
      throw std::runtime_error(stream_.msg != nullptr ? stream_.msg : zError(result));
    }
    return result;
  }

 private:
  z_stream stream_;
  bool initialised_ = false;
};

[[noreturn]] void ThrowLonger(std::uint64_t expected) {
  throw std::runtime_error(
      string_helper::format("image data inflates to more than the declared %llu bytes",
                            static_cast<unsigned long long>(expected)));
}

}  // namespace

void Decompressor::decompress(std::string& output, const char* data, std::size_t size) const {
  output.clear();
  // With no input every pass would find no room, and zlib would report no progress forever.
  if (size == 0) return;

  // Each pass offers room for twice the input, which zlib counts in 32 bits.
  if (size > std::numeric_limits<std::uint32_t>::max() / 2) {
    throw std::runtime_error("size arg is too large to fit into unsigned int type x2");
  }
  const std::uint64_t room = 2 * static_cast<std::uint64_t>(size);
  if (size > max_bytes || room > max_bytes) {
    throw std::runtime_error("size may use more memory than intended when decompressing");
  }
  InflateStream stream;
  stream.Init(data, size);

  // Room for a few passes up front (capacity only, no memory touched yet), so that typical image
  // payloads need no reallocation while the output grows pass by pass.
  output.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, 8 * room / 2)));
  std::uint64_t produced = 0;
  int result;
  for (;;) {
    if (produced + room > max_bytes) {
      throw std::runtime_error(
          "size of output string will use more memory then intended when decompressing");
    }
    output.resize(produced + room);
    result = stream.Inflate(reinterpret_cast<std::uint8_t*>(&output[produced]), room);
    produced += room - stream.get()->avail_out;
    // A pass that leaves room means the stream ended, broke off or made no progress.
    if (stream.get()->avail_out != 0) break;
  }
  if (result != Z_STREAM_END) throw std::runtime_error(kCutShort);
  output.resize(produced);
}

std::string decompress(const char* data, std::size_t size) {
  std::string output;
  Decompressor(kDefaultMaxBytes).decompress(output, data, size);
  return output;
}

void CheckExpectedSize(std::uint64_t expected, std::size_t size) {
  if (expected > kDefaultMaxBytes) {
    throw std::runtime_error(
        string_helper::format("declared image size of %llu bytes is above the ceiling of %llu",
                              static_cast<unsigned long long>(expected),
                              static_cast<unsigned long long>(kDefaultMaxBytes)));
  }
  if (expected > kMaxRatio * size) {
    throw std::runtime_error(string_helper::format(
        "declared image size of %llu bytes cannot come from %llu compressed bytes",
        static_cast<unsigned long long>(expected), static_cast<unsigned long long>(size)));
  }
}

namespace detail {

void InflateExactZlib(std::uint8_t* out, std::size_t expected, const char* data, std::size_t size) {
  InflateStream stream;
  stream.Init(data, size);
  int result = stream.Inflate(out, expected);
  const std::size_t produced = expected - stream.get()->avail_out;
  if (result != Z_STREAM_END) {
    // Room left over means the input ran out first.
    if (produced < expected) throw std::runtime_error(kCutShort);
    // The output is full: one more byte tells a longer stream from one whose end (the last block
    // code and the trailer) is all that is left.
    std::uint8_t probe;
    result = stream.Inflate(&probe, 1);
    if (stream.get()->avail_out == 0) ThrowLonger(expected);
    if (result != Z_STREAM_END) throw std::runtime_error(kCutShort);
  }
  if (produced != expected) ThrowShorter(produced, expected);
}

void ThrowShorter(std::uint64_t produced, std::uint64_t expected) {
  throw std::runtime_error(string_helper::format(
      "image data inflates to %llu bytes, not the declared %llu",
      static_cast<unsigned long long>(produced), static_cast<unsigned long long>(expected)));
}

}  // namespace detail

void InflateExact(std::uint8_t* out, std::size_t expected, const char* data, std::size_t size,
                  Engine engine) {
  CheckExpectedSize(expected, size);
  if (size == 0) return;  // expected is 0 too: an empty payload is an empty image
  if (engine == Engine::FAST && detail::InflateExactFast(out, expected, data, size)) return;
  // The reference decides every case the fast library does not settle with a success, so that
  // failures carry zlib's verdict and text whichever engine was asked for.
  detail::InflateExactZlib(out, expected, data, size);
}

}  // namespace gzip
