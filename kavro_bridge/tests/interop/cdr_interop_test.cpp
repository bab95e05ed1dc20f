// The CDR codec against Cyclone DDS's own encoder and decoder for types compiled by idlc:
// samples written with the idlc type are decoded by kavro_cdr, and kavro_cdr's bytes are
// written raw and read back through the idlc type. Both sides check every field against the
// seeded pattern, so neither trusts the other's encoder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dds/ddsi/ddsi_serdata.h"
#include "dds/ddsrt/iovec.h"
#include "interop.h"
#include "interop_dds.h"
#include "kavro_cdr/cdr.hpp"
#include "kavro_introspection/message.h"
#include "pattern.h"
#include "rosidl_runtime_c/primitives_sequence_functions.h"
#include "rosidl_runtime_c/string_functions.h"
#include "sensor_msgs/msg/detail/image__rosidl_typesupport_introspection_c.h"
#include "sensor_msgs/msg/image.h"
#include "std_msgs/msg/detail/string__rosidl_typesupport_introspection_c.h"
#include "std_msgs/msg/string.h"
#include "std_srvs/srv/detail/set_bool__rosidl_typesupport_introspection_c.h"
#include "std_srvs/srv/set_bool.h"

namespace {

using Members = rosidl_typesupport_introspection_c__MessageMembers;

const Members* members(const rosidl_message_type_support_t* ts) {
  return static_cast<const Members*>(ts->data);
}

const Members* string_members() {
  return members(ROSIDL_TYPESUPPORT_INTERFACE__MESSAGE_SYMBOL_NAME(
      rosidl_typesupport_introspection_c, std_msgs, msg, String)());
}
const Members* image_members() {
  return members(ROSIDL_TYPESUPPORT_INTERFACE__MESSAGE_SYMBOL_NAME(
      rosidl_typesupport_introspection_c, sensor_msgs, msg, Image)());
}
const Members* request_members() {
  return members(ROSIDL_TYPESUPPORT_INTERFACE__MESSAGE_SYMBOL_NAME(
      rosidl_typesupport_introspection_c, std_srvs, srv, SetBool_Request)());
}
const Members* response_members() {
  return members(ROSIDL_TYPESUPPORT_INTERFACE__MESSAGE_SYMBOL_NAME(
      rosidl_typesupport_introspection_c, std_srvs, srv, SetBool_Response)());
}

// A rosidl message of any type, initialised and finalised by its table's functions.
using RosMsg = kavro_introspection::Message;

// One idlc-typed topic with a writer and a reader in a participant of the test's own domain.
class TypedTopic {
 public:
  TypedTopic(dds_entity_t participant, const dds_topic_descriptor_t* desc, const char* name) {
    dds_qos_t* qos = kavro_interop_qos();
    topic_ = dds_create_topic(participant, desc, name, qos, nullptr);
    writer_ = dds_create_writer(participant, topic_, qos, nullptr);
    reader_ = dds_create_reader(participant, topic_, qos, nullptr);
    dds_delete_qos(qos);
  }
  bool ok() const { return topic_ > 0 && writer_ > 0 && reader_ > 0; }
  dds_entity_t writer() const { return writer_; }

  // The CDR bytes of the next sample, taken without deserialising it. Keeps the serdata so its
  // sertype can build samples from raw bytes later.
  std::vector<uint8_t> take_cdr() {
    ddsi_serdata* sd = nullptr;
    dds_sample_info_t info;
    if (!wait_for_data() || dds_takecdr(reader_, &sd, 1, &info, DDS_ANY_STATE) != 1) return {};
    std::vector<uint8_t> bytes(ddsi_serdata_size(sd));
    ddsi_serdata_to_ser(sd, 0, bytes.size(), bytes.data());
    if (last_ != nullptr) ddsi_serdata_unref(last_);
    last_ = sd;
    return bytes;
  }

  // Writes raw CDR bytes (encapsulation header included) through the topic's own sertype,
  // which checks them against the idlc type on the way in.
  bool write_cdr(const std::vector<uint8_t>& bytes) {
    if (last_ == nullptr) return false;
    ddsrt_iovec_t iov;
    iov.iov_base = const_cast<uint8_t*>(bytes.data());
    iov.iov_len = static_cast<ddsrt_iov_len_t>(bytes.size());
    ddsi_serdata* sd = ddsi_serdata_from_ser_iov(last_->type, SDK_DATA, 1, &iov, bytes.size());
    if (sd == nullptr) return false;
    return dds_writecdr(writer_, sd) == DDS_RETCODE_OK;
  }

  // Takes the next sample into `sample` (the idlc type) and returns true if one came.
  bool take(void* sample) {
    void* samples[1] = {sample};
    dds_sample_info_t info;
    return wait_for_data() && dds_take(reader_, samples, &info, 1, 1) == 1 && info.valid_data;
  }

  ~TypedTopic() {
    if (last_ != nullptr) ddsi_serdata_unref(last_);
  }

 private:
  bool wait_for_data() {
    const dds_entity_t ws = dds_create_waitset(dds_get_participant(reader_));
    const dds_entity_t rc = dds_create_readcondition(reader_, DDS_ANY_STATE);
    dds_waitset_attach(ws, rc, 0);
    const bool got = dds_waitset_wait(ws, nullptr, 0, DDS_SECS(5)) > 0;
    dds_delete(rc);
    dds_delete(ws);
    return got;
  }

  dds_entity_t topic_ = 0;
  dds_entity_t writer_ = 0;
  dds_entity_t reader_ = 0;
  ddsi_serdata* last_ = nullptr;
};

class CdrInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    participant_ = kavro_interop_participant();
    ASSERT_GT(participant_, 0) << dds_strretcode(participant_);
  }
  void TearDown() override {
    if (participant_ > 0) dds_delete(participant_);
  }
  dds_entity_t participant_ = 0;
};

void expect_header(const std::vector<uint8_t>& bytes) {
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(bytes[0], 0x00);
  EXPECT_EQ(bytes[1], 0x01) << "little-endian XCDR1";
}

TEST_F(CdrInterop, StringBothWays) {
  TypedTopic t(participant_, &std_msgs_msg_dds__String__desc, "rt/kavro_interop/cdr_string");
  ASSERT_TRUE(t.ok());
  char expected[KAVRO_INTEROP_STRING_MAX];

  // idlc writer -> kavro_cdr decode
  kavro_interop_string(11, expected);
  std_msgs_msg_dds__String_ out = {expected};
  ASSERT_EQ(dds_write(t.writer(), &out), DDS_RETCODE_OK);
  const std::vector<uint8_t> bytes = t.take_cdr();
  expect_header(bytes);
  RosMsg got(string_members());
  ASSERT_TRUE(kavro_cdr::decode(bytes.data(), bytes.size(), got.as<void>(), string_members()));
  EXPECT_EQ(std::string(got.as<std_msgs__msg__String>()->data.data), expected);

  // kavro_cdr encode -> idlc reader
  kavro_interop_string(12, expected);
  RosMsg mine(string_members());
  ASSERT_TRUE(rosidl_runtime_c__String__assign(&mine.as<std_msgs__msg__String>()->data, expected));
  std::vector<uint8_t> encoded;
  ASSERT_TRUE(kavro_cdr::encode(mine.as<void>(), string_members(), encoded));
  ASSERT_TRUE(t.write_cdr(encoded));
  std_msgs_msg_dds__String_ in = {nullptr};
  ASSERT_TRUE(t.take(&in));
  ASSERT_NE(in.data, nullptr);
  EXPECT_STREQ(in.data, expected);
  std_msgs_msg_dds__String__free(&in, DDS_FREE_CONTENTS);
}

// Fills and checks the idlc and rosidl forms of one pattern image.
void fill_idlc_image(sensor_msgs_msg_dds__Image_* m, uint32_t seed, uint32_t w, uint32_t h,
                     std::vector<uint8_t>& pixels, std::string& frame) {
  const kavro_interop_image_meta meta = kavro_interop_image(seed, w, h);
  frame = meta.frame_id;
  pixels.resize(static_cast<size_t>(meta.step) * h);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = kavro_interop_pixel(seed, i);
  m->header.stamp.sec = meta.sec;
  m->header.stamp.nanosec = meta.nanosec;
  m->header.frame_id = const_cast<char*>(frame.c_str());
  m->height = meta.height;
  m->width = meta.width;
  m->encoding = const_cast<char*>(meta.encoding);
  m->is_bigendian = meta.is_bigendian;
  m->step = meta.step;
  m->data._buffer = pixels.data();
  m->data._length = m->data._maximum = static_cast<uint32_t>(pixels.size());
  m->data._release = false;
}

void expect_ros_image(sensor_msgs__msg__Image* m, uint32_t seed, uint32_t w, uint32_t h) {
  const kavro_interop_image_meta meta = kavro_interop_image(seed, w, h);
  EXPECT_EQ(m->header.stamp.sec, meta.sec);
  EXPECT_EQ(m->header.stamp.nanosec, meta.nanosec);
  EXPECT_STREQ(m->header.frame_id.data, meta.frame_id);
  EXPECT_EQ(m->height, meta.height);
  EXPECT_EQ(m->width, meta.width);
  EXPECT_STREQ(m->encoding.data, meta.encoding);
  EXPECT_EQ(m->is_bigendian, meta.is_bigendian);
  EXPECT_EQ(m->step, meta.step);
  const size_t n = static_cast<size_t>(meta.step) * h;
  ASSERT_EQ(m->data.size, n);
  EXPECT_EQ(kavro_interop_pixels_check(seed, m->data.data, n), n) << "first differing pixel byte";
}

TEST_F(CdrInterop, ImageBothWays) {
  TypedTopic t(participant_, &sensor_msgs_msg_dds__Image__desc, "rt/kavro_interop/cdr_image");
  ASSERT_TRUE(t.ok());
  struct Size {
    uint32_t w, h;
  };
  // An odd geometry leaves the pixel count unaligned; a full HD frame is the size that matters.
  for (const Size s : {Size{5, 3}, Size{1920, 1080}}) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    sensor_msgs_msg_dds__Image_ out;
    std::vector<uint8_t> pixels;
    std::string frame;
    fill_idlc_image(&out, 21, s.w, s.h, pixels, frame);
    ASSERT_EQ(dds_write(t.writer(), &out), DDS_RETCODE_OK);
    const std::vector<uint8_t> bytes = t.take_cdr();
    expect_header(bytes);
    RosMsg got(image_members());
    ASSERT_TRUE(kavro_cdr::decode(bytes.data(), bytes.size(), got.as<void>(), image_members()));
    expect_ros_image(got.as<sensor_msgs__msg__Image>(), 21, s.w, s.h);

    // Re-encode the decoded frame with a new seed's contents and read it through idlc.
    RosMsg mine(image_members());
    auto* m = mine.as<sensor_msgs__msg__Image>();
    const kavro_interop_image_meta meta = kavro_interop_image(22, s.w, s.h);
    m->header.stamp.sec = meta.sec;
    m->header.stamp.nanosec = meta.nanosec;
    ASSERT_TRUE(rosidl_runtime_c__String__assign(&m->header.frame_id, meta.frame_id));
    m->height = meta.height;
    m->width = meta.width;
    ASSERT_TRUE(rosidl_runtime_c__String__assign(&m->encoding, meta.encoding));
    m->is_bigendian = meta.is_bigendian;
    m->step = meta.step;
    const size_t n = static_cast<size_t>(meta.step) * s.h;
    ASSERT_TRUE(rosidl_runtime_c__uint8__Sequence__init(&m->data, n));
    for (size_t i = 0; i < n; ++i) m->data.data[i] = kavro_interop_pixel(22, i);
    std::vector<uint8_t> encoded;
    ASSERT_TRUE(kavro_cdr::encode(m, image_members(), encoded));
    ASSERT_TRUE(t.write_cdr(encoded));
    sensor_msgs_msg_dds__Image_ in;
    std::memset(&in, 0, sizeof in);
    ASSERT_TRUE(t.take(&in));
    EXPECT_EQ(in.header.stamp.sec, meta.sec);
    EXPECT_EQ(in.header.stamp.nanosec, meta.nanosec);
    EXPECT_STREQ(in.header.frame_id, meta.frame_id);
    EXPECT_EQ(in.height, meta.height);
    EXPECT_EQ(in.width, meta.width);
    EXPECT_STREQ(in.encoding, meta.encoding);
    EXPECT_EQ(in.is_bigendian, meta.is_bigendian);
    EXPECT_EQ(in.step, meta.step);
    ASSERT_EQ(in.data._length, n);
    EXPECT_EQ(kavro_interop_pixels_check(22, in.data._buffer, n), n) << "first differing pixel";
    sensor_msgs_msg_dds__Image__free(&in, DDS_FREE_CONTENTS);
  }
}

TEST_F(CdrInterop, ServiceSamplesCarryTheHeader) {
  TypedTopic rq(participant_, &std_srvs_srv_dds__SetBool_Request__desc,
                "rq/kavro_interop/set_flagRequest");
  TypedTopic rr(participant_, &std_srvs_srv_dds__SetBool_Response__desc,
                "rr/kavro_interop/set_flagReply");
  ASSERT_TRUE(rq.ok() && rr.ok());

  // Request: idlc -> kavro_cdr.
  std_srvs_srv_dds__SetBool_Request_ req = {0x8877665544332211ull, 5, true};
  ASSERT_EQ(dds_write(rq.writer(), &req), DDS_RETCODE_OK);
  std::vector<uint8_t> bytes = rq.take_cdr();
  expect_header(bytes);
  RosMsg got_req(request_members());
  kavro_cdr::ServiceHeader h{0, 0};
  ASSERT_TRUE(
      kavro_cdr::decode(bytes.data(), bytes.size(), got_req.as<void>(), request_members(), &h));
  EXPECT_EQ(h.guid, req.client_guid);
  EXPECT_EQ(h.seq, req.sequence_number);
  EXPECT_TRUE(got_req.as<std_srvs__srv__SetBool_Request>()->data);

  // Reply: kavro_cdr -> idlc, answering the request as a peer service does.
  std_srvs_srv_dds__SetBool_Response_ seed_reply = {h.guid, h.seq, false, const_cast<char*>("")};
  ASSERT_EQ(dds_write(rr.writer(), &seed_reply), DDS_RETCODE_OK);  // gives the sertype
  ASSERT_FALSE(rr.take_cdr().empty());
  RosMsg reply(response_members());
  auto* r = reply.as<std_srvs__srv__SetBool_Response>();
  r->success = kavro_interop_setbool_success(1);
  char text[64];
  kavro_interop_setbool_message(1, h.seq, text, sizeof text);
  ASSERT_TRUE(rosidl_runtime_c__String__assign(&r->message, text));
  std::vector<uint8_t> encoded;
  ASSERT_TRUE(kavro_cdr::encode(r, response_members(), encoded, &h));
  ASSERT_TRUE(rr.write_cdr(encoded));
  std_srvs_srv_dds__SetBool_Response_ in;
  std::memset(&in, 0, sizeof in);
  ASSERT_TRUE(rr.take(&in));
  EXPECT_EQ(in.client_guid, req.client_guid);
  EXPECT_EQ(in.sequence_number, req.sequence_number);
  EXPECT_EQ(in.success, false);
  EXPECT_STREQ(in.message, text);
  std_srvs_srv_dds__SetBool_Response__free(&in, DDS_FREE_CONTENTS);
}

TEST_F(CdrInterop, CycloneRefusesWhatKavroRefuses) {
  // A sample cut inside the string: Cyclone's reader of the idlc type will not build it either,
  // and kavro_cdr says no, so neither side passes on half a sample.
  TypedTopic t(participant_, &std_msgs_msg_dds__String__desc, "rt/kavro_interop/cdr_cut");
  ASSERT_TRUE(t.ok());
  char text[KAVRO_INTEROP_STRING_MAX];
  kavro_interop_string(3, text);
  std_msgs_msg_dds__String_ out = {text};
  ASSERT_EQ(dds_write(t.writer(), &out), DDS_RETCODE_OK);
  std::vector<uint8_t> bytes = t.take_cdr();
  ASSERT_GT(bytes.size(), 12u);
  bytes.resize(bytes.size() - 8);
  RosMsg got(string_members());
  EXPECT_FALSE(kavro_cdr::decode(bytes.data(), bytes.size(), got.as<void>(), string_members()));
  EXPECT_FALSE(t.write_cdr(bytes));
}

}  // namespace
