#pragma once

// The send time the benchmarks carry in a message's header stamp: system clock, the same host,
// so the receiver subtracts it from its own clock.

#include <chrono>
#include <cstdint>
#include <cstring>

namespace kavro_bench {

inline int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The stamp (int32 sec, uint32 nanosec) leads a Header and every stamped message (Image,
// PointCloud2), in the bridge byte format and in the C structure alike.
inline void PutStamp(char* p, int64_t ns) {
  const int32_t sec = static_cast<int32_t>(ns / 1000000000);
  const uint32_t nsec = static_cast<uint32_t>(ns % 1000000000);
  std::memcpy(p, &sec, 4);
  std::memcpy(p + 4, &nsec, 4);
}

inline int64_t GetStamp(const void* p) {
  int32_t sec;
  uint32_t nsec;
  std::memcpy(&sec, p, 4);
  std::memcpy(&nsec, static_cast<const char*>(p) + 4, 4);
  return int64_t{sec} * 1000000000 + nsec;
}

}  // namespace kavro_bench
