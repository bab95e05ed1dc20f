// Publish -> take through the rcl layer against the same path on raw Cyclone DDS with types
// compiled by idlc, in one run: latency (one sample in flight) and throughput (bursts of
// samples, each burst taken completely before the next: 10 strings, 3 images), for
// std_msgs/String and a
// 1920x1080 rgb8 sensor_msgs/Image. Two set-ups:
//  - in one process: writer and reader both here (Cyclone delivers locally);
//  - through the peer: samples go to the interop peer process (idlc types), which writes each
//    one back on a second topic; figures are round trips over loopback.
// Endpoints are reliable, volatile, keep-last-10; DDS stays on loopback in a domain of its own.
//
//   kavro_bench_dds [seconds_per_figure]   (default 2)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "interop.h"
#include "interop_dds.h"
#include "peer_process.hpp"
#include "rcl/rcl.h"
#include "rcl_session.hpp"
#include "rosidl_runtime_c/primitives_sequence_functions.h"
#include "rosidl_runtime_c/string_functions.h"
#include "sensor_msgs/msg/detail/image__rosidl_typesupport_introspection_c.h"
#include "sensor_msgs/msg/image.h"
#include "std_msgs/msg/detail/string__rosidl_typesupport_introspection_c.h"
#include "std_msgs/msg/string.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDepth = 10;
constexpr int64_t kTakeTimeoutNs = 20'000'000'000;
double g_seconds = 2.0;

struct Figures {
  double latency_median_us = 0;
  double latency_p90_us = 0;
  double msgs_per_s = 0;
  bool ok = false;
};

// One transport under test: publish one sample, wait for and take one sample.
struct Path {
  std::function<bool()> publish;
  std::function<bool()> take;
  int burst;  // samples in flight during the throughput figure, at most the history depth
};

// Accumulates one path's samples over several slices.
struct Tally {
  std::vector<double> latency_us;
  size_t sent = 0;
  double seconds = 0;
  bool ok = true;
};

bool latency_slice(const Path& p, double seconds, Tally& t) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  do {
    const auto a = Clock::now();
    if (!p.publish() || !p.take()) return false;
    t.latency_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
  } while (Clock::now() < end);
  return true;
}

bool throughput_slice(const Path& p, double seconds, Tally& t) {
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  do {
    for (int i = 0; i < p.burst; ++i) {
      if (!p.publish()) return false;
    }
    for (int i = 0; i < p.burst; ++i) {
      if (!p.take()) return false;
    }
    t.sent += static_cast<size_t>(p.burst);
  } while (Clock::now() < end);
  t.seconds += std::chrono::duration<double>(Clock::now() - start).count();
  return true;
}

Figures figures(Tally& t) {
  Figures f;
  if (!t.ok || t.latency_us.empty() || t.seconds <= 0) return f;
  std::sort(t.latency_us.begin(), t.latency_us.end());
  f.latency_median_us = t.latency_us[t.latency_us.size() / 2];
  f.latency_p90_us = t.latency_us[t.latency_us.size() * 9 / 10];
  f.msgs_per_s = static_cast<double>(t.sent) / t.seconds;
  f.ok = true;
  return f;
}

// Measures the two paths in alternating slices, so load from other processes on the shared
// machine falls on both alike; each path gets `g_seconds` for latency and for throughput.
void measure_pair(const Path& raw, const Path& rcl, Figures& raw_f, Figures& rcl_f) {
  constexpr int kSlices = 6;
  Tally tr, tc;
  // Warm-up: discovery between the endpoints, allocator caches.
  for (int i = 0; i < 10; ++i) {
    tr.ok = tr.ok && raw.publish() && raw.take();
    tc.ok = tc.ok && rcl.publish() && rcl.take();
  }
  const double slice = g_seconds / kSlices;
  for (int k = 0; k < kSlices && tr.ok && tc.ok; ++k) {
    tr.ok = latency_slice(raw, slice, tr) && throughput_slice(raw, slice, tr);
    tc.ok = tc.ok && latency_slice(rcl, slice, tc) && throughput_slice(rcl, slice, tc);
  }
  raw_f = figures(tr);
  rcl_f = figures(tc);
}

void report(const char* what, size_t payload, const Figures& raw, const Figures& rcl) {
  std::printf("%s (%zu payload bytes)\n", what, payload);
  if (!raw.ok || !rcl.ok) {
    std::printf("  FAILED: %s path did not deliver; no figures\n", raw.ok ? "rcl" : "raw");
    return;
  }
  std::printf("  %-10s %12s %12s %14s %12s\n", "", "lat med us", "lat p90 us", "msgs/s", "MB/s");
  auto line = [payload](const char* name, const Figures& f) {
    std::printf("  %-10s %12.1f %12.1f %14.0f %12.1f\n", name, f.latency_median_us,
                f.latency_p90_us, f.msgs_per_s, f.msgs_per_s * static_cast<double>(payload) / 1e6);
  };
  line("raw idlc", raw);
  line("rcl", rcl);
  std::printf(
      "  ratio rcl/raw: throughput %.2f (goal >= 0.80), median latency %.2f (goal <= 1.25)\n",
      rcl.msgs_per_s / raw.msgs_per_s, rcl.latency_median_us / raw.latency_median_us);
}

// Raw Cyclone DDS: idlc-typed writer and reader on one topic.
class RawTopic {
 public:
  // Writes on `out`, reads from `in` (the same name for the in-process set-up).
  RawTopic(dds_entity_t participant, const dds_topic_descriptor_t* desc, const char* out,
           const char* in) {
    dds_qos_t* qos = dds_create_qos();
    dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
    dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, kDepth);
    dds_qset_writer_data_lifecycle(qos, false);
    const dds_entity_t t_out = dds_create_topic(participant, desc, out, qos, nullptr);
    const dds_entity_t t_in =
        std::strcmp(out, in) == 0 ? t_out : dds_create_topic(participant, desc, in, qos, nullptr);
    writer_ = dds_create_writer(participant, t_out, qos, nullptr);
    reader_ = dds_create_reader(participant, t_in, qos, nullptr);
    dds_delete_qos(qos);
    ws_ = dds_create_waitset(participant);
    rc_ = dds_create_readcondition(reader_, DDS_ANY_STATE);
    dds_waitset_attach(ws_, rc_, 0);
  }
  bool ok() const { return writer_ > 0 && reader_ > 0 && ws_ > 0 && rc_ > 0; }
  bool write(const void* sample) { return dds_write(writer_, sample) == DDS_RETCODE_OK; }
  bool matched() const {
    dds_publication_matched_status_t p;
    dds_subscription_matched_status_t s;
    return dds_get_publication_matched_status(writer_, &p) == DDS_RETCODE_OK &&
           dds_get_subscription_matched_status(reader_, &s) == DDS_RETCODE_OK &&
           p.current_count > 0 && s.current_count > 0;
  }
  bool take(void* sample) {
    void* samples[1] = {sample};
    dds_sample_info_t info;
    for (int tries = 0; tries < 2; ++tries) {
      if (dds_take(reader_, samples, &info, 1, 1) == 1 && info.valid_data) return true;
      if (dds_waitset_wait(ws_, nullptr, 0, kTakeTimeoutNs) <= 0) return false;
    }
    return dds_take(reader_, samples, &info, 1, 1) == 1 && info.valid_data;
  }

 private:
  dds_entity_t writer_ = 0, reader_ = 0, ws_ = 0, rc_ = 0;
};

// rcl: a publisher and a subscription on one topic with the default profile (keep last 10).
class RclTopic {
 public:
  // Publishes on `out`, takes from `in` (ROS names).
  RclTopic(interop::RclSession& s, const rosidl_message_type_support_t* ts, const char* out,
           const char* in) {
    std::string error;
    rcl_handles::WaitSet::Capacity capacity;
    capacity.subscriptions = 1;
    ok_ = (pub_ = rcl_handles::Publisher::Make(s.handle(), ts, out, &error)) &&
          (sub_ = rcl_handles::Subscription::Make(s.handle(), ts, in, &error)) &&
          (ws_ = rcl_handles::WaitSet::Make(s.handle()->context(), capacity,
                                            rcl_get_default_allocator(), &error));
    if (!ok_) std::fprintf(stderr, "bench: rcl topic: %s\n", error.c_str());
  }
  bool matched() {
    size_t subs = 0, pubs = 0;
    return rcl_publisher_get_subscription_count(pub_->get(), &subs) == RCL_RET_OK &&
           rcl_subscription_get_publisher_count(sub_->get(), &pubs) == RCL_RET_OK && subs > 0 &&
           pubs > 0;
  }
  bool ok() const { return ok_; }
  bool publish(const void* msg) { return rcl_publish(pub_->get(), msg, nullptr) == RCL_RET_OK; }
  bool take(void* msg) {
    for (int tries = 0; tries < 2; ++tries) {
      if (rcl_take(sub_->get(), msg, nullptr, nullptr) == RCL_RET_OK) return true;
      // One wait set for the topic's life, as a subscription worker keeps one.
      if (rcl_wait_set_clear(ws_->get()) != RCL_RET_OK ||
          rcl_wait_set_add_subscription(ws_->get(), sub_->get(), nullptr) != RCL_RET_OK ||
          rcl_wait(ws_->get(), kTakeTimeoutNs) != RCL_RET_OK) {
        return false;
      }
    }
    return rcl_take(sub_->get(), msg, nullptr, nullptr) == RCL_RET_OK;
  }

 private:
  std::unique_ptr<rcl_handles::Publisher> pub_;
  std::unique_ptr<rcl_handles::Subscription> sub_;
  std::unique_ptr<rcl_handles::WaitSet> ws_;
  bool ok_ = false;
};

// Polls (bounded) until `matched` holds; discovery over loopback takes a moment.
bool wait_matched(const std::function<bool()>& matched) {
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end) {
    if (matched()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Starts an echo peer from `in` to `out` (DDS names) for long enough to serve every figure.
bool start_echo(interop::PeerProcess& peer, const char* role, const char* in, const char* out) {
  const int seconds = static_cast<int>(4 * g_seconds) + 120;
  return peer.start(KAVRO_INTEROP_PEER, {role, in, out, std::to_string(seconds)}) &&
         peer.wait_line("ready", std::chrono::seconds(20));
}

// Runs one message type in both set-ups. `raw_pub`/`raw_take` and `rcl_pub`/`rcl_take` bind
// the samples; the topics are made here.
struct Binding {
  std::function<bool(RawTopic&)> raw_pub;
  std::function<bool(RawTopic&)> raw_take;
  std::function<bool(RclTopic&)> rcl_pub;
  std::function<bool(RclTopic&)> rcl_take;
};

void run(interop::RclSession& session, dds_entity_t participant, const char* label, const char* key,
         const char* echo_role, const dds_topic_descriptor_t* desc,
         const rosidl_message_type_support_t* ts, size_t payload, int burst, const Binding& b) {
  const std::string base = std::string("kavro_bench/") + key;
  const std::string local_raw = "rt/" + base + "_raw", local_rcl = "/" + base + "_rcl";
  const std::string raw_in = "rt/" + base + "_raw_in", raw_out = "rt/" + base + "_raw_out";
  const std::string rcl_in = "/" + base + "_rcl_in", rcl_out = "/" + base + "_rcl_out";

  Figures raw_local, rcl_local, raw_peer, rcl_peer;
  {
    RawTopic raw(participant, desc, local_raw.c_str(), local_raw.c_str());
    RclTopic rcl(session, ts, local_rcl.c_str(), local_rcl.c_str());
    if (raw.ok() && rcl.ok()) {
      measure_pair({[&] { return b.raw_pub(raw); }, [&] { return b.raw_take(raw); }, burst},
                   {[&] { return b.rcl_pub(rcl); }, [&] { return b.rcl_take(rcl); }, burst},
                   raw_local, rcl_local);
    }
  }
  {
    interop::PeerProcess raw_echo, rcl_echo;
    // The peer reads what we write (`*_in`) and writes back what we read (`*_out`).
    const std::string rcl_in_dds = "rt" + rcl_in, rcl_out_dds = "rt" + rcl_out;
    if (!start_echo(raw_echo, echo_role, raw_in.c_str(), raw_out.c_str()) ||
        !start_echo(rcl_echo, echo_role, rcl_in_dds.c_str(), rcl_out_dds.c_str())) {
      std::printf("bench: the echo peer did not start\n");
    } else {
      RawTopic raw(participant, desc, raw_in.c_str(), raw_out.c_str());
      RclTopic rcl(session, ts, rcl_in.c_str(), rcl_out.c_str());
      if (raw.ok() && rcl.ok() && wait_matched([&] { return raw.matched() && rcl.matched(); })) {
        measure_pair({[&] { return b.raw_pub(raw); }, [&] { return b.raw_take(raw); }, burst},
                     {[&] { return b.rcl_pub(rcl); }, [&] { return b.rcl_take(rcl); }, burst},
                     raw_peer, rcl_peer);
      }
    }
  }
  report((std::string(label) + ", in one process").c_str(), payload, raw_local, rcl_local);
  report((std::string(label) + ", round trip through the peer process").c_str(), payload, raw_peer,
         rcl_peer);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_seconds = std::max(0.2, std::atof(argv[1]));
  // Loopback only, and a domain no test uses unless the caller chose one.
  setenv("ROS_LOCALHOST_ONLY", "1", 1);
  setenv("ROS_DOMAIN_ID", "230", 0);

  interop::RclSession session("kavro_bench_dds");
  if (!session.ok()) {
    std::printf("bench: rcl init failed: %s\n", session.error().c_str());
    return 1;
  }
  const dds_entity_t participant = kavro_interop_participant();
  if (participant < 0) {
    std::printf("bench: raw participant failed: %s\n", dds_strretcode(participant));
    return 1;
  }

  // --- std_msgs/String
  {
    char text[] = "hello from the kavro bridge, message 123456";
    std_msgs_msg_dds__String_ raw_out = {text};
    std_msgs_msg_dds__String_ raw_in = {nullptr};
    std_msgs__msg__String out, in;
    std_msgs__msg__String__init(&out);
    std_msgs__msg__String__init(&in);
    rosidl_runtime_c__String__assign(&out.data, text);
    // A take only counts when the text arrived intact, so a broken path cannot look fast.
    const Binding b = {
        [&](RawTopic& t) { return t.write(&raw_out); },
        [&](RawTopic& t) { return t.take(&raw_in) && std::strcmp(raw_in.data, text) == 0; },
        [&](RclTopic& t) { return t.publish(&out); },
        [&](RclTopic& t) { return t.take(&in) && std::strcmp(in.data.data, text) == 0; },
    };
    run(session, participant, "std_msgs/String", "string", "echo-string",
        &std_msgs_msg_dds__String__desc,
        ROSIDL_TYPESUPPORT_INTERFACE__MESSAGE_SYMBOL_NAME(rosidl_typesupport_introspection_c,
                                                          std_msgs, msg, String)(),
        std::strlen(text), kDepth, b);
    std_msgs_msg_dds__String__free(&raw_in, DDS_FREE_CONTENTS);
    std_msgs__msg__String__fini(&out);
    std_msgs__msg__String__fini(&in);
  }

  // --- sensor_msgs/Image 1920x1080 rgb8
  {
    const uint32_t w = 1920, h = 1080;
    const size_t n = static_cast<size_t>(w) * 3 * h;
    std::vector<uint8_t> pixels(n);
    for (size_t i = 0; i < n; ++i) pixels[i] = static_cast<uint8_t>(i * 131);

    sensor_msgs_msg_dds__Image_ raw_out;
    std::memset(&raw_out, 0, sizeof raw_out);
    raw_out.header.frame_id = const_cast<char*>("camera");
    raw_out.width = w;
    raw_out.height = h;
    raw_out.step = w * 3;
    raw_out.encoding = const_cast<char*>("rgb8");
    raw_out.data._buffer = pixels.data();
    raw_out.data._length = raw_out.data._maximum = static_cast<uint32_t>(n);
    sensor_msgs_msg_dds__Image_ raw_in;
    std::memset(&raw_in, 0, sizeof raw_in);

    sensor_msgs__msg__Image out, in;
    sensor_msgs__msg__Image__init(&out);
    sensor_msgs__msg__Image__init(&in);
    out.width = w;
    out.height = h;
    out.step = w * 3;
    rosidl_runtime_c__String__assign(&out.encoding, "rgb8");
    rosidl_runtime_c__String__assign(&out.header.frame_id, "camera");
    rosidl_runtime_c__uint8__Sequence__init(&out.data, n);
    std::memcpy(out.data.data, pixels.data(), n);
    // Each take checks the size and a few pixels; the full comparison runs once at the end.
    const Binding b = {
        [&](RawTopic& t) { return t.write(&raw_out); },
        [&](RawTopic& t) {
          return t.take(&raw_in) && raw_in.data._length == n &&
                 raw_in.data._buffer[n - 1] == pixels[n - 1];
        },
        [&](RclTopic& t) { return t.publish(&out); },
        [&](RclTopic& t) {
          return t.take(&in) && in.data.size == n && in.data.data[n - 1] == pixels[n - 1];
        },
    };
    run(session, participant, "sensor_msgs/Image 1920x1080 rgb8", "image", "echo-image",
        &sensor_msgs_msg_dds__Image__desc,
        ROSIDL_TYPESUPPORT_INTERFACE__MESSAGE_SYMBOL_NAME(rosidl_typesupport_introspection_c,
                                                          sensor_msgs, msg, Image)(),
        n, 3, b);
    if (in.data.size != n || std::memcmp(in.data.data, pixels.data(), n) != 0) {
      std::printf("bench: the last image taken through rcl differs from the one sent\n");
    }
    sensor_msgs_msg_dds__Image__free(&raw_in, DDS_FREE_CONTENTS);
    sensor_msgs__msg__Image__fini(&out);
    sensor_msgs__msg__Image__fini(&in);
  }

  dds_delete(participant);
  return 0;
}
