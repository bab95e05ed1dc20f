// Messages per second and latency (median, 99th percentile) of the bridge's
// main road, simulator -> bridge -> ROS 2 subscriber, for a small message and
// a compressed 1920x1080 camera frame, each beside two baselines measured in
// the same run: (a) the same gRPC stream read by a plain client that discards,
// and (b) a ROS 2 publisher process sending to the same kind of subscriber.
// Then, through the bridge: a camera at 30 frames/s (frames delivered, latency),
// the highest rate at which every frame arrives, and the small topic's p99
// latency while the camera flows beside it, against the small topic alone.
//
// The frame is a natural-looking rgb8 scene (kavro_frames::NaturalFrame:
// gradients, textures, edges, sensor noise) compressed by zlib at its default
// level to about 4.6 MB (1.35:1), as camera frames of natural content are.
//
// Every message carries its send time (system clock) in its header stamp; the
// receiver subtracts. All endpoints are on this machine, on loopback. Run with
// ROS_LOCALHOST_ONLY=1 and a ROS_DOMAIN_ID of its own.
//
//   kavro_e2e_bench [--small N] [--images N] [--camera-seconds S]
//                   [--baseline-bridge PATH [--rounds R]]
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec/message_buffer.h"
#include "codec/message_types.h"
#include "flows.h"
#include "image_value.h"
#include "kavro_sim_msgs.grpc.pb.h"
#include "payload_codec.h"
#include "rcl/graph.h"
#include "rcl/rcl.h"
#include "rcl_handles/handles.h"
#include "stamps.h"
#include "stream_slot.h"
#include "yaml_message.h"

namespace pb = kavro_sim_msgs;
using Clock = std::chrono::steady_clock;

namespace {

using kavro_bench::GetStamp;
using kavro_bench::NowNs;
using kavro_bench::PutStamp;

constexpr int kImageWidth = 1920, kImageHeight = 1080, kImageBytes = kImageWidth * kImageHeight * 3;

// Receipts of one measurement; any thread adds.
class Collector {
 public:
  void Add(int64_t stamp_ns) {
    const int64_t now = NowNs();
    std::lock_guard<std::mutex> lock(mutex_);
    latencies_.push_back(now - stamp_ns);
    if (first_stamp_ == 0 || stamp_ns < first_stamp_) first_stamp_ = stamp_ns;
    last_ = now;
    cv_.notify_all();
  }
  // Waits for `count` receipts, or until nothing came for `quiet`.
  void Wait(size_t count, std::chrono::milliseconds quiet) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (latencies_.size() < count) {
      const size_t before = latencies_.size();
      cv_.wait_for(lock, quiet, [&] { return latencies_.size() >= count; });
      if (latencies_.size() == before) break;
    }
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return latencies_.size();
  }
  // Receipts per second from the first send to the last receipt.
  double PerSecond() {
    std::lock_guard<std::mutex> lock(mutex_);
    const double seconds = (last_ - first_stamp_) / 1e9;
    return seconds > 0 ? latencies_.size() / seconds : 0;
  }
  // Latency percentile in microseconds.
  double PercentileUs(int percent) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (latencies_.empty()) return 0;
    std::vector<int64_t> l = latencies_;
    std::sort(l.begin(), l.end());
    return l[std::min(l.size() - 1, l.size() * percent / 100)] / 1e3;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int64_t> latencies_;
  int64_t first_stamp_ = 0, last_ = 0;
};

// The simulator side: answers the endpoint lists and writes on the newest
// stream whatever Send is given.
class BenchServer final : public pb::KavroBridgeService::Service {
 public:
  grpc::Status ConnectCall(grpc::ServerContext*, const pb::ConnectRequest*,
                           pb::ConnectResponse* r) override {
    auto* p = r->add_publisher_info();
    p->set_topic("/bench/small");
    p->set_type("std_msgs/Header");
    p = r->add_publisher_info();
    p->set_topic("/bench/image");
    p->set_type("sensor_msgs/Image");
    auto* s = r->add_subscriber_info();
    s->set_topic("/bench/back");
    s->set_type("std_msgs/Header");
    auto* v = r->add_service_info();
    v->set_service_name("/bench/srv");
    v->set_type("std_srvs/Trigger");
    return grpc::Status::OK;
  }

  grpc::Status TopicCall(grpc::ServerContext*, kavro_bench::StreamSlot::Stream* rw) override {
    return slot_.Serve(rw);
  }

  bool WaitForStreams(int n, std::chrono::seconds timeout) {
    return slot_.WaitForStreams(n, timeout);
  }
  int streams() { return slot_.streams(); }

  // Writes `count` stamped copies of `payload` on the newest stream (rate 0:
  // as fast as the stream takes them); returns how many were written.
  size_t Send(const std::string& topic, const std::string& payload, size_t count, double rate) {
    pb::TopicMessage out;
    out.set_topic(topic);
    out.set_msg(payload);
    size_t sent = 0;
    slot_.Write([&](kavro_bench::StreamSlot::Stream* rw) {
      auto next = Clock::now();
      for (; sent < count; ++sent) {
        if (rate > 0) {
          std::this_thread::sleep_until(next);
          next += std::chrono::nanoseconds(static_cast<int64_t>(1e9 / rate));
        }
        PutStamp(&(*out.mutable_msg())[0], NowNs());
        if (!rw->Write(out)) break;
      }
    });
    return sent;
  }

  // One paced flow of stamped copies of `payload` on `topic`.
  struct Flow {
    std::string topic;
    const std::string* payload;
    size_t count;
    double rate;
    size_t sent = 0;
  };
  // Writes several paced flows on the newest stream, interleaved by due time as a simulator
  // does; each flow's `sent` counts what was written.
  void SendMixed(std::vector<Flow>* flows) {
    std::vector<pb::TopicMessage> out(flows->size());
    std::vector<kavro_bench::Flow> schedule(flows->size());
    for (size_t i = 0; i < flows->size(); ++i) {
      out[i].set_topic((*flows)[i].topic);
      out[i].set_msg(*(*flows)[i].payload);
      schedule[i].count = (*flows)[i].count;
      schedule[i].rate = (*flows)[i].rate;
    }
    slot_.Write([&](kavro_bench::StreamSlot::Stream* rw) {
      kavro_bench::RunFlows(&schedule, [&](size_t i) {
        PutStamp(&(*out[i].mutable_msg())[0], NowNs());
        return rw->Write(out[i]);
      });
    });
    for (size_t i = 0; i < flows->size(); ++i) (*flows)[i].sent = schedule[i].sent;
  }

 private:
  kavro_bench::StreamSlot slot_;
};

// A ROS 2 subscriber in this process, on its own rcl context and thread; its
// receipts go to whichever collector `target` names.
class Subscriber {
 public:
  explicit Subscriber(std::atomic<Collector*>* target) : target_(target) {}
  bool Start(const std::string& topic, const std::string& type) {
    type_ = types_.get(type);
    std::string error = "unknown type " + type;
    rcl_handles::WaitSet::Capacity capacity;
    capacity.subscriptions = 1;
    if (!type_ || !(node_ = rcl_handles::MakeNodeInOwnContext("kavro_bench_sub", "/", &error)) ||
        !(sub_ = rcl_handles::Subscription::Make(node_, type_->type_support, topic, &error)) ||
        !(waits_ = rcl_handles::WaitSet::Make(node_->context(), capacity,
                                              rcl_get_default_allocator(), &error))) {
      std::fprintf(stderr, "bench: subscriber on %s: %s\n", topic.c_str(), error.c_str());
      return false;
    }
    resolved_ = rcl_subscription_get_topic_name(sub_->get());
    thread_ = std::thread([this] {
      std::string e;
      while (!stop_) {
        if (!waits_->WaitForOne(sub_->get(), nullptr, nullptr, 100000000, &e)) continue;
        MessageBuffer msg(type_->size, type_->init, type_->fini);
        if (msg.ok() && rcl_take(sub_->get(), msg.data(), nullptr, nullptr) == RCL_RET_OK) {
          target_->load()->Add(GetStamp(msg.data()));
        }
      }
    });
    return true;
  }
  // Waits until the topic has a publisher, then lets matching settle.
  bool WaitForPublisher(std::chrono::seconds timeout) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      size_t n = 0;
      if (rcl_count_publishers(node_->get(), resolved_.c_str(), &n) == RCL_RET_OK && n > 0) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  ~Subscriber() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<Collector*>* target_;
  MessageTypes types_;
  const MessageType* type_ = nullptr;
  std::shared_ptr<rcl_handles::Node> node_;
  std::unique_ptr<rcl_handles::Subscription> sub_;
  std::unique_ptr<rcl_handles::WaitSet> waits_;
  std::string resolved_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

struct Figures {
  bool ok = false;
  size_t sent = 0, received = 0;  // the burst
  size_t paced_sent = 0, paced_received = 0;
  double per_second = 0, median_us = 0, p99_us = 0;
};

Figures Summarise(size_t sent, Collector& burst, Collector& paced) {
  Figures f;
  f.ok = burst.count() > 0 && paced.count() > 0;
  f.sent = sent;
  f.received = burst.count();
  f.per_second = burst.PerSecond();
  f.median_us = paced.PercentileUs(50);
  f.p99_us = paced.PercentileUs(99);
  f.paced_received = paced.count();
  return f;
}

struct Kind {
  std::string name;
  std::string type;
  std::string topic;    // the bridge's publisher of this kind
  std::string payload;  // bridge byte format; image data compressed
  size_t burst;         // messages sent back to back (throughput)
  size_t paced;         // messages sent at `rate` (latency)
  double rate;
};

constexpr std::chrono::milliseconds kQuiet{3000};

// (a) The stand-in's stream read by a plain gRPC client that discards.
Figures MeasureGrpc(BenchServer& server, int port, const Kind& kind) {
  // Room for a whole camera frame, as the bridge has.
  grpc::ChannelArguments arguments;
  arguments.SetMaxReceiveMessageSize(64 << 20);
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                           grpc::InsecureChannelCredentials(), arguments);
  auto stub = pb::KavroBridgeService::NewStub(channel);
  grpc::ClientContext context;
  const int before = server.streams();
  auto stream = stub->TopicCall(&context);
  stream->Write(pb::TopicMessage());
  Collector burst, paced;
  std::atomic<Collector*> target{&burst};
  std::thread reader([&] {
    pb::TopicMessage in;
    while (stream->Read(&in)) {
      if (in.msg().size() >= 8) target.load()->Add(GetStamp(in.msg().data()));
    }
  });
  Figures f;
  if (server.WaitForStreams(before + 1, std::chrono::seconds(10))) {
    const size_t sent = server.Send("/bench/x", kind.payload, kind.burst, 0);
    burst.Wait(sent, kQuiet);
    target = &paced;
    server.Send("/bench/x", kind.payload, kind.paced, kind.rate);
    paced.Wait(kind.paced, kQuiet);
    f = Summarise(sent, burst, paced);
  }
  context.TryCancel();
  reader.join();
  return f;
}

// The bridge's road: the stand-in's stream -> bridge -> ROS 2 subscriber.
Figures MeasureBridge(BenchServer& server, const Kind& kind) {
  Collector burst, paced;
  std::atomic<Collector*> target{&burst};
  Subscriber sub(&target);
  if (!sub.Start(kind.topic, kind.type) || !sub.WaitForPublisher(std::chrono::seconds(30))) {
    std::fprintf(stderr, "bench: no publisher of %s appeared\n", kind.topic.c_str());
    return {};
  }
  const size_t sent = server.Send(kind.topic, kind.payload, kind.burst, 0);
  burst.Wait(sent, kQuiet);
  target = &paced;
  const size_t paced_sent = server.Send(kind.topic, kind.payload, kind.paced, kind.rate);
  paced.Wait(paced_sent, kQuiet);
  Figures f = Summarise(sent, burst, paced);
  f.paced_sent = paced_sent;
  return f;
}

pid_t SpawnPublisher(const char* self, const Kind& kind, size_t count, double rate) {
  const pid_t child = fork();
  if (child == 0) {
    execl(self, self, "--publish", kind.name.c_str(), std::to_string(count).c_str(),
          std::to_string(rate).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return child;
}

// (b) A ROS 2 publisher process (this program with --publish) to the subscriber.
Figures MeasureRos(const char* self, const Kind& kind) {
  Collector burst, paced;
  std::atomic<Collector*> target{&burst};
  Subscriber sub(&target);
  if (!sub.Start("/bench/direct_" + kind.name, kind.type)) return {};
  int status = 0;
  waitpid(SpawnPublisher(self, kind, kind.burst, 0), &status, 0);
  burst.Wait(kind.burst, kQuiet);
  target = &paced;
  waitpid(SpawnPublisher(self, kind, kind.paced, kind.rate), &status, 0);
  paced.Wait(kind.paced, kQuiet);
  return Summarise(kind.burst, burst, paced);
}

YAML::Node KindValue(const std::string& name, bool with_pixels) {
  if (name == "small") return YAML::Load("{frame_id: bench}");
  return kavro_bench::ImageValue(kImageWidth, kImageHeight, with_pixels, "cam");
}

// Child mode: publishes `count` stamped messages once the subscriber is matched.
int RunPublisher(const std::string& kind, size_t count, double rate) {
  MessageTypes types;
  const MessageType* t = types.get(kind == "small" ? "std_msgs/Header" : "sensor_msgs/Image");
  std::string error = "unknown type";
  if (!t) return 1;
  MessageBuffer msg(t->size, t->init, t->fini);
  if (!msg.ok() ||
      !kavro_yaml::from_yaml(KindValue(kind, true), msg.data(), t->introspection, &error)) {
    std::fprintf(stderr, "bench publisher: %s\n", error.c_str());
    return 1;
  }
  std::shared_ptr<rcl_handles::Node> node;
  std::unique_ptr<rcl_handles::Publisher> pub;
  if (!(node = rcl_handles::MakeNodeInOwnContext("kavro_bench_pub", "/", &error)) ||
      !(pub =
            rcl_handles::Publisher::Make(node, t->type_support, "/bench/direct_" + kind, &error))) {
    std::fprintf(stderr, "bench publisher: %s\n", error.c_str());
    return 1;
  }
  const char* topic = rcl_publisher_get_topic_name(pub->get());
  const auto end = Clock::now() + std::chrono::seconds(30);
  size_t subs = 0;
  while ((rcl_count_subscribers(node->get(), topic, &subs) != RCL_RET_OK || subs == 0) &&
         Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (subs == 0) return 2;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto next = Clock::now();
  for (size_t i = 0; i < count; ++i) {
    if (rate > 0) {
      std::this_thread::sleep_until(next);
      next += std::chrono::nanoseconds(static_cast<int64_t>(1e9 / rate));
    }
    PutStamp(static_cast<char*>(msg.data()), NowNs());
    if (rcl_publish(pub->get(), msg.data(), nullptr) != RCL_RET_OK) return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // let reliable delivery finish
  return 0;
}

struct CameraFigures {
  bool ok = false;
  size_t lossless_rate = 0;     // highest rate tried at which every frame arrived
  size_t first_lossy_rate = 0;  // 0: none of the rates tried lost frames
  size_t lossy_sent = 0, lossy_received = 0;
  double small_alone_p99_us = 0, small_with_camera_p99_us = 0;
  double small_alone_median_us = 0, small_with_camera_median_us = 0;
  size_t small_sent = 0, small_received = 0, frames_sent = 0, frames_received = 0;
};

// Through the bridge: the highest lossless camera rate, and the small topic at 100 Hz alone and
// beside a camera at 30 frames/s.
CameraFigures MeasureCamera(BenchServer& server, const Kind& small, const Kind& image,
                            size_t seconds) {
  CameraFigures f;
  Collector small_alone, small_mixed, frames;
  std::atomic<Collector*> small_target{&small_alone}, frame_target{&frames};
  Subscriber small_sub(&small_target), frame_sub(&frame_target);
  if (!small_sub.Start(small.topic, small.type) || !frame_sub.Start(image.topic, image.type) ||
      !small_sub.WaitForPublisher(std::chrono::seconds(30)) ||
      !frame_sub.WaitForPublisher(std::chrono::seconds(30))) {
    std::fprintf(stderr, "bench: no publisher of the camera or the small topic\n");
    return f;
  }
  // Rates in frames per second, two seconds each, up to the first that loses a frame.
  for (size_t rate : {30, 40, 50, 60, 80, 100}) {
    Collector sweep;
    frame_target = &sweep;
    std::vector<BenchServer::Flow> flows = {{image.topic, &image.payload, 2 * rate, double(rate)}};
    server.SendMixed(&flows);
    sweep.Wait(flows[0].sent, kQuiet);
    std::printf(
        "bridge camera at %3zu frames/s: %zu of %zu frames arrived, latency p50 %.1f ms, "
        "p99 %.1f ms\n",
        rate, sweep.count(), flows[0].sent, sweep.PercentileUs(50) / 1e3,
        sweep.PercentileUs(99) / 1e3);
    if (sweep.count() < flows[0].sent || flows[0].sent == 0) {
      f.first_lossy_rate = rate;
      f.lossy_sent = flows[0].sent;
      f.lossy_received = sweep.count();
      break;
    }
    f.lossless_rate = rate;
  }
  const size_t small_count = 100 * seconds;
  {
    std::vector<BenchServer::Flow> flows = {{small.topic, &small.payload, small_count, 100.0}};
    server.SendMixed(&flows);
    small_alone.Wait(flows[0].sent, kQuiet);
  }
  small_target = &small_mixed;
  frame_target = &frames;
  std::vector<BenchServer::Flow> flows = {{small.topic, &small.payload, small_count, 100.0},
                                          {image.topic, &image.payload, 30 * seconds, 30.0}};
  server.SendMixed(&flows);
  small_mixed.Wait(flows[0].sent, kQuiet);
  frames.Wait(flows[1].sent, kQuiet);
  f.small_alone_p99_us = small_alone.PercentileUs(99);
  f.small_alone_median_us = small_alone.PercentileUs(50);
  f.small_with_camera_p99_us = small_mixed.PercentileUs(99);
  f.small_with_camera_median_us = small_mixed.PercentileUs(50);
  f.small_sent = flows[0].sent;
  f.small_received = small_mixed.count();
  f.frames_sent = flows[1].sent;
  f.frames_received = frames.count();
  f.ok = small_alone.count() > 0 && small_mixed.count() > 0;
  return f;
}

void PrintCamera(const CameraFigures& c, const Figures& paced) {
  std::printf(
      "\ncamera through the bridge (goals: 100%% of frames at 30/s, p50 <= 25 ms, "
      "p99 <= 60 ms; small topic p99 beside the camera <= 2 x alone)\n");
  const double delivered = paced.paced_sent ? 100.0 * paced.paced_received / paced.paced_sent : 0;
  std::printf(
      "camera at 30 frames/s: %zu of %zu frames arrived (%.1f%%) [%s]; latency p50 %.1f ms "
      "[%s], p99 %.1f ms [%s]\n",
      paced.paced_received, paced.paced_sent, delivered,
      delivered >= 100 ? "goal met" : "goal missed", paced.median_us / 1e3,
      paced.median_us <= 25000 ? "goal met" : "goal missed", paced.p99_us / 1e3,
      paced.p99_us <= 60000 ? "goal met" : "goal missed");
  std::printf("highest lossless rate tried: %zu frames/s", c.lossless_rate);
  if (c.first_lossy_rate != 0) {
    std::printf(" (at %zu frames/s %zu of %zu arrived)", c.first_lossy_rate, c.lossy_received,
                c.lossy_sent);
  }
  std::printf("\n");
  if (!c.ok) {
    std::printf("small topic beside the camera: a measurement received nothing\n");
    return;
  }
  const double ratio = c.small_with_camera_p99_us / c.small_alone_p99_us;
  std::printf("small topic at 100/s alone: p50 %.2f ms, p99 %.2f ms\n",
              c.small_alone_median_us / 1e3, c.small_alone_p99_us / 1e3);
  std::printf(
      "small topic at 100/s beside a camera at 30/s: %zu of %zu arrived, p50 %.2f ms, "
      "p99 %.2f ms; camera %zu of %zu frames\n",
      c.small_received, c.small_sent, c.small_with_camera_median_us / 1e3,
      c.small_with_camera_p99_us / 1e3, c.frames_received, c.frames_sent);
  std::printf("small topic p99 beside the camera / alone: %.2f [%s]\n", ratio,
              ratio <= 2 ? "goal met" : "goal missed");
}

void Print(const char* path, const Kind& kind, const Figures& f) {
  std::printf("%-34s %-6s %7zu %7zu %10.1f %11.0f %11.0f\n", path, kind.name.c_str(), f.sent,
              f.received, f.per_second, f.median_us, f.p99_us);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--publish") == 0) {
    return RunPublisher(argv[2], std::stoul(argv[3]), std::stod(argv[4]));
  }
  size_t small_burst = 20000, images = 20, camera_seconds = 5;
  const char* baseline_bridge = nullptr;
  size_t rounds = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--baseline-bridge") == 0) baseline_bridge = argv[i + 1];
    if (std::strcmp(argv[i], "--rounds") == 0)
      rounds = std::max<size_t>(1, std::stoul(argv[i + 1]));
    if (std::strcmp(argv[i], "--small") == 0) small_burst = std::stoul(argv[i + 1]);
    if (std::strcmp(argv[i], "--images") == 0) images = std::stoul(argv[i + 1]);
    if (std::strcmp(argv[i], "--camera-seconds") == 0) camera_seconds = std::stoul(argv[i + 1]);
  }
  const size_t camera_frames = 30 * camera_seconds;
  // Loopback: the Cyclone DDS configuration when one is given (a ROS 2 installation's
  // middleware refuses both together), ROS_LOCALHOST_ONLY otherwise.
  if (!std::getenv("ROS_LOCALHOST_ONLY") && !std::getenv("CYCLONEDDS_URI")) {
    setenv("ROS_LOCALHOST_ONLY", "1", 1);
  }

  auto codec = kavro_sim::MakePayloadCodec();
  std::vector<Kind> kinds = {
      {"small", "std_msgs/Header", "/bench/small", "", small_burst, 200, 200},
      {"image", "sensor_msgs/Image", "/bench/image", "", images, camera_frames, 30}};
  for (auto& k : kinds) {
    std::vector<uint8_t> bytes;
    std::string error;
    kavro_sim::DataRecipe recipe;
    recipe.scene = k.name == "image";
    if (!codec->EncodeMessage(k.type, KindValue(k.name, false), recipe, &bytes, &error)) {
      std::fprintf(stderr, "bench: cannot encode %s: %s\n", k.type.c_str(), error.c_str());
      return 1;
    }
    k.payload.assign(bytes.begin(), bytes.end());
  }

  BenchServer service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "bench: cannot listen on 127.0.0.1\n");
    return 1;
  }

  std::printf("image payload on the stream: %zu bytes (compressed from %d)\n",
              kinds[1].payload.size(), kImageBytes);
  std::printf("%-34s %-6s %7s %7s %10s %11s %11s\n", "path", "kind", "sent", "recv", "msg/s",
              "median_us", "p99_us");
  std::vector<Figures> grpc_figs, ros_figs, bridge_figs;
  CameraFigures camera;
  for (const auto& k : kinds) {
    grpc_figs.push_back(MeasureGrpc(service, port, k));
    Print("(a) gRPC stream -> plain client", k, grpc_figs.back());
    ros_figs.push_back(MeasureRos(argv[0], k));
    Print("(b) ROS 2 publisher -> subscriber", k, ros_figs.back());
  }

  // The bridge as its own process, stdin held open; Enter ends it. With --baseline-bridge, an
  // earlier build of the bridge is measured first, in this same run, on the same server. This
  // build's console goes to a file (its loss lines are shown at the end); with `camera_run`, the
  // camera is measured through it too.
  const std::string console_path =
      "/tmp/kavro_e2e_bench_bridge_" + std::to_string(getpid()) + ".log";
  auto run_bridge = [&](const char* binary, const char* label, std::vector<Figures>* figs,
                        bool camera_run) {
    int in[2];
    if (pipe(in) != 0) return false;
    const int streams = service.streams();
    const pid_t bridge = fork();
    if (bridge == 0) {
      dup2(in[0], 0);
      close(in[1]);
      const int console = camera_run
                              ? open(console_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)
                              : open("/dev/null", O_WRONLY);
      dup2(console, 1);
      execl(binary, binary, "--port", std::to_string(port).c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    bool ok = true;
    if (!service.WaitForStreams(streams + 1, std::chrono::seconds(30))) {
      std::fprintf(stderr, "bench: the bridge %s never opened its stream\n", binary);
      ok = false;
    } else {
      for (const auto& k : kinds) {
        figs->push_back(MeasureBridge(service, k));
        Print(label, k, figs->back());
      }
      if (camera_run) camera = MeasureCamera(service, kinds[0], kinds[1], camera_seconds);
    }
    if (write(in[1], "\n", 1) != 1) kill(bridge, SIGKILL);
    close(in[1]);
    int status = 0;
    waitpid(bridge, &status, 0);
    return ok && figs->size() == kinds.size();
  };
  // Rounds alternate the two bridges, so that a load that comes and goes on the machine touches
  // both alike; the comparison takes the median of the rounds.
  std::vector<Figures> baseline_figs;
  std::vector<std::vector<Figures>> baseline_rounds, bridge_rounds;
  bool failed = false;
  for (size_t round = 0; round < rounds && !failed; ++round) {
    std::vector<Figures> was, now;
    if (baseline_bridge) {
      if (!run_bridge(baseline_bridge, "baseline bridge (earlier build)", &was, false))
        failed = true;
      baseline_rounds.push_back(was);
    }
    if (!run_bridge(KAVRO_BRIDGE_BIN, "bridge: stream -> bridge -> subscriber", &now,
                    round + 1 == rounds)) {
      failed = true;
    }
    bridge_rounds.push_back(now);
  }
  auto median_of = [&](const std::vector<std::vector<Figures>>& all) {
    std::vector<Figures> out;
    for (size_t i = 0; i < kinds.size(); ++i) {
      std::vector<Figures> column;
      for (const auto& r : all) {
        if (r.size() == kinds.size() && r[i].ok) column.push_back(r[i]);
      }
      if (column.empty()) {
        out.push_back({});
        continue;
      }
      auto pick = [&](double Figures::*field) {
        std::vector<double> v;
        for (const auto& f : column) v.push_back(f.*field);
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
      };
      Figures m = column[0];
      m.per_second = pick(&Figures::per_second);
      m.median_us = pick(&Figures::median_us);
      m.p99_us = pick(&Figures::p99_us);
      out.push_back(m);
    }
    return out;
  };
  if (!failed) {
    bridge_figs = median_of(bridge_rounds);
    if (baseline_bridge) baseline_figs = median_of(baseline_rounds);
  }
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));

  {
    FILE* console = std::fopen(console_path.c_str(), "r");
    char line[512];
    std::printf("\nbridge console, loss lines (%s):\n", console_path.c_str());
    while (console != nullptr && std::fgets(line, sizeof line, console) != nullptr) {
      if (std::strstr(line, "dropped") != nullptr) std::printf("  %s", line);
    }
    if (console != nullptr) std::fclose(console);
  }
  if (failed || bridge_figs.size() != kinds.size()) return 1;
  if (baseline_figs.size() == kinds.size()) {
    std::printf(
        "\nthis bridge against the baseline bridge, medians of %zu alternating rounds "
        "(goal: throughput >= 0.95)\n",
        rounds);
    for (size_t i = 0; i < kinds.size(); ++i) {
      const Figures& was = baseline_figs[i];
      const Figures& now = bridge_figs[i];
      if (!was.ok || !now.ok) continue;
      const double t = now.per_second / was.per_second;
      std::printf("%-6s throughput %.2f x [%s]; median latency %.2f x, p99 %.2f x\n",
                  kinds[i].name.c_str(), t, t >= 0.95 ? "goal met" : "goal missed",
                  now.median_us / was.median_us, now.p99_us / was.p99_us);
    }
  }
  PrintCamera(camera, bridge_figs[1]);
  std::printf("\nratios (goal: throughput >= 0.7 x the slower baseline; latency <= 2 x (a + b))\n");
  for (size_t i = 0; i < kinds.size(); ++i) {
    const Figures& a = grpc_figs[i];
    const Figures& b = ros_figs[i];
    const Figures& x = bridge_figs[i];
    if (!a.ok || !b.ok || !x.ok) {
      std::printf("%-6s a measurement received nothing; no ratio\n", kinds[i].name.c_str());
      failed = true;
      continue;
    }
    const double slower = std::min(a.per_second, b.per_second);
    const double t = x.per_second / slower;
    const double lm = x.median_us / (2 * (a.median_us + b.median_us));
    const double lp = x.p99_us / (2 * (a.p99_us + b.p99_us));
    std::printf(
        "%-6s throughput %.2f of the slower baseline [%s]; median latency %.2f, p99 %.2f "
        "of 2 x (a + b) [%s]\n",
        kinds[i].name.c_str(), t, t >= 0.7 ? "goal met" : "goal missed", lm, lp,
        lm <= 1 && lp <= 1 ? "goal met" : "goal missed");
  }
  return failed ? 1 : 0;
}
