// Reads into a structure that earlier reads filled, as the publishers do with one structure per
// frame: every member holds the new message, and a primitive sequence keeps its storage when it
// has room for the new count (no allocation, nothing new to fault in), else gets new storage.

#include <gtest/gtest.h>
#include <rosidl_runtime_c/primitives_sequence_functions.h>

#include <string>
#include <vector>

#include "codec/reader.h"
#include "codec_helpers.h"
#include "kavro_test_msgs/msg/detail/unbounded_sequences__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/unbounded_sequences.h"
#include "sensor_msgs/msg/detail/image__rosidl_typesupport_introspection_c.h"
#include "sensor_msgs/msg/image.h"
#include "zlib_helpers.h"

namespace {

using codec_test::Bytes;

// A sensor_msgs/Image in the bridge byte format: `rows` rows of 60 rgb8 bytes, frame `frame`.
struct Frame {
  std::string frame;
  uint32_t rows;
  std::string pixels;
  std::vector<uint8_t> bytes;
};
Frame ImageFrame(const std::string& frame, uint32_t rows) {
  Frame f{frame, rows, codec_test::ImagePattern(20, rows), {}};
  const std::vector<uint8_t> packed = codec_test::Compress(f.pixels, codec_test::Wrapper::ZLIB);
  f.bytes = Bytes()
                .raw(std::vector<uint8_t>(8, 0))  // stamp
                .str(frame)
                .u32(rows)
                .u32(20)
                .str("rgb8")
                .hex("00")
                .u32(60)
                .u32(static_cast<uint32_t>(packed.size()))
                .raw(packed)
                .bytes;
  return f;
}

// The pixels of one frame after another into one structure: fewer rows keep the storage, more
// rows get new storage; each read leaves exactly the frame it read.
TEST(ReaderReuse, AnImageStructureReadAgainHoldsTheNewFrameInItsOldStorage) {
  const rosidl_message_type_support_t* type = CODEC_TYPE(sensor_msgs, Image);
  struct Step {
    Frame frame;
    bool same_storage;  // as the read before
  };
  const Step steps[] = {
      {ImageFrame("first frame", 10), false},
      {ImageFrame("b", 10), true},
      {ImageFrame("smaller", 4), true},
      {ImageFrame("larger again", 12), false},
  };
  codec_test::Instance message(type);
  auto* image = message.as<sensor_msgs__msg__Image>();
  const uint8_t* storage = nullptr;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.frame.frame);
    std::string reason;
    ASSERT_TRUE(
        Unserialize(message.get(), type, step.frame.bytes.data(), step.frame.bytes.size(), &reason))
        << reason;
    EXPECT_EQ(std::string(image->header.frame_id.data), step.frame.frame);
    EXPECT_EQ(image->height, step.frame.rows);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image->data.data), image->data.size),
              step.frame.pixels);
    if (storage != nullptr) {
      EXPECT_EQ(image->data.data == storage, step.same_storage);
    }
    storage = image->data.data;
  }
}

// Sequences of every width read again: the counts are the new ones, and so are the values.
TEST(ReaderReuse, SequencesReadAgainHoldOnlyTheNewElements) {
  const rosidl_message_type_support_t* type = CODEC_TYPE(kavro_test_msgs, UnboundedSequences);
  // bool, float32, float64, int8, uint8, int16, uint16, int32, uint32, int64, uint64 and string
  // sequences; all empty but the float32 one (`floats`) and the uint64 one (`wide`).
  const auto encode = [](const std::vector<float>& floats, const std::vector<uint64_t>& wide) {
    Bytes b;
    b.u32(0);
    b.u32(static_cast<uint32_t>(floats.size()));
    for (float v : floats) b.put(v);
    for (int k = 0; k < 8; ++k) b.u32(0);  // float64 to int64
    b.u32(static_cast<uint32_t>(wide.size()));
    for (uint64_t v : wide) b.put(v);
    b.u32(0);
    return b.bytes;
  };
  struct Step {
    std::vector<float> floats;
    std::vector<uint64_t> wide;
  };
  const Step steps[] = {
      {{1, 2, 3, 4}, {10, 20, 30}},
      {{5, 6}, {}},
      {{7, 8, 9, 10, 11, 12}, {40}},
  };
  codec_test::Instance message(type);
  auto* m = message.as<kavro_test_msgs__msg__UnboundedSequences>();
  for (const Step& step : steps) {
    const std::vector<uint8_t> bytes = encode(step.floats, step.wide);
    std::string reason;
    ASSERT_TRUE(Unserialize(message.get(), type, bytes.data(), bytes.size(), &reason)) << reason;
    EXPECT_EQ(
        std::vector<float>(m->float32_values.data, m->float32_values.data + m->float32_values.size),
        step.floats);
    EXPECT_EQ(
        std::vector<uint64_t>(m->uint64_values.data, m->uint64_values.data + m->uint64_values.size),
        step.wide);
  }
}

}  // namespace
