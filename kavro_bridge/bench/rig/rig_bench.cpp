// A full sensor rig through the bridge, beside a native ROS 2 publisher of the same topics in the
// same run. The benchmark plays the simulator: a KavroBridgeService server on 127.0.0.1 (port 0)
// that answers the endpoint lists and writes every topic on the bridge's stream, interleaved by
// due time. The real bridge binary links to it; subscribers in this process (one rcl context for
// the cameras, one for the small topics) receive from ROS 2.
//
// Per run: N cameras at 1080p (natural rgb8 scenes from kavro_frames, zlib at its default level
// on the stream), M small topics (std_msgs/Header) at --rate, and optionally one small topic
// added to the lists at --add-topic-at seconds. The native baseline (--native) is a child
// process of this program on this build's rcl, publishing the same topics with the frames
// already inflated, on the same schedule, to the same kind of subscribers, just before.
//
// Figures per run (each row: native, then bridge): messages delivered per class; latency
// p50/p99 per class, the worst per-topic p99 and the p99 of what was sent in the first second
// and after it; from the first lists to every publisher matched (the subscribers' graph) and to
// a first message on every topic; the publisher process's CPU and minor page faults per camera
// frame (per message without cameras) from /proc/<pid>/stat over the run, its peak RSS and RSS
// after; at the list change: messages lost on the other topics and the longest gap on any of
// them. The bridge's console lines are timestamped as they come, so the endpoints' creation
// shows against the first messages.
//
//   kavro_rig_bench [--cameras N] [--subscribed K] [--small M] [--rate HZ] [--camera-rate HZ]
//                   [--seconds S] [--add-topic-at S] [--together] [--native] [--beside]
//                   [--scale] [--bridge PATH]   (--bridge: another bridge binary, a copy of an
//                   earlier build)
//
// The topics of a class begin spread evenly over one period; --together starts them all at once.
// --subscribed K: subscribers on the first K cameras only (the others listed and sent, nobody
// listening). --beside: the small-topic-beside-a-camera case instead: one small topic at 100 Hz
// alone, then beside one camera at 30/s, native pair and bridge. --scale: a thousand small topics
// beside a hundred, no camera, each with one topic added halfway (or at --add-topic-at): the
// thousand's p99 over the hundred's, what the change cost the other topics and how long the
// first lists took to be matched.
// Run with a ROS_DOMAIN_ID of its own; ROS_LOCALHOST_ONLY=1 is set when neither it nor
// CYCLONEDDS_URI is.
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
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
#include "support/process.h"
#include "usage.h"
#include "yaml_message.h"

namespace pb = kavro_sim_msgs;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

using kavro_bench::NowNs;
using kavro_bench::PutStamp;

constexpr uint32_t kWidth = 1920, kHeight = 1080;
constexpr const char* kImageType = "sensor_msgs/Image";
constexpr const char* kSmallType = "std_msgs/Header";

struct Config {
  size_t cameras = 1, subscribed = 1, small = 10;
  double rate = 10, camera_rate = 30, seconds = 10;
  double add_at = -1;  // < 0: no topic added
  // Every topic's first message at the schedule's start; otherwise each class's topics begin
  // spread evenly over one period, as independent sensors do.
  bool together = false;
  std::string bridge = KAVRO_BRIDGE_BIN;  // the bridge binary measured
};

enum Class { kCamera = 0, kSmall = 1, kAdded = 2 };
const char* const kClassNames[] = {"camera", "small", "added"};

struct Topic {
  std::string name;
  Class kind;
};

// The rig's topics under `prefix`: cameras, small topics, then the added one (if any).
std::vector<Topic> Topics(const Config& c, const std::string& prefix) {
  std::vector<Topic> t;
  for (size_t i = 0; i < c.cameras; ++i)
    t.push_back({prefix + "/camera_" + std::to_string(i), kCamera});
  for (size_t i = 0; i < c.small; ++i)
    t.push_back({prefix + "/small_" + std::to_string(i), kSmall});
  if (c.add_at >= 0) t.push_back({prefix + "/added", kAdded});
  return t;
}

// The schedule of every topic, in the order of Topics().
std::vector<kavro_bench::Flow> Schedule(const Config& c, const std::vector<Topic>& topics) {
  std::vector<kavro_bench::Flow> flows;
  size_t nth[2] = {0, 0};
  for (const Topic& t : topics) {
    kavro_bench::Flow f;
    f.rate = t.kind == kCamera ? c.camera_rate : c.rate;
    double span = c.seconds;
    if (t.kind != kAdded && !c.together) {
      const size_t of = t.kind == kCamera ? c.cameras : c.small;
      const double phase = double(nth[t.kind]++) / double(of) / f.rate;
      f.start = std::chrono::nanoseconds(static_cast<int64_t>(phase * 1e9));
      span -= phase;
    }
    if (t.kind == kAdded) {
      f.start = std::chrono::nanoseconds(static_cast<int64_t>(c.add_at * 1e9));
      span = std::max(0.0, c.seconds - c.add_at);
    }
    f.count = static_cast<size_t>(span * f.rate);
    flows.push_back(f);
  }
  return flows;
}

// Child: the native publisher of the rig's topics. Makes every publisher (the added one at its
// time), prints "lists NS" when it begins making them and "start NS" when they are made,
// publishes the schedule at once, prints "sent N0 N1 ..." and waits for a line on its input to
// end.
int RunNative(const Config& c, const std::string& prefix) {
  MessageTypes types;
  const MessageType* image = types.get(kImageType);
  const MessageType* small = types.get(kSmallType);
  std::string error = "the message types are missing";
  if (!image || !small) {
    std::fprintf(stderr, "native publisher: %s\n", error.c_str());
    return 1;
  }
  MessageBuffer frame(*image), header(*small);
  if (!frame.ok() || !header.ok() ||
      !kavro_yaml::from_yaml(kavro_bench::ImageValue(kWidth, kHeight, true), frame.data(),
                             image->introspection, &error) ||
      !kavro_yaml::from_yaml(YAML::Load("{frame_id: rig}"), header.data(), small->introspection,
                             &error)) {
    std::fprintf(stderr, "native publisher: %s\n", error.c_str());
    return 1;
  }
  const std::vector<Topic> topics = Topics(c, prefix);
  std::vector<kavro_bench::Flow> flows = Schedule(c, topics);
  std::printf("lists %lld\n", static_cast<long long>(NowNs()));
  std::fflush(stdout);
  std::shared_ptr<rcl_handles::Node> node;
  std::vector<std::unique_ptr<rcl_handles::Publisher>> pubs(topics.size());
  if (!(node = rcl_handles::MakeNodeInOwnContext("kavro_rig_native", "/", &error))) {
    std::fprintf(stderr, "native publisher: %s\n", error.c_str());
    return 1;
  }
  auto make = [&](size_t i) {
    const MessageType* t = topics[i].kind == kCamera ? image : small;
    pubs[i] = rcl_handles::Publisher::Make(node, t->type_support, topics[i].name, &error);
    if (!pubs[i]) std::fprintf(stderr, "native publisher: %s\n", error.c_str());
    return pubs[i] != nullptr;
  };
  for (size_t i = 0; i < topics.size(); ++i) {
    if (topics[i].kind != kAdded && !make(i)) return 1;
  }
  std::printf("start %lld\n", static_cast<long long>(NowNs()));
  std::fflush(stdout);
  kavro_bench::RunFlows(&flows, [&](size_t i) {
    if (!pubs[i] && !make(i)) return false;
    void* msg = topics[i].kind == kCamera ? frame.data() : header.data();
    PutStamp(static_cast<char*>(msg), NowNs());
    return rcl_publish(pubs[i]->get(), msg, nullptr) == RCL_RET_OK;
  });
  std::string line = "sent";
  for (const auto& f : flows) line += " " + std::to_string(f.sent);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  std::getline(std::cin, line);
  return 0;
}

// The simulator's side for the bridge: the lists (the added topic once `add` is set) and the
// stream, written by Send on the newest stream.
class Sim final : public pb::KavroBridgeService::Service {
 public:
  explicit Sim(std::vector<Topic> topics) : topics_(std::move(topics)) {}
  grpc::Status ConnectCall(grpc::ServerContext*, const pb::ConnectRequest*,
                           pb::ConnectResponse* r) override {
    for (const Topic& t : topics_) {
      if (t.kind == kAdded && !add_) continue;
      auto* p = r->add_publisher_info();
      p->set_topic(t.name);
      p->set_type(t.kind == kCamera ? kImageType : kSmallType);
    }
    int64_t zero = 0;
    first_lists_ns_.compare_exchange_strong(zero, NowNs());
    return grpc::Status::OK;
  }
  grpc::Status TopicCall(grpc::ServerContext*, kavro_bench::StreamSlot::Stream* rw) override {
    return slot_.Serve(rw);
  }
  bool WaitForStream(std::chrono::milliseconds timeout) { return slot_.WaitForStreams(1, timeout); }
  int64_t first_lists_ns() const { return first_lists_ns_; }
  // The stamps written per topic by the last Send (read once it returned).
  const std::vector<std::vector<int64_t>>& sent_stamps() const { return stamps_; }

  // Writes the schedule; payloads[i] is topic i's message on the stream. The added topic joins
  // the lists when its flow begins.
  void Send(std::vector<kavro_bench::Flow>* flows, const std::vector<std::string>& payloads) {
    std::vector<pb::TopicMessage> out(topics_.size());
    stamps_.assign(topics_.size(), {});
    for (size_t i = 0; i < topics_.size(); ++i) {
      out[i].set_topic(topics_[i].name);
      out[i].set_msg(payloads[i]);
    }
    slot_.Write([&](kavro_bench::StreamSlot::Stream* rw) {
      kavro_bench::RunFlows(flows, [&](size_t i) {
        if (topics_[i].kind == kAdded) add_ = true;
        const int64_t stamp = NowNs();
        PutStamp(&(*out[i].mutable_msg())[0], stamp);
        stamps_[i].push_back(stamp);
        return rw->Write(out[i]);
      });
    });
  }

 private:
  const std::vector<Topic> topics_;
  std::atomic<bool> add_{false};
  std::atomic<int64_t> first_lists_ns_{0};
  std::vector<std::vector<int64_t>> stamps_;  // Send's alone while it runs
  kavro_bench::StreamSlot slot_;
};

// One receipt: the send stamp and the receive time, system clock.
struct Receipt {
  int64_t sent_ns, recv_ns;
};

// Subscriptions on several topics of one type in an rcl context of their own, taken by one
// thread; also watches each subscription until it has a matched publisher, noting when.
class Receiver {
 public:
  bool Start(const std::vector<std::string>& names, const std::string& type, std::string* error) {
    type_ = types_.get(type);
    if (!type_) {
      *error = "no type " + type;
      return false;
    }
    if (!(node_ = rcl_handles::MakeNodeInOwnContext("kavro_rig_sub", "/", error))) return false;
    for (const auto& n : names) {
      auto sub = rcl_handles::Subscription::Make(node_, type_->type_support, n, error);
      if (!sub) return false;
      resolved_.push_back(rcl_subscription_get_topic_name(sub->get()));
      subs_.push_back(std::move(sub));
    }
    receipts_.resize(names.size());
    matched_ns_.assign(names.size(), 0);
    rcl_handles::WaitSet::Capacity capacity;
    capacity.subscriptions = subs_.size();
    waits_ =
        rcl_handles::WaitSet::Make(node_->context(), capacity, rcl_get_default_allocator(), error);
    if (!waits_) return false;
    thread_ = std::thread([this] { Take(); });
    graph_ = std::thread([this] { Watch(); });
    return true;
  }
  ~Receiver() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (graph_.joinable()) graph_.join();
  }
  size_t size() const { return subs_.size(); }
  std::vector<Receipt> receipts(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return receipts_[i];
  }
  size_t total() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& r : receipts_) n += r.size();
    return n;
  }
  int64_t matched_ns(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return matched_ns_[i];
  }

 private:
  void Take() {
    rcl_wait_set_t* ws = waits_->get();
    while (!stop_) {
      if (rcl_wait_set_clear(ws) != RCL_RET_OK) return;
      bool added = true;
      for (const auto& s : subs_) {
        added = added && rcl_wait_set_add_subscription(ws, s->get(), nullptr) == RCL_RET_OK;
      }
      if (!added) {
        std::fprintf(stderr, "rig bench: wait set: %s\n", rcl_handles::TakeError().c_str());
        return;
      }
      const rcl_ret_t ret = rcl_wait(ws, 100000000);
      if (ret == RCL_RET_TIMEOUT) continue;
      if (ret != RCL_RET_OK) {
        rcl_handles::TakeError();
        continue;
      }
      for (size_t i = 0; i < subs_.size(); ++i) {
        if (ws->subscriptions[i] == nullptr) continue;
        for (;;) {
          MessageBuffer msg(*type_);
          if (!msg.ok() || rcl_take(subs_[i]->get(), msg.data(), nullptr, nullptr) != RCL_RET_OK) {
            rcl_handles::TakeError();
            break;
          }
          const Receipt r{kavro_bench::GetStamp(msg.data()), NowNs()};
          std::lock_guard<std::mutex> lock(mutex_);
          receipts_[i].push_back(r);
        }
      }
    }
  }
  void Watch() {
    size_t left = subs_.size();
    while (!stop_ && left > 0) {
      for (size_t i = 0; i < subs_.size(); ++i) {
        if (matched_ns(i) != 0) continue;
        size_t n = 0;
        if (rcl_subscription_get_publisher_count(subs_[i]->get(), &n) == RCL_RET_OK && n > 0) {
          std::lock_guard<std::mutex> lock(mutex_);
          matched_ns_[i] = NowNs();
          --left;
        }
      }
      std::this_thread::sleep_for(milliseconds(2));
    }
  }

  MessageTypes types_;
  const MessageType* type_ = nullptr;
  std::shared_ptr<rcl_handles::Node> node_;
  std::vector<std::unique_ptr<rcl_handles::Subscription>> subs_;
  std::vector<std::string> resolved_;
  std::unique_ptr<rcl_handles::WaitSet> waits_;
  std::mutex mutex_;
  std::vector<std::vector<Receipt>> receipts_;  // guarded by mutex_
  std::vector<int64_t> matched_ns_;             // guarded by mutex_; 0: not yet
  std::thread thread_, graph_;
  std::atomic<bool> stop_{false};
};

// A process's console lines with the time each was first seen (polled every 2 ms).
class ConsoleClock {
 public:
  explicit ConsoleClock(kavro_test::Process* p) : process_(p) {
    thread_ = std::thread([this] {
      while (!stop_) {
        const auto lines = process_->Lines();
        const int64_t now = NowNs();
        {
          std::lock_guard<std::mutex> lock(mutex_);
          for (size_t i = seen_.size(); i < lines.size(); ++i) seen_.push_back({lines[i], now});
        }
        std::this_thread::sleep_for(milliseconds(2));
      }
    });
  }
  ~ConsoleClock() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::pair<std::string, int64_t>> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  kavro_test::Process* process_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, int64_t>> seen_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

double Percentile(std::vector<int64_t> v, int percent) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * percent / 100)] / 1e6;
}

struct ClassFigures {
  size_t sent = 0, received = 0, topics = 0;
  // p99 of what was sent in the first second, from then to the list change (or the end), and
  // from the change on.
  double p50 = 0, p99 = 0, worst_topic_p99 = 0, p99_first_second = 0, p99_steady = 0,
         p99_change = 0;
};

struct Result {
  bool ok = false;
  ClassFigures cls[3];
  double matched_ms = -1;  // first lists -> every subscribed topic has a publisher
  double matched_first_ms = -1, matched_half_ms = -1;    // ... the first topic, half the topics
  double received_first_ms = -1, received_half_ms = -1;  // a first receipt, likewise
  double first_msg_ms = -1;    // first lists -> a message received on every subscribed topic
  double added_first_ms = -1;  // the added topic's first send -> its first receipt
  double made_ms = -1;         // native: first lists -> every publisher made
  size_t lost_others = 0;      // sent - received on the other topics (whole run)
  // Of those, sent in the first second and sent after the list change (known where the send
  // stamps are: the stand-in's side); -1: not known.
  long long lost_first_second = -1, lost_after_change = -1;
  double longest_gap_ms = 0;  // between receipts on any other topic, after the first second
  double gap_at_s = 0;        // when that gap began, seconds after the schedule's start
  double cpu_ms_per = 0, minflt_per = 0;
  double cpu_percent = 0;  // of one core, over the schedule's length
  long long peak_rss_kb = 0, rss_after_kb = 0;
  std::string load;
  std::string notes;  // the bridge's console: creation timeline and loss lines
};

// The subscribers: one Receiver for the subscribed cameras, one for the small topics (the
// added one among them), topic indices mapped back to Topics().
struct Subscribers {
  Receiver cameras, smalls;
  std::vector<std::pair<Receiver*, size_t>> of;  // per topic; null: not subscribed
  bool Start(const Config& c, const std::vector<Topic>& topics) {
    std::vector<std::string> cams, small;
    of.assign(topics.size(), {nullptr, 0});
    for (size_t i = 0; i < topics.size(); ++i) {
      if (topics[i].kind == kCamera) {
        if (cams.size() >= c.subscribed) continue;
        of[i] = {&cameras, cams.size()};
        cams.push_back(topics[i].name);
      } else {
        of[i] = {&smalls, small.size()};
        small.push_back(topics[i].name);
      }
    }
    std::string error;
    if ((!cams.empty() && !cameras.Start(cams, kImageType, &error)) ||
        (!small.empty() && !smalls.Start(small, kSmallType, &error))) {
      std::fprintf(stderr, "rig bench: subscriber: %s\n", error.c_str());
      return false;
    }
    return true;
  }
  size_t total() { return cameras.total() + smalls.total(); }
};

// Waits until `expected` receipts came, or none came for 3 s.
void WaitReceipts(Subscribers& subs, size_t expected) {
  size_t seen = 0;
  auto last_change = Clock::now();
  for (;;) {
    const size_t now = subs.total();
    if (now != seen) {
      seen = now;
      last_change = Clock::now();
    }
    if (seen >= expected || Clock::now() - last_change > seconds(3)) return;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

// The figures of one run from the subscribers; `start_ns` is the schedule's start, `lists_ns`
// the first lists.
void Summarise(const Config& c, const std::vector<Topic>& topics,
               const std::vector<kavro_bench::Flow>& flows, Subscribers& subs, int64_t start_ns,
               int64_t lists_ns, const std::vector<std::vector<int64_t>>* sent_stamps, Result* r) {
  std::vector<int64_t> all[3], early[3], steady[3], change[3], matched_at, received_at;
  const int64_t first_second = start_ns + 1000000000;
  const int64_t change_ns =
      c.add_at >= 0 ? start_ns + static_cast<int64_t>(c.add_at * 1e9) : INT64_MAX;
  if (sent_stamps) r->lost_first_second = r->lost_after_change = 0;
  int64_t matched = 0, first = 0;
  bool every_matched = true, every_received = true;
  for (size_t i = 0; i < topics.size(); ++i) {
    ClassFigures& f = r->cls[topics[i].kind];
    Receiver* rx = subs.of[i].first;
    if (rx == nullptr) continue;
    const size_t k = subs.of[i].second;
    const std::vector<Receipt> got = rx->receipts(k);
    ++f.topics;
    f.sent += flows[i].sent;
    f.received += got.size();
    std::vector<int64_t> mine;
    for (const Receipt& x : got) {
      const int64_t l = x.recv_ns - x.sent_ns;
      mine.push_back(l);
      all[topics[i].kind].push_back(l);
      (x.sent_ns < first_second ? early
       : x.sent_ns < change_ns  ? steady
                                : change)[topics[i].kind]
          .push_back(l);
    }
    f.worst_topic_p99 = std::max(f.worst_topic_p99, Percentile(mine, 99));
    if (topics[i].kind == kAdded) {
      if (!got.empty()) {
        r->added_first_ms =
            (got.front().recv_ns - (start_ns + static_cast<int64_t>(c.add_at * 1e9))) / 1e6;
      }
      continue;
    }
    r->lost_others += flows[i].sent > got.size() ? flows[i].sent - got.size() : 0;
    if (sent_stamps) {
      std::vector<int64_t> seen;
      for (const Receipt& x : got) seen.push_back(x.sent_ns);
      std::sort(seen.begin(), seen.end());
      for (int64_t stamp : (*sent_stamps)[i]) {
        if (std::binary_search(seen.begin(), seen.end(), stamp)) continue;
        if (stamp < first_second) ++r->lost_first_second;
        if (stamp >= change_ns) ++r->lost_after_change;
      }
    }
    for (size_t j = 1; j < got.size(); ++j) {
      if (got[j - 1].recv_ns < start_ns + 1000000000) continue;
      const double gap = (got[j].recv_ns - got[j - 1].recv_ns) / 1e6;
      if (gap > r->longest_gap_ms) {
        r->longest_gap_ms = gap;
        r->gap_at_s = (got[j - 1].recv_ns - start_ns) / 1e9;
      }
    }
    const int64_t m = rx->matched_ns(k);
    if (m == 0) every_matched = false;
    if (m != 0) matched_at.push_back(m - lists_ns);
    matched = std::max(matched, m);
    if (got.empty()) every_received = false;
    if (!got.empty()) {
      first = std::max(first, got.front().recv_ns);
      received_at.push_back(got.front().recv_ns - lists_ns);
    }
  }
  for (int k = 0; k < 3; ++k) {
    r->cls[k].p50 = Percentile(all[k], 50);
    r->cls[k].p99 = Percentile(all[k], 99);
    r->cls[k].p99_first_second = Percentile(early[k], 99);
    r->cls[k].p99_steady = Percentile(steady[k], 99);
    r->cls[k].p99_change = Percentile(change[k], 99);
  }
  if (!matched_at.empty()) {
    r->matched_first_ms = std::max(0.0, Percentile(matched_at, 0));
    r->matched_half_ms = std::max(0.0, Percentile(matched_at, 50));
  }
  if (!received_at.empty()) {
    r->received_first_ms = std::max(0.0, Percentile(received_at, 0));
    r->received_half_ms = std::max(0.0, Percentile(received_at, 50));
  }
  if (every_matched) r->matched_ms = (std::max(matched, lists_ns) - lists_ns) / 1e6;
  if (every_received) r->first_msg_ms = (first - lists_ns) / 1e6;
}

void UsageFigures(const kavro_bench::Usage& before, const kavro_bench::Usage& after,
                  const Config& c, const std::vector<kavro_bench::Flow>& flows, Result* r) {
  size_t per = 0;
  for (size_t i = 0; i < flows.size(); ++i) {
    if (i < c.cameras || c.cameras == 0) per += flows[i].sent;
  }
  if (per > 0) {
    r->cpu_ms_per = (after.cpu_ms - before.cpu_ms) / per;
    r->minflt_per = double(after.minflt - before.minflt) / per;
  }
  r->cpu_percent = (after.cpu_ms - before.cpu_ms) / (10 * c.seconds);
  r->peak_rss_kb = after.peak_rss_kb;
  r->rss_after_kb = after.rss_kb;
}

size_t Expected(const Config& c, const std::vector<Topic>& topics,
                const std::vector<kavro_bench::Flow>& flows) {
  size_t n = 0, cams = 0;
  for (size_t i = 0; i < topics.size(); ++i) {
    if (topics[i].kind == kCamera && cams++ >= c.subscribed) continue;
    n += flows[i].sent;
  }
  return n;
}

Result Native(const char* self, const Config& c) {
  Result r;
  const std::vector<Topic> topics = Topics(c, "/rig_native");
  Subscribers subs;
  if (!subs.Start(c, topics)) return r;
  kavro_test::Process pub;
  std::vector<std::string> argv = {self,
                                   "--native-child",
                                   std::to_string(c.cameras),
                                   std::to_string(c.small),
                                   std::to_string(c.rate),
                                   std::to_string(c.camera_rate),
                                   std::to_string(c.seconds),
                                   std::to_string(c.add_at),
                                   c.together ? "together" : "spread"};
  std::string error;
  const int listed = pub.Start(argv, &error) ? pub.WaitForLine("lists ", seconds(30)) : -1;
  long long lists_ns = 0;
  if (listed < 0 || std::sscanf(pub.Lines()[listed].c_str(), "lists %lld", &lists_ns) != 1) {
    std::fprintf(stderr, "rig bench: native publisher: %s%s\n", error.c_str(),
                 pub.Output().c_str());
    return r;
  }
  const kavro_bench::Usage before = kavro_bench::ReadUsage(pub.pid());
  long long start_ns = 0;
  const int started = pub.WaitForLine("start ", seconds(60));
  if (started >= 0) std::sscanf(pub.Lines()[started].c_str(), "start %lld", &start_ns);
  const int at =
      pub.WaitForLine("sent", milliseconds(static_cast<int64_t>(60000 + 3000 * c.seconds)));
  std::vector<kavro_bench::Flow> flows = Schedule(c, topics);
  if (at < 0) {
    std::fprintf(stderr, "rig bench: native publisher did not finish: %s\n", pub.Output().c_str());
    return r;
  }
  {
    const std::string line = pub.Lines()[at];
    size_t pos = 4;
    for (auto& f : flows) {
      size_t used = 0;
      f.sent = std::stoul(line.substr(pos), &used);
      pos += used;
    }
  }
  WaitReceipts(subs, Expected(c, topics, flows));
  const kavro_bench::Usage after = kavro_bench::ReadUsage(pub.pid());
  r.load = kavro_bench::LoadAverage();
  Summarise(c, topics, flows, subs, start_ns ? start_ns : lists_ns, lists_ns, nullptr, &r);
  r.made_ms = start_ns ? (start_ns - lists_ns) / 1e6 : -1;
  UsageFigures(before, after, c, flows, &r);
  r.ok = true;
  pub.Write("\n");
  pub.CloseInput();
  if (!pub.WaitExit(seconds(20))) pub.Kill();
  return r;
}

// The bridge's console, summarised: when the endpoints were made against the first lists, and
// its loss lines.
std::string ConsoleNotes(const std::vector<std::pair<std::string, int64_t>>& lines,
                         int64_t lists_ns, int64_t start_ns) {
  int64_t create = 0, first_add = 0, last_add = 0;
  size_t adds = 0, creates = 0, losses = 0;
  std::string loss_lines;
  for (const auto& [text, at] : lines) {
    if (text.find("Create Nodes") != std::string::npos) {
      if (create == 0) create = at;
      ++creates;
    }
    if (text.find("[Add Publisher]") != std::string::npos && (creates <= 1)) {
      if (first_add == 0) first_add = at;
      last_add = at;
      ++adds;
    }
    if (text.find("dropped") != std::string::npos) {
      if (losses++ < 3) loss_lines += "\n      " + text;
    }
  }
  char out[512];
  std::snprintf(out, sizeof out,
                "console (seen within 2 ms; ms after the first lists): stream's schedule began "
                "%+.0f, \"Create Nodes\" %+.0f (%zu in all), first lists' %zu \"[Add "
                "Publisher]\" lines %+.0f .. %+.0f; %zu loss lines",
                (start_ns - lists_ns) / 1e6, create ? (create - lists_ns) / 1e6 : -1.0, creates,
                adds, first_add ? (first_add - lists_ns) / 1e6 : -1.0,
                last_add ? (last_add - lists_ns) / 1e6 : -1.0, losses);
  return out + loss_lines;
}

Result Bridged(const Config& c) {
  Result r;
  const std::vector<Topic> topics = Topics(c, "/rig_bridge");
  std::vector<std::string> payloads;
  {
    auto codec = kavro_sim::MakePayloadCodec();
    std::string image, small, error;
    std::vector<uint8_t> bytes;
    kavro_sim::DataRecipe scene;
    scene.scene = true;
    if (!codec->EncodeMessage(kImageType, kavro_bench::ImageValue(kWidth, kHeight, false), scene,
                              &bytes, &error)) {
      std::fprintf(stderr, "rig bench: cannot encode the frame: %s\n", error.c_str());
      return r;
    }
    image.assign(bytes.begin(), bytes.end());
    if (!codec->EncodeMessage(kSmallType, YAML::Load("{frame_id: rig}"), kavro_sim::DataRecipe(),
                              &bytes, &error)) {
      std::fprintf(stderr, "rig bench: cannot encode the header: %s\n", error.c_str());
      return r;
    }
    small.assign(bytes.begin(), bytes.end());
    for (const Topic& t : topics) payloads.push_back(t.kind == kCamera ? image : small);
  }
  Sim sim(topics);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&sim);
  builder.SetMaxReceiveMessageSize(64 << 20);
  auto server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "rig bench: cannot listen on 127.0.0.1\n");
    return r;
  }
  {
    Subscribers subs;
    kavro_test::Process bridge;
    std::vector<kavro_bench::Flow> flows = Schedule(c, topics);
    if (subs.Start(c, topics) && bridge.Start({c.bridge, "--port", std::to_string(port)})) {
      ConsoleClock console(&bridge);
      if (!sim.WaitForStream(seconds(60))) {
        std::fprintf(stderr, "rig bench: the bridge never opened its stream: %s\n",
                     bridge.Output().c_str());
      } else {
        // A simulator writes as soon as the stream is there, as this one does.
        const kavro_bench::Usage before = kavro_bench::ReadUsage(bridge.pid());
        const int64_t start_ns = NowNs();
        sim.Send(&flows, payloads);
        WaitReceipts(subs, Expected(c, topics, flows));
        const kavro_bench::Usage after = kavro_bench::ReadUsage(bridge.pid());
        r.load = kavro_bench::LoadAverage();
        Summarise(c, topics, flows, subs, start_ns, sim.first_lists_ns(), &sim.sent_stamps(), &r);
        UsageFigures(before, after, c, flows, &r);
        console.Stop();
        r.notes = ConsoleNotes(console.lines(), sim.first_lists_ns(), start_ns);
        r.ok = true;
      }
      console.Stop();
      bridge.Write("\n");  // Enter ends the bridge
      bridge.CloseInput();
      if (!bridge.WaitExit(seconds(20))) bridge.Kill();
    }
  }
  server->Shutdown(std::chrono::system_clock::now() + seconds(1));
  return r;
}

std::string Ms(double v) {
  char t[32];
  if (v < 0) return "-";
  std::snprintf(t, sizeof t, v < 10 ? "%.2f" : "%.1f", v);
  return t;
}

void PrintRows(const Config& c, const Result* native, const Result& bridge) {
  std::printf("  %-7s %-6s %13s %8s %8s %8s %8s %8s %8s   (load %s)\n", "who", "class", "recv/sent",
              "p50_ms", "p99_ms", "worst99", "p99_1st", "p99_mid", "p99_chg", bridge.load.c_str());
  const Result* rows[2] = {native, &bridge};
  const char* names[2] = {"native", "bridge"};
  for (int k = 0; k < 3; ++k) {
    for (int w = 0; w < 2; ++w) {
      const Result* r = rows[w];
      if (r == nullptr || !r->ok || r->cls[k].topics == 0) continue;
      const ClassFigures& f = r->cls[k];
      char counts[32];
      std::snprintf(counts, sizeof counts, "%zu/%zu", f.received, f.sent);
      std::printf("  %-7s %-6s %13s %8s %8s %8s %8s %8s %8s\n", names[w], kClassNames[k], counts,
                  Ms(f.p50).c_str(), Ms(f.p99).c_str(), Ms(f.worst_topic_p99).c_str(),
                  Ms(f.p99_first_second).c_str(), Ms(f.p99_steady).c_str(),
                  Ms(f.p99_change).c_str());
    }
  }
  const char* per = c.cameras > 0 ? "frame" : "msg";
  std::printf("  %-7s %10s %10s %6s %12s %12s %11s %10s %9s %10s %9s\n", "who", "matched_ms",
              "all_1st_ms", "cpu_%", std::string(std::string("cpu_ms/") + per).c_str(),
              std::string(std::string("minflt/") + per).c_str(), "peak_rss_MB", "rss_aft_MB",
              "lost_oth", "max_gap_ms", "gap_at_s");
  for (int w = 0; w < 2; ++w) {
    const Result* r = rows[w];
    if (r == nullptr || !r->ok) continue;
    std::printf("  %-7s %10s %10s %6.0f %12.2f %12.1f %11.1f %10.1f %9zu %10.1f %9.2f\n", names[w],
                Ms(r->matched_ms).c_str(), Ms(r->first_msg_ms).c_str(), r->cpu_percent,
                r->cpu_ms_per, r->minflt_per, r->peak_rss_kb / 1024.0, r->rss_after_kb / 1024.0,
                r->lost_others, r->longest_gap_ms, r->gap_at_s);
    std::printf("  %-7s matched (ms after the first lists): first topic %s, half %s, all %s",
                names[w], Ms(r->matched_first_ms).c_str(), Ms(r->matched_half_ms).c_str(),
                Ms(r->matched_ms).c_str());
    std::printf("; a first message received: first topic %s, half %s, all %s",
                Ms(r->received_first_ms).c_str(), Ms(r->received_half_ms).c_str(),
                Ms(r->first_msg_ms).c_str());
    if (r->made_ms >= 0) std::printf("; publishers made in %s", Ms(r->made_ms).c_str());
    if (r->lost_first_second >= 0) {
      std::printf("; lost: %lld sent in the first second, %lld after the change",
                  r->lost_first_second, r->lost_after_change);
    }
    std::printf("\n");
    if (c.add_at >= 0) {
      std::printf("  %-7s added topic at %.1f s: first receipt %s ms after its first send\n",
                  names[w], c.add_at, Ms(r->added_first_ms).c_str());
    }
  }
  if (!bridge.notes.empty()) std::printf("  bridge %s\n", bridge.notes.c_str());
}

// One case, native (when asked) and bridge; their results in `out` (native, bridge).
bool RunCase(const char* self, const Config& c, bool native, const char* title,
             std::pair<Result, Result>* out = nullptr) {
  char added[64] = "";
  if (c.add_at >= 0) std::snprintf(added, sizeof added, ", one topic added at %g s", c.add_at);
  std::printf(
      "\n%s: %zu camera(s) 1080p at %g/s (%zu subscribed), %zu small topic(s) at %g Hz, "
      "%g s%s\n",
      title, c.cameras, c.camera_rate, std::min(c.subscribed, c.cameras), c.small, c.rate,
      c.seconds, added);
  std::printf("  load average before: %s\n", kavro_bench::LoadAverage().c_str());
  Result n;
  if (native) n = Native(self, c);
  const Result b = Bridged(c);
  PrintRows(c, native ? &n : nullptr, b);
  if (out) *out = {n, b};
  return b.ok && (!native || n.ok);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 9 && std::strcmp(argv[1], "--native-child") == 0) {
    Config c;
    c.cameras = c.subscribed = std::stoul(argv[2]);
    c.small = std::stoul(argv[3]);
    c.rate = std::stod(argv[4]);
    c.camera_rate = std::stod(argv[5]);
    c.seconds = std::stod(argv[6]);
    c.add_at = std::stod(argv[7]);
    c.together = std::strcmp(argv[8], "together") == 0;
    return RunNative(c, "/rig_native");
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Config c;
  bool native = false, beside = false, scale = false, subscribed_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--native") {
      native = true;
      continue;
    }
    if (arg == "--beside") {
      beside = true;
      continue;
    }
    if (arg == "--together") {
      c.together = true;
      continue;
    }
    if (arg == "--scale") {
      scale = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "rig bench: %s needs a value\n", arg.c_str());
      return 2;
    }
    const std::string value = argv[++i];
    try {
      if (arg == "--cameras") {
        c.cameras = std::stoul(value);
      } else if (arg == "--subscribed") {
        c.subscribed = std::stoul(value);
        subscribed_given = true;
      } else if (arg == "--small") {
        c.small = std::stoul(value);
      } else if (arg == "--rate") {
        c.rate = std::stod(value);
      } else if (arg == "--camera-rate") {
        c.camera_rate = std::stod(value);
      } else if (arg == "--seconds") {
        c.seconds = std::stod(value);
      } else if (arg == "--add-topic-at") {
        c.add_at = std::stod(value);
      } else if (arg == "--bridge") {
        c.bridge = value;
      } else {
        std::fprintf(stderr, "rig bench: unknown option %s\n", arg.c_str());
        return 2;
      }
    } catch (const std::exception&) {
      std::fprintf(stderr, "rig bench: %s: not a number: %s\n", arg.c_str(), value.c_str());
      return 2;
    }
  }
  if (!subscribed_given) c.subscribed = c.cameras;
  if (c.rate <= 0 || c.camera_rate <= 0 || c.seconds <= 0 || c.add_at >= c.seconds) {
    std::fprintf(stderr,
                 "rig bench: rates and --seconds must be positive, --add-topic-at "
                 "below --seconds\n");
    return 2;
  }
  if (!std::getenv("ROS_LOCALHOST_ONLY") && !std::getenv("CYCLONEDDS_URI")) {
    setenv("ROS_LOCALHOST_ONLY", "1", 1);
  }
  std::printf(
      "rig: stand-in -> bridge (zlib frames) -> ROS 2 subscribers in this process%s; "
      "latency from the send stamp, system clock\n",
      native || beside ? ", beside a native publisher process (inflated frames)" : "");
  bool ok = true;
  if (beside) {
    Config alone;
    alone.cameras = alone.subscribed = 0;
    alone.small = 1;
    alone.rate = 100;
    alone.seconds = c.seconds;
    Config with = alone;
    with.cameras = with.subscribed = 1;
    std::pair<Result, Result> a, w;
    ok = RunCase(argv[0], alone, true, "small topic alone", &a) && ok;
    ok = RunCase(argv[0], with, true, "small topic beside a camera", &w) && ok;
    if (ok) {
      const double na = a.first.cls[kSmall].p99, nw = w.first.cls[kSmall].p99;
      const double ba = a.second.cls[kSmall].p99, bw = w.second.cls[kSmall].p99;
      std::printf(
          "\nsmall topic at 100 Hz, p99: native pair alone %.2f ms, beside the camera %.2f ms "
          "(%.1fx); bridge alone %.2f ms, beside the camera %.2f ms (%.1fx); bridge beside the "
          "camera over the native pair beside it: %+.2f ms\n",
          na, nw, na > 0 ? nw / na : 0, ba, bw, ba > 0 ? bw / ba : 0, bw - nw);
    }
  } else if (scale) {
    Config hundred = c;
    hundred.cameras = hundred.subscribed = 0;
    hundred.small = 100;
    if (hundred.add_at < 0) hundred.add_at = c.seconds / 2;
    Config thousand = hundred;
    thousand.small = 1000;
    std::pair<Result, Result> h, t;
    ok = RunCase(argv[0], hundred, native, "a hundred small topics", &h) && ok;
    ok = RunCase(argv[0], thousand, native, "a thousand small topics", &t) && ok;
    if (ok) {
      const Result& b100 = h.second;
      const Result& b1000 = t.second;
      const double p100 = b100.cls[kSmall].p99, p1000 = b1000.cls[kSmall].p99;
      std::printf(
          "\nsmall topics at %g Hz, bridge: p99 %.2f ms with 1000 topics beside %.2f ms with 100 "
          "(%.1fx; goal 2x); first second's p99 %.2f beside %.2f ms, after it %.2f beside %.2f "
          "ms\n",
          c.rate, p1000, p100, p100 > 0 ? p1000 / p100 : 0, b1000.cls[kSmall].p99_first_second,
          b100.cls[kSmall].p99_first_second, b1000.cls[kSmall].p99_steady,
          b100.cls[kSmall].p99_steady);
      std::printf(
          "one topic added at %g s: lost on the others %lld with 1000 topics, %lld with 100 (goal "
          "0); longest gap %.1f ms and %.1f ms (goal %.0f ms, 2 periods)\n",
          hundred.add_at, b1000.lost_after_change, b100.lost_after_change, b1000.longest_gap_ms,
          b100.longest_gap_ms, 2000.0 / c.rate);
      std::printf(
          "every subscription matched %s ms after the first lists with 1000 topics, %s ms with "
          "100 (goal 200 ms)",
          Ms(b1000.matched_ms).c_str(), Ms(b100.matched_ms).c_str());
      if (native) {
        std::printf("; native publisher process: %s ms and %s ms", Ms(t.first.matched_ms).c_str(),
                    Ms(h.first.matched_ms).c_str());
      }
      std::printf("\n");
    }
  } else {
    ok = RunCase(argv[0], c, native, "rig");
  }
  std::printf("\nload average at the end: %s\n", kavro_bench::LoadAverage().c_str());
  return ok ? 0 : 1;
}
