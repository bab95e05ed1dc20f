#pragma once

// Camera frames and compressed payloads for the stand-in, the tests and the benchmarks.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kavro_frames {

// An rgb8 frame (width * height * 3 bytes, rows without padding) of a road scene as a camera
// sees it: sky and ground gradients, cloud, asphalt and grass textures, buildings and vehicles
// with hard edges, and per-pixel sensor noise. Like natural camera frames it compresses only
// about 1.4-1.8:1 with zlib at level 6, not the 30:1 of synthetic patterns. Deterministic:
// the same arguments give the same bytes; `seed` varies the noise and the layout.
std::string NaturalFrame(uint32_t width, uint32_t height, uint32_t seed = 1);

// A zlib stream of `size` bytes at `data` at the given level (Z_DEFAULT_COMPRESSION: -1).
std::vector<uint8_t> ZlibCompress(const void* data, std::size_t size, int level = 6);

// A valid zlib stream that inflates to `bytes` zero bytes, about bytes / 1000 long: a
// decompression bomb. Made from one flushed segment repeated, so it costs far less than
// deflating the zeros.
std::vector<uint8_t> ZeroBomb(uint64_t bytes);

}  // namespace kavro_frames
