// Latency of the bridge's road toward the simulator, ROS 2 publisher -> bridge -> simulator
// stream, for a small topic at 100 Hz (/bench/steer, std_msgs/Header: a steering or control
// command), alone and while another ROS 2 topic floods the bridge. Every figure beside its
// baseline from the same run: the small topic's p50/p99 while a flood runs against the same
// topic alone, measured just before; the ratio of the two p99 beside the target 2.0; how many
// small messages arrived of those sent; what of the flood reached the simulator (messages/s,
// bytes/s, its own latency); and the bridge's console loss lines ("Topic queue full").
//
// The floods, each a ROS 2 topic of its own that the simulator subscribes to:
//   image: sensor_msgs/Image, a 1920x1080 rgb8 road scene (kavro_frames::NaturalFrame:
//          gradients, textures, edges, sensor noise), 6,220,800 bytes of pixels, at 30/s;
//   cloud: sensor_msgs/PointCloud2, one 64 x 1024 sweep of a roof lidar in a street (road,
//          house fronts, parked cars, poles; centimetre range noise; NaN where nothing is hit),
//          x, y, z, intensity in float32, 1,048,576 bytes, as fast as the publisher gets rid of
//          them;
//   small: std_msgs/Header, 28 bytes on the stream, as fast as the publisher can.
// The road toward the simulator carries them uncompressed, so their content changes nothing on
// the wire; it is natural all the same.
//
// The simulator is a gRPC server in this process that lists the topics as its subscribers
// (ConnectCall's subscriber_info: the bridge subscribes to each) and timestamps every
// TopicMessage as it reads it. The small message carries its send time (system clock, same host)
// in its header stamp and a sequence number in its frame_id ("seq NNNNNNNNNN"), read back from
// the bridge byte format, so every loss is counted by number. Publishers are processes of this
// program on this build's rcl (--publish), one for the small topic and one per flood, each
// publishing with ROS 2's default QoS when told to.
//
// Two reference roads are measured before the bridge, each with the same phases:
//   native: a ROS 2 subscriber process of this program on this build's rcl (--subscribe), one
//           node in a context of its own (one DDS participant, one receive socket and thread, as
//           the bridge has) with two subscriptions, the small topic and the flood's, QoS as the
//           bridge makes them for these publishers (reliable, volatile, keep last 10), served
//           from one rcl wait set as the bridge's subscription worker serves its own (after a
//           wait, the ready ones in turns, one message each a turn). The same publisher
//           processes publish to it, a new subscriber and publishers for each flood. It stamps
//           each message as rcl_take returns it and keeps each phase's tally itself (the bench
//           opens and closes it over the subscriber's input; the figures come back on one line
//           at the end of the phase, nothing is printed while messages come). Its heap is kept
//           as the bridge's stays (KeepHeap says why; --native-default-malloc leaves glibc's
//           defaults): what DDS allows the small message beside the flood, without the bridge
//           and its stream.
//   reference: a plain gRPC client in this process writing the same bytes on one TopicCall
//           stream, the small message before any waiting flood message: what one stream allows,
//           without ROS 2 and the bridge.
// Side by side, the three say where the small message's delay beside a flood comes from: DDS
// (native), the stream (reference), or the bridge between them.
//
// Per phase: the small messages that arrived of those sent (at the simulator, or at the native
// subscriber), their latency p50/p99/max; what of the flood arrived of what its publisher
// published (the rest was dropped by the bridge, as its loss lines say, or by DDS history),
// flood messages/s and MB/s from its first to its last receipt (the native subscriber counts
// each flood message at its size on the stream), the flood's own latency; and the bridge's loss
// lines printed meanwhile with the counts they give (the lines are rate-limited, so a line may
// carry losses of the phase before; the whole run's count is printed after the bridge ends, as
// it reports every loss on its way out).
//
// Everything runs on loopback: gRPC on 127.0.0.1, DDS with ROS_LOCALHOST_ONLY=1 (set when
// neither it nor CYCLONEDDS_URI is given). Give ROS_DOMAIN_ID a domain of its own. Every wait is
// bounded, and a watchdog ends the run (and the children it started) past its time limit. Exit
// status 1 when a road delivered nothing in a phase, or a bridge or native subscriber did not come
// up.
//
//   kavro_uplink_bench [--seconds S] [--floods image:30,cloud:0,small:0] [--port PORT]
//                      [--bridge PATH] [--baseline-bridge PATH] [--no-native]
//                      [--native-default-malloc] [--no-reference]
//
// --floods lists the floods to measure, each with its rate per second (0: as fast as it goes);
// --seconds is the length of each phase (the small topic sends 100 x S messages in each).
#include <grpcpp/grpcpp.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codec/message_buffer.h"
#include "codec/message_types.h"
#include "codec/serializer.h"
#include "frames.h"
#include "kavro_sim_msgs.grpc.pb.h"
#include "rcl/error_handling.h"
#include "rcl/graph.h"
#include "rcl/rcl.h"
#include "rcl_handles/handles.h"
#include "rosidl_runtime_c/string.h"
#include "stamps.h"
#include "support/process.h"
#include "yaml_message.h"

namespace pb = kavro_sim_msgs;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

using kavro_bench::GetStamp;
using kavro_bench::NowNs;
using kavro_bench::PutStamp;

constexpr char kSteerTopic[] = "/bench/steer";
constexpr char kSteerType[] = "std_msgs/Header";
constexpr double kSteerRate = 100;
constexpr double kTarget = 2.0;  // p99 beside a flood / p99 alone
constexpr char kLossText[] = "Topic queue full";
// A flood "as fast as it goes" still stops at this many messages.
constexpr size_t kMaxFlatOut = 20000000;

// Every child started, for the watchdog, which may read while the bench adds.
class Children {
 public:
  void Add(pid_t pid) {
    const size_t at = count_.load();
    if (at >= pids_.size()) return;
    pids_[at] = pid;
    count_ = at + 1;
  }
  void KillAll() {
    for (size_t i = 0; i < count_.load(); ++i) kill(pids_[i].load(), SIGKILL);
  }

 private:
  std::array<std::atomic<pid_t>, 64> pids_{};
  std::atomic<size_t> count_{0};
};
Children children;

// The small message's frame_id: always 14 characters, so it is rewritten in place.
void PutSequence(char* p, uint32_t seq) {
  char text[16];
  std::snprintf(text, sizeof text, "seq %010u", seq);
  std::memcpy(p, text, 14);
}

// The number in a small message's frame_id ("seq NNNNNNNNNN", 14 characters); false for any
// other text.
bool ReadSequence(const char* text, size_t size, uint32_t* seq) {
  if (size != 14) return false;
  const std::string frame_id(text, size);
  unsigned value = 0;
  if (std::sscanf(frame_id.c_str(), "seq %10u", &value) != 1) return false;
  *seq = value;
  return true;
}

// A std_msgs/Header in the bridge byte format: int32 sec, uint32 nanosec, uint32 length and the
// frame_id's bytes; little-endian, no padding. False unless it is a small message of this bench.
bool DecodeSteer(const std::string& bytes, int64_t* stamp, uint32_t* seq) {
  if (bytes.size() < 12) return false;
  uint32_t length;
  std::memcpy(&length, bytes.data() + 8, 4);
  if (length != bytes.size() - 12) return false;
  *stamp = GetStamp(bytes.data());
  return ReadSequence(bytes.data() + 12, length, seq);
}

// The same message as DecodeSteer reads, encoded here (the reference road writes it).
std::string EncodeSteer(int64_t stamp, uint32_t seq) {
  std::string out(12 + 14, '\0');
  PutStamp(&out[0], stamp);
  const uint32_t length = 14;
  std::memcpy(&out[8], &length, 4);
  PutSequence(&out[12], seq);
  return out;
}

double Percentile(std::vector<int64_t> values, int percent) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * percent / 100)] / 1e6;  // ms
}

std::string LoadAverage() {
  std::ifstream load("/proc/loadavg");
  std::string text;
  std::getline(load, text);
  return text;
}

// ---------------------------------------------------------------------------------------------
// The messages.

struct FloodKind {
  std::string name;
  std::string type;
  double rate;  // per second; 0: as fast as it goes
  std::string topic() const { return "/bench/flood_" + name; }
};

const std::vector<FloodKind> kFloodKinds = {{"image", "sensor_msgs/Image", 30},
                                            {"cloud", "sensor_msgs/PointCloud2", 0},
                                            {"small", "std_msgs/Header", 0}};

const FloodKind* FindFlood(const std::string& name) {
  for (const auto& k : kFloodKinds) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

std::string TypeOf(const std::string& kind) {
  if (kind == "steer") return kSteerType;
  const FloodKind* f = FindFlood(kind);
  return f ? f->type : "";
}

// One sweep of a 64-ring lidar 1.8 m above a street, 1024 columns a turn: the road, house
// fronts 9 m to both sides with gaps between the houses, parked cars 3.5 m to the sides, poles;
// ranges with 2 cm noise, intensities by surface with their own noise, 2% of the rays without a
// return, and NaN points where nothing is hit within 120 m. x, y, z, intensity in float32.
std::string LidarSweep(uint32_t rings, uint32_t columns, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0, 1);
  std::normal_distribution<float> noise(0, 1);
  constexpr float kHeight = 1.8f, kMaxRange = 120, kPi = 3.14159265f;
  struct Segment {
    float side, x0, x1, top, intensity;  // a vertical plane y = side, x in [x0, x1], z <= top
  };
  struct Pole {
    float x, y, r, top;
  };
  std::vector<Segment> walls;
  for (float side : {9.0f, -9.0f}) {
    for (float x = -kMaxRange; x < kMaxRange;) {
      const float length = 6 + 24 * u(rng);
      walls.push_back({side, x, x + length, -kHeight + 4 + 16 * u(rng), 40 + 50 * u(rng)});
      x += length + 2 + 10 * u(rng);
    }
  }
  for (float side : {3.5f, -3.5f}) {
    for (float x = -kMaxRange; x < kMaxRange;) {
      x += 3 + 20 * u(rng);
      walls.push_back({side, x, x + 4.5f, -kHeight + 1.5f, 70 + 60 * u(rng)});
      x += 4.5f;
    }
  }
  std::vector<Pole> poles;
  for (float x = -kMaxRange + 10 * u(rng); x < kMaxRange; x += 18 + 14 * u(rng)) {
    poles.push_back({x, u(rng) < 0.5f ? 5.5f : -5.5f, 0.12f, -kHeight + 6});
  }
  std::string out(size_t{rings} * columns * 16, '\0');
  float* p = reinterpret_cast<float*>(&out[0]);
  for (uint32_t ring = 0; ring < rings; ++ring) {
    const float elevation = (-25 + 40.0f * ring / (rings - 1)) * kPi / 180;
    for (uint32_t column = 0; column < columns; ++column, p += 4) {
      const float azimuth = 2 * kPi * column / columns;
      const float dx = std::cos(elevation) * std::cos(azimuth);
      const float dy = std::cos(elevation) * std::sin(azimuth);
      const float dz = std::sin(elevation);
      float best = kMaxRange, intensity = 0;
      if (dz < 0) {
        const float t = -kHeight / dz;
        if (t < best) best = t, intensity = 12 + 4 * noise(rng);
      }
      for (const Segment& w : walls) {
        if (dy == 0) continue;
        const float t = w.side / dy;
        if (t <= 0 || t >= best) continue;
        const float x = t * dx, z = t * dz;
        if (x >= w.x0 && x <= w.x1 && z >= -kHeight && z <= w.top) {
          best = t, intensity = w.intensity + 8 * noise(rng);
        }
      }
      for (const Pole& pole : poles) {
        const float a = dx * dx + dy * dy, b = -2 * (dx * pole.x + dy * pole.y);
        const float c = pole.x * pole.x + pole.y * pole.y - pole.r * pole.r;
        const float d = b * b - 4 * a * c;
        if (a == 0 || d < 0) continue;
        const float t = (-b - std::sqrt(d)) / (2 * a);
        if (t <= 0 || t >= best || t * dz > pole.top) continue;
        best = t, intensity = 140 + 10 * noise(rng);
      }
      if (best >= kMaxRange || u(rng) < 0.02f) {
        p[0] = p[1] = p[2] = std::nanf("");
        p[3] = 0;
        continue;
      }
      const float range = best + 0.02f * noise(rng);
      p[0] = range * dx;
      p[1] = range * dy;
      p[2] = range * dz;
      p[3] = std::min(255.0f, std::max(0.0f, intensity * (1 + 0.05f * noise(rng))));
    }
  }
  return out;
}

YAML::Node Binary(const std::string& bytes) {
  YAML::Node data(YAML::Binary(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  data.SetTag("tag:yaml.org,2002:binary");
  return data;
}

// The value of one message of `kind` (steer, image, cloud, small).
YAML::Node ValueOf(const std::string& kind) {
  if (kind == "steer") return YAML::Load("{frame_id: 'seq 0000000000'}");
  if (kind == "small") return YAML::Load("{frame_id: 'flood 0000000000'}");
  if (kind == "image") {
    YAML::Node v = YAML::Load(
        "{header: {frame_id: camera}, height: 1080, width: 1920, encoding: rgb8, step: 5760}");
    v["data"] = Binary(kavro_frames::NaturalFrame(1920, 1080));
    return v;
  }
  YAML::Node v = YAML::Load(
      "{header: {frame_id: lidar}, height: 64, width: 1024, is_bigendian: false, "
      "point_step: 16, row_step: 16384, is_dense: false, fields: ["
      "{name: x, offset: 0, datatype: 7, count: 1}, {name: y, offset: 4, datatype: 7, count: 1}, "
      "{name: z, offset: 8, datatype: 7, count: 1}, "
      "{name: intensity, offset: 12, datatype: 7, count: 1}]}");
  v["data"] = Binary(LidarSweep(64, 1024));
  return v;
}

// The frame_id of a std_msgs/Header in its C structure; null when the type has none.
rosidl_runtime_c__String* FrameId(const MessageType& type, void* message) {
  const kavro_yaml::MessageMembers* members = kavro_yaml::message_members(type.introspection);
  for (uint32_t i = 0; members && i < members->member_count_; ++i) {
    if (std::strcmp(members->members_[i].name_, "frame_id") != 0) continue;
    return reinterpret_cast<rosidl_runtime_c__String*>(static_cast<char*>(message) +
                                                       members->members_[i].offset_);
  }
  return nullptr;
}

// A message of `kind` as its C structure, ready to publish or encode.
struct Made {
  const MessageType* type = nullptr;
  std::unique_ptr<MessageBuffer> message;
  char* frame_id = nullptr;  // the steer's frame_id characters, rewritten in place
};

bool Make(MessageTypes& types, const std::string& kind, Made* made, std::string* error) {
  made->type = types.get(TypeOf(kind));
  if (!made->type) {
    *error = "no type " + TypeOf(kind);
    return false;
  }
  made->message.reset(new MessageBuffer(*made->type));
  if (!made->message->ok() || !kavro_yaml::from_yaml(ValueOf(kind), made->message->data(),
                                                     made->type->introspection, error)) {
    return false;
  }
  if (kind == "steer") {
    rosidl_runtime_c__String* text = FrameId(*made->type, made->message->data());
    if (text && text->size == 14) made->frame_id = text->data;
    if (!made->frame_id) {
      *error = "std_msgs/Header has no frame_id of 14 characters";
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Child: a publisher. Prints "matched" once the topic has a subscriber, then on each
// "go SECONDS RATE SEQ" line publishes at RATE (0: as fast as it goes) for SECONDS, stamping
// each message (and numbering the small ones from SEQ), and prints "sent N failed F seconds T".
// Ends at the end of its input, and with the bench.
int RunPublisher(const std::string& kind, const std::string& topic) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) return 3;
  MessageTypes types;
  Made made;
  std::string error;
  if (TypeOf(kind).empty() || !Make(types, kind, &made, &error)) {
    std::printf("publisher %s: %s\n", kind.c_str(), error.c_str());
    return 1;
  }
  std::shared_ptr<rcl_handles::Node> node;
  std::unique_ptr<rcl_handles::Publisher> pub;
  if (!(node = rcl_handles::MakeNodeInOwnContext("kavro_uplink_" + kind, "/", &error)) ||
      !(pub = rcl_handles::Publisher::Make(node, made.type->type_support, topic, &error))) {
    std::printf("publisher %s: %s\n", kind.c_str(), error.c_str());
    return 1;
  }
  const char* resolved = rcl_publisher_get_topic_name(pub->get());
  const auto end = Clock::now() + seconds(60);
  size_t subs = 0;
  while ((rcl_count_subscribers(node->get(), resolved, &subs) != RCL_RET_OK || subs == 0) &&
         Clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  if (subs == 0) {
    std::printf("publisher %s: no subscriber of %s within 60 s\n", kind.c_str(), resolved);
    return 2;
  }
  std::printf("matched\n");
  std::fflush(stdout);
  char* data = static_cast<char*>(made.message->data());
  std::string line;
  while (std::getline(std::cin, line)) {
    double duration = 0, rate = 0;
    unsigned seq = 0;
    if (std::sscanf(line.c_str(), "go %lf %lf %u", &duration, &rate, &seq) != 3 || duration <= 0 ||
        rate < 0) {
      break;
    }
    const size_t count =
        rate > 0 ? static_cast<size_t>(std::llround(duration * rate)) : kMaxFlatOut;
    const auto start = Clock::now();
    // Paced sends may fall behind the schedule, never past it by more than 2 s.
    const auto stop = start + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(duration + (rate > 0 ? 2 : 0)));
    auto next = start;
    size_t sent = 0, failed = 0;
    for (size_t i = 0; i < count && Clock::now() < stop; ++i) {
      if (rate > 0) {
        std::this_thread::sleep_until(next);
        next += std::chrono::nanoseconds(static_cast<int64_t>(1e9 / rate));
      }
      if (made.frame_id) PutSequence(made.frame_id, seq + static_cast<uint32_t>(i));
      PutStamp(data, NowNs());
      if (rcl_publish(pub->get(), data, nullptr) == RCL_RET_OK) {
        ++sent;
      } else {
        ++failed;
        rcl_reset_error();
      }
    }
    std::printf("sent %zu failed %zu seconds %.3f\n", sent, failed,
                std::chrono::duration<double>(Clock::now() - start).count());
    std::fflush(stdout);
  }
  return 0;
}

// Child: runs the bridge in its place, so that it ends with the bench (the death signal stays
// across exec).
int RunBridge(int argc, char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) return 3;
  std::vector<char*> args(argv + 2, argv + argc);
  args.push_back(nullptr);
  signal(SIGPIPE, SIG_DFL);  // the bridge starts as it would from a shell
  execv(args[0], args.data());
  std::printf("cannot run %s: %s\n", args[0], std::strerror(errno));
  return 127;
}

// ---------------------------------------------------------------------------------------------
// The simulator side.

// What reached the simulator in one phase. The server's reader adds; the bench reads.
class Phase {
 public:
  Phase(uint32_t seq_base, uint32_t seq_count, std::string flood_topic)
      : base_(seq_base), seen_(seq_count, false), flood_topic_(std::move(flood_topic)) {}

  // One message as the simulator reads it from a stream, at `now` (system clock).
  void Take(const pb::TopicMessage& m, int64_t now) {
    if (m.topic() == kSteerTopic) {
      int64_t stamp = 0;
      uint32_t seq = 0;
      if (DecodeSteer(m.msg(), &stamp, &seq)) {
        TakeSteer(stamp, seq, now);
      } else {
        TakeMalformed();
      }
    } else if (!flood_topic_.empty() && m.topic() == flood_topic_) {
      if (m.msg().size() < 8) {
        TakeMalformed();
      } else {
        TakeFlood(GetStamp(m.msg().data()), m.msg().size(), now);
      }
    } else if (!m.topic().empty()) {
      TakeForeign();
    }
  }

  // A small message numbered `seq`, sent at `stamp` and received at `now` (system clock).
  void TakeSteer(int64_t stamp, uint32_t seq, int64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (seq < base_ || seq - base_ >= seen_.size()) {
      ++foreign_;  // an earlier phase's
    } else if (seen_[seq - base_]) {
      ++duplicates_;
    } else {
      seen_[seq - base_] = true;
      if (seq < last_seq_) ++reordered_;
      last_seq_ = seq;
      steer_.push_back(now - stamp);
      steer_at_ = Clock::now();
    }
  }

  // A flood message of `bytes`, sent at `stamp` and received at `now`.
  void TakeFlood(int64_t stamp, uint64_t bytes, int64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stamp < since_) {
      ++foreign_;
      return;
    }
    if (flood_.empty()) first_ = now;
    last_ = now;
    flood_.push_back(now - stamp);
    flood_bytes_ += bytes;
    flood_at_ = Clock::now();
  }

  // A message of the small topic or the flood that cannot be read.
  void TakeMalformed() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++malformed_;
  }
  // A message of a topic this phase does not count.
  void TakeForeign() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++foreign_;
  }

  // The flood this phase counts; empty when it counts none.
  const std::string& flood_topic() const { return flood_topic_; }

  size_t steer_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return steer_.size();
  }
  size_t flood_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return flood_.size();
  }
  // When the last message of each kind came (the phase's start when none did).
  Clock::time_point steer_at() {
    std::lock_guard<std::mutex> lock(mutex_);
    return steer_at_;
  }
  Clock::time_point flood_at() {
    std::lock_guard<std::mutex> lock(mutex_);
    return flood_at_;
  }

  struct Summary {
    size_t steer = 0, duplicates = 0, reordered = 0, foreign = 0, malformed = 0;
    double p50_ms = 0, p99_ms = 0, max_ms = 0;
    size_t flood = 0;
    uint64_t flood_bytes = 0;
    double flood_seconds = 0, flood_p50_ms = 0, flood_p99_ms = 0;
  };
  Summary Summarise() {
    std::lock_guard<std::mutex> lock(mutex_);
    Summary s;
    s.steer = steer_.size();
    s.duplicates = duplicates_;
    s.reordered = reordered_;
    s.foreign = foreign_;
    s.malformed = malformed_;
    s.p50_ms = Percentile(steer_, 50);
    s.p99_ms = Percentile(steer_, 99);
    s.max_ms = Percentile(steer_, 100);
    s.flood = flood_.size();
    s.flood_bytes = flood_bytes_;
    s.flood_seconds = (last_ - first_) / 1e9;
    s.flood_p50_ms = Percentile(flood_, 50);
    s.flood_p99_ms = Percentile(flood_, 99);
    return s;
  }

 private:
  std::mutex mutex_;
  const uint32_t base_;
  std::vector<bool> seen_;
  const std::string flood_topic_;
  const int64_t since_ = NowNs();
  std::vector<int64_t> steer_, flood_;  // latencies, ns
  size_t duplicates_ = 0, reordered_ = 0, foreign_ = 0, malformed_ = 0;
  uint32_t last_seq_ = 0;
  uint64_t flood_bytes_ = 0;
  int64_t first_ = 0, last_ = 0;  // first and last flood receipt, system clock
  Clock::time_point steer_at_ = Clock::now(), flood_at_ = Clock::now();
};

// Lists the small topic and every flood as the simulator's subscriptions, and hands every
// TopicMessage it reads, with the time it was read, to the current phase.
class BenchServer final : public pb::KavroBridgeService::Service {
 public:
  grpc::Status ConnectCall(grpc::ServerContext*, const pb::ConnectRequest*,
                           pb::ConnectResponse* r) override {
    auto* s = r->add_subscriber_info();
    s->set_topic(kSteerTopic);
    s->set_type(kSteerType);
    for (const auto& k : kFloodKinds) {
      s = r->add_subscriber_info();
      s->set_topic(k.topic());
      s->set_type(k.type);
    }
    return grpc::Status::OK;
  }

  grpc::Status TopicCall(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<pb::TopicMessage, pb::TopicMessage>* rw) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++streams_;
    }
    cv_.notify_all();
    pb::TopicMessage in;
    while (rw->Read(&in)) {
      const int64_t now = NowNs();
      std::shared_ptr<Phase> phase;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        phase = phase_;
      }
      if (phase) phase->Take(in, now);
    }
    return grpc::Status::OK;
  }

  void SetPhase(std::shared_ptr<Phase> phase) {
    std::lock_guard<std::mutex> lock(mutex_);
    phase_ = std::move(phase);
  }
  int streams() {
    std::lock_guard<std::mutex> lock(mutex_);
    return streams_;
  }
  bool WaitForStreams(int n, std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return streams_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::shared_ptr<Phase> phase_;
  int streams_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Phases.

struct Figures {
  bool steer_arrived = false, flood_arrived = false;
  size_t steer_sent = 0, flood_sent = 0, flood_failed = 0;
  double flood_send_seconds = 0;
  Phase::Summary got;
  size_t loss_lines = 0, steer_loss_lines = 0;
  uint64_t lines_dropped = 0;  // the counts those lines give
};

// Waits until every small message sent arrived and the flood has stopped arriving: nothing of
// either for kQuiet, or all of it there; kDrainLimit at most.
constexpr milliseconds kQuiet{3000};
constexpr seconds kDrainLimit{30};
void Drain(Phase& phase, size_t steer_sent, size_t flood_sent) {
  const auto end = Clock::now() + kDrainLimit;
  while (Clock::now() < end) {
    const auto now = Clock::now();
    const bool steer_done = phase.steer_count() >= steer_sent || now - phase.steer_at() > kQuiet;
    const bool flood_done = phase.flood_count() >= flood_sent || now - phase.flood_at() > kQuiet;
    if (steer_done && flood_done) return;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

// Loss lines of the bridge's console from line `from` on: the count, how many of them name the
// small topic, and the messages they say were dropped.
void CountLossLines(const std::vector<std::string>& lines, size_t from, Figures* f) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find(kLossText) == std::string::npos) continue;
    ++f->loss_lines;
    if (lines[i].find(kSteerTopic) != std::string::npos) ++f->steer_loss_lines;
    const size_t open = lines[i].rfind('(');
    unsigned long long n = 0;
    if (open != std::string::npos && std::sscanf(lines[i].c_str() + open, "(%llu dropped", &n) == 1)
      f->lines_dropped += n;
  }
}

// A road from ROS 2 (or the reference client) to the server: runs one phase, small topic for
// `seconds`, and the flood around it when one is given.
class Road {
 public:
  virtual ~Road() = default;
  // Opens the tally of a phase: the small messages numbered from `seq_base`, `seq_count` of
  // them, and the flood on `flood_topic` (none when empty). Here the simulator counts what
  // reaches it; false when the tally could not be opened.
  virtual bool Open(BenchServer& server, uint32_t seq_base, uint32_t seq_count,
                    const std::string& flood_topic) {
    phase_ = std::make_shared<Phase>(seq_base, seq_count, flood_topic);
    server.SetPhase(phase_);
    return true;
  }
  // Waits for what was sent to arrive (Drain) and closes the tally: what arrived.
  virtual Phase::Summary Close(BenchServer& server, size_t steer_sent, size_t flood_sent) {
    Drain(*phase_, steer_sent, flood_sent);
    server.SetPhase(nullptr);
    const Phase::Summary got = phase_->Summarise();
    phase_.reset();
    return got;
  }
  // Starts the flood (rate `rate`, for `seconds`); false when it could not be told.
  virtual bool StartFlood(const FloodKind& kind, double seconds, double rate) = 0;
  // Sends the small topic for `seconds` numbered from `seq`; the number sent.
  virtual size_t Steer(double seconds, uint32_t seq) = 0;
  // Waits for the flood started last to end: sent and failed.
  virtual bool FloodSent(size_t* sent, size_t* failed, double* seconds) = 0;
  // The bridge's console lines so far (none for the reference).
  virtual std::vector<std::string> ConsoleLines() { return {}; }

 private:
  std::shared_ptr<Phase> phase_;
};

// A flood runs from half a second before the small topic's phase to half a second after it.
constexpr double kFloodLead = 0.5;

Figures RunPhase(BenchServer& server, Road& road, const FloodKind* flood, double rate,
                 double duration, uint32_t* next_seq) {
  Figures f;
  const uint32_t steer_count = static_cast<uint32_t>(std::llround(duration * kSteerRate));
  const bool opened = road.Open(server, *next_seq, steer_count, flood ? flood->topic() : "");
  const size_t console_from = road.ConsoleLines().size();
  bool flood_started = false;
  if (flood) {
    flood_started = road.StartFlood(*flood, duration + 2 * kFloodLead, rate);
    std::this_thread::sleep_for(std::chrono::duration<double>(kFloodLead));
  }
  f.steer_sent = road.Steer(duration, *next_seq);
  *next_seq += steer_count;
  if (flood_started) road.FloodSent(&f.flood_sent, &f.flood_failed, &f.flood_send_seconds);
  if (opened) f.got = road.Close(server, f.steer_sent, flood ? f.flood_sent : 0);
  f.steer_arrived = f.got.steer > 0;
  f.flood_arrived = !flood || f.got.flood > 0;
  CountLossLines(road.ConsoleLines(), console_from, &f);
  return f;
}

// The ROS 2 publishers of a road, processes of this program on this build's rcl (--publish):
// one for the small topic and one per flood, each told when to publish and how fast.
class RosPublishers {
 public:
  RosPublishers(std::string self, Children* children)
      : self_(std::move(self)), children_(children) {}
  ~RosPublishers() { Stop(); }

  // Starts them and waits until each sees a subscription of its topic (`subscriber`'s, as the
  // failure line names it); false, with a line, when one does not.
  bool Start(const std::vector<FloodKind>& floods, const std::string& subscriber) {
    steer_.reset(new kavro_test::Process);
    if (!StartOne(steer_.get(), "steer", kSteerTopic)) return false;
    for (const auto& k : floods) {
      floods_.emplace_back(k.name, std::unique_ptr<kavro_test::Process>(new kavro_test::Process));
      if (!StartOne(floods_.back().second.get(), k.name, k.topic())) return false;
    }
    for (auto* p : All()) {
      if (p->WaitForLine("matched", seconds(60)) < 0) {
        std::printf("uplink bench: a publisher never saw %s subscription:\n%s\n",
                    subscriber.c_str(), p->Output().c_str());
        return false;
      }
    }
    return true;
  }

  bool StartFlood(const FloodKind& kind, double duration, double rate) {
    for (auto& f : floods_) {
      if (f.first != kind.name) continue;
      flood_ = f.second.get();
      flood_from_ = flood_->Lines().size();
      char line[64];
      std::snprintf(line, sizeof line, "go %g %g 0\n", duration, rate);
      return flood_->Write(line);
    }
    return false;
  }
  size_t Steer(double duration, uint32_t seq) {
    size_t sent = 0, failed = 0;
    double took = 0;
    const size_t from = steer_->Lines().size();
    char line[64];
    std::snprintf(line, sizeof line, "go %g %g %u\n", duration, kSteerRate, seq);
    if (!steer_->Write(line) || !Sent(steer_.get(), from, duration, &sent, &failed, &took)) {
      return 0;
    }
    return sent;
  }
  bool FloodSent(size_t* sent, size_t* failed, double* took) {
    return flood_ && Sent(flood_, flood_from_, 10, sent, failed, took);
  }

  // Ends them (end of input, then by their PIDs).
  void Stop() {
    for (auto* p : All()) {
      p->CloseInput();
      if (!p->WaitExit(seconds(10))) p->Kill();
    }
    steer_.reset();
    floods_.clear();
    flood_ = nullptr;
  }

 private:
  bool StartOne(kavro_test::Process* p, const std::string& kind, const std::string& topic) {
    std::string error;
    if (!p->Start({self_, "--publish", kind, topic}, &error)) {
      std::printf("uplink bench: the %s publisher cannot start: %s\n", kind.c_str(), error.c_str());
      return false;
    }
    children_->Add(p->pid());
    return true;
  }
  std::vector<kavro_test::Process*> All() {
    std::vector<kavro_test::Process*> out;
    if (steer_) out.push_back(steer_.get());
    for (auto& f : floods_) out.push_back(f.second.get());
    return out;
  }
  // Reads a publisher's "sent" line, given `duration` seconds of sending and 30 s more.
  static bool Sent(kavro_test::Process* p, size_t from, double duration, size_t* sent,
                   size_t* failed, double* took) {
    const int at = p->WaitForLine(
        "sent ", milliseconds(static_cast<int64_t>(1000 * duration)) + seconds(30), from);
    if (at < 0) {
      std::printf("uplink bench: a publisher did not report:\n%s\n", p->Output().c_str());
      return false;
    }
    return std::sscanf(p->Lines()[at].c_str(), "sent %zu failed %zu seconds %lf", sent, failed,
                       took) == 3;
  }

  const std::string self_;
  Children* children_;
  std::unique_ptr<kavro_test::Process> steer_;
  std::vector<std::pair<std::string, std::unique_ptr<kavro_test::Process>>> floods_;
  kavro_test::Process* flood_ = nullptr;
  size_t flood_from_ = 0;
};

// ROS 2 publishers (processes of this program) -> a bridge process -> the server.
// A road whose small topic and flood come from ROS 2 publisher processes (RosPublishers).
class RosPublishedRoad : public Road {
 public:
  RosPublishedRoad(const std::string& self, Children* children) : publishers_(self, children) {}

  bool StartFlood(const FloodKind& kind, double duration, double rate) override {
    return publishers_.StartFlood(kind, duration, rate);
  }
  size_t Steer(double duration, uint32_t seq) override { return publishers_.Steer(duration, seq); }
  bool FloodSent(size_t* sent, size_t* failed, double* took) override {
    return publishers_.FloodSent(sent, failed, took);
  }

 protected:
  RosPublishers publishers_;
};

class BridgeRoad final : public RosPublishedRoad {
 public:
  BridgeRoad(std::string self, std::string bridge, int port, Children* children)
      : RosPublishedRoad(self, children),
        self_(std::move(self)),
        bridge_path_(std::move(bridge)),
        port_(port),
        children_(children) {}
  ~BridgeRoad() override { Stop(); }

  bool Start(BenchServer& server, const std::vector<FloodKind>& floods) {
    const int streams = server.streams();
    std::string error;
    if (!bridge_.Start({self_, "--run-bridge", bridge_path_, "--port", std::to_string(port_)},
                       &error)) {
      std::printf("uplink bench: the bridge %s cannot start: %s\n", bridge_path_.c_str(),
                  error.c_str());
      return false;
    }
    children_->Add(bridge_.pid());
    std::printf("  (bridge process %d)\n", static_cast<int>(bridge_.pid()));
    if (!server.WaitForStreams(streams + 1, seconds(30))) {
      std::printf("uplink bench: the bridge %s never opened its stream:\n%s\n",
                  bridge_path_.c_str(), bridge_.Output().c_str());
      return false;
    }
    if (!publishers_.Start(floods, "the bridge's")) return false;
    // The bridge adapts its subscriptions' QoS to the publishers it sees (once a second).
    std::this_thread::sleep_for(seconds(2));
    return true;
  }

  std::vector<std::string> ConsoleLines() override { return bridge_.Lines(); }

  // Ends the publishers and the bridge (Enter, then by its PID).
  void Stop() {
    publishers_.Stop();
    if (bridge_.pid() > 0 && bridge_.Running()) {
      bridge_.Write("\n");
      bridge_.CloseInput();
      if (!bridge_.WaitExit(seconds(15))) bridge_.Kill();
    }
  }

 private:
  const std::string self_, bridge_path_;
  const int port_;
  Children* children_;
  kavro_test::Process bridge_;
};

// The reference: a plain gRPC client in this process writes the same bytes the bridge would on
// one TopicCall stream, one write at a time, the small message first whenever one waits.
class ReferenceRoad final : public Road {
 public:
  ReferenceRoad(int port, const std::vector<std::pair<std::string, std::string>>* payloads)
      : payloads_(payloads) {
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials());
    stub_ = pb::KavroBridgeService::NewStub(channel_);
  }
  ~ReferenceRoad() override { Stop(); }

  bool Start(BenchServer& server) {
    const int streams = server.streams();
    stream_ = stub_->TopicCall(&context_);
    if (!stream_->Write(pb::TopicMessage()) || !server.WaitForStreams(streams + 1, seconds(10))) {
      std::printf("uplink bench: the reference client cannot open a stream\n");
      return false;
    }
    writer_ = std::thread(&ReferenceRoad::Write, this);
    return true;
  }

  bool StartFlood(const FloodKind& kind, double duration, double rate) override {
    const std::string* payload = nullptr;
    for (const auto& p : *payloads_) {
      if (p.first == kind.name) payload = &p.second;
    }
    if (!payload) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    flood_.set_topic(kind.topic());
    flood_.set_msg(*payload);
    flood_rate_ = rate;
    flood_next_ = Clock::now();
    flood_end_ = flood_next_ + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(duration));
    flood_left_ = rate > 0 ? static_cast<size_t>(std::llround(duration * rate)) : kMaxFlatOut;
    flood_sent_ = flood_failed_ = 0;
    flood_on_ = true;
    cv_.notify_all();
    return true;
  }
  size_t Steer(double duration, uint32_t seq) override {
    const size_t count = static_cast<size_t>(std::llround(duration * kSteerRate));
    auto next = Clock::now();
    for (size_t i = 0; i < count; ++i) {
      std::this_thread::sleep_until(next);
      next += std::chrono::nanoseconds(static_cast<int64_t>(1e9 / kSteerRate));
      std::lock_guard<std::mutex> lock(mutex_);
      steer_.push_back(EncodeSteer(NowNs(), seq + static_cast<uint32_t>(i)));
      cv_.notify_all();
    }
    return count;
  }
  bool FloodSent(size_t* sent, size_t* failed, double* took) override {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto start = flood_end_;
    cv_.wait_until(lock, flood_end_ + seconds(30), [&] { return !flood_on_; });
    *sent = flood_sent_;
    *failed = flood_failed_;
    *took = std::chrono::duration<double>(Clock::now() - start).count();
    return !flood_on_;
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      cv_.notify_all();
    }
    if (writer_.joinable()) writer_.join();
    if (stream_) {
      stream_->WritesDone();
      context_.TryCancel();
      stream_->Finish();
      stream_.reset();
    }
  }

 private:
  void Write() {
    pb::TopicMessage steer;
    steer.set_topic(kSteerTopic);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      if (!steer_.empty()) {
        steer.set_msg(steer_.front());
        steer_.pop_front();
        lock.unlock();
        const bool ok = stream_->Write(steer);
        lock.lock();
        if (!ok) break;
        continue;
      }
      if (flood_on_ && (flood_left_ == 0 || Clock::now() >= flood_end_)) {
        flood_on_ = false;
        cv_.notify_all();
        continue;
      }
      if (flood_on_ && (flood_rate_ == 0 || Clock::now() >= flood_next_)) {
        if (flood_rate_ > 0) {
          flood_next_ += std::chrono::nanoseconds(static_cast<int64_t>(1e9 / flood_rate_));
        }
        --flood_left_;
        PutStamp(&(*flood_.mutable_msg())[0], NowNs());
        lock.unlock();
        const bool ok = stream_->Write(flood_);
        lock.lock();
        ++(ok ? flood_sent_ : flood_failed_);
        if (!ok) break;
        continue;
      }
      if (flood_on_) {
        cv_.wait_until(lock, std::min(flood_next_, flood_end_));
      } else {
        cv_.wait_for(lock, milliseconds(100));
      }
    }
    flood_on_ = false;
    cv_.notify_all();
  }

  const std::vector<std::pair<std::string, std::string>>* payloads_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::KavroBridgeService::Stub> stub_;
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReaderWriter<pb::TopicMessage, pb::TopicMessage>> stream_;
  std::thread writer_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::deque<std::string> steer_;
  pb::TopicMessage flood_;
  bool flood_on_ = false;
  double flood_rate_ = 0;
  Clock::time_point flood_next_, flood_end_;
  size_t flood_left_ = 0, flood_sent_ = 0, flood_failed_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The native ROS 2 subscriber: what DDS alone allows on the way in.

// The QoS the bridge gives a subscription whose publishers offer ROS 2's default (qos::AdaptTo):
// reliable, volatile, keep last 10.
rmw_qos_profile_t BridgeSubscriptionQos() {
  rmw_qos_profile_t qos = rmw_qos_profile_default;
  qos.reliability = RMW_QOS_POLICY_RELIABILITY_RELIABLE;
  qos.durability = RMW_QOS_POLICY_DURABILITY_VOLATILE;
  qos.history = RMW_QOS_POLICY_HISTORY_KEEP_LAST;
  qos.depth = 10;
  return qos;
}

// Turns of one pass, as the bridge's subscription worker has them (Worker::kTurnsPerPass): at
// most this many messages of one subscription between two waits.
constexpr int kTurnsPerPass = 64;
// Longest wait; it bounds only how soon the subscriber notices that it is to end.
constexpr int64_t kNativeWaitNs = 100000000;

// Keeps the subscriber's heap as a long-running process's stays: with glibc's defaults a lean
// process gives the memory of each large sample (a lidar sweep, a camera frame) back to the
// kernel when it is freed, and DDS's receive thread, which assembles the next sample, faults it
// in again page by page; that thread then falls behind, the receive socket fills, and the small
// message waits behind it. The bridge holds enough messages in its queues that its heap stays,
// so that cost is not on its road. Here no block below kKeptBelow is mapped on its own, and no
// free memory is handed back.
constexpr int kKeptBelow = 16 << 20;
bool KeepHeap() {
  return mallopt(M_MMAP_THRESHOLD, kKeptBelow) == 1 && mallopt(M_TRIM_THRESHOLD, 1 << 30) == 1;
}

// One node in a context of its own (one DDS participant, as the bridge is) with two
// subscriptions, the small topic and a flood's, served by one thread from one rcl wait set as
// the bridge's subscription worker serves its own: after a wait, the ready subscriptions in
// turns, one message each a turn, until none has more or kTurnsPerPass turns have passed. Each
// message is taken into a structure of its own (as rclcpp does by default) and stamped as soon
// as rcl_take returns; the stamp goes to the phase that is open, nothing is printed meanwhile.
class NativeSubscriber {
 public:
  ~NativeSubscriber() { Stop(); }

  // Makes the node, the subscriptions and the wait set; false with the reason. Each flood
  // message is counted at `flood_bytes`, its size on the simulator's stream.
  bool Make(const FloodKind& flood, uint64_t flood_bytes, std::string* error) {
    flood_bytes_ = flood_bytes;
    if (!(node_ = rcl_handles::MakeNodeInOwnContext("kavro_uplink_native", "/", error))) {
      return false;
    }
    const std::pair<std::string, std::string> wanted[] = {{kSteerTopic, kSteerType},
                                                          {flood.topic(), flood.type}};
    for (const auto& w : wanted) {
      Topic topic;
      topic.steer = w.first == kSteerTopic;
      if (!(topic.type = types_.get(w.second))) {
        *error = "no type " + w.second;
        return false;
      }
      rcl_subscription_options_t options = rcl_subscription_get_default_options();
      options.qos = BridgeSubscriptionQos();
      options.rmw_subscription_options.ignore_local_publications = true;  // as the bridge's
      topic.sub = rcl_handles::Subscription::Make(node_, topic.type->type_support, w.first, error,
                                                  &options);
      if (!topic.sub) {
        *error = w.first + ": " + *error;
        return false;
      }
      topics_.push_back(std::move(topic));
    }
    rcl_handles::WaitSet::Capacity capacity;
    capacity.subscriptions = topics_.size();
    wait_set_ =
        rcl_handles::WaitSet::Make(node_->context(), capacity, rcl_get_default_allocator(), error);
    return wait_set_ != nullptr;
  }

  void Start() { thread_ = std::thread(&NativeSubscriber::Serve, this); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Where the messages taken from now on are counted (null: nowhere).
  void SetPhase(std::shared_ptr<Phase> phase) {
    std::lock_guard<std::mutex> lock(mutex_);
    phase_ = std::move(phase);
  }
  // Takes and waits that failed so far.
  size_t errors() const { return errors_.load(); }

 private:
  struct Topic {
    std::unique_ptr<rcl_handles::Subscription> sub;
    const MessageType* type = nullptr;
    bool steer = false;
  };

  void Serve() {
    std::vector<size_t> slots(topics_.size());
    std::vector<Topic*> ready;
    while (!stop_) {
      rcl_wait_set_t* set = wait_set_->get();
      bool added = rcl_wait_set_clear(set) == RCL_RET_OK;
      for (size_t i = 0; added && i < topics_.size(); ++i) {
        added = rcl_wait_set_add_subscription(set, topics_[i].sub->get(), &slots[i]) == RCL_RET_OK;
      }
      const rcl_ret_t ret = added ? rcl_wait(set, kNativeWaitNs) : RCL_RET_ERROR;
      if (ret == RCL_RET_TIMEOUT) continue;
      if (ret != RCL_RET_OK) {
        rcl_reset_error();
        ++errors_;
        std::this_thread::sleep_for(milliseconds(100));
        continue;
      }
      ready.clear();
      for (size_t i = 0; i < topics_.size(); ++i) {
        if (set->subscriptions[slots[i]] != nullptr) ready.push_back(&topics_[i]);
      }
      for (int turn = 0; turn < kTurnsPerPass && !ready.empty(); ++turn) {
        size_t kept = 0;
        for (Topic* topic : ready) {
          if (TakeOne(*topic)) ready[kept++] = topic;
        }
        ready.resize(kept);
      }
    }
  }

  // Takes one message of `topic` and counts it; false when none was left or taking failed.
  bool TakeOne(Topic& topic) {
    MessageBuffer message(*topic.type);
    if (!message.ok()) {
      ++errors_;
      return false;
    }
    rmw_message_info_t info;
    const rcl_ret_t ret = rcl_take(topic.sub->get(), message.data(), &info, nullptr);
    const int64_t now = NowNs();
    if (ret != RCL_RET_OK) {
      if (ret != RCL_RET_SUBSCRIPTION_TAKE_FAILED) ++errors_;  // that one: nothing more waiting
      rcl_reset_error();
      return false;
    }
    std::shared_ptr<Phase> phase;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      phase = phase_;
    }
    if (!phase) return true;
    const int64_t stamp = GetStamp(message.data());
    if (!topic.steer) {
      if (phase->flood_topic().empty()) {
        phase->TakeForeign();
      } else {
        phase->TakeFlood(stamp, flood_bytes_, now);
      }
      return true;
    }
    const rosidl_runtime_c__String* text = FrameId(*topic.type, message.data());
    uint32_t seq = 0;
    if (text && ReadSequence(text->data, text->size, &seq)) {
      phase->TakeSteer(stamp, seq, now);
    } else {
      phase->TakeMalformed();
    }
    return true;
  }

  // Destroyed in reverse: the wait set, the subscriptions, the node, then the types they use.
  MessageTypes types_;
  std::shared_ptr<rcl_handles::Node> node_;
  std::vector<Topic> topics_;  // the small topic, then the flood
  std::unique_ptr<rcl_handles::WaitSet> wait_set_;
  uint64_t flood_bytes_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> errors_{0};
  std::mutex mutex_;
  std::shared_ptr<Phase> phase_;
  std::thread thread_;
};

// The figures of a phase on one line, as the subscriber prints them and the bench reads them.
constexpr char kSummaryFormat[] =
    "summary steer %zu duplicates %zu reordered %zu foreign %zu malformed %zu p50 %lf p99 %lf "
    "max %lf flood %zu bytes %llu seconds %lf flood_p50 %lf flood_p99 %lf errors %zu";

void PrintSummary(const Phase::Summary& s, size_t errors) {
  std::printf(
      "summary steer %zu duplicates %zu reordered %zu foreign %zu malformed %zu p50 %.6f p99 %.6f "
      "max %.6f flood %zu bytes %llu seconds %.9f flood_p50 %.6f flood_p99 %.6f errors %zu\n",
      s.steer, s.duplicates, s.reordered, s.foreign, s.malformed, s.p50_ms, s.p99_ms, s.max_ms,
      s.flood, static_cast<unsigned long long>(s.flood_bytes), s.flood_seconds, s.flood_p50_ms,
      s.flood_p99_ms, errors);
}

bool ReadSummary(const std::string& line, Phase::Summary* s, size_t* errors) {
  unsigned long long bytes = 0;
  const int n =
      std::sscanf(line.c_str(), kSummaryFormat, &s->steer, &s->duplicates, &s->reordered,
                  &s->foreign, &s->malformed, &s->p50_ms, &s->p99_ms, &s->max_ms, &s->flood, &bytes,
                  &s->flood_seconds, &s->flood_p50_ms, &s->flood_p99_ms, errors);
  s->flood_bytes = bytes;
  return n == 14;
}

// Child: the native ROS 2 subscriber of the small topic and the flood `kind` (NativeSubscriber),
// its heap kept (KeepHeap) unless `heap` is "default" (glibc's defaults). Prints "subscribed"
// once it serves both; then on "open BASE COUNT FLOOD" opens a phase, the
// small messages numbered from BASE, COUNT of them, and the flood when FLOOD is 1, and prints
// "opened"; on "close STEER FLOOD" waits for the phase's messages as the bench waits for the
// simulator's (Drain, with STEER small messages and FLOOD flood messages sent), closes the phase
// and prints its figures on a "summary" line. Ends at the end of its input, and with the bench.
int RunSubscriber(const std::string& kind, const std::string& bytes_text, const std::string& heap) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) return 3;
  const FloodKind* flood = FindFlood(kind);
  char* end = nullptr;
  const unsigned long long bytes = std::strtoull(bytes_text.c_str(), &end, 10);
  if (!flood || end == bytes_text.c_str() || *end || (heap != "kept" && heap != "default")) {
    std::printf("subscriber: no flood %s of %s bytes with the heap %s\n", kind.c_str(),
                bytes_text.c_str(), heap.c_str());
    return 1;
  }
  if (heap == "kept" && !KeepHeap()) {
    std::printf("subscriber: malloc does not take the thresholds that keep the heap\n");
    return 1;
  }
  NativeSubscriber subscriber;
  std::string error;
  if (!subscriber.Make(*flood, bytes, &error)) {
    std::printf("subscriber: %s\n", error.c_str());
    return 1;
  }
  subscriber.Start();
  std::printf("subscribed %s %s\n", kSteerTopic, flood->topic().c_str());
  std::fflush(stdout);
  std::shared_ptr<Phase> phase;
  std::string line;
  while (std::getline(std::cin, line)) {
    unsigned base = 0, count = 0, with_flood = 0;
    size_t steer_sent = 0, flood_sent = 0;
    if (std::sscanf(line.c_str(), "open %u %u %u", &base, &count, &with_flood) == 3) {
      phase = std::make_shared<Phase>(base, count, with_flood ? flood->topic() : "");
      subscriber.SetPhase(phase);
      std::printf("opened\n");
    } else if (phase && std::sscanf(line.c_str(), "close %zu %zu", &steer_sent, &flood_sent) == 2) {
      Drain(*phase, steer_sent, flood_sent);
      subscriber.SetPhase(nullptr);
      PrintSummary(phase->Summarise(), subscriber.errors());
      phase.reset();
    } else {
      break;
    }
    std::fflush(stdout);
  }
  subscriber.Stop();
  return 0;
}

// ROS 2 publishers (the same processes as on the bridge's road) -> a native ROS 2 subscriber
// process of one flood (RunSubscriber), which keeps each phase's tally itself.
class NativeRoad final : public RosPublishedRoad {
 public:
  // `keep_heap`: the subscriber keeps its heap (KeepHeap), else it has glibc's defaults.
  NativeRoad(std::string self, bool keep_heap, Children* children)
      : RosPublishedRoad(self, children),
        self_(std::move(self)),
        keep_heap_(keep_heap),
        children_(children) {}
  ~NativeRoad() override { Stop(); }

  bool Start(const FloodKind& flood, uint64_t flood_bytes) {
    std::string error;
    if (!subscriber_.Start({self_, "--subscribe", flood.name, std::to_string(flood_bytes),
                            keep_heap_ ? "kept" : "default"},
                           &error)) {
      std::printf("uplink bench: the native subscriber cannot start: %s\n", error.c_str());
      return false;
    }
    children_->Add(subscriber_.pid());
    if (subscriber_.WaitForLine("subscribed", seconds(60)) < 0) {
      std::printf("uplink bench: the native subscriber did not come up:\n%s\n",
                  subscriber_.Output().c_str());
      return false;
    }
    std::printf("  (subscriber process %d: %s and %s, reliable, volatile, keep last 10; %s)\n",
                static_cast<int>(subscriber_.pid()), kSteerTopic, flood.topic().c_str(),
                keep_heap_ ? "heap kept" : "glibc's malloc defaults");
    return publishers_.Start({flood}, "the native subscriber's");
  }

  bool Open(BenchServer&, uint32_t seq_base, uint32_t seq_count,
            const std::string& flood_topic) override {
    const size_t from = subscriber_.Lines().size();
    char line[96];
    std::snprintf(line, sizeof line, "open %u %u %d\n", seq_base, seq_count,
                  flood_topic.empty() ? 0 : 1);
    if (!subscriber_.Write(line) || subscriber_.WaitForLine("opened", seconds(10), from) < 0) {
      std::printf("uplink bench: the native subscriber did not open a phase:\n%s\n",
                  subscriber_.Output().c_str());
      return false;
    }
    return true;
  }
  Phase::Summary Close(BenchServer&, size_t steer_sent, size_t flood_sent) override {
    Phase::Summary got;
    size_t errors = 0;
    const size_t from = subscriber_.Lines().size();
    char line[96];
    std::snprintf(line, sizeof line, "close %zu %zu\n", steer_sent, flood_sent);
    const int at = subscriber_.Write(line)
                       ? subscriber_.WaitForLine("summary ", kDrainLimit + seconds(10), from)
                       : -1;
    if (at < 0 || !ReadSummary(subscriber_.Lines()[at], &got, &errors)) {
      std::printf("uplink bench: the native subscriber did not report a phase:\n%s\n",
                  subscriber_.Output().c_str());
      return Phase::Summary();
    }
    if (errors > errors_) {
      std::printf("  (the native subscriber: %zu takes or waits failed so far)\n", errors);
    }
    errors_ = errors;
    return got;
  }

  // Ends the publishers and the subscriber (end of input, then by its PID).
  void Stop() {
    publishers_.Stop();
    if (subscriber_.pid() > 0 && subscriber_.Running()) {
      subscriber_.CloseInput();
      if (!subscriber_.WaitExit(seconds(10))) subscriber_.Kill();
    }
  }

 private:
  const std::string self_;
  const bool keep_heap_;
  Children* children_;
  kavro_test::Process subscriber_;
  size_t errors_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Output.

struct Pair {
  FloodKind flood;
  Figures alone, beside;
};

struct RoadResult {
  std::string label;
  bool ok = false;  // it came up and every phase delivered something
  std::vector<Pair> pairs;
  size_t loss_lines = 0, steer_loss_lines = 0;
  uint64_t lines_dropped = 0;
};

// The size of a flood's message on the simulator's stream.
size_t PayloadSize(const std::vector<std::pair<std::string, std::string>>& payloads,
                   const std::string& kind) {
  for (const auto& p : payloads) {
    if (p.first == kind) return p.second.size();
  }
  return 0;
}

std::string FloodName(const FloodKind& k, double rate) {
  char text[64];
  if (rate > 0) {
    std::snprintf(text, sizeof text, "%s at %g/s", k.name.c_str(), rate);
  } else {
    std::snprintf(text, sizeof text, "%s flat out", k.name.c_str());
  }
  return text;
}

void PrintHeader() {
  std::printf("  %-22s %11s %7s %7s %7s | %13s %9s %8s %8s %8s | %s\n", "phase", "steer recv",
              "p50_ms", "p99_ms", "max_ms", "flood recv", "msg/s", "MB/s", "p50_ms", "p99_ms",
              "loss lines (dropped)");
}

void PrintPhase(const std::string& name, const Figures& f, bool flood) {
  char steer[32];
  std::snprintf(steer, sizeof steer, "%zu/%zu", f.got.steer, f.steer_sent);
  std::printf("  %-22s %11s %7.2f %7.2f %7.2f |", name.c_str(), steer, f.got.p50_ms, f.got.p99_ms,
              f.got.max_ms);
  if (flood) {
    char recv[32];
    std::snprintf(recv, sizeof recv, "%zu/%zu", f.got.flood, f.flood_sent);
    const double per_s = f.got.flood_seconds > 0 ? (f.got.flood - 1) / f.got.flood_seconds : 0;
    const double bytes_s =
        f.got.flood_seconds > 0 && f.got.flood > 0
            ? f.got.flood_bytes * (f.got.flood - 1.0) / f.got.flood / f.got.flood_seconds
            : 0;
    std::printf(" %13s %9.1f %8.1f %8.2f %8.2f |", recv, per_s, bytes_s / 1e6, f.got.flood_p50_ms,
                f.got.flood_p99_ms);
  } else {
    std::printf(" %13s %9s %8s %8s %8s |", "-", "", "", "", "");
  }
  std::printf(" %zu (%llu)\n", f.loss_lines, static_cast<unsigned long long>(f.lines_dropped));
  if (f.got.duplicates || f.got.reordered || f.got.malformed || f.flood_failed) {
    std::printf(
        "  %22s steer duplicates %zu, out of order %zu, malformed %zu; flood publishes "
        "failed %zu\n",
        "", f.got.duplicates, f.got.reordered, f.got.malformed, f.flood_failed);
  }
}

void PrintPair(const Pair& p) {
  const Figures& a = p.alone;
  const Figures& b = p.beside;
  const double ratio = a.got.p99_ms > 0 ? b.got.p99_ms / a.got.p99_ms : 0;
  const double ratio50 = a.got.p50_ms > 0 ? b.got.p50_ms / a.got.p50_ms : 0;
  std::printf(
      "  -> steer p99 beside %s / alone: %.2f (target %.1f) [%s]; p50 %.2f; steer arrived %zu "
      "of %zu alone, %zu of %zu beside the flood%s\n",
      FloodName(p.flood, p.flood.rate).c_str(), ratio, kTarget,
      ratio > 0 && ratio <= kTarget ? "target met" : "target missed", ratio50, a.got.steer,
      a.steer_sent, b.got.steer, b.steer_sent,
      b.got.steer < b.steer_sent || a.got.steer < a.steer_sent ? " [SMALL MESSAGES LOST]" : "");
  if (b.steer_loss_lines > 0) {
    std::printf("  -> the bridge's loss lines name %s %zu times\n", kSteerTopic,
                b.steer_loss_lines);
  }
}

// One road through every flood: an alone phase, then the flood phase, per flood.
RoadResult Measure(const std::string& label, BenchServer& server, Road& road,
                   const std::vector<FloodKind>& floods, double duration, uint32_t* next_seq) {
  RoadResult r;
  r.label = label;
  r.ok = true;
  // Warm-up, not counted: the small topic, then each flood, for a second.
  {
    Figures w = RunPhase(server, road, nullptr, 0, 1, next_seq);
    if (!w.steer_arrived) {
      std::printf("uplink bench: FAILED: no small message arrived in the warm-up on %s\n",
                  label.c_str());
      r.ok = false;
      return r;
    }
    for (const auto& k : floods) RunPhase(server, road, &k, k.rate, 1, next_seq);
  }
  PrintHeader();
  for (const auto& k : floods) {
    Pair p{k, {}, {}};
    p.alone = RunPhase(server, road, nullptr, 0, duration, next_seq);
    PrintPhase("alone", p.alone, false);
    p.beside = RunPhase(server, road, &k, k.rate, duration, next_seq);
    PrintPhase("beside " + FloodName(k, k.rate), p.beside, true);
    PrintPair(p);
    if (!p.alone.steer_arrived || !p.beside.steer_arrived || !p.beside.flood_arrived) {
      std::printf("uplink bench: FAILED: nothing arrived on %s (%s)\n", label.c_str(),
                  !p.alone.steer_arrived    ? "small topic alone"
                  : !p.beside.steer_arrived ? "small topic beside the flood"
                                            : "the flood");
      r.ok = false;
    }
    r.pairs.push_back(p);
  }
  return r;
}

// The native road, a subscriber process of its own for each flood, its figures as one road's.
RoadResult MeasureNative(const std::string& self, bool keep_heap, BenchServer& server,
                         const std::vector<FloodKind>& floods,
                         const std::vector<std::pair<std::string, std::string>>& payloads,
                         double duration, uint32_t* next_seq) {
  RoadResult r;
  r.label = "native: ROS 2 subscriber process, one node, one wait set";
  r.ok = true;
  std::printf("\n%s\n", r.label.c_str());
  for (const auto& k : floods) {
    NativeRoad road(self, keep_heap, &children);
    RoadResult one;
    if (road.Start(k, PayloadSize(payloads, k.name))) {
      one = Measure(r.label, server, road, {k}, duration, next_seq);
    } else {
      std::printf("uplink bench: FAILED: the native subscriber of %s did not come up\n",
                  k.topic().c_str());
    }
    road.Stop();
    r.ok = r.ok && one.ok;
    r.pairs.insert(r.pairs.end(), one.pairs.begin(), one.pairs.end());
  }
  return r;
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(item);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--publish") == 0) return RunPublisher(argv[2], argv[3]);
  if (argc == 5 && std::strcmp(argv[1], "--subscribe") == 0) {
    return RunSubscriber(argv[2], argv[3], argv[4]);
  }
  if (argc >= 3 && std::strcmp(argv[1], "--run-bridge") == 0) return RunBridge(argc, argv);

  setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows as it comes when written to a file
  // A child that died makes the write to its input fail, and the phase with it, rather than
  // ending the bench without a line.
  signal(SIGPIPE, SIG_IGN);
  double duration = 10;
  int port = 0;
  std::string bridge = KAVRO_BRIDGE_BIN, baseline;
  bool reference = true, native = true, keep_heap = true;
  std::vector<FloodKind> floods;
  for (const auto& k : kFloodKinds) floods.push_back(k);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--no-reference") {
      reference = false;
      continue;
    }
    if (arg == "--no-native") {
      native = false;
      continue;
    }
    if (arg == "--native-default-malloc") {
      keep_heap = false;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "uplink bench: %s needs a value\n", arg.c_str());
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--seconds") {
      duration = std::stod(value);
    } else if (arg == "--port") {
      port = std::stoi(value);
    } else if (arg == "--bridge") {
      bridge = value;
    } else if (arg == "--baseline-bridge") {
      baseline = value;
    } else if (arg == "--floods") {
      floods.clear();
      for (const auto& item : Split(value)) {
        const size_t colon = item.find(':');
        const FloodKind* k = FindFlood(item.substr(0, colon));
        if (!k) {
          std::fprintf(stderr, "uplink bench: unknown flood %s (image, cloud, small)\n",
                       item.c_str());
          return 2;
        }
        floods.push_back(*k);
        if (colon != std::string::npos) floods.back().rate = std::stod(item.substr(colon + 1));
      }
    } else {
      std::fprintf(stderr, "uplink bench: unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  if (duration <= 0 || duration > 600 || floods.empty() || port < 0 || port > 65535) {
    std::fprintf(stderr, "uplink bench: --seconds 0-600, at least one flood, --port 0-65535\n");
    return 2;
  }
  if (!std::getenv("ROS_LOCALHOST_ONLY") && !std::getenv("CYCLONEDDS_URI")) {
    setenv("ROS_LOCALHOST_ONLY", "1", 1);
  }
  char self[4096];
  const ssize_t self_length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (self_length <= 0) {
    std::fprintf(stderr, "uplink bench: cannot find its own program\n");
    return 1;
  }
  self[self_length] = 0;

  // The watchdog: past the time every phase may take, the run ends with its children.
  // An alone and a flood phase with their drains, and their warm-up.
  const double pair_s = 2 * duration + 2 * kDrainLimit.count() + 40;
  const size_t roads = (reference ? 1 : 0) + 1 + (baseline.empty() ? 0 : 1);
  // The native road starts its processes anew for each flood.
  const double limit_s =
      120 + roads * (120 + floods.size() * pair_s) + (native ? floods.size() * (120 + pair_s) : 0);
  std::thread([limit_s] {
    std::this_thread::sleep_for(std::chrono::duration<double>(limit_s));
    std::printf("uplink bench: FAILED: still running after its limit of %.0f s; ending\n", limit_s);
    children.KillAll();
    std::fflush(stdout);
    _exit(1);
  }).detach();

  // The flood payloads as the bridge encodes them, for the reference client; and a check that
  // the small message's decoding reads what the bridge's codec writes.
  std::vector<std::pair<std::string, std::string>> payloads;
  {
    MessageTypes types;
    for (const std::string kind : {"steer", "image", "cloud", "small"}) {
      Made made;
      std::string error;
      std::vector<uint8_t> bytes;
      if (!Make(types, kind, &made, &error) ||
          !Serialize(made.message->data(), made.type->introspection, bytes, &error)) {
        std::printf("uplink bench: FAILED: cannot make the %s message: %s\n", kind.c_str(),
                    error.c_str());
        return 1;
      }
      if (kind == "steer") {
        PutStamp(static_cast<char*>(made.message->data()), 1234567890123456789);
        PutSequence(made.frame_id, 4242);
        bytes.clear();
        Serialize(made.message->data(), made.type->introspection, bytes, &error);
        int64_t stamp = 0;
        uint32_t seq = 0;
        const std::string encoded(bytes.begin(), bytes.end());
        if (!DecodeSteer(encoded, &stamp, &seq) || stamp != 1234567890123456789 || seq != 4242 ||
            encoded != EncodeSteer(stamp, seq)) {
          std::printf("uplink bench: FAILED: the small message's bytes are not as expected\n");
          return 1;
        }
        continue;
      }
      payloads.emplace_back(kind, std::string(bytes.begin(), bytes.end()));
    }
  }

  BenchServer service;
  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(256 << 20);
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                           &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::printf("uplink bench: FAILED: cannot listen on 127.0.0.1\n");
    return 1;
  }

  std::printf(
      "uplink: ROS 2 publisher -> bridge -> simulator stream; small topic %s (%s, 26 bytes on the "
      "stream) at %g/s, %g s a phase\n",
      kSteerTopic, kSteerType, kSteerRate, duration);
  for (const auto& k : floods) {
    std::printf("flood %-5s %s (%s), %zu bytes on the stream, %s\n", k.name.c_str(),
                k.topic().c_str(), k.type.c_str(), PayloadSize(payloads, k.name),
                FloodName(k, k.rate).c_str());
  }
  std::printf("gRPC 127.0.0.1:%d; ROS_LOCALHOST_ONLY=%s ROS_DOMAIN_ID=%s CYCLONEDDS_URI=%s\n", port,
              std::getenv("ROS_LOCALHOST_ONLY") ? std::getenv("ROS_LOCALHOST_ONLY") : "",
              std::getenv("ROS_DOMAIN_ID") ? std::getenv("ROS_DOMAIN_ID") : "(unset)",
              std::getenv("CYCLONEDDS_URI") ? std::getenv("CYCLONEDDS_URI") : "");
  std::printf("load average at the start: %s\n", LoadAverage().c_str());
  std::printf("time limit of the run: %.0f s\n", limit_s);

  uint32_t next_seq = 1;
  std::vector<RoadResult> results;
  if (native) {
    results.push_back(
        MeasureNative(self, keep_heap, service, floods, payloads, duration, &next_seq));
  }
  if (reference) {
    std::printf("\nreference: plain gRPC client, one stream\n");
    ReferenceRoad road(port, &payloads);
    if (!road.Start(service)) {
      results.push_back({"reference: plain gRPC client, one stream", false, {}, 0, 0, 0});
    } else {
      results.push_back(Measure("reference: plain gRPC client, one stream", service, road, floods,
                                duration, &next_seq));
    }
  }
  std::vector<std::pair<std::string, std::string>> bridges;
  if (!baseline.empty()) bridges.emplace_back("baseline bridge " + baseline, baseline);
  bridges.emplace_back("bridge " + bridge, bridge);
  for (const auto& b : bridges) {
    std::printf("\n%s\n", b.first.c_str());
    BridgeRoad road(self, b.second, port, &children);
    RoadResult r;
    r.label = b.first;
    if (road.Start(service, floods)) {
      r = Measure(b.first, service, road, floods, duration, &next_seq);
    } else {
      std::printf("uplink bench: FAILED: %s did not come up\n", b.first.c_str());
    }
    road.Stop();  // the bridge prints the losses it has not reported yet as it ends
    Figures total;
    CountLossLines(road.ConsoleLines(), 0, &total);
    r.loss_lines = total.loss_lines;
    r.steer_loss_lines = total.steer_loss_lines;
    r.lines_dropped = total.lines_dropped;
    std::printf(
        "  bridge console, whole run: %zu loss lines (\"%s\"), %llu messages dropped, "
        "%zu lines name %s\n",
        total.loss_lines, kLossText, static_cast<unsigned long long>(total.lines_dropped),
        total.steer_loss_lines, kSteerTopic);
    size_t shown = 0;
    for (const auto& line : road.ConsoleLines()) {
      if (line.find(kLossText) != std::string::npos && shown++ < 4) {
        std::printf("    %s\n", line.c_str());
      }
    }
    results.push_back(r);
  }
  server->Shutdown(std::chrono::system_clock::now() + seconds(1));

  std::printf(
      "\nsummary: steer p99 beside the flood / alone (target %.1f); steer arrived beside "
      "the flood; flood MB/s reached\n",
      kTarget);
  bool failed = false;
  for (const auto& r : results) {
    if (!r.ok) failed = true;
    std::printf("  %s%s\n", r.label.c_str(), r.ok ? "" : " [FAILED: see above]");
    for (const auto& p : r.pairs) {
      const double ratio = p.alone.got.p99_ms > 0 ? p.beside.got.p99_ms / p.alone.got.p99_ms : 0;
      const Phase::Summary& g = p.beside.got;
      const double mb_s = g.flood_seconds > 0 && g.flood > 1
                              ? g.flood_bytes * (g.flood - 1.0) / g.flood / g.flood_seconds / 1e6
                              : 0;
      if (g.p99_ms <= 0 || p.alone.got.p99_ms <= 0) {
        std::printf("    %-18s no figure: nothing arrived in a phase\n",
                    FloodName(p.flood, p.flood.rate).c_str());
        continue;
      }
      std::printf(
          "    %-18s p99 %6.2f ms / %5.2f ms = %6.2f [%s]  arrived %zu/%zu%s  flood "
          "%.1f MB/s\n",
          FloodName(p.flood, p.flood.rate).c_str(), g.p99_ms, p.alone.got.p99_ms, ratio,
          ratio > 0 && ratio <= kTarget ? "target met" : "target missed", g.steer,
          p.beside.steer_sent, g.steer < p.beside.steer_sent ? " LOST" : "", mb_s);
    }
  }
  std::printf("\nload average at the end: %s\n", LoadAverage().c_str());
  return failed ? 1 : 0;
}
