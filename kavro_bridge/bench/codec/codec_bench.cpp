// Codec throughput, each figure beside a baseline measured in the same run:
//  - a raw 1920x1080 rgb8 image written and read, against memcpy of the same bytes;
//  - geometry_msgs/PoseStamped written and read, against a hand-written codec for that type;
//  - inflating the image compressed at levels 1 and 6: the bridge's inflater (fast engine and
//    zlib engine) against one raw zlib inflate and against libdeflate alone, each into a buffer of
//    the known output size (libdeflate alone is the limit);
//  - the bridge's whole decode of a compressed Image against the previous decode path (the
//    protobuf bytes copied into a vector, zlib into a growing string, that string copied into
//    the message).
// The image is a natural-looking 1080p rgb8 frame (kavro_frames::NaturalFrame: gradients,
// textures, edges, sensor noise) that compresses about 1.35:1 at zlib level 6, as camera frames do.
// After the runs a table gives each candidate's speed as a fraction of its baseline's.

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <rosidl_runtime_c/primitives_sequence_functions.h>
#include <rosidl_runtime_c/string_functions.h>
#include <rosidl_typesupport_interface/macros.h>
#include <rosidl_typesupport_introspection_c/message_introspection.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "codec/gzip.h"
#include "codec/reader.h"
#include "codec/serializer.h"
#include "frames.h"
#include "geometry_msgs/msg/detail/pose_stamped__rosidl_typesupport_introspection_c.h"
#include "geometry_msgs/msg/pose_stamped.h"
#include "sensor_msgs/msg/detail/image__rosidl_typesupport_introspection_c.h"
#include "sensor_msgs/msg/image.h"
#include "zlib_helpers.h"

namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr std::size_t kImageBytes = std::size_t{kWidth} * kHeight * 3;

const std::string& Pixels() {
  static const std::string pixels = kavro_frames::NaturalFrame(kWidth, kHeight);
  return pixels;
}

const rosidl_message_type_support_t* ImageType() {
  return ROSIDL_TYPESUPPORT_INTERFACE__MESSAGE_SYMBOL_NAME(rosidl_typesupport_introspection_c,
                                                           sensor_msgs, msg, Image)();
}

const rosidl_message_type_support_t* PoseType() {
  return ROSIDL_TYPESUPPORT_INTERFACE__MESSAGE_SYMBOL_NAME(rosidl_typesupport_introspection_c,
                                                           geometry_msgs, msg, PoseStamped)();
}

// sensor_msgs/Image's table under another name: the same layout, read without inflation.
const rosidl_message_type_support_t* RawImageType() {
  static const rosidl_typesupport_introspection_c__MessageMembers members = [] {
    auto copy =
        *static_cast<const rosidl_typesupport_introspection_c__MessageMembers*>(ImageType()->data);
    copy.message_name_ = "RawImage";
    return copy;
  }();
  // Value-initialised, then set: later rosidl releases add members (type hash and description
  // getters) that this table has no use for.
  static const rosidl_message_type_support_t handle = [] {
    rosidl_message_type_support_t h{};
    h.typesupport_identifier = ImageType()->typesupport_identifier;
    h.data = &members;
    return h;
  }();
  return &handle;
}

// A filled image, released at scope end.
struct ImageMessage {
  ImageMessage() {
    sensor_msgs__msg__Image__init(&image);
    image.header.stamp.sec = 1;
    rosidl_runtime_c__String__assign(&image.header.frame_id, "camera");
    image.height = kHeight;
    image.width = kWidth;
    rosidl_runtime_c__String__assign(&image.encoding, "rgb8");
    image.step = kWidth * 3;
    rosidl_runtime_c__uint8__Sequence__init(&image.data, kImageBytes);
    std::memcpy(image.data.data, Pixels().data(), kImageBytes);
  }
  ~ImageMessage() { sensor_msgs__msg__Image__fini(&image); }
  sensor_msgs__msg__Image image;
};

// ---------------------------------------------------------------------------------------------
// Raw image, writing and reading.

void BM_ImageMemcpy(benchmark::State& state) {
  const std::string& source = Pixels();
  std::vector<uint8_t> target(kImageBytes, 1);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), kImageBytes);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kImageBytes);
}
BENCHMARK(BM_ImageMemcpy);

// memcpy into a block allocated for the copy and freed after it, as a message's storage is.
void BM_ImageMemcpyFreshBlock(benchmark::State& state) {
  const std::string& source = Pixels();
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> target(new uint8_t[kImageBytes]);
    std::memcpy(target.get(), source.data(), kImageBytes);
    benchmark::DoNotOptimize(target.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kImageBytes);
}
BENCHMARK(BM_ImageMemcpyFreshBlock);

// Into a vector whose capacity is kept between messages.
void BM_ImageSerialize(benchmark::State& state) {
  const rosidl_message_type_support_t* type = ImageType();
  ImageMessage message;
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    Serialize(&message.image, type, out);
    benchmark::DoNotOptimize(out.data());
  }
  if (out.size() < kImageBytes) state.SkipWithError("the image was not written");
  state.SetBytesProcessed(state.iterations() * kImageBytes);
}
BENCHMARK(BM_ImageSerialize);

// Into a new vector per message with 4096 bytes reserved, as the subscription worker does.
void BM_ImageSerializeFreshVector(benchmark::State& state) {
  const rosidl_message_type_support_t* type = ImageType();
  ImageMessage message;
  std::size_t written = 0;
  for (auto _ : state) {
    std::vector<uint8_t> out;
    out.reserve(4096);
    Serialize(&message.image, type, out);
    written = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  if (written < kImageBytes) state.SkipWithError("the image was not written");
  state.SetBytesProcessed(state.iterations() * kImageBytes);
}
BENCHMARK(BM_ImageSerializeFreshVector);

// Into a structure prepared by init and released by fini per message, as the node does.
void BM_ImageUnserializeRaw(benchmark::State& state) {
  const rosidl_message_type_support_t* type = RawImageType();
  ImageMessage message;
  std::vector<uint8_t> bytes;
  Serialize(&message.image, ImageType(), bytes);
  bool ok = true;
  for (auto _ : state) {
    sensor_msgs__msg__Image image;
    sensor_msgs__msg__Image__init(&image);
    ok = Unserialize(&image, type, bytes) && image.data.size == kImageBytes && ok;
    benchmark::DoNotOptimize(image.data.data);
    sensor_msgs__msg__Image__fini(&image);
  }
  if (!ok) state.SkipWithError("the image was not read");
  state.SetBytesProcessed(state.iterations() * kImageBytes);
}
BENCHMARK(BM_ImageUnserializeRaw);

// ---------------------------------------------------------------------------------------------
// A small message: geometry_msgs/PoseStamped.

struct PoseMessage {
  PoseMessage() {
    geometry_msgs__msg__PoseStamped__init(&pose);
    pose.header.stamp.sec = 1700000000;
    pose.header.stamp.nanosec = 123456789;
    rosidl_runtime_c__String__assign(&pose.header.frame_id, "map");
    pose.pose.position.x = 1.5;
    pose.pose.position.y = -2.25;
    pose.pose.position.z = 0.125;
    pose.pose.orientation.w = 1.0;
  }
  ~PoseMessage() { geometry_msgs__msg__PoseStamped__fini(&pose); }
  geometry_msgs__msg__PoseStamped pose;
};

inline void Put(std::vector<uint8_t>& out, const void* value, std::size_t n) {
  const uint8_t* first = static_cast<const uint8_t*>(value);
  out.insert(out.end(), first, first + n);
}

// What a developer would write for this one type, with the same vector handling.
void HandEncodePose(const geometry_msgs__msg__PoseStamped& p, std::vector<uint8_t>& out) {
  Put(out, &p.header.stamp.sec, 4);
  Put(out, &p.header.stamp.nanosec, 4);
  const uint32_t length = static_cast<uint32_t>(p.header.frame_id.size);
  Put(out, &length, 4);
  Put(out, p.header.frame_id.data, length);
  const double values[7] = {p.pose.position.x,    p.pose.position.y,    p.pose.position.z,
                            p.pose.orientation.x, p.pose.orientation.y, p.pose.orientation.z,
                            p.pose.orientation.w};
  Put(out, values, sizeof(values));
}

bool HandDecodePose(const std::vector<uint8_t>& in, geometry_msgs__msg__PoseStamped* p) {
  const uint8_t* data = in.data();
  std::size_t left = in.size();
  if (left < 12) return false;
  std::memcpy(&p->header.stamp.sec, data, 4);
  std::memcpy(&p->header.stamp.nanosec, data + 4, 4);
  uint32_t length;
  std::memcpy(&length, data + 8, 4);
  data += 12;
  left -= 12;
  if (left < length) return false;
  if (!rosidl_runtime_c__String__assignn(&p->header.frame_id, reinterpret_cast<const char*>(data),
                                         length)) {
    return false;
  }
  data += length;
  left -= length;
  if (left < 56) return false;
  double values[7];
  std::memcpy(values, data, sizeof(values));
  p->pose.position.x = values[0];
  p->pose.position.y = values[1];
  p->pose.position.z = values[2];
  p->pose.orientation.x = values[3];
  p->pose.orientation.y = values[4];
  p->pose.orientation.z = values[5];
  p->pose.orientation.w = values[6];
  return true;
}

void BM_PoseHandEncode(benchmark::State& state) {
  PoseMessage message;
  std::size_t written = 0;
  for (auto _ : state) {
    std::vector<uint8_t> out;
    out.reserve(4096);
    HandEncodePose(message.pose, out);
    written = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  std::vector<uint8_t> generic;
  Serialize(&message.pose, PoseType(), generic);
  std::vector<uint8_t> hand;
  HandEncodePose(message.pose, hand);
  if (written == 0 || hand != generic) state.SkipWithError("hand-written bytes differ");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoseHandEncode);

void BM_PoseSerialize(benchmark::State& state) {
  const rosidl_message_type_support_t* type = PoseType();  // callers hold the handle
  PoseMessage message;
  std::size_t written = 0;
  for (auto _ : state) {
    std::vector<uint8_t> out;
    out.reserve(4096);
    Serialize(&message.pose, type, out);
    written = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  if (written != 71) state.SkipWithError("the pose was not written");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoseSerialize);

void BM_PoseHandDecode(benchmark::State& state) {
  PoseMessage message;
  std::vector<uint8_t> bytes;
  Serialize(&message.pose, PoseType(), bytes);
  bool ok = true;
  for (auto _ : state) {
    geometry_msgs__msg__PoseStamped pose;
    geometry_msgs__msg__PoseStamped__init(&pose);
    ok = HandDecodePose(bytes, &pose) && ok;
    benchmark::DoNotOptimize(pose.pose.orientation.w);
    geometry_msgs__msg__PoseStamped__fini(&pose);
  }
  if (!ok) state.SkipWithError("the pose was not read");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoseHandDecode);

void BM_PoseUnserialize(benchmark::State& state) {
  const rosidl_message_type_support_t* type = PoseType();
  PoseMessage message;
  std::vector<uint8_t> bytes;
  Serialize(&message.pose, PoseType(), bytes);
  bool ok = true;
  for (auto _ : state) {
    geometry_msgs__msg__PoseStamped pose;
    geometry_msgs__msg__PoseStamped__init(&pose);
    ok = Unserialize(&pose, type, bytes) && pose.pose.orientation.w == 1.0 && ok;
    benchmark::DoNotOptimize(pose.pose.orientation.w);
    geometry_msgs__msg__PoseStamped__fini(&pose);
  }
  if (!ok) state.SkipWithError("the pose was not read");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoseUnserialize);

// ---------------------------------------------------------------------------------------------
// Inflating the image.

const std::vector<uint8_t>& Packed(int level) {
  static std::map<int, std::vector<uint8_t>> packed;
  auto& entry = packed[level];
  if (entry.empty()) {
    entry = codec_test::Compress(Pixels().data(), kImageBytes, codec_test::Wrapper::ZLIB, level);
  }
  return entry;
}

void BM_InflateRawZlib(benchmark::State& state) {
  const std::vector<uint8_t>& packed = Packed(static_cast<int>(state.range(0)));
  std::vector<uint8_t> target(kImageBytes);
  bool ok = true;
  for (auto _ : state) {
    z_stream z{};
    inflateInit2(&z, 15 + 32);
    z.next_in = const_cast<Bytef*>(packed.data());
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = target.data();
    z.avail_out = static_cast<uInt>(target.size());
    ok = inflate(&z, Z_FINISH) == Z_STREAM_END && ok;
    inflateEnd(&z);
    benchmark::DoNotOptimize(target.data());
  }
  if (!ok || std::memcmp(target.data(), Pixels().data(), kImageBytes) != 0) {
    state.SkipWithError("zlib did not inflate the image");
  }
  state.SetBytesProcessed(state.iterations() * kImageBytes);
}
BENCHMARK(BM_InflateRawZlib)->Arg(1)->Arg(6);

void BM_InflateGzipDecompress(benchmark::State& state) {
  const std::vector<uint8_t>& packed = Packed(static_cast<int>(state.range(0)));
  std::size_t produced = 0;
  for (auto _ : state) {
    std::string pixels =
        gzip::decompress(reinterpret_cast<const char*>(packed.data()), packed.size());
    produced = pixels.size();
    benchmark::DoNotOptimize(pixels.data());
  }
  if (produced != kImageBytes) state.SkipWithError("the image was not inflated");
  state.SetBytesProcessed(state.iterations() * kImageBytes);
}
BENCHMARK(BM_InflateGzipDecompress)->Arg(1)->Arg(6);

// libdeflate alone into a buffer of the known size: the fastest inflate there is here.
void BM_InflateLibdeflate(benchmark::State& state) {
  const std::vector<uint8_t>& packed = Packed(static_cast<int>(state.range(0)));
  std::vector<uint8_t> target(kImageBytes);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  bool ok = d != nullptr;
  for (auto _ : state) {
    std::size_t out = 0;
    ok = libdeflate_zlib_decompress(d, packed.data(), packed.size(), target.data(), target.size(),
                                    &out) == LIBDEFLATE_SUCCESS &&
         out == kImageBytes && ok;
    benchmark::DoNotOptimize(target.data());
  }
  libdeflate_free_decompressor(d);
  if (!ok || std::memcmp(target.data(), Pixels().data(), kImageBytes) != 0) {
    state.SkipWithError("libdeflate did not inflate the image");
  }
  state.SetBytesProcessed(state.iterations() * kImageBytes);
}
BENCHMARK(BM_InflateLibdeflate)->Arg(1)->Arg(6);

// The bridge's inflater into the declared size; range(1) picks the engine.
void BM_InflateExact(benchmark::State& state) {
  const std::vector<uint8_t>& packed = Packed(static_cast<int>(state.range(0)));
  const gzip::Engine engine = state.range(1) == 0 ? gzip::Engine::FAST : gzip::Engine::ZLIB;
  std::vector<uint8_t> target(kImageBytes);
  bool ok = true;
  for (auto _ : state) {
    try {
      gzip::InflateExact(target.data(), kImageBytes, reinterpret_cast<const char*>(packed.data()),
                         packed.size(), engine);
    } catch (const std::exception&) {
      ok = false;
    }
    benchmark::DoNotOptimize(target.data());
  }
  if (!ok || std::memcmp(target.data(), Pixels().data(), kImageBytes) != 0) {
    state.SkipWithError("the image was not inflated");
  }
  state.SetBytesProcessed(state.iterations() * kImageBytes);
}
BENCHMARK(BM_InflateExact)
    ->ArgNames({"level", "zlib"})
    ->Args({1, 0})
    ->Args({6, 0})
    ->Args({1, 1})
    ->Args({6, 1});

// A compressed sensor_msgs/Image in the bridge byte format, as the link hands it over.
const std::vector<uint8_t>& CompressedImageBytes(int level) {
  static std::map<int, std::vector<uint8_t>> bytes;
  auto& entry = bytes[level];
  if (entry.empty()) {
    const std::vector<uint8_t>& packed = Packed(level);
    ImageMessage message;
    rosidl_runtime_c__uint8__Sequence__fini(&message.image.data);
    rosidl_runtime_c__uint8__Sequence__init(&message.image.data, packed.size());
    std::memcpy(message.image.data.data, packed.data(), packed.size());
    Serialize(&message.image, ImageType(), entry);
  }
  return entry;
}

// The bridge's decode of a compressed Image: read straight from the bytes it was handed, the
// data inflated into the message's sequence, sized once from height * step.
void BM_ImageUnserializeInflating(benchmark::State& state) {
  const rosidl_message_type_support_t* type = ImageType();
  const std::vector<uint8_t>& bytes = CompressedImageBytes(static_cast<int>(state.range(0)));
  bool ok = true;
  for (auto _ : state) {
    sensor_msgs__msg__Image image;
    sensor_msgs__msg__Image__init(&image);
    ok = Unserialize(&image, type, bytes) && image.data.size == kImageBytes && ok;
    benchmark::DoNotOptimize(image.data.data);
    sensor_msgs__msg__Image__fini(&image);
  }
  if (!ok) state.SkipWithError("the image was not read");
  state.SetBytesProcessed(state.iterations() * kImageBytes);
}
BENCHMARK(BM_ImageUnserializeInflating)->Arg(1)->Arg(6);

// The previous decode path, step by step: the reader pump copied the protobuf bytes into a
// vector, zlib inflated into a string grown (and zero-filled) by twice the input per pass, and
// the string was copied into the message's sequence. The other members are read as today.
void BM_ImageDecodePrevious(benchmark::State& state) {
  const rosidl_message_type_support_t* raw_type = RawImageType();
  const std::vector<uint8_t>& bytes = CompressedImageBytes(static_cast<int>(state.range(0)));
  const std::size_t packed_size = Packed(static_cast<int>(state.range(0))).size();
  const std::string wire(bytes.begin(), bytes.end());  // the protobuf message's bytes
  bool ok = true;
  for (auto _ : state) {
    const std::vector<uint8_t> copy(wire.begin(), wire.end());
    sensor_msgs__msg__Image image;
    sensor_msgs__msg__Image__init(&image);
    // Everything before the data count: the header, height, width, encoding, ... step.
    const std::size_t data_at = copy.size() - packed_size;
    std::vector<uint8_t> head(copy.begin(), copy.begin() + (data_at - 4));
    head.insert(head.end(), 4, 0);  // an empty data member in place of the data's count
    ok = Unserialize(&image, raw_type, head) && ok;
    const std::string inflated =
        gzip::decompress(reinterpret_cast<const char*>(copy.data() + data_at), packed_size);
    rosidl_runtime_c__uint8__Sequence__fini(&image.data);
    ok = rosidl_runtime_c__uint8__Sequence__init(&image.data, inflated.size()) && ok;
    std::memcpy(image.data.data, inflated.data(), inflated.size());
    ok = image.data.size == kImageBytes && image.height == kHeight && ok;
    benchmark::DoNotOptimize(image.data.data);
    sensor_msgs__msg__Image__fini(&image);
  }
  if (!ok) state.SkipWithError("the image was not read");
  state.SetBytesProcessed(state.iterations() * kImageBytes);
}
BENCHMARK(BM_ImageDecodePrevious)->Arg(1)->Arg(6);

// ---------------------------------------------------------------------------------------------

// Keeps each benchmark's median CPU time per iteration (or its single run's, without
// repetitions) for the ratio table.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") medians[name] = run.GetAdjustedCPUTime() * 1e-9;
      } else {
        singles[name] = run.GetAdjustedCPUTime() * 1e-9;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const double* Find(const std::string& name) const {
    auto median = medians.find(name);
    if (median != medians.end()) return &median->second;
    auto single = singles.find(name);
    return single != singles.end() ? &single->second : nullptr;
  }

 private:
  std::map<std::string, double> medians;
  std::map<std::string, double> singles;
};

}  // namespace

int main(int argc, char** argv) {
  // The machine is shared: by default every benchmark runs five times, candidates and baselines
  // interleaved at random, and the ratios compare medians. Flags given on the command line win.
  std::vector<char*> args = {argv[0]};
  char repetitions[] = "--benchmark_repetitions=5";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char min_time[] = "--benchmark_min_time=0.2";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.end(), {repetitions, interleave, min_time, aggregates});
  args.insert(args.end(), argv + 1, argv + argc);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  struct Pair {
    const char* candidate;
    const char* baseline;
    double goal;
  } pairs[] = {
      {"BM_ImageSerialize", "BM_ImageMemcpy", 0.8},
      {"BM_ImageSerializeFreshVector", "BM_ImageMemcpyFreshBlock", 0.8},
      {"BM_ImageSerializeFreshVector", "BM_ImageMemcpy", 0.8},
      {"BM_ImageUnserializeRaw", "BM_ImageMemcpyFreshBlock", 0.8},
      {"BM_ImageUnserializeRaw", "BM_ImageMemcpy", 0.8},
      {"BM_PoseSerialize", "BM_PoseHandEncode", 0.5},
      {"BM_PoseUnserialize", "BM_PoseHandDecode", 0.5},
      {"BM_PoseUnserialize", "BM_PoseHandEncode", 0.5},
      {"BM_InflateGzipDecompress/1", "BM_InflateRawZlib/1", 0.9},
      {"BM_InflateGzipDecompress/6", "BM_InflateRawZlib/6", 0.9},
      // The inflater into the declared size: beside raw zlib, and beside libdeflate alone.
      {"BM_InflateExact/level:1/zlib:0", "BM_InflateRawZlib/1", 1.0},
      {"BM_InflateExact/level:6/zlib:0", "BM_InflateRawZlib/6", 1.0},
      {"BM_InflateExact/level:1/zlib:0", "BM_InflateLibdeflate/1", 0.9},
      {"BM_InflateExact/level:6/zlib:0", "BM_InflateLibdeflate/6", 0.9},
      {"BM_InflateExact/level:6/zlib:1", "BM_InflateRawZlib/6", 0.9},
      {"BM_InflateLibdeflate/6", "BM_InflateRawZlib/6", 1.0},
      // Decode CPU per frame: the goal is at most 0.6 of the previous path's.
      {"BM_ImageUnserializeInflating/1", "BM_ImageDecodePrevious/1", 1 / 0.6},
      {"BM_ImageUnserializeInflating/6", "BM_ImageDecodePrevious/6", 1 / 0.6},
      {"BM_ImageUnserializeInflating/6", "BM_InflateLibdeflate/6", 0.9},
  };
  std::printf("\nratio = baseline time / candidate time (above 1: the candidate is faster)\n");
  std::printf("%-32s %-28s %10s %10s %7s %5s\n", "candidate", "baseline", "cand/iter", "base/iter",
              "ratio", "goal");
  for (const Pair& pair : pairs) {
    const double* candidate = reporter.Find(pair.candidate);
    const double* baseline = reporter.Find(pair.baseline);
    if (candidate == nullptr || baseline == nullptr) continue;
    const double ratio = *baseline / *candidate;
    std::printf("%-32s %-28s %8.3fus %8.3fus %7.2f %5.2f %s\n", pair.candidate, pair.baseline,
                *candidate * 1e6, *baseline * 1e6, ratio, pair.goal,
                ratio >= pair.goal ? "met" : "MISSED");
  }
  benchmark::Shutdown();
  return 0;
}
