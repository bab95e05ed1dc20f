#include "types/gzip.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace gzip {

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

  bool Init() {
    initialised_ = inflateInit2(&stream_, kWindowBitsAutoHeader) == Z_OK;
    return initialised_;
  }
  z_stream* get() { return &stream_; }

 private:
  z_stream stream_;
  bool initialised_ = false;
};

}  // namespace

void Decompressor::decompress(std::string& output, const char* data, std::size_t size) const {
  output.clear();
  // With no input every pass would find no room, and zlib would report no progress forever.
  if (size == 0) return;

  InflateStream stream;
  if (!stream.Init()) throw std::runtime_error("inflate init failed");
  z_stream* z = stream.get();
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));

  // Each pass offers room for twice the input, which zlib counts in 32 bits.
  if (size > std::numeric_limits<std::uint32_t>::max() / 2) {
    throw std::runtime_error("size arg is too large to fit into unsigned int type x2");
  }
  const std::uint64_t room = 2 * static_cast<std::uint64_t>(size);
  if (size > max_bytes || room > max_bytes) {
    throw std::runtime_error("size may use more memory than intended when decompressing");
  }
  z->avail_in = static_cast<uInt>(size);

  // Room for a few passes up front (capacity only, no memory touched yet), so that typical image
  // payloads need no reallocation while the output grows pass by pass.
  output.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, 8 * room / 2)));
  std::uint64_t produced = 0;
  for (;;) {
    if (produced + room > max_bytes) {
      throw std::runtime_error(
          "size of output string will use more memory then intended when decompressing");
    }
    output.resize(produced + room);
    z->next_out = reinterpret_cast<Bytef*>(&output[produced]);
    z->avail_out = static_cast<uInt>(room);
    const int result = inflate(z, Z_FINISH);
    if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
      // zlib leaves msg unset for a few results (a preset dictionary, for one).
      throw std::runtime_error(z->msg != nullptr ? z->msg : zError(result));
    }
    produced += room - z->avail_out;
    // A pass that leaves room means the stream ended, broke off or made no progress.
    if (z->avail_out != 0) break;
  }
  output.resize(produced);
}

std::string decompress(const char* data, std::size_t size) {
  std::string output;
  Decompressor(kDefaultMaxBytes).decompress(output, data, size);
  return output;
}

}  // namespace gzip
