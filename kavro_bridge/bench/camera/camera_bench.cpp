// Camera frames against the transport's own limit. For each frame size and each kind of
// subscriber, two publishers of the same frames on the same schedule, side by side:
//   native: a ROS 2 publisher process on this build's rcl sending the frames already
//           inflated (the most any bridge could do: DDS alone);
//   bridge: the stand-in's stream (zlib-compressed frames) -> the bridge process -> DDS.
// Subscribers, each its own process: a C++ one on this build's rcl, and a genuine rclpy one
// from the ROS 2 installation (camera_sub.py, on the installation's Cyclone configuration).
//
// Per case: frames delivered, latency p50/p99 (the header stamp is the send time, system
// clock, same host), the publisher process's CPU and minor page faults per frame (all its
// threads, utime + stime and minflt from /proc/<pid>/stat from the first frame to the last
// receipt), its resident memory after the case, and the highest lossless
// rate of a short rising sweep; and the bridge's own floor, one frame's decode alone on one core
// in the bench process (a deflate stream inflates serially, so no frame leaves the bridge sooner
// after it came). Frames are natural-looking rgb8 scenes (kavro_frames), never
// synthetic patterns, which would compress 30:1 and flatter the bridge.
//
//   kavro_camera_bench [--seconds S] [--sweep-seconds S] [--sizes 1080p,4k]
//                      [--subscribers cpp,rclpy] [--rates 5,10,...]
//                      [--subscriber-uri URI] [--ros2-setup FILE] [--bridge PATH]
//
// --bridge measures another bridge binary (a copy of an earlier build) instead of this build's.
//
// Processes on this build's rcl get the environment the benchmark was started with
// (ROS_LOCALHOST_ONLY=1 when neither it nor CYCLONEDDS_URI is set); the rclpy subscriber gets
// CYCLONEDDS_URI=--subscriber-uri (by default the tests' loopback file) and no
// ROS_LOCALHOST_ONLY. Give ROS_DOMAIN_ID a domain of its own. In a build on a ROS 2
// installation RMW_IMPLEMENTATION chooses the middleware of every process, the rclpy
// subscriber's too; on Fast DDS give FASTRTPS_DEFAULT_PROFILES_FILE (on one host without
// multicast, the tests' tests/ros2/fastdds-lo.xml; docs/transport.md has the recipe).
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codec/message_buffer.h"
#include "codec/message_types.h"
#include "codec/reader.h"
#include "image_value.h"
#include "kavro_sim_msgs.grpc.pb.h"
#include "payload_codec.h"
#include "rcl/graph.h"
#include "rcl/rcl.h"
#include "rcl_handles/handles.h"
#include "stamps.h"
#include "stream_slot.h"
#include "support/process.h"
#include "usage.h"
#include "yaml_message.h"

namespace pb = kavro_sim_msgs;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

using kavro_bench::GetStamp;
using kavro_bench::NowNs;
using kavro_bench::PutStamp;

struct Size {
  std::string name;
  uint32_t width, height;
  double rate;  // the rate of the main run
};

YAML::Node ImageValue(const Size& s, bool with_pixels) {
  return kavro_bench::ImageValue(s.width, s.height, with_pixels);
}

// Paces `count` sends at `rate` per second; `send` stamps and sends one, false stops.
template <typename Send>
size_t Paced(size_t count, double rate, Send send) {
  auto next = Clock::now();
  size_t sent = 0;
  for (; sent < count; ++sent) {
    std::this_thread::sleep_until(next);
    next += std::chrono::nanoseconds(static_cast<int64_t>(1e9 / rate));
    if (!send()) break;
  }
  return sent;
}

// Child: the native publisher. Prints "matched" once the topic has a subscriber, then on each
// "go RATE COUNT" line publishes COUNT stamped frames at RATE and prints "sent N".
int RunPublisher(const Size& size, const std::string& topic) {
  MessageTypes types;
  const MessageType* t = types.get("sensor_msgs/Image");
  std::string error = "no type sensor_msgs/Image";
  if (!t) return 1;
  MessageBuffer msg(t->size, t->init, t->fini);
  if (!msg.ok() ||
      !kavro_yaml::from_yaml(ImageValue(size, true), msg.data(), t->introspection, &error)) {
    std::fprintf(stderr, "camera publisher: %s\n", error.c_str());
    return 1;
  }
  std::shared_ptr<rcl_handles::Node> node;
  std::unique_ptr<rcl_handles::Publisher> pub;
  if (!(node = rcl_handles::MakeNodeInOwnContext("kavro_camera_pub", "/", &error)) ||
      !(pub = rcl_handles::Publisher::Make(node, t->type_support, topic, &error))) {
    std::fprintf(stderr, "camera publisher: %s\n", error.c_str());
    return 1;
  }
  const char* resolved = rcl_publisher_get_topic_name(pub->get());
  const auto end = Clock::now() + seconds(60);
  size_t subs = 0;
  while ((rcl_count_subscribers(node->get(), resolved, &subs) != RCL_RET_OK || subs == 0) &&
         Clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  if (subs == 0) return 2;
  std::printf("matched\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    double rate = 0;
    size_t count = 0;
    if (std::sscanf(line.c_str(), "go %lf %zu", &rate, &count) != 2 || rate <= 0) break;
    const size_t sent = Paced(count, rate, [&] {
      PutStamp(static_cast<char*>(msg.data()), NowNs());
      return rcl_publish(pub->get(), msg.data(), nullptr) == RCL_RET_OK;
    });
    std::printf("sent %zu\n", sent);
    std::fflush(stdout);
  }
  return 0;
}

// Child: the C++ subscriber, lines as camera_sub.py prints them.
volatile sig_atomic_t subscriber_ends = 0;

// Ends on SIGTERM with its endpoints finalised, so that the publisher sees it go at once.
int RunSubscriber(const std::string& topic) {
  signal(SIGTERM, [](int) { subscriber_ends = 1; });
  MessageTypes types;
  const MessageType* t = types.get("sensor_msgs/Image");
  std::string error = "no type sensor_msgs/Image";
  std::shared_ptr<rcl_handles::Node> node;
  std::unique_ptr<rcl_handles::Subscription> sub;
  std::unique_ptr<rcl_handles::WaitSet> waits;
  rcl_handles::WaitSet::Capacity capacity;
  capacity.subscriptions = 1;
  if (!t || !(node = rcl_handles::MakeNodeInOwnContext("kavro_camera_sub", "/", &error)) ||
      !(sub = rcl_handles::Subscription::Make(node, t->type_support, topic, &error)) ||
      !(waits = rcl_handles::WaitSet::Make(node->context(), capacity, rcl_get_default_allocator(),
                                           &error))) {
    std::fprintf(stderr, "camera subscriber: %s\n", error.c_str());
    return 1;
  }
  const std::string resolved = rcl_subscription_get_topic_name(sub->get());
  std::printf("ready\n");
  std::fflush(stdout);
  bool matched = false;
  MessageBuffer msg(t->size, t->init, t->fini);
  while (!subscriber_ends) {
    if (!matched) {
      size_t n = 0;
      if (rcl_count_publishers(node->get(), resolved.c_str(), &n) == RCL_RET_OK && n > 0) {
        matched = true;
        std::printf("matched\n");
        std::fflush(stdout);
      }
    }
    if (!waits->WaitForOne(sub->get(), nullptr, nullptr, 100000000, &error)) continue;
    if (msg.ok() && rcl_take(sub->get(), msg.data(), nullptr, nullptr) == RCL_RET_OK) {
      std::printf("recv %lld %lld\n", static_cast<long long>(GetStamp(msg.data())),
                  static_cast<long long>(NowNs()));
      std::fflush(stdout);
    }
  }
  return 0;
}

// The stand-in's side of the bridge case: one camera topic; writes the compressed frames on
// the newest stream.
class StandIn final : public pb::KavroBridgeService::Service {
 public:
  explicit StandIn(std::string topic) : topic_(std::move(topic)) {}
  grpc::Status ConnectCall(grpc::ServerContext*, const pb::ConnectRequest*,
                           pb::ConnectResponse* r) override {
    auto* p = r->add_publisher_info();
    p->set_topic(topic_);
    p->set_type("sensor_msgs/Image");
    return grpc::Status::OK;
  }
  grpc::Status TopicCall(grpc::ServerContext*, kavro_bench::StreamSlot::Stream* rw) override {
    return slot_.Serve(rw);
  }
  bool WaitForStream(std::chrono::seconds timeout) { return slot_.WaitForStreams(1, timeout); }
  // Writes `count` stamped copies of `payload` at `rate`; how many were written.
  size_t Send(const std::string& payload, size_t count, double rate) {
    pb::TopicMessage out;
    out.set_topic(topic_);
    out.set_msg(payload);
    size_t sent = 0;
    slot_.Write([&](kavro_bench::StreamSlot::Stream* rw) {
      sent = Paced(count, rate, [&] {
        PutStamp(&(*out.mutable_msg())[0], NowNs());
        return rw->Write(out);
      });
    });
    return sent;
  }

 private:
  const std::string topic_;
  kavro_bench::StreamSlot slot_;
};

// What a process spent so far, all its threads: CPU (utime + stime) in milliseconds, and the
// minor page faults (a page first touched: memory freshly mapped, or given back and taken again).
struct ProcUse {
  double cpu_ms = -1;
  unsigned long long minor_faults = 0;
};
ProcUse Use(pid_t pid) {
  const kavro_bench::Usage u = kavro_bench::ReadUsage(pid);
  return u.ok ? ProcUse{u.cpu_ms, u.minflt} : ProcUse{};
}
double CpuMs(pid_t pid) { return Use(pid).cpu_ms; }

// Resident memory of a process in MiB (VmRSS), -1 when it cannot be read.
double ResidentMiB(pid_t pid) {
  const kavro_bench::Usage u = kavro_bench::ReadUsage(pid);
  return u.ok ? double(u.rss_kb) / 1024.0 : -1;
}

// Datagrams the kernel dropped because a UDP socket's receive buffer was full, on the whole
// host (other programs' traffic included): the sign that a reader's buffer is too small.
long long UdpReceiveBufferDrops() {
  std::ifstream in("/proc/net/snmp");
  std::string names, values;
  while (std::getline(in, names)) {
    if (names.rfind("Udp: ", 0) == 0 && std::getline(in, values)) {
      std::istringstream n(names), v(values);
      std::string name, value;
      while (n >> name && v >> value) {
        if (name == "RcvbufErrors") return std::stoll(value);
      }
    }
  }
  return -1;
}

struct Run {
  size_t sent = 0, received = 0;
  double p50_ms = 0, p99_ms = 0, cpu_ms_per_frame = 0;
  double faults_per_frame = 0;  // the publisher's minor page faults, per frame sent
  // The same from kSteadyAfter into the run on, per frame received since (-1: too few): the
  // first frames fault in the publisher's working set once (buffers it keeps for the next
  // frames, DDS's samples); these are what each frame costs afterwards.
  double steady_cpu_ms_per_frame = -1, steady_faults_per_frame = -1;
  double sub_cpu_ms_per_frame = 0;  // the subscriber's, per frame received
  long long udp_drops = 0;          // receive-buffer drops on the host during the run
  double rate = 0, sent_rate = 0;   // asked for; achieved (a blocked publisher falls behind)
  double delivered() const { return sent ? 100.0 * received / sent : 0; }
  // Every frame arrived, and on schedule: a publisher held back by the transport sends fewer
  // frames per second than asked, which is loss of another kind.
  bool lossless() const { return sent > 0 && received >= sent && sent_rate >= 0.95 * rate; }
};

// The receipts a subscriber process printed from line `from` on, of frames sent at or after
// `since_ns` (a late frame of the run before is not this run's): latencies in ns.
std::vector<int64_t> Receipts(kavro_test::Process& sub, size_t from, int64_t since_ns) {
  std::vector<int64_t> out;
  const auto lines = sub.Lines();
  for (size_t i = from; i < lines.size(); ++i) {
    long long stamp = 0, at = 0;
    if (std::sscanf(lines[i].c_str(), "recv %lld %lld", &stamp, &at) == 2 && stamp >= since_ns) {
      out.push_back(at - stamp);
    }
  }
  return out;
}

constexpr milliseconds kQuiet{3000};
constexpr milliseconds kIdleSample{4000};
constexpr milliseconds kSteadyAfter{2000};

// One run: `send` publishes (count, rate) and returns the number sent; then waits for the
// receipts until all came or none came for kQuiet. `publisher` is the process whose CPU counts.
template <typename Send>
Run Measure(kavro_test::Process& sub, pid_t publisher, size_t count, double rate, Send send) {
  Run r;
  const size_t from = sub.Lines().size();
  const int64_t since = NowNs();
  const ProcUse before = Use(publisher);
  const double sub_cpu_before = CpuMs(sub.pid());
  const long long drops_before = UdpReceiveBufferDrops();
  const auto start = Clock::now();
  // Samples the publisher's use kSteadyAfter into the run (see Run), while `send` paces.
  struct Sample {
    ProcUse use;
    size_t received = 0;
    bool taken = false;
  } steady;
  std::mutex sample_mutex;
  std::condition_variable sample_end;
  bool ended = false;
  std::thread sampler([&] {
    std::unique_lock<std::mutex> lock(sample_mutex);
    if (sample_end.wait_until(lock, start + kSteadyAfter, [&] { return ended; })) return;
    const ProcUse use = Use(publisher);
    steady = {use, Receipts(sub, from, since).size(), use.cpu_ms >= 0};
  });
  r.sent = send(count, rate);
  r.rate = rate;
  // The schedule's span is (sent - 1) periods; the last send's own time is not known here.
  const double span = std::chrono::duration<double>(Clock::now() - start).count();
  if (r.sent > 1 && span > 0) r.sent_rate = std::min(rate, (r.sent - 1) / span);
  if (r.sent == 1) r.sent_rate = rate;
  size_t seen = 0;
  auto last_change = Clock::now();
  for (;;) {
    const size_t now = Receipts(sub, from, since).size();
    if (now != seen) {
      seen = now;
      last_change = Clock::now();
    }
    if (seen >= r.sent || Clock::now() - last_change > kQuiet) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  {
    std::lock_guard<std::mutex> lock(sample_mutex);
    ended = true;
  }
  sample_end.notify_all();
  sampler.join();
  const ProcUse after = Use(publisher);
  const double sub_cpu_after = CpuMs(sub.pid());
  r.udp_drops = UdpReceiveBufferDrops() - drops_before;
  std::vector<int64_t> l = Receipts(sub, from, since);
  r.received = l.size();
  if (steady.taken && r.received >= steady.received + 10) {
    const double frames = double(r.received - steady.received);
    r.steady_cpu_ms_per_frame = (after.cpu_ms - steady.use.cpu_ms) / frames;
    r.steady_faults_per_frame = double(after.minor_faults - steady.use.minor_faults) / frames;
  }
  if (r.sent > 0) {
    r.cpu_ms_per_frame = (after.cpu_ms - before.cpu_ms) / r.sent;
    r.faults_per_frame = double(after.minor_faults - before.minor_faults) / r.sent;
  }
  if (r.received > 0) r.sub_cpu_ms_per_frame = (sub_cpu_after - sub_cpu_before) / r.received;
  std::sort(l.begin(), l.end());
  if (!l.empty()) {
    r.p50_ms = l[l.size() * 50 / 100] / 1e6;
    r.p99_ms = l[std::min(l.size() - 1, l.size() * 99 / 100)] / 1e6;
  }
  return r;
}

struct Case {
  bool ok = false;
  Run main;
  double decode_ms = 0;      // bridge only: one frame's decode alone, on one core (median)
  double rss_mib = -1;       // the publisher's resident memory after the main run and the sweep
  double idle_rss_mib = -1;  // ... and kIdleSample later, the camera idle
  // Bridge only, cpp subscriber: the same frames once the subscriber has gone.
  double unwatched_cpu_ms_per_frame = -1, unwatched_faults_per_frame = -1;
  double lossless_rate = 0;  // 0: none of the rates tried
  std::string sweep;         // "rate: received/sent" of each rate tried
};

struct Options {
  double seconds = 10, sweep_seconds = 2;
  std::vector<double> rates = {5, 10, 15, 20, 30, 45, 60};
  std::string subscriber_uri, setup = KAVRO_ROS2_SETUP;
  std::string bridge = KAVRO_BRIDGE_BIN;  // the bridge binary measured
};

// The main run at the size's rate, then the sweep up to the first rate that loses a frame.
template <typename Send>
Case MeasureCase(kavro_test::Process& sub, pid_t publisher, const Size& size, const Options& o,
                 Send send) {
  Case c;
  c.main = Measure(sub, publisher, static_cast<size_t>(o.seconds * size.rate), size.rate, send);
  c.ok = c.main.sent > 0;
  for (double rate : o.rates) {
    const size_t count = std::max<size_t>(4, static_cast<size_t>(o.sweep_seconds * rate));
    const Run r = Measure(sub, publisher, count, rate, send);
    char text[64];
    std::snprintf(text, sizeof text, "%s%g/s %zu/%zu%s", c.sweep.empty() ? "" : ", ", rate,
                  r.received, r.sent, r.sent_rate < 0.95 * rate ? " (sender behind)" : "");
    c.sweep += text;
    if (!r.lossless()) break;
    c.lossless_rate = rate;
  }
  c.rss_mib = ResidentMiB(publisher);
  // A publisher that keeps memory for a topic's next frames gives it back once the topic idles.
  std::this_thread::sleep_for(kIdleSample);
  c.idle_rss_mib = ResidentMiB(publisher);
  return c;
}

// The subscriber process of `kind` on `topic`, started and matched to a publisher (which the
// caller starts in `start_publisher`, between the subscriber's "ready" and the match).
bool StartSubscriber(kavro_test::Process* sub, const std::string& kind, const std::string& topic,
                     const char* self, const Options& o) {
  std::vector<std::string> argv;
  if (kind == "cpp") {
    argv = {self, "--subscribe", topic};
  } else {
    const std::string script = std::string(KAVRO_CAMERA_SUB_PY);
    argv = {"/usr/bin/env",
            "-u",
            "ROS_LOCALHOST_ONLY",
            "CYCLONEDDS_URI=" + o.subscriber_uri,
            "PYTHONUNBUFFERED=1",
            "/bin/bash",
            "-c",
            "source \"$0\" && exec /usr/bin/python3 \"$@\"",
            o.setup,
            script,
            topic};
  }
  std::string error;
  if (!sub->Start(argv, &error) || sub->WaitForLine("ready", seconds(30)) < 0) {
    std::fprintf(stderr, "camera bench: the %s subscriber did not start: %s%s\n", kind.c_str(),
                 error.c_str(), sub->Output().c_str());
    return false;
  }
  return true;
}

bool WaitMatched(kavro_test::Process& sub, const std::string& what) {
  if (sub.WaitForLine("matched", seconds(60)) < 0) {
    std::fprintf(stderr, "camera bench: the subscriber never saw the %s: %s\n", what.c_str(),
                 sub.Output().c_str());
    return false;
  }
  std::this_thread::sleep_for(seconds(1));  // the publisher side matches too
  return true;
}

Case Native(const char* self, const Size& size, const std::string& kind, const Options& o) {
  const std::string topic = "/camera/native_" + size.name;
  kavro_test::Process sub, pub;
  if (!StartSubscriber(&sub, kind, topic, self, o)) return {};
  if (!pub.Start({self, "--publish", size.name, topic}) || !WaitMatched(sub, "native publisher") ||
      pub.WaitForLine("matched", seconds(30)) < 0) {
    std::fprintf(stderr, "camera bench: native publisher: %s\n", pub.Output().c_str());
    return {};
  }
  Case c = MeasureCase(sub, pub.pid(), size, o, [&](size_t count, double rate) -> size_t {
    const size_t from = pub.Lines().size();
    char line[64];
    std::snprintf(line, sizeof line, "go %g %zu\n", rate, count);
    if (!pub.Write(line)) return 0;
    // A publisher that the transport holds back takes longer than the schedule.
    const milliseconds limit(static_cast<int64_t>(30000 + 10000 * count / rate));
    const int at = pub.WaitForLine("sent ", limit, from);
    size_t sent = 0;
    if (at < 0 || std::sscanf(pub.Lines()[at].c_str(), "sent %zu", &sent) != 1) return 0;
    return sent;
  });
  pub.CloseInput();
  pub.WaitExit(seconds(10));
  return c;
}

// The bridge's own floor per frame: the decode of one frame from the stream's bytes into the
// ROS 2 structure (inflating the pixels), on one core in this process, the median of nine. No
// frame can leave the bridge sooner after it arrived; a single deflate stream inflates serially.
double DecodeAloneMs(const std::string& payload) {
  MessageTypes types;
  const MessageType* t = types.get("sensor_msgs/Image");
  if (t == nullptr) return 0;
  std::vector<double> ms;
  for (int k = 0; k < 9; ++k) {
    MessageBuffer message(*t);
    const auto start = Clock::now();
    if (!message.ok() ||
        !Unserialize(message.data(), t->introspection,
                     reinterpret_cast<const uint8_t*>(payload.data()), payload.size())) {
      return 0;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

Case Bridged(const char* self, const Size& size, const std::string& kind, const Options& o,
             size_t* drop_lines) {
  const std::string topic = "/camera/bridge_" + size.name;
  auto codec = kavro_sim::MakePayloadCodec();
  std::vector<uint8_t> bytes;
  std::string error;
  kavro_sim::DataRecipe recipe;
  recipe.scene = true;
  if (!codec->EncodeMessage("sensor_msgs/Image", ImageValue(size, false), recipe, &bytes, &error)) {
    std::fprintf(stderr, "camera bench: cannot encode the frame: %s\n", error.c_str());
    return {};
  }
  const std::string payload(bytes.begin(), bytes.end());
  std::printf("  (%s frame on the stream: %zu bytes, %.2f:1 from %u)\n", size.name.c_str(),
              payload.size(), double(size.width) * size.height * 3 / payload.size(),
              size.width * size.height * 3);
  StandIn service(topic);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "camera bench: cannot listen on 127.0.0.1\n");
    return {};
  }
  Case c;
  {
    kavro_test::Process sub, bridge;
    if (StartSubscriber(&sub, kind, topic, self, o)) {
      if (!bridge.Start({o.bridge, "--port", std::to_string(port)}) ||
          !service.WaitForStream(seconds(30))) {
        std::fprintf(stderr, "camera bench: the bridge never opened its stream: %s\n",
                     bridge.Output().c_str());
      } else if (WaitMatched(sub, "bridge")) {
        c = MeasureCase(sub, bridge.pid(), size, o, [&](size_t count, double rate) {
          return service.Send(payload, count, rate);
        });
      }
      *drop_lines = bridge.Count("dropped");
      if (c.ok && kind == "cpp") {
        // The subscriber ends with its endpoints finalised; the bridge's publisher sees it go
        // within the discovery's round trip.
        sub.Signal(SIGTERM);
        sub.WaitExit(seconds(10));
        std::this_thread::sleep_for(seconds(2));
        const size_t count = static_cast<size_t>(o.seconds * size.rate / 2);
        const ProcUse before = Use(bridge.pid());
        const size_t sent = service.Send(payload, count, size.rate);
        std::this_thread::sleep_for(seconds(1));  // the last frames handled
        const ProcUse after = Use(bridge.pid());
        if (sent > 0) {
          c.unwatched_cpu_ms_per_frame = (after.cpu_ms - before.cpu_ms) / sent;
          c.unwatched_faults_per_frame = double(after.minor_faults - before.minor_faults) / sent;
        }
      }
      c.decode_ms = DecodeAloneMs(payload);
      size_t shown = 0;
      for (const auto& line : bridge.Lines()) {
        if (line.find("dropped") != std::string::npos && shown++ < 3) {
          std::printf("  bridge: %s\n", line.c_str());
        }
      }
      bridge.Write("\n");  // Enter ends the bridge
      bridge.CloseInput();
      if (!bridge.WaitExit(seconds(10))) bridge.Kill();
    }
  }
  server->Shutdown(std::chrono::system_clock::now() + seconds(1));
  return c;
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(item);
  return out;
}

const std::vector<Size> kSizes = {{"1080p", 1920, 1080, 30}, {"4k", 3840, 2160, 10}};

const Size* FindSize(const std::string& name) {
  for (const auto& s : kSizes) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

std::string Ratio(double bridge, double native) {
  if (native <= 0) return "   -  ";
  char text[32];
  std::snprintf(text, sizeof text, "%5.2fx", bridge / native);
  return text;
}

void PrintRow(const char* label, const Case& c) {
  std::printf(
      "  %-7s %5zu/%-5zu %6.1f%% %9.1f %9.1f %10.1f %10.1f %9.0f %7.1f %8.1f/s %9lld %9g/s   %s\n",
      label, c.main.received, c.main.sent, c.main.delivered(), c.main.p50_ms, c.main.p99_ms,
      c.main.cpu_ms_per_frame, c.main.sub_cpu_ms_per_frame, c.main.faults_per_frame, c.rss_mib,
      c.main.sent_rate, c.main.udp_drops, c.lossless_rate, c.sweep.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--publish") == 0) {
    const Size* size = FindSize(argv[2]);
    return size ? RunPublisher(*size, argv[3]) : 1;
  }
  if (argc == 3 && std::strcmp(argv[1], "--subscribe") == 0) return RunSubscriber(argv[2]);

  setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows as it comes when written to a file
  Options o;
  o.subscriber_uri = KAVRO_CYCLONEDDS_URI;
  std::vector<std::string> sizes = {"1080p", "4k"}, subscribers = {"cpp", "rclpy"};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "camera bench: %s needs a value\n", arg.c_str());
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--seconds") {
      o.seconds = std::stod(value);
    } else if (arg == "--sweep-seconds") {
      o.sweep_seconds = std::stod(value);
    } else if (arg == "--sizes") {
      sizes = Split(value);
    } else if (arg == "--subscribers") {
      subscribers = Split(value);
    } else if (arg == "--rates") {
      o.rates.clear();
      for (const auto& r : Split(value)) o.rates.push_back(std::stod(r));
    } else if (arg == "--subscriber-uri") {
      o.subscriber_uri = value;
    } else if (arg == "--ros2-setup") {
      o.setup = value;
    } else if (arg == "--bridge") {
      o.bridge = value;
    } else {
      std::fprintf(stderr, "camera bench: unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  for (const auto& s : sizes) {
    if (!FindSize(s)) {
      std::fprintf(stderr, "camera bench: unknown size %s (1080p, 4k)\n", s.c_str());
      return 2;
    }
  }
  for (const auto& k : subscribers) {
    if (k != "cpp" && k != "rclpy") {
      std::fprintf(stderr, "camera bench: unknown subscriber %s (cpp, rclpy)\n", k.c_str());
      return 2;
    }
    if (k == "rclpy" && o.setup.empty()) {
      std::fprintf(stderr, "camera bench: the rclpy subscriber needs --ros2-setup\n");
      return 2;
    }
  }
  if (!std::getenv("ROS_LOCALHOST_ONLY") && !std::getenv("CYCLONEDDS_URI")) {
    setenv("ROS_LOCALHOST_ONLY", "1", 1);
  }
  // This build's processes speak the dialect of the installation whose subscriber they meet.
  if (!std::getenv("ROS_DISTRO") && !o.setup.empty()) {
    const std::string command =
        "bash -c 'source \"$0\" >/dev/null 2>&1 && printf %s \"$ROS_DISTRO\"' " + o.setup;
    FILE* in = popen(command.c_str(), "r");
    char distro[64] = {0};
    if (in == nullptr || std::fgets(distro, sizeof distro, in) == nullptr || distro[0] == 0) {
      std::fprintf(stderr, "camera bench: %s fails or sets no ROS_DISTRO\n", o.setup.c_str());
      if (in != nullptr) pclose(in);
      return 2;
    }
    pclose(in);
    setenv("ROS_DISTRO", distro, 1);
  }

  std::printf(
      "camera frames: natural rgb8 scenes (kavro_frames), never synthetic patterns; native = "
      "this build's rcl publishing the inflated frames, bridge = stand-in -> bridge (zlib "
      "frames) -> DDS\n");
  std::printf("this build's processes: ROS_LOCALHOST_ONLY=%s CYCLONEDDS_URI=%s; rclpy: %s\n",
              std::getenv("ROS_LOCALHOST_ONLY") ? std::getenv("ROS_LOCALHOST_ONLY") : "",
              std::getenv("CYCLONEDDS_URI") ? std::getenv("CYCLONEDDS_URI") : "",
              o.subscriber_uri.c_str());
  // The middleware every process of the run is on (a build on a ROS 2 installation: each reads
  // RMW_IMPLEMENTATION, the rclpy subscriber too), and Fast DDS's profile where one is set.
  std::printf("middleware: RMW_IMPLEMENTATION=%s FASTRTPS_DEFAULT_PROFILES_FILE=%s\n",
              std::getenv("RMW_IMPLEMENTATION") ? std::getenv("RMW_IMPLEMENTATION") : "",
              std::getenv("FASTRTPS_DEFAULT_PROFILES_FILE")
                  ? std::getenv("FASTRTPS_DEFAULT_PROFILES_FILE")
                  : "");
  {
    std::ifstream load("/proc/loadavg");
    std::string text;
    std::getline(load, text);
    std::printf("load average at the start: %s\n", text.c_str());
  }
  bool failed = false;
  for (const auto& size_name : sizes) {
    const Size& size = *FindSize(size_name);
    for (const auto& kind : subscribers) {
      std::printf("\n%s (%ux%u rgb8) at %g/s for %gs, %s subscriber\n", size.name.c_str(),
                  size.width, size.height, size.rate, o.seconds, kind.c_str());
      const Case native = Native(argv[0], size, kind, o);
      size_t drops = 0;
      const Case bridge = Bridged(argv[0], size, kind, o, &drops);
      std::printf("  %-7s %11s %7s %9s %9s %10s %10s %9s %7s %10s %9s %11s   %s\n", "case",
                  "recv/sent", "deliv", "p50_ms", "p99_ms", "cpu_ms/fr", "sub_cpu/fr", "faults/fr",
                  "rss_MiB", "sent_rate", "udp_drops", "lossless", "sweep: received/sent");
      PrintRow("native", native);
      PrintRow("bridge", bridge);
      if (!native.ok || !bridge.ok) {
        std::printf("  a case sent nothing; no comparison\n");
        failed = true;
        continue;
      }
      const Run& n = native.main;
      const Run& b = bridge.main;
      std::printf(
          "  bridge vs native: delivered %+.1f points, p50 %+.1f ms (%s), p99 %+.1f ms (%s), "
          "cpu/frame %s, lossless rate %s; bridge console loss lines: %zu\n",
          b.delivered() - n.delivered(), b.p50_ms - n.p50_ms, Ratio(b.p50_ms, n.p50_ms).c_str(),
          b.p99_ms - n.p99_ms, Ratio(b.p99_ms, n.p99_ms).c_str(),
          Ratio(b.cpu_ms_per_frame, n.cpu_ms_per_frame).c_str(),
          Ratio(bridge.lossless_rate, native.lossless_rate).c_str(), drops);
      std::printf(
          "  one frame's decode alone (one core, this process): %.1f ms; bridge p50 over native "
          "%+.1f ms, over native + decode %+.1f ms\n",
          bridge.decode_ms, b.p50_ms - n.p50_ms, b.p50_ms - n.p50_ms - bridge.decode_ms);
      const double floor = bridge.decode_ms + n.cpu_ms_per_frame;
      std::printf(
          "  bridge cpu/frame %.1f ms vs floor (decode alone + native cpu/frame) %.1f ms: %s; "
          "minor faults/frame %.0f vs native %.0f; RSS %.1f MiB after the frames, %.1f MiB %lld s "
          "later (native %.1f, %.1f)\n",
          b.cpu_ms_per_frame, floor, Ratio(b.cpu_ms_per_frame, floor).c_str(), b.faults_per_frame,
          n.faults_per_frame, bridge.rss_mib, bridge.idle_rss_mib,
          static_cast<long long>(kIdleSample.count() / 1000), native.rss_mib, native.idle_rss_mib);
      if (b.steady_cpu_ms_per_frame >= 0 && n.steady_cpu_ms_per_frame >= 0) {
        const double steady_floor = bridge.decode_ms + n.steady_cpu_ms_per_frame;
        std::printf(
            "  from %llds into the run on (the first frames' warm-up left out): bridge cpu/frame "
            "%.1f ms vs floor %.1f ms: %s; minor faults/frame %.0f vs native %.0f\n",
            static_cast<long long>(kSteadyAfter.count() / 1000), b.steady_cpu_ms_per_frame,
            steady_floor, Ratio(b.steady_cpu_ms_per_frame, steady_floor).c_str(),
            b.steady_faults_per_frame, n.steady_faults_per_frame);
      }
      if (bridge.unwatched_cpu_ms_per_frame >= 0) {
        std::printf(
            "  bridge with the subscriber gone: cpu/frame %.2f ms (%.1f ms subscribed), minor "
            "faults/frame %.0f\n",
            bridge.unwatched_cpu_ms_per_frame, b.cpu_ms_per_frame,
            bridge.unwatched_faults_per_frame);
      }
    }
  }
  {
    std::ifstream load("/proc/loadavg");
    std::string text;
    std::getline(load, text);
    std::printf("\nload average at the end: %s\n", text.c_str());
  }
  return failed ? 1 : 0;
}
