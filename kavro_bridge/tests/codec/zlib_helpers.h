#pragma once

// Compression helpers for the codec's tests and benchmarks: the bridge itself only inflates.

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace codec_test {

enum class Wrapper { ZLIB, GZIP };

// Deflates `input` into a zlib or gzip stream at the given level and strategy.
inline std::vector<uint8_t> Compress(const void* input, std::size_t size, Wrapper wrapper,
                                     int level = 6, int strategy = Z_DEFAULT_STRATEGY) {
  z_stream z{};
  const int window_bits = wrapper == Wrapper::GZIP ? 15 + 16 : 15;
  if (deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, strategy) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::vector<uint8_t> out(deflateBound(&z, size));
  z.next_in = static_cast<Bytef*>(const_cast<void*>(input));
  z.avail_in = static_cast<uInt>(size);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (result != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

inline std::vector<uint8_t> Compress(const std::string& input, Wrapper wrapper, int level = 6) {
  return Compress(input.data(), input.size(), wrapper, level);
}

// An rgb8 frame that compresses like a camera image: sky and ground gradients, a few shapes with
// edges, and sensor noise on some pixels (about 3:1 with deflate).
inline std::string ImagePattern(uint32_t width, uint32_t height) {
  std::string pixels(static_cast<std::size_t>(width) * height * 3, '\0');
  uint32_t noise = 12345;
  std::size_t i = 0;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      noise = noise * 1103515245u + 12345u;
      const int jitter = (noise >> 28) < 3 ? static_cast<int>((noise >> 20) & 3) - 1 : 0;
      int r, g, b;
      if (y < height / 2) {  // sky
        r = 90 + static_cast<int>(y * 60 / height);
        g = 140 + static_cast<int>(y * 50 / height);
        b = 230 - static_cast<int>(x * 20 / width);
      } else {  // road and verge
        const bool lane = (x + y) % 160 < 8 && x > width / 3 && x < 2 * width / 3;
        r = lane ? 235 : 70 + static_cast<int>((x / 8) % 4);
        g = lane ? 235 : 72 + static_cast<int>((y / 8) % 4);
        b = lane ? 220 : 75;
      }
      if ((x / 120 + y / 90) % 7 == 3) {  // vehicles and signs
        r = 200 - static_cast<int>(y % 90);
        g = 30 + static_cast<int>(x % 120);
        b = 40;
      }
      pixels[i++] = static_cast<char>((r + jitter) & 0xff);
      pixels[i++] = static_cast<char>((g + jitter) & 0xff);
      pixels[i++] = static_cast<char>((b + jitter) & 0xff);
    }
  }
  return pixels;
}

}  // namespace codec_test
