// Encode and decode speed of the CDR codec on a full HD rgb8 image and a short string, each
// printed beside a memcpy of the same payload measured in the same run.
//
// Baselines: "memcpy warm" copies into a buffer reused across rounds (what encode into a reused
// vector does); "malloc+memcpy" copies into a freshly allocated buffer of the payload's size
// (what decode must do, since the message's sequence is finalised and allocated anew).
// The machine is shared: rounds alternate baseline and subject, and the ratio is the median of
// the per-round ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "kavro_cdr/cdr.hpp"
#include "rosidl_runtime_c/primitives_sequence_functions.h"
#include "rosidl_runtime_c/string_functions.h"
#include "sensor_msgs/msg/detail/image__rosidl_typesupport_introspection_c.h"
#include "sensor_msgs/msg/image.h"
#include "std_msgs/msg/detail/string__rosidl_typesupport_introspection_c.h"
#include "std_msgs/msg/string.h"

namespace {

using Members = rosidl_typesupport_introspection_c__MessageMembers;

double seconds_per_call(int reps, const std::function<void()>& fn) {
  const auto a = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count() / reps;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Rounds alternate between the baseline and the subject, so load from other processes on the
// machine hits both alike; prints the medians and the median of the per-round ratios.
void compare(const char* what, const char* baseline_name, size_t bytes, int rounds, int reps,
             const std::function<void()>& baseline, const std::function<void()>& subject) {
  baseline();
  subject();
  std::vector<double> tb, ts, ratio;
  for (int r = 0; r < rounds; ++r) {
    // Alternate which goes first, so neither always runs on the other's warmed caches.
    if (r % 2 == 0) {
      tb.push_back(seconds_per_call(reps, baseline));
      ts.push_back(seconds_per_call(reps, subject));
    } else {
      ts.push_back(seconds_per_call(reps, subject));
      tb.push_back(seconds_per_call(reps, baseline));
    }
    ratio.push_back(ts.back() / tb.back());
  }
  const double b = median(tb), s = median(ts);
  std::printf("  %-8s %10.3f us %8.2f GB/s | %-16s %10.3f us %8.2f GB/s | ratio %.2f\n", what,
              s * 1e6, static_cast<double>(bytes) / s / 1e9, baseline_name, b * 1e6,
              static_cast<double>(bytes) / b / 1e9, median(ratio));
}

volatile uint8_t g_sink;

}  // namespace

int main() {
  const auto* image_t =
      static_cast<const Members*>(ROSIDL_TYPESUPPORT_INTERFACE__MESSAGE_SYMBOL_NAME(
                                      rosidl_typesupport_introspection_c, sensor_msgs, msg, Image)()
                                      ->data);
  const auto* string_t =
      static_cast<const Members*>(ROSIDL_TYPESUPPORT_INTERFACE__MESSAGE_SYMBOL_NAME(
                                      rosidl_typesupport_introspection_c, std_msgs, msg, String)()
                                      ->data);

  // --- 1920x1080 rgb8 image
  sensor_msgs__msg__Image img;
  sensor_msgs__msg__Image__init(&img);
  img.width = 1920;
  img.height = 1080;
  img.step = 1920 * 3;
  rosidl_runtime_c__String__assign(&img.encoding, "rgb8");
  rosidl_runtime_c__String__assign(&img.header.frame_id, "camera");
  const size_t n = static_cast<size_t>(img.step) * img.height;
  rosidl_runtime_c__uint8__Sequence__init(&img.data, n);
  for (size_t i = 0; i < n; ++i) img.data.data[i] = static_cast<uint8_t>(i * 131);

  std::vector<uint8_t> out;
  bool ok = kavro_cdr::encode(&img, image_t, out);
  // The baseline copies to the same offset the pixels have inside the sample, so both copies
  // see the same relative alignment.
  std::vector<uint8_t> warm(out.size());
  const size_t at = out.size() - n;
  sensor_msgs__msg__Image back;
  sensor_msgs__msg__Image__init(&back);
  ok = ok && kavro_cdr::decode(out.data(), out.size(), &back, image_t);
  if (!ok || back.data.size != n || std::memcmp(back.data.data, img.data.data, n) != 0) {
    std::printf("image round trip failed: no figures\n");
    return 1;
  }
  std::printf("sensor_msgs/Image 1920x1080 rgb8, %zu payload bytes, %zu CDR bytes\n", n,
              out.size());
  compare(
      "encode", "memcpy warm", n, 21, 10,
      [&] {
        std::memcpy(warm.data() + at, img.data.data, n);
        g_sink = warm[at + n / 2];
      },
      [&] {
        out.clear();
        ok &= kavro_cdr::encode(&img, image_t, out);
      });
  compare(
      "decode", "malloc+memcpy", n, 21, 10,
      [&] {
        auto* p = static_cast<uint8_t*>(std::malloc(n));
        std::memcpy(p, out.data() + at, n);
        g_sink = p[n / 2];
        std::free(p);
      },
      [&] {
        ok &= kavro_cdr::decode(out.data(), out.size(), &back, image_t);
        g_sink = back.data.data[n / 2];
      });

  std_msgs__msg__String s;
  std_msgs__msg__String__init(&s);
  rosidl_runtime_c__String__assign(&s.data, "hello from the kavro bridge, message 123456");
  const size_t sn = s.data.size;
  char buf[128];
  std::vector<uint8_t> sout;
  ok &= kavro_cdr::encode(&s, string_t, sout);
  std_msgs__msg__String sback;
  std_msgs__msg__String__init(&sback);
  ok &= kavro_cdr::decode(sout.data(), sout.size(), &sback, string_t);
  if (!ok || std::strcmp(sback.data.data, s.data.data) != 0) {
    std::printf("string round trip failed: no figures\n");
    return 1;
  }
  std::printf("std_msgs/String, %zu characters\n", sn);
  auto copy = [&] {
    std::memcpy(buf, s.data.data, sn + 1);
    g_sink = static_cast<uint8_t>(buf[sn / 2]);
  };
  compare("encode", "memcpy", sn, 15, 100000, copy, [&] {
    sout.clear();
    ok &= kavro_cdr::encode(&s, string_t, sout);
  });
  compare("decode", "memcpy", sn, 15, 100000, copy,
          [&] { ok &= kavro_cdr::decode(sout.data(), sout.size(), &sback, string_t); });
  if (!ok) {
    std::printf("a timed call failed: figures above are void\n");
    return 1;
  }

  sensor_msgs__msg__Image__fini(&img);
  sensor_msgs__msg__Image__fini(&back);
  std_msgs__msg__String__fini(&s);
  std_msgs__msg__String__fini(&sback);
  return 0;
}
