/* Sample contents both sides of the interop test derive from a seed, so each
 * side checks what it received without trusting the other's encoder. */
#ifndef KAVRO_TESTS_INTEROP_PATTERN_H_
#define KAVRO_TESTS_INTEROP_PATTERN_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* String payload: "seed=<n>;" then every byte value 1..255 once, so each
 * non-NUL byte crosses the wire. Returns the length (without NUL); `out` needs
 * KAVRO_INTEROP_STRING_MAX bytes. */
#define KAVRO_INTEROP_STRING_MAX 300
static inline size_t kavro_interop_string(uint32_t seed, char* out) {
  int n = snprintf(out, KAVRO_INTEROP_STRING_MAX, "seed=%u;", (unsigned)seed);
  for (int b = 1; b < 256; ++b) out[n++] = (char)b;
  out[n] = '\0';
  return (size_t)n;
}

/* Image: a seed-dependent header and geometry, rgb8 pixel bytes from a
 * position/seed mix (no run of equal bytes, every value present). */
typedef struct kavro_interop_image_meta {
  int32_t sec;
  uint32_t nanosec;
  char frame_id[32];
  uint32_t height;
  uint32_t width;
  const char* encoding;
  uint8_t is_bigendian;
  uint32_t step;
} kavro_interop_image_meta;

static inline kavro_interop_image_meta kavro_interop_image(uint32_t seed, uint32_t width,
                                                           uint32_t height) {
  kavro_interop_image_meta m;
  m.sec = (int32_t)(seed * 3u + 1u) * ((seed & 1u) ? -1 : 1);
  m.nanosec = 999999999u - seed;
  snprintf(m.frame_id, sizeof m.frame_id, "camera_%u", (unsigned)seed);
  m.height = height;
  m.width = width;
  m.encoding = "rgb8";
  m.is_bigendian = (uint8_t)(seed & 1u);
  m.step = width * 3u;
  return m;
}

static inline uint8_t kavro_interop_pixel(uint32_t seed, size_t i) {
  return (uint8_t)((i * 131u + (i >> 8) * 7u + seed * 17u) & 0xFFu);
}

/* Index of the first pixel byte that differs from the pattern, or `n`. */
static inline size_t kavro_interop_pixels_check(uint32_t seed, const uint8_t* data, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (data[i] != kavro_interop_pixel(seed, i)) return i;
  }
  return n;
}

/* SetBool: the reply a peer service gives to request (data, seq). */
static inline int kavro_interop_setbool_success(int data) { return !data; }
static inline void kavro_interop_setbool_message(int data, int64_t seq, char* out, size_t n) {
  snprintf(out, n, "set %s #%lld", data ? "true" : "false", (long long)seq);
}

#ifdef __cplusplus
}
#endif

#endif /* KAVRO_TESTS_INTEROP_PATTERN_H_ */
