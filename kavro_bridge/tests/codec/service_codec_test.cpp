// The service codec: requests and responses travel as messages of their member tables; the
// service reader never inflates.

#include "srv_types/service_codec.h"

#include <rosidl_runtime_c/primitives_sequence_functions.h>
#include <rosidl_runtime_c/string_functions.h>
#include <rosidl_typesupport_introspection_c/service_introspection.h>

#include <string>
#include <vector>

#include "codec/serializer.h"
#include "codec_helpers.h"
#include "kavro_test_msgs/msg/detail/image__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/octet3__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/image.h"
#include "kavro_test_msgs/msg/octet3.h"
#include "kavro_test_msgs/msg/primitives.h"
#include "kavro_test_msgs/srv/all_shapes.h"
#include "kavro_test_msgs/srv/detail/all_shapes__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/srv/detail/image_query__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/srv/image_query.h"
#include "zlib_helpers.h"

namespace {

using codec_test::Assign;
using codec_test::Bytes;
using codec_test::Instance;
using codec_test::SameBytes;
using codec_test::Text;

using MessageMembers = rosidl_typesupport_introspection_c__MessageMembers;
using ServiceMembers = rosidl_typesupport_introspection_c__ServiceMembers;

// The handle keeps its table behind an untyped data pointer, so this cast holds only for C
// introspection handles, whose data is a ServiceMembers. The tests on generated services build
// their requests and responses from the two member tables found here.
const ServiceMembers* Members(const rosidl_service_type_support_t* service) {
  return static_cast<const ServiceMembers*>(service->data);
}

// Starts from an empty vector, so the result holds this one message and nothing before it. No
// success flag is passed on; callers judge the result by its bytes.
std::vector<uint8_t> Encode(const void* message, const rosidl_message_type_support_t* type) {
  std::vector<uint8_t> out;
  Serialize(message, type, out);
  return out;
}

// The hand-written byte strings catch a mistake that writer and reader share, which a round trip
// alone would let through.
TEST(ServiceCodec, RequestsAndResponsesEncodeAsTheirMessagesAndReadBack) {
  const rosidl_service_type_support_t* service = CODEC_SERVICE(kavro_test_msgs, AllShapes);
  // These message handles are obtained apart from the service handle. Encoding through them gives
  // a second result to compare with, one that does not go through the service functions.
  const rosidl_message_type_support_t* request_type =
      ROSIDL_TYPESUPPORT_INTERFACE__MESSAGE_SYMBOL_NAME(rosidl_typesupport_introspection_c,
                                                        kavro_test_msgs, srv, AllShapes_Request)();
  const rosidl_message_type_support_t* response_type =
      ROSIDL_TYPESUPPORT_INTERFACE__MESSAGE_SYMBOL_NAME(rosidl_typesupport_introspection_c,
                                                        kavro_test_msgs, srv, AllShapes_Response)();

  Instance request(Members(service)->request_members_);
  auto* q = request.as<kavro_test_msgs__srv__AllShapes_Request>();
  q->primitives.int32_value = -2;
  q->primitives.uint64_value = 1;
  // The elements exist only after init succeeds, so a failure has to end the test before data is
  // written to.
  ASSERT_TRUE(rosidl_runtime_c__int32__Sequence__init(&q->values, 2));
  q->values.data[0] = 10;
  q->values.data[1] = 11;
  Assign(&q->label, "a label longer than sixteen");
  // The first four pieces are primitives, 43 bytes: 19 zeros, int32_value -2 at offset 19 in
  // little-endian order, 12 zeros, then uint64_value at offset 35. As 35 is not a multiple of 8,
  // values are packed without alignment padding. The count 2 precedes the elements 10 and 11, and
  // the label follows with its length in front.
  const std::vector<uint8_t> request_bytes = Bytes()
                                                 .raw(std::vector<uint8_t>(19, 0))
                                                 .hex("fe ff ff ff")
                                                 .raw(std::vector<uint8_t>(12, 0))
                                                 .hex("01 00 00 00 00 00 00 00")
                                                 .hex("02 00 00 00 0a 00 00 00 0b 00 00 00")
                                                 .str("a label longer than sixteen")
                                                 .bytes;

  Instance response(Members(service)->response_members_);
  auto* r = response.as<kavro_test_msgs__srv__AllShapes_Response>();
  r->nested.stamp.sec = 3;
  r->nested.fixed_array[1].int8_value = -1;
  ASSERT_TRUE(kavro_test_msgs__msg__Primitives__Sequence__init(&r->nested.unbounded_sequence, 1));
  r->nested.unbounded_sequence.data[0].uint16_value = 0x0102;
  r->nested.trailer = 5;
  // Only the first note gets text. The second stays as init left it and must still be encoded, as
  // a zero length.
  ASSERT_TRUE(rosidl_runtime_c__String__Sequence__init(&r->notes, 2));
  Assign(&r->notes.data[0], "n");
  // After the 8-byte stamp, a Primitives value takes 43 bytes wherever it occurs. The fixed array
  // carries a count too, here 2, although its length is part of the type. Its second element has
  // int8_value at offset 13: 13 zeros, ff, 29 zeros. The sequence element has uint16_value at
  // offset 17: 17 zeros, 02 01, 24 zeros, again 43.
  const std::vector<uint8_t> response_bytes = Bytes()
                                                  .hex("03 00 00 00 00 00 00 00")
                                                  .raw(std::vector<uint8_t>(43, 0))
                                                  .u32(2)
                                                  .raw(std::vector<uint8_t>(43 + 13, 0))
                                                  .hex("ff")
                                                  .raw(std::vector<uint8_t>(29, 0))
                                                  .u32(0)
                                                  .u32(1)
                                                  .raw(std::vector<uint8_t>(17, 0))
                                                  .hex("02 01")
                                                  .raw(std::vector<uint8_t>(24, 0))
                                                  .u32(5)
                                                  .u32(2)
                                                  .str("n")
                                                  .str("")
                                                  .bytes;

  std::vector<uint8_t> bytes;
  EXPECT_TRUE(SerializeRequest(request.get(), service, bytes));
  EXPECT_TRUE(SameBytes(bytes, request_bytes));
  EXPECT_TRUE(SameBytes(bytes, Encode(request.get(), request_type)));
  Instance request_copy(Members(service)->request_members_);
  ASSERT_TRUE(UnserializeRequest(request_copy.get(), service, bytes));
  // The copy is compared by encoding it again, which covers the nested members and sequences
  // without a field-by-field check.
  EXPECT_TRUE(SameBytes(Encode(request_copy.get(), request_type), request_bytes));

  bytes = {0x99};  // appended behind what the vector holds
  EXPECT_TRUE(SerializeResponse(response.get(), service, bytes));
  EXPECT_TRUE(SameBytes(bytes, Bytes().hex("99").raw(response_bytes).bytes));
  EXPECT_TRUE(SameBytes(Encode(response.get(), response_type), response_bytes));
  Instance response_copy(Members(service)->response_members_);
  // A reader is used here instead of UnserializeResponse because it exposes its position, which
  // shows that the read consumed the response to its last byte.
  ServiceReader reader(response_bytes);
  ASSERT_TRUE(reader.read_response(response_copy.get(), service));
  EXPECT_EQ(reader.position(), response_bytes.size());
  EXPECT_TRUE(SameBytes(Encode(response_copy.get(), response_type), response_bytes));
}

// ImageQuery's response: bool found, an Image, string note.
std::vector<uint8_t> ImageQueryResponse(const std::vector<uint8_t>& data, const std::string& note) {
  // Width comes before height, so a reader that swapped them would fail the later check for a
  // height of 480. With 3 data bytes and the note "done" the result is 48 bytes long, the last 8
  // being the note's length and text.
  return Bytes()
      .hex("01")
      .u32(640)
      .u32(480)
      .str("rgb8")
      .u32(static_cast<uint32_t>(data.size()))
      .raw(data)
      .u32(4)
      .hex("01 02 03 04")
      .u32(0)
      .u32(0)
      .str(note)
      .bytes;
}

TEST(ServiceCodec, ResponseReadsFailWhereTheBytesEnd) {
  const rosidl_service_type_support_t* service = CODEC_SERVICE(kavro_test_msgs, ImageQuery);
  const std::vector<uint8_t> full = ImageQueryResponse({7, 8, 9}, "done");
  // ok is the expected return value. image_filled is separate because members read before the
  // failure keep their values.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
    bool image_filled;
  } cases[] = {
      {"empty reply", {}, false, false},
      {"longer reply", Bytes().raw(full).hex("de ad be ef").bytes, true, true},
      {"ends inside the note's length", std::vector<uint8_t>(full.begin(), full.end() - 6), false,
       true},
      {"ends inside the note's text", std::vector<uint8_t>(full.begin(), full.end() - 1), false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new instance per case, so values from an earlier case cannot pass for values read in this
    // one.
    Instance response(Members(service)->response_members_);
    EXPECT_EQ(UnserializeResponse(response.get(), service, c.bytes), c.ok);
    auto* r = response.as<kavro_test_msgs__srv__ImageQuery_Response>();
    EXPECT_EQ(r->image.height, c.image_filled ? 480u : 0u);
    EXPECT_EQ(r->image.data.size, c.image_filled ? 3u : 0u);
    EXPECT_EQ(Text(r->note), c.ok ? "done" : "");
  }
}

TEST(ServiceCodec, ImageDataIsNeverInflated) {
  const rosidl_service_type_support_t* service = CODEC_SERVICE(kavro_test_msgs, ImageQuery);
  // A complete zlib stream of 1000 bytes, so inflating it would give a visibly different size from
  // copying it.
  std::vector<uint8_t> packed =
      codec_test::Compress(std::string(1000, 'q'), codec_test::Wrapper::ZLIB);
  // Guarantees that the resize below pads the stream and does not cut it, so the data is 100 bytes
  // with a whole stream in front.
  ASSERT_LT(packed.size(), 100u);
  packed.resize(100, 0x5a);

  Instance response(Members(service)->response_members_);
  ASSERT_TRUE(UnserializeResponse(response.get(), service, ImageQueryResponse(packed, "after")));
  auto* r = response.as<kavro_test_msgs__srv__ImageQuery_Response>();
  EXPECT_EQ(std::vector<uint8_t>(r->image.data.data, r->image.data.data + r->image.data.size),
            packed);
  // The note lies behind the image, so reading it correctly shows that the reader moved on by the
  // 100 stored bytes.
  EXPECT_EQ(Text(r->note), "after");

  // Read directly as a message, the service reader copies an Image's data as well.
  const rosidl_message_type_support_t* image_type = CODEC_TYPE(kavro_test_msgs, Image);
  const std::vector<uint8_t> image_bytes =
      Bytes().u32(1).u32(1).str("").u32(100).raw(packed).u32(0).u32(0).u32(0).bytes;
  Instance image(image_type);
  ServiceReader reader(image_bytes);
  ASSERT_TRUE(reader.read(image.get(), image_type));
  EXPECT_EQ(image.as<kavro_test_msgs__msg__Image>()->data.size, 100u);
  EXPECT_EQ(reader.position(), image_bytes.size());
}

// The two directions share one rule: members before the unsupported one are handled, and nothing
// from it onwards is.
TEST(ServiceCodec, UnsupportedKindEndsTheRequestAndFailsTheResponse) {
  // A service whose request and response both have Octet3's members, the third a long double.
  const codec_test::PatchedTable stop_third(CODEC_TYPE(kavro_test_msgs, Octet3), "third");
  const auto* octet3 = static_cast<const MessageMembers*>(stop_third.type()->data);
  // Value-initialised, then set: later rosidl releases add members (the event message, type
  // hash and description getters) that this service has no use for.
  ServiceMembers members{};
  members.service_namespace_ = "kavro_test_msgs__srv";
  members.service_name_ = "Octets";
  members.request_members_ = octet3;
  members.response_members_ = octet3;
  rosidl_service_type_support_t service{};
  service.typesupport_identifier = "rosidl_typesupport_introspection_c";
  // The handle only points at members, which therefore has to outlive its use in the calls below.
  service.data = &members;
  Instance request(octet3);
  auto* o = request.as<kavro_test_msgs__msg__Octet3>();
  o->first = 1;
  o->second = 2;
  // Set to a non-zero value behind the unsupported member, so that it would show in the bytes if
  // the writer skipped third and carried on.
  o->fourth = 4;
  std::vector<uint8_t> bytes;
  EXPECT_FALSE(SerializeRequest(request.get(), &service, bytes));
  // Four bytes of first and two of second stay in the vector even though the call returns false.
  EXPECT_TRUE(SameBytes(bytes, Bytes().hex("01 00 00 00 02 00").bytes));

  Instance response(octet3);
  // 32 bytes are far more than the 6 that get read, so the failure comes from the member's kind
  // and not from running out of input.
  const std::vector<uint8_t> ones(32, 0x01);
  ServiceReader ones_reader(ones);
  EXPECT_FALSE(ones_reader.read_response(response.get(), &service));
  EXPECT_EQ(ones_reader.position(), 6u);
  EXPECT_EQ(response.as<kavro_test_msgs__msg__Octet3>()->second, 0x0101);
}

}  // namespace
