// Tests of the YAML <-> message converter over the test interface package.

#include "yaml_message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "kavro_introspection/message.h"
#include "kavro_test_msgs/msg/bounded_sequences.h"
#include "kavro_test_msgs/msg/camera_frame.h"
#include "kavro_test_msgs/msg/compressed_image.h"
#include "kavro_test_msgs/msg/defaults.h"
#include "kavro_test_msgs/msg/detail/bounded_sequences__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/camera_frame__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/compressed_image__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/defaults__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/empty__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/enclosing_unsupported__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/fixed_arrays__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/image__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/nested__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/octet3__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/primitives__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/strings__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/unbounded_sequences__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/unsupported_char__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/unsupported_first__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/unsupported_long_double__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/unsupported_octet_array__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/unsupported_octet_sequence__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/unsupported_w_char__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/unsupported_w_string__rosidl_typesupport_introspection_c.h"
#if KAVRO_TEST_WIDE_KINDS  // not where the type support generators cannot compile it
#include "kavro_test_msgs/msg/detail/wide_kinds__rosidl_typesupport_introspection_c.h"
#endif
#include "kavro_test_msgs/msg/fixed_arrays.h"
#include "kavro_test_msgs/msg/image.h"
#include "kavro_test_msgs/msg/nested.h"
#include "kavro_test_msgs/msg/primitives.h"
#include "kavro_test_msgs/msg/strings.h"
#include "kavro_test_msgs/msg/unsupported_char.h"
#include "kavro_test_msgs/msg/unsupported_long_double.h"
#include "kavro_test_msgs/msg/unsupported_w_char.h"
#include "kavro_test_msgs/msg/unsupported_w_string.h"
#include "kavro_test_msgs/srv/all_shapes.h"
#include "kavro_test_msgs/srv/detail/all_shapes__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/srv/detail/image_query__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/srv/detail/no_fields__rosidl_typesupport_introspection_c.h"
#include "rosidl_typesupport_introspection_c/service_introspection.h"

namespace {

using kavro_yaml::MessageMembers;

#define MSG_TS(Name)                                                                    \
  ROSIDL_TYPESUPPORT_INTERFACE__MESSAGE_SYMBOL_NAME(rosidl_typesupport_introspection_c, \
                                                    kavro_test_msgs, msg, Name)         \
  ()
// The same for a service. The handle's data describes the request and the response together;
// request_of and response_of pick one of them.
#define SRV_TS(Name)                                                                    \
  ROSIDL_TYPESUPPORT_INTERFACE__SERVICE_SYMBOL_NAME(rosidl_typesupport_introspection_c, \
                                                    kavro_test_msgs, srv, Name)         \
  ()

// `data` is an untyped pointer, so the cast holds only for a handle of the C introspection type
// support, which is what SRV_TS returns. A handle from another type support would be read as the
// wrong structure.
const MessageMembers* request_of(const rosidl_service_type_support_t* ts) {
  return static_cast<const rosidl_typesupport_introspection_c__ServiceMembers*>(ts->data)
      ->request_members_;
}
// The request and the response are two separate message types with their own tables, so each gets
// its own round-trip row.
const MessageMembers* response_of(const rosidl_service_type_support_t* ts) {
  return static_cast<const rosidl_typesupport_introspection_c__ServiceMembers*>(ts->data)
      ->response_members_;
}

// One message of a run-time type, held by the one owner of message structures, with its member
// table for the converter.
class Msg {
 public:
  // The table is borrowed, not owned, and has to outlive the Msg. Generated introspection tables
  // do, as they are static data.
  explicit Msg(const MessageMembers* members) : members_(members), message_(members) {}
  // For a message handle from MSG_TS. Service halves have no handle of their own here and come in
  // through the other constructor.
  explicit Msg(const rosidl_message_type_support_t* ts) : Msg(kavro_yaml::message_members(ts)) {}

  // The untyped form the converter works on; it must be passed together with members(), which
  // tells the converter how to read the memory.
  void* get() { return message_.get(); }
  // T must be the generated C structure of the very type whose table built this Msg. The reference
  // points into the held message, so it shows the result of later fills too, and it ends with the
  // Msg.
  template <typename T>
  T& as() {
    return *message_.as<T>();
  }
  const MessageMembers* members() const { return members_; }

  // Parses and fills; the test fails with the converter's reason when that fails.
  ::testing::AssertionResult fill(const std::string& text) {
    // Conversion runs only if parsing succeeded, and whichever step fails leaves its reason in
    // `error`. The message is not reset first: fields that the text leaves out keep what an
    // earlier fill put there.
    YAML::Node node;
    std::string error;
    if (!kavro_yaml::parse_yaml(text, &node, &error) ||
        !kavro_yaml::from_yaml(node, get(), members_, &error)) {
      return ::testing::AssertionFailure() << error;
    }
    return ::testing::AssertionSuccess();
  }
  // With default options this is the full block form that the round-trip rows are written in.
  // Tests also compare two messages through it.
  std::string text(const kavro_yaml::EmitOptions& options = {}) {
    return kavro_yaml::to_yaml_string(get(), members_, options);
  }

 private:
  // Kept beside the message because both directions of the conversion need the table again.
  const MessageMembers* members_;
  kavro_introspection::Message message_;
};

// ---------------------------------------------------------------------------------------------
// Round trips: every row is written in the converter's own output form, so YAML -> struct ->
// YAML must give back the same text. The typed tests below check that the struct in between
// holds the right values, so a fault that is the same both ways does not pass.

struct RoundTrip {
  // The key for round_trip_yaml as well as the label in failure traces, so it must be unique among
  // the rows.
  const char* name;
  const MessageMembers* members;
  // Has no newline at the end, because the converter's text has none either.
  const char* yaml;
};

// Built anew on each call, so a test cannot disturb another one's rows. The strings are literals,
// which stay valid after the vector is gone.
std::vector<RoundTrip> round_trips() {
  // A new row lists every field in declaration order and in the converter's spelling: floats keep
  // a decimal point (1.0), infinity is .inf, and strings that would read as another kind are
  // quoted ('12'). Values at the ends of a range are the most telling.
  std::vector<RoundTrip> trips = {
      {"Primitives", kavro_yaml::message_members(MSG_TS(Primitives)),
       "bool_value: true\n"
       "float32_value: 3.4028235e+38\n"
       "float64_value: -2.2250738585072014e-308\n"
       "int8_value: -128\n"
       "uint8_value: 255\n"
       "int16_value: -32768\n"
       "uint16_value: 65535\n"
       "int32_value: -2147483648\n"
       "uint32_value: 4294967295\n"
       "int64_value: -9223372036854775808\n"
       "uint64_value: 18446744073709551615"},
      {"FixedArrays", kavro_yaml::message_members(MSG_TS(FixedArrays)),
       "bool_values: [true, false, true]\n"
       "float32_values: [0.1, -.inf, .nan]\n"
       "float64_values: [1.0, 1.0e+300, -0.0]\n"
       "int8_values: [-1, 0, 127]\n"
       "uint8_values: [0, 1, 255]\n"
       "int16_values: [-2, 3, -4]\n"
       "uint16_values: [5, 6, 7]\n"
       "int32_values: [8, -9, 10]\n"
       "uint32_values: [11, 12, 13]\n"
       "int64_values: [14, -15, 16]\n"
       "uint64_values: [17, 18, 19]\n"
       "string_values: [a, '', b c]"},
      {"BoundedSequences", kavro_yaml::message_members(MSG_TS(BoundedSequences)),
       "bool_values: [false]\n"
       "float32_values: []\n"
       "float64_values: [0.5, 0.25, 0.125, 2.0, 4.0]\n"
       "int8_values: [-5]\n"
       "uint8_values: [200, 201]\n"
       "int16_values: []\n"
       "uint16_values: [1]\n"
       "int32_values: [1, 2, 3, 4, 5]\n"
       "uint32_values: [7]\n"
       "int64_values: [-7]\n"
       "uint64_values: [9]\n"
       "string_values: [x, 'y']"},  // 'y' would read back as a bool in YAML 1.1
      {"UnboundedSequences", kavro_yaml::message_members(MSG_TS(UnboundedSequences)),
       "bool_values: [true, true]\n"
       "float32_values: [1.5]\n"
       "float64_values: []\n"
       "int8_values: [1, 2, 3, 4, 5, 6, 7]\n"
       "uint8_values: []\n"
       "int16_values: [300]\n"
       "uint16_values: []\n"
       "int32_values: [-70000]\n"
       "uint32_values: []\n"
       "int64_values: [5000000000]\n"
       "uint64_values: []\n"
       "string_values: ['true', '12', 'null', plain]"},
      {"Strings", kavro_yaml::message_members(MSG_TS(Strings)),
       "plain: \"two\\nlines\\ttab\"\n"
       "bounded: '12345678'\n"
       "fixed_array: ['', ü]\n"
       "bounded_sequence: []\n"
       "unbounded_sequence: [\"a: b\", \"- c\", \"#d\"]\n"
       "bounded_sequence_of_bounded: [abcd, '']"},
      {"Nested", kavro_yaml::message_members(MSG_TS(Nested)),
       "stamp:\n"
       "  sec: -1\n"
       "  nanosec: 999999999\n"
       "single:\n"
       "  bool_value: false\n"
       "  float32_value: 0.0\n"
       "  float64_value: 0.0\n"
       "  int8_value: 1\n"
       "  uint8_value: 0\n"
       "  int16_value: 0\n"
       "  uint16_value: 0\n"
       "  int32_value: 0\n"
       "  uint32_value: 0\n"
       "  int64_value: 0\n"
       "  uint64_value: 0\n"
       "fixed_array:\n"
       "  - bool_value: false\n"
       "    float32_value: 0.0\n"
       "    float64_value: 0.0\n"
       "    int8_value: 2\n"
       "    uint8_value: 0\n"
       "    int16_value: 0\n"
       "    uint16_value: 0\n"
       "    int32_value: 0\n"
       "    uint32_value: 0\n"
       "    int64_value: 0\n"
       "    uint64_value: 0\n"
       "  - bool_value: false\n"
       "    float32_value: 0.0\n"
       "    float64_value: 0.0\n"
       "    int8_value: 3\n"
       "    uint8_value: 0\n"
       "    int16_value: 0\n"
       "    uint16_value: 0\n"
       "    int32_value: 0\n"
       "    uint32_value: 0\n"
       "    int64_value: 0\n"
       "    uint64_value: 0\n"
       "bounded_sequence: []\n"
       "unbounded_sequence:\n"
       "  - bool_value: true\n"
       "    float32_value: 0.0\n"
       "    float64_value: 0.0\n"
       "    int8_value: 4\n"
       "    uint8_value: 0\n"
       "    int16_value: 0\n"
       "    uint16_value: 0\n"
       "    int32_value: 0\n"
       "    uint32_value: 0\n"
       "    int64_value: 0\n"
       "    uint64_value: 0\n"
       "trailer: 77"},
      {"Defaults", kavro_yaml::message_members(MSG_TS(Defaults)),
       "answer: 42\n"
       "gain: 1.5\n"
       "greeting: hello\n"
       "weights: [1.0, 2.0, 3.0]\n"
       "enabled: true"},
      {"Empty", kavro_yaml::message_members(MSG_TS(Empty)),
       "structure_needs_at_least_one_member: 0"},
      {"Image", kavro_yaml::message_members(MSG_TS(Image)),
       "width: 2\n"
       "height: 1\n"
       "encoding: rgb8\n"
       "data: [1, 2, 3, 4, 5, 6]\n"
       "tag: [0, 0, 0, 255]\n"
       "signed_data: [-1]\n"
       "mask: []"},
      {"CompressedImage", kavro_yaml::message_members(MSG_TS(CompressedImage)),
       "format: png\n"
       "data: [137, 80]"},
      {"CameraFrame", kavro_yaml::message_members(MSG_TS(CameraFrame)),
       "camera: front\n"
       "image:\n"
       "  width: 0\n"
       "  height: 0\n"
       "  encoding: ''\n"
       "  data: []\n"
       "  tag: [1, 2, 3, 4]\n"
       "  signed_data: []\n"
       "  mask: []\n"
       "raw: [9]\n"
       "thumbnails:\n"
       "  - width: 1\n"
       "    height: 1\n"
       "    encoding: mono8\n"
       "    data: [128]\n"
       "    tag: [0, 0, 0, 0]\n"
       "    signed_data: []\n"
       "    mask: []"},
      {"EnclosingUnsupported", kavro_yaml::message_members(MSG_TS(EnclosingUnsupported)),
       "before: 1\n"
       "inner:\n"
       "  first: 2\n"
       "  second: 3\n"
       "  third: 4\n"
       "  fourth: 5\n"
       "after: 6"},
      {"Octet3", kavro_yaml::message_members(MSG_TS(Octet3)),
       "first: -1\n"
       "second: 2\n"
       "third: 255\n"
       "fourth: 4"},
      {"UnsupportedFirst", kavro_yaml::message_members(MSG_TS(UnsupportedFirst)),
       "leading: 7\n"
       "value: 8"},
      {"UnsupportedOctetArray", kavro_yaml::message_members(MSG_TS(UnsupportedOctetArray)),
       "first: 1\n"
       "octets: [10, 11, 12]\n"
       "last: 2"},
      {"UnsupportedOctetSequence", kavro_yaml::message_members(MSG_TS(UnsupportedOctetSequence)),
       "first: 1\n"
       "octets: [0, 255]\n"
       "last: 2"},
      {"UnsupportedChar", kavro_yaml::message_members(MSG_TS(UnsupportedChar)),
       "first: 1\n"
       "value: -128\n"
       "last: 2"},
      {"UnsupportedWChar", kavro_yaml::message_members(MSG_TS(UnsupportedWChar)),
       "first: 1\n"
       "value: 65535\n"
       "last: 2"},
      {"UnsupportedLongDouble", kavro_yaml::message_members(MSG_TS(UnsupportedLongDouble)),
       "first: 1\n"
       "value: 0.1\n"
       "last: 2"},
      {"UnsupportedWString", kavro_yaml::message_members(MSG_TS(UnsupportedWString)),
       "first: 1\n"
       "text: héllo ☺ 😀\n"
       "texts: ['', Ω]\n"
       "last: 2"},
      {"AllShapes_Request", request_of(SRV_TS(AllShapes)),
       "primitives:\n"
       "  bool_value: true\n"
       "  float32_value: 1.0\n"
       "  float64_value: 2.0\n"
       "  int8_value: 3\n"
       "  uint8_value: 4\n"
       "  int16_value: 5\n"
       "  uint16_value: 6\n"
       "  int32_value: 7\n"
       "  uint32_value: 8\n"
       "  int64_value: 9\n"
       "  uint64_value: 10\n"
       "values: [1, -1]\n"
       "label: sixteen chars ok"},
      {"ImageQuery_Response", response_of(SRV_TS(ImageQuery)),
       "found: true\n"
       "image:\n"
       "  width: 1\n"
       "  height: 1\n"
       "  encoding: mono8\n"
       "  data: [0]\n"
       "  tag: [0, 0, 0, 0]\n"
       "  signed_data: []\n"
       "  mask: []\n"
       "note: ok"},
      {"NoFields_Request", request_of(SRV_TS(NoFields)), "structure_needs_at_least_one_member: 0"},
      {"NoFields_Response", response_of(SRV_TS(NoFields)),
       "structure_needs_at_least_one_member: 0"},
      {"ImageQuery_Request", request_of(SRV_TS(ImageQuery)),
       "camera: rear\n"
       "max_width: 4294967295"},
      {"AllShapes_Response", response_of(SRV_TS(AllShapes)),
       "nested:\n"
       "  stamp:\n"
       "    sec: 0\n"
       "    nanosec: 0\n"
       "  single:\n"
       "    bool_value: false\n"
       "    float32_value: 0.0\n"
       "    float64_value: 0.0\n"
       "    int8_value: 0\n"
       "    uint8_value: 0\n"
       "    int16_value: 0\n"
       "    uint16_value: 0\n"
       "    int32_value: 0\n"
       "    uint32_value: 0\n"
       "    int64_value: 0\n"
       "    uint64_value: 0\n"
       "  fixed_array:\n"
       "    - bool_value: false\n"
       "      float32_value: 0.0\n"
       "      float64_value: 0.0\n"
       "      int8_value: 0\n"
       "      uint8_value: 0\n"
       "      int16_value: 0\n"
       "      uint16_value: 0\n"
       "      int32_value: 0\n"
       "      uint32_value: 0\n"
       "      int64_value: 0\n"
       "      uint64_value: 0\n"
       "    - bool_value: false\n"
       "      float32_value: 0.0\n"
       "      float64_value: 0.0\n"
       "      int8_value: 0\n"
       "      uint8_value: 0\n"
       "      int16_value: 0\n"
       "      uint16_value: 0\n"
       "      int32_value: 0\n"
       "      uint32_value: 0\n"
       "      int64_value: 0\n"
       "      uint64_value: 0\n"
       "  bounded_sequence: []\n"
       "  unbounded_sequence: []\n"
       "  trailer: -5\n"
       "notes: [first, second]"},
  };
#if KAVRO_TEST_WIDE_KINDS
  // Added after the list because this type is not built everywhere. Elements of character arrays
  // are written as numbers, not as characters: 937 is the code of Ω (0x03A9), 4660 is 0x1234.
  trips.push_back({"WideKinds", kavro_yaml::message_members(MSG_TS(WideKinds)),
                   "byte_value: 255\n"
                   "char_value: -128\n"
                   "wchar_value: 65535\n"
                   "wstring_value: é😀\n"
                   "byte_array: [0, 128, 255]\n"
                   "char_array: [65, -1]\n"
                   "wchar_array: [937, 0]\n"
                   "wstring_array: ['', Ω]\n"
                   "byte_sequence: [16]\n"
                   "char_sequence: []\n"
                   "wchar_sequence: [1, 4660]\n"
                   "wstring_sequence: [a, '']\n"
                   "bounded_wstrings: [x]"});
#endif
  return trips;
}

// The round-trip text of one row, for tests that start from it.
std::string round_trip_yaml(const std::string& name) {
  // The vector is a temporary that lives until the loop ends. The text is copied into the returned
  // string, so the caller does not depend on it.
  for (const RoundTrip& row : round_trips()) {
    if (name == row.name) return row.yaml;
  }
  // ADD_FAILURE marks the running test as failed but does not stop it, so a mistyped name shows up
  // in the log even if the caller goes on.
  ADD_FAILURE() << "no round-trip row " << name;
  return {};
}

// Each type takes two ways: text to message to text, and then message to node tree to message
// without any text in between.
TEST(YamlRoundTrip, EveryTestTypeGivesBackItsText) {
  for (const RoundTrip& row : round_trips()) {
    SCOPED_TRACE(row.name);
    // Without a table nothing after this could run, so the whole test stops here instead of using
    // a null pointer.
    ASSERT_NE(row.members, nullptr);
    Msg msg(row.members);
    ASSERT_TRUE(msg.fill(row.yaml));
    const std::string out = msg.text();
    EXPECT_EQ(out, row.yaml);
    // The node form reads back to the same message.
    Msg again(row.members);
    std::string error;
    // The tree from to_yaml goes straight into from_yaml. This catches a node that is only right
    // once it has been printed and parsed again.
    ASSERT_TRUE(kavro_yaml::from_yaml(kavro_yaml::to_yaml(msg.get(), row.members), again.get(),
                                      row.members, &error))
        << error;
    // The messages are compared as text. A comparison of the structures would fail on equal
    // messages, since NaN differs from itself and sequences hold pointers to separate buffers.
    EXPECT_EQ(again.text(), out);
  }
}

// ---------------------------------------------------------------------------------------------
// What lands in the structures.

TEST(YamlFromYaml, PrimitiveExtremesLandInTheirFields) {
  Msg msg(MSG_TS(Primitives));
  // Starts from the round-trip row, so the limits are written down in one place and checked here
  // against the C constants.
  ASSERT_TRUE(msg.fill(round_trip_yaml("Primitives")));
  // A reference into msg: the checks after the second fill below read through it as well.
  const auto& p = msg.as<kavro_test_msgs__msg__Primitives>();
  EXPECT_TRUE(p.bool_value);
  EXPECT_EQ(p.float32_value, std::numeric_limits<float>::max());
  // For a floating type min() is the smallest positive normal number, not the lowest one. The
  // expected value is therefore tiny and negative, about -2.2e-308.
  EXPECT_EQ(p.float64_value, -std::numeric_limits<double>::min());
  EXPECT_EQ(p.int8_value, INT8_MIN);
  EXPECT_EQ(p.uint8_value, UINT8_MAX);
  EXPECT_EQ(p.int16_value, INT16_MIN);
  EXPECT_EQ(p.uint16_value, UINT16_MAX);
  EXPECT_EQ(p.int32_value, INT32_MIN);
  EXPECT_EQ(p.uint32_value, UINT32_MAX);
  EXPECT_EQ(p.int64_value, INT64_MIN);
  EXPECT_EQ(p.uint64_value, UINT64_MAX);

  // Other spellings YAML users write: hex, octal, yes/no, integers for floats.
  ASSERT_TRUE(
      msg.fill("{bool_value: no, int16_value: -0x10, uint32_value: 0o17, "
               "float64_value: 3, float32_value: -.inf}"));
  EXPECT_FALSE(p.bool_value);
  // The sign stands in front of the hex prefix: -0x10 is minus 16.
  EXPECT_EQ(p.int16_value, -16);
  // 0o17 is octal: 1 * 8 + 7 = 15.
  EXPECT_EQ(p.uint32_value, 15u);
  // An integer is accepted for a float field. The other way round is an error, as the 1.5 row of
  // the bad inputs shows.
  EXPECT_EQ(p.float64_value, 3.0);
  EXPECT_TRUE(std::isinf(p.float32_value) && p.float32_value < 0);
  EXPECT_EQ(p.uint64_value, UINT64_MAX);  // not mentioned: unchanged
}

TEST(YamlFromYaml, NestedShapesAndMissingFieldsKeepDefaults) {
  Msg msg(MSG_TS(Nested));
  ASSERT_TRUE(
      msg.fill("{stamp: {sec: 5}, fixed_array: [{int32_value: 1}, {int32_value: 2}],"
               " bounded_sequence: [{}, {}, {uint8_value: 9}],"
               " unbounded_sequence: [{int64_value: -3}], trailer: 8}"));
  const auto& n = msg.as<kavro_test_msgs__msg__Nested>();
  // A partly given nested message is filled field by field: `sec` changes, while `nanosec`,
  // checked next, keeps its starting value.
  EXPECT_EQ(n.stamp.sec, 5);
  EXPECT_EQ(n.stamp.nanosec, 0u);
  EXPECT_EQ(n.fixed_array[0].int32_value, 1);
  EXPECT_EQ(n.fixed_array[1].int32_value, 2);
  // Three elements are exactly the bound of this sequence; four are rejected in the bad-input
  // rows.
  ASSERT_EQ(n.bounded_sequence.size, 3u);
  EXPECT_EQ(n.bounded_sequence.data[2].uint8_value, 9);
  // An empty mapping still makes an element, with its fields at their starting values. Only the
  // third element was given a number.
  EXPECT_EQ(n.bounded_sequence.data[0].uint8_value, 0);
  ASSERT_EQ(n.unbounded_sequence.size, 1u);
  EXPECT_EQ(n.unbounded_sequence.data[0].int64_value, -3);
  EXPECT_EQ(n.trailer, 8);

  // A second fill replaces sequences instead of appending to them.
  ASSERT_TRUE(msg.fill("{bounded_sequence: [{uint8_value: 1}]}"));
  // The sequence had three elements before, so a size of 1 rules out both appending (4) and
  // overwriting in place (3). `data` is read again through `n`, because the old buffer need not be
  // there any more.
  ASSERT_EQ(n.bounded_sequence.size, 1u);
  EXPECT_EQ(n.bounded_sequence.data[0].uint8_value, 1);

  // A new message already holds the defaults of its definition. The fill changes `gain` from 1.5
  // to 2, and the other fields must still show 42, hello and the weights.
  Msg defaults(MSG_TS(Defaults));
  ASSERT_TRUE(defaults.fill("{gain: 2}"));
  const auto& d = defaults.as<kavro_test_msgs__msg__Defaults>();
  EXPECT_EQ(d.answer, 42);
  EXPECT_EQ(d.gain, 2.0);
  EXPECT_STREQ(d.greeting.data, "hello");
  EXPECT_EQ(d.weights[2], 3.0);
}

TEST(YamlFromYaml, StringsAndWideStringsKeepTheirText) {
  Msg strings(MSG_TS(Strings));
  // In single quotes YAML leaves a backslash alone, so `plain` stays the three characters a,
  // backslash, b. In double quotes the same text would mean a backspace.
  ASSERT_TRUE(strings.fill("{plain: 'a\\b', bounded: '12345678', unbounded_sequence: [x, '']}"));
  const auto& s = strings.as<kavro_test_msgs__msg__Strings>();
  EXPECT_EQ(std::string(s.plain.data, s.plain.size), "a\\b");
  // Eight bytes, exactly the bound, so the limit itself is still allowed. One more byte is an
  // error.
  EXPECT_EQ(std::string(s.bounded.data, s.bounded.size), "12345678");
  ASSERT_EQ(s.unbounded_sequence.size, 2u);
  EXPECT_STREQ(s.unbounded_sequence.data[0].data, "x");
  // An empty entry counts as an element of size 0 and is not dropped from the list.
  EXPECT_EQ(s.unbounded_sequence.data[1].size, 0u);

  Msg wide(MSG_TS(UnsupportedWString));
  ASSERT_TRUE(wide.fill("{text: \"é☺😀\"}"));
  const auto& w = wide.as<kavro_test_msgs__msg__UnsupportedWString>();
  ASSERT_EQ(w.text.size, 4u);  // the emoji takes a surrogate pair
  // The text arrives as UTF-8 and is stored in 16-bit units, so é and ☺ take one unit each.
  EXPECT_EQ(w.text.data[0], 0x00E9);
  EXPECT_EQ(w.text.data[1], 0x263A);
  // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, are added to 0xD800 and give 0xD83D;
  // its lower ten bits, 0x200, are added to 0xDC00 and give 0xDE00.
  EXPECT_EQ(w.text.data[2], 0xD83D);
  EXPECT_EQ(w.text.data[3], 0xDE00);

  Msg chars(MSG_TS(UnsupportedWChar));
  // Ω is not an integer, so it is taken as a character even without quotes, and its code is
  // stored.
  ASSERT_TRUE(chars.fill("{value: Ω}"));
  EXPECT_EQ(chars.as<kavro_test_msgs__msg__UnsupportedWChar>().value, 0x03A9);
  Msg narrow(MSG_TS(UnsupportedChar));
  ASSERT_TRUE(narrow.fill("{value: '7'}"));  // quoted: the character, not the number
  // The character 7 has the code 55, so this check and the last one in this test tell the two
  // readings apart.
  EXPECT_EQ(narrow.as<kavro_test_msgs__msg__UnsupportedChar>().value, '7');
  ASSERT_TRUE(narrow.fill("{value: 7}"));
  EXPECT_EQ(narrow.as<kavro_test_msgs__msg__UnsupportedChar>().value, 7);
}

// Needs a platform whose long double is wider than double. Where the two are the same, the last
// check cannot hold.
TEST(YamlFromYaml, LongDoubleKeepsMoreThanDoublePrecision) {
  Msg msg(MSG_TS(UnsupportedLongDouble));
  ASSERT_TRUE(msg.fill("{value: 0.1}"));
  const long double v = msg.as<kavro_test_msgs__msg__UnsupportedLongDouble>().value;
  EXPECT_EQ(v, 0.1L);
  // The double nearest to 0.1 differs from the nearest long double. A converter that went through
  // double on the way would store the former, and this check would fail.
  EXPECT_NE(v, static_cast<long double>(0.1));
}

// ---------------------------------------------------------------------------------------------
// Byte arrays: !!binary in, abbreviated or !!binary out.

TEST(YamlBytes, BinaryScalarsFillByteArraysAndComeBackWhenAsked) {
  Msg msg(MSG_TS(Image));
  // "AAEC/w==" is 00 01 02 ff; "AQIDBA==" is 01 02 03 04.
  ASSERT_TRUE(msg.fill("{data: !!binary AAEC/w==, tag: !!binary AQIDBA==}"));
  const auto& img = msg.as<kavro_test_msgs__msg__Image>();
  // The last group of the base64 text ends in two padding signs and carries one byte, so AAEC/w==
  // gives 3 + 1 = 4 bytes.
  ASSERT_EQ(img.data.size, 4u);
  EXPECT_EQ(img.data.data[0], 0x00);
  EXPECT_EQ(img.data.data[3], 0xFF);
  // `tag` is a fixed array of four, so its base64 must decode to exactly four bytes; a different
  // count is an error, not a partial fill.
  EXPECT_EQ(img.tag[3], 4);

  kavro_yaml::EmitOptions binary;
  // Both arrays hold exactly four bytes, which shows that the limit is inclusive: an array of this
  // size is already written as !!binary.
  binary.binary_from = 4;
  const std::string text = msg.text(binary);
  // The text form puts the base64 in double quotes, although the input above had none. Both must
  // be accepted on reading.
  EXPECT_NE(text.find("data: !!binary \"AAEC/w==\""), std::string::npos) << text;
  EXPECT_NE(text.find("tag: !!binary \"AQIDBA==\""), std::string::npos) << text;
  EXPECT_NE(text.find("mask: []"), std::string::npos) << text;  // empty stays a list
  Msg again(MSG_TS(Image));
  ASSERT_TRUE(again.fill(text));
  // Compared with default options, so the bytes appear as plain number lists and do not depend on
  // the base64 form under test.
  EXPECT_EQ(again.text(), msg.text());
  // The node form carries the tag itself and reads back the same way.
  const YAML::Node node = kavro_yaml::to_yaml(msg.get(), msg.members(), binary);
  // The short form !! stands for the prefix tag:yaml.org,2002:, and a node carries the tag written
  // out in full.
  EXPECT_EQ(node["data"].Tag(), "tag:yaml.org,2002:binary");
  Msg from_node(MSG_TS(Image));
  std::string error;
  ASSERT_TRUE(kavro_yaml::from_yaml(node, from_node.get(), from_node.members(), &error)) << error;
  EXPECT_EQ(from_node.text(), msg.text());

  kavro_yaml::EmitOptions shortened;
  // This limit is exclusive: four bytes are more than 3 and become <4 bytes>. The bytes themselves
  // are lost in this form, so it is for people to read and not for filling a message again.
  shortened.abbreviate_above = 3;
  const std::string brief = msg.text(shortened);
  EXPECT_NE(brief.find("data: <4 bytes>"), std::string::npos) << brief;
  EXPECT_NE(brief.find("signed_data: []"), std::string::npos) << brief;

  // A larger image goes through as one binary scalar.
  std::string big(4 * 64 * 1024, 'A');
  // The text is 262144 characters long, a multiple of four, so it is valid base64 without padding.
  ASSERT_TRUE(msg.fill("{data: !!binary " + big + "}"));
  // Four characters carry three bytes: 262144 / 4 * 3 = 196608. `img` still refers to the same
  // message and sees the new size.
  EXPECT_EQ(img.data.size, big.size() / 4 * 3);
}

TEST(YamlToYaml, OneLineFormIsFlowStyleAndParsesBack) {
  // Nothing is filled in, so the line printed below consists of the message's own defaults.
  Msg defaults(MSG_TS(Defaults));
  kavro_yaml::EmitOptions one_line;
  one_line.one_line = true;
  EXPECT_EQ(defaults.text(one_line),
            "{answer: 42, gain: 1.5, greeting: hello, weights: [1.0, 2.0, 3.0], enabled: true}");

  Msg nested(MSG_TS(Nested));
  // Nested is the harder case, because it has mappings inside lists inside a mapping, and each of
  // them must turn to flow style for the result to fit on one line.
  ASSERT_TRUE(nested.fill(round_trip_yaml("Nested")));
  const std::string line = nested.text(one_line);
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  Msg again(MSG_TS(Nested));
  ASSERT_TRUE(again.fill(line));
  // The one-line text is read back and printed in block form, which must be the row it started
  // from. The style carries no data.
  EXPECT_EQ(again.text(), round_trip_yaml("Nested"));
}

// ---------------------------------------------------------------------------------------------
// Text that must stay a string.

TEST(YamlToYaml, StringsThatLookLikeOtherKindsAreQuoted) {
  Msg msg(MSG_TS(UnboundedSequences));
  // The order matters: the first eleven, up to the empty string, would be read as another kind,
  // and the check of the tag below counts on that. In YAML 1.1, for example, 1_000 is a thousand
  // and 1:30 is the base-60 number 90. Put a new entry on the right side of that border and adjust
  // the count.
  const char* tricky[] = {"true", "no",    "~",    "null", "12",   "-3.5",        ".inf",
                          "0x1F", "1_000", "1:30", "",     "a: b", "line\nbreak", " padded "};
  // Every entry is given double-quoted, so each starts as a string.
  std::string yaml = "{string_values: [";
  for (const char* t : tricky) {
    std::string escaped;
    // A raw line break inside double quotes would be folded into a space, so it is written as the
    // two characters \n. Entries with a quote or a backslash would need escaping too; the list has
    // none.
    for (char c : std::string(t)) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    yaml += "\"" + escaped + "\", ";
  }
  // The comma after the last entry may stay: YAML allows it in a flow list and adds no empty
  // element.
  yaml += "]}";
  ASSERT_TRUE(msg.fill(yaml));

  // The node form is used because the tag can be seen there. In the printed text it shows only as
  // quotes.
  const YAML::Node node = kavro_yaml::to_yaml(msg.get(), msg.members());
  const YAML::Node values = node["string_values"];
  ASSERT_EQ(values.size(), std::size(tricky));
  for (size_t i = 0; i < std::size(tricky); ++i) {
    SCOPED_TRACE(tricky[i]);
    // Quoting must not change the text itself: the blanks around `padded` and the line break have
    // to survive.
    EXPECT_EQ(values[i].Scalar(), tricky[i]);
    // Text a reader would re-type carries the non-specific tag "!" of a quoted scalar; the
    // rest only needs quoting for syntax, which the emitter adds by itself.
    const bool retyped = i < 11;
    if (retyped) {
      EXPECT_EQ(values[i].Tag(), "!");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Errors: each row names the field path and the reason.

struct BadInput {
  // Only a label for the trace. `members` decides which type is filled, so short names such as
  // Char will do.
  const char* type;
  const MessageMembers* members;
  const char* yaml;
  const char* error;  // expected prefix of the reason
};

// Each row has a single fault. The reason must start with the path to it, with the index for list
// elements, as in unbounded_sequence[1].int8_value.
TEST(YamlFromYaml, BadInputIsRejectedWithTheFieldPath) {
  const MessageMembers* prim = kavro_yaml::message_members(MSG_TS(Primitives));
  const MessageMembers* nested = kavro_yaml::message_members(MSG_TS(Nested));
  const MessageMembers* fixed = kavro_yaml::message_members(MSG_TS(FixedArrays));
  const MessageMembers* bounded = kavro_yaml::message_members(MSG_TS(BoundedSequences));
  const MessageMembers* unbounded = kavro_yaml::message_members(MSG_TS(UnboundedSequences));
  // Two limits are used from this type: `bounded` holds up to 8 bytes, and the elements of
  // `bounded_sequence_of_bounded` up to 4. They count bytes, not characters.
  const MessageMembers* strings = kavro_yaml::message_members(MSG_TS(Strings));
  const MessageMembers* image = kavro_yaml::message_members(MSG_TS(Image));
  // The type is signed here, with a range of -128 to 127, so 128 is one too many.
  const MessageMembers* chr = kavro_yaml::message_members(MSG_TS(UnsupportedChar));
  // One element is a single 16-bit unit. The emoji needs two of them and is therefore refused,
  // although it is one character to a reader.
  const MessageMembers* wchr = kavro_yaml::message_members(MSG_TS(UnsupportedWChar));
  // Range and size rows mostly sit one step past the limit: 256 for uint8, -129 for int8, six
  // elements where five fit. AAECAw== decodes to four bytes for an array of three. An expected
  // text may stop early, as in the int64 row, because only the start is compared.
  const BadInput rows[] = {
      // unknown fields
      {"Primitives", prim, "{nope: 1}", "message: unknown field 'nope' (fields: bool_value,"},
      {"Nested", nested, "{single: {int32: 1}}", "single: unknown field 'int32'"},
      // wrong kinds
      {"Primitives", prim, "[1, 2]", "message: expected a mapping of field names, got a list"},
      {"Primitives", prim, "{int32_value: abc}", "int32_value: expected an integer (int32)"},
      {"Primitives", prim, "{int32_value: 1.5}", "int32_value: expected an integer (int32)"},
      {"Primitives", prim, "{bool_value: 1}", "bool_value: expected true or false, got '1'"},
      {"Primitives", prim, "{float64_value: [1]}", "float64_value: expected a float64 value"},
      {"Primitives", prim, "{float32_value: 1.0.0}", "float32_value: expected a number"},
      {"Primitives", prim, "{uint8_value: ~}", "uint8_value: expected a uint8 value, got nothing"},
      {"Nested", nested, "{single: 5}", "single: expected a mapping of field names, got '5'"},
      {"Unbounded", unbounded, "{int32_values: 5}", "int32_values: expected a list, got '5'"},
      {"Unbounded", unbounded, "{int8_values: !!binary AAAA}",
       "int8_values: !!binary is only accepted for uint8 and byte arrays"},
      {"Image", image, "{data: !!binary '@@@'}", "data: invalid base64"},
      {"Char", chr, "{value: ab}", "value: expected one character or an integer (char)"},
      {"WChar", wchr, "{value: 😀}", "value: expected one character or an integer (wchar)"},
      // out of range
      {"Primitives", prim, "{uint8_value: 256}", "uint8_value: 256 is out of range for uint8"},
      {"Primitives", prim, "{int8_value: -129}", "int8_value: -129 is out of range for int8"},
      {"Primitives", prim, "{uint16_value: 0x10000}", "uint16_value: 0x10000 is out of range"},
      {"Primitives", prim, "{uint32_value: -1}", "uint32_value: -1 is out of range for uint32"},
      {"Primitives", prim, "{int64_value: -9223372036854775809}", "int64_value: -92233720368"},
      {"Primitives", prim, "{uint64_value: 18446744073709551616}", "uint64_value: 1844674407"},
      {"Primitives", prim, "{float32_value: 1e39}", "float32_value: 1e39 is out of range"},
      {"Primitives", prim, "{float64_value: 1e309}", "float64_value: 1e309 is out of range"},
      {"Char", chr, "{value: 128}", "value: 128 is out of range for char"},
      {"Nested", nested, "{unbounded_sequence: [{}, {int8_value: 300}]}",
       "unbounded_sequence[1].int8_value: 300 is out of range for int8"},
      // sizes
      {"FixedArrays", fixed, "{int32_values: [1, 2]}",
       "int32_values: expected exactly 3 elements, got 2"},
      {"FixedArrays", fixed, "{uint8_values: !!binary AAECAw==}",
       "uint8_values: expected exactly 3 bytes, got 4"},
      {"Nested", nested, "{fixed_array: [{}, {}, {}]}", "fixed_array: expected exactly 2"},
      {"Bounded", bounded, "{int32_values: [1, 2, 3, 4, 5, 6]}",
       "int32_values: 6 elements exceed the bound of 5"},
      {"Nested", nested, "{bounded_sequence: [{}, {}, {}, {}]}",
       "bounded_sequence: 4 elements exceed the bound of 3"},
      {"Strings", strings, "{bounded: '123456789'}",
       "bounded: string of 9 bytes exceeds the bound of 8"},
      {"Strings", strings, "{bounded_sequence_of_bounded: [ok, toolong]}",
       "bounded_sequence_of_bounded[1]: string of 7 bytes exceeds the bound of 4"},
  };
  for (const BadInput& row : rows) {
    SCOPED_TRACE(std::string(row.type) + " " + row.yaml);
    Msg msg(row.members);  // its fini runs after the failure: nothing may leak or dangle
    YAML::Node node;
    std::string error;
    // Each row must be well-formed YAML, even the one with the broken base64, so that the failure
    // comes from the conversion and not from the parser.
    ASSERT_TRUE(kavro_yaml::parse_yaml(row.yaml, &node, &error)) << error;
    EXPECT_FALSE(kavro_yaml::from_yaml(node, msg.get(), row.members, &error));
    // A prefix test, as rfind may match only at position 0. The path comes first in the reason, so
    // a wrong path fails here too.
    EXPECT_EQ(error.rfind(row.error, 0), 0u) << "got: " << error;
  }
}

// The input breaks off inside an open list. Only the form of the reason is checked, not the
// numbers in it, since the place reported is the YAML parser's choice.
TEST(YamlParse, SyntaxErrorsGiveTheirPosition) {
  YAML::Node node;
  std::string error;
  EXPECT_FALSE(kavro_yaml::parse_yaml("{a: 1\nb: [", &node, &error));
  EXPECT_EQ(error.rfind("line ", 0), 0u) << error;
  EXPECT_NE(error.find("column"), std::string::npos) << error;
}

TEST(TypeNames, BothFormsNormaliseAndOthersAreRejected) {
  using kavro_yaml::InterfaceKind;
  // The same name can be good for one kind and bad for the other, so the rows try both kinds.
  struct Row {
    const char* in;
    // The kind the caller expects. A middle part in the name, msg or srv, has to agree with it; a
    // name without one is accepted for either.
    InterfaceKind kind;
    const char* out;  // null: rejected
  } rows[] = {
      {"std_msgs/String", InterfaceKind::kMessage, "std_msgs/String"},
      {"std_msgs/msg/String", InterfaceKind::kMessage, "std_msgs/String"},
      {"std_srvs/srv/SetBool", InterfaceKind::kService, "std_srvs/SetBool"},
      {"std_srvs/SetBool", InterfaceKind::kService, "std_srvs/SetBool"},
      {"std_srvs/srv/SetBool", InterfaceKind::kMessage, nullptr},
      {"std_msgs/msg/String", InterfaceKind::kService, nullptr},
      {"String", InterfaceKind::kMessage, nullptr},
      {"std_msgs/", InterfaceKind::kMessage, nullptr},
      {"/String", InterfaceKind::kMessage, nullptr},
      {"a/msg/b/C", InterfaceKind::kMessage, nullptr},
      {"std msgs/String", InterfaceKind::kMessage, nullptr},
      {"std_msgs/action/Fib", InterfaceKind::kMessage, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    std::string out;
    std::string error;
    // The result is the short form: std_msgs/msg/String becomes std_msgs/String, and a name that
    // is already short comes back unchanged.
    const bool ok = kavro_yaml::normalize_type_name(row.in, row.kind, &out, &error);
    if (row.out) {
      EXPECT_TRUE(ok) << error;
      EXPECT_EQ(out, row.out);
    } else {
      EXPECT_FALSE(ok);
      // The reason must quote the name as it was given, so that the user can find the mistyped
      // argument.
      EXPECT_NE(error.find(row.in), std::string::npos) << error;
    }
  }
}

}  // namespace
