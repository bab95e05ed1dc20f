// The codec on generated tables of the test package: golden bytes per kind and shape, round
// trips of every message and service type with random contents, and malformed samples.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cdr_bytes.hpp"
#include "kavro_cdr/cdr.hpp"
#include "kavro_introspection/message.h"
#include "kavro_test_msgs/msg/camera_frame.h"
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
#include "kavro_test_msgs/msg/image.h"
#include "kavro_test_msgs/msg/nested.h"
#include "kavro_test_msgs/msg/primitives.h"
#include "kavro_test_msgs/msg/strings.h"
#include "kavro_test_msgs/msg/unsupported_char.h"
#include "kavro_test_msgs/msg/unsupported_long_double.h"
#include "kavro_test_msgs/msg/unsupported_w_char.h"
#include "kavro_test_msgs/msg/unsupported_w_string.h"
#include "kavro_test_msgs/srv/detail/all_shapes__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/srv/detail/image_query__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/srv/detail/no_fields__rosidl_typesupport_introspection_c.h"
#include "rosidl_runtime_c/primitives_sequence_functions.h"
#include "rosidl_runtime_c/string_functions.h"
#include "rosidl_runtime_c/u16string_functions.h"
#include "rosidl_typesupport_introspection_c/field_types.h"

namespace {

using Members = rosidl_typesupport_introspection_c__MessageMembers;
using Member = rosidl_typesupport_introspection_c__MessageMember;

// Expands to a braced NamedType: the type's name as text, and its member table taken from the data
// pointer of the introspection type support handle. The getter's symbol is built from Sub and
// Name, so each type used needs its generated introspection header included above.
#define TEST_TYPE(Sub, Name)                                                          \
  {                                                                                   \
#Name, static_cast < const Members*>                                              \
               (ROSIDL_TYPESUPPORT_INTERFACE__MESSAGE_SYMBOL_NAME(                    \
                    rosidl_typesupport_introspection_c, kavro_test_msgs, Sub, Name)() \
                    ->data)                                                           \
  }

// Pairs a lookup name with a generated table. Both pointers refer to static data, so copies are
// cheap and nothing is owned.
struct NamedType {
  const char* name;
  const Members* members;
};

// Serves as both the lookup list for type() and the work list of the round trip test; a type left
// out is neither found by name nor round-tripped. A service appears as two entries, its request
// and its response.
std::vector<NamedType> all_types() {
  return {
      TEST_TYPE(msg, BoundedSequences),
      TEST_TYPE(msg, CameraFrame),
      TEST_TYPE(msg, CompressedImage),
      TEST_TYPE(msg, Defaults),
      TEST_TYPE(msg, Empty),
      TEST_TYPE(msg, EnclosingUnsupported),
      TEST_TYPE(msg, FixedArrays),
      TEST_TYPE(msg, Image),
      TEST_TYPE(msg, Nested),
      TEST_TYPE(msg, Octet3),
      TEST_TYPE(msg, Primitives),
      TEST_TYPE(msg, Strings),
      TEST_TYPE(msg, UnboundedSequences),
      TEST_TYPE(msg, UnsupportedChar),
      TEST_TYPE(msg, UnsupportedFirst),
      TEST_TYPE(msg, UnsupportedLongDouble),
      TEST_TYPE(msg, UnsupportedOctetArray),
      TEST_TYPE(msg, UnsupportedOctetSequence),
      TEST_TYPE(msg, UnsupportedWChar),
      TEST_TYPE(msg, UnsupportedWString),
      TEST_TYPE(srv, AllShapes_Request),
      TEST_TYPE(srv, AllShapes_Response),
      TEST_TYPE(srv, ImageQuery_Request),
      TEST_TYPE(srv, ImageQuery_Response),
      TEST_TYPE(srv, NoFields_Request),
      TEST_TYPE(srv, NoFields_Response),
  };
}

// Linear search by exact name. The list is a temporary, but the returned table is static and
// outlives it. An unknown name gives nullptr, which must be caught before a Msg is built from it.
const Members* type(const char* name) {
  for (const NamedType& t : all_types()) {
    if (std::strcmp(t.name, name) == 0) return t.members;
  }
  return nullptr;
}

// One message of a generated type on zeroed memory (so long double padding is defined),
// initialised and finalised by the type's own functions.
using Msg = kavro_introspection::Message;

// ---------------------------------------------------------------------------------------------
// Golden bytes

struct Golden {
  const char* type;
  // Receives an initialised message and sets the members that differ from their defaults. It
  // returns void, which the ASSERT macros inside the lambdas require.
  std::function<void(void*)> build;
  std::vector<uint8_t> body;  // after the 00 01 00 00 header, trailing padding included
};

std::vector<Golden> golden_cases() {
  return {
      {"Primitives",
       [](void* p) {
         // The signed values are negative and the wide unsigned ones have distinct bytes, so a
         // wrong width or byte order changes the output. For example, -2 as int16 gives FE FF at
         // offset 18 and 0x1234 gives 34 12 at 20; two pad bytes then bring int32 to 24.
         auto* m = static_cast<kavro_test_msgs__msg__Primitives*>(p);
         m->bool_value = true;
         m->float32_value = 1.5f;
         m->float64_value = -2.0;
         m->int8_value = -3;
         m->uint8_value = 0xFE;
         m->int16_value = -2;
         m->uint16_value = 0x1234;
         m->int32_value = -5;
         m->uint32_value = 0xDEADBEEF;
         m->int64_value = -7;
         m->uint64_value = 0x0102030405060708ull;
       },
       {1,    0,    0,    0,    0x00, 0x00, 0xC0, 0x3F,    // bool, pad, float32 @4
        0,    0,    0,    0,    0,    0,    0x00, 0xC0,    // float64 @8
        0xFD, 0xFE, 0xFE, 0xFF, 0x34, 0x12, 0,    0,       // int8 @16 uint8 int16 uint16 pad
        0xFB, 0xFF, 0xFF, 0xFF, 0xEF, 0xBE, 0xAD, 0xDE,    // int32 @24, uint32 @28
        0xF9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,    // int64 @32
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},  // uint64 @40
      {"Strings",
       [](void* p) {
         // Members not touched here stay empty and still take space: an empty string is a length
         // of 1 plus its NUL, an empty sequence is a count of 0. The fixed array has no count, so
         // its two strings follow one another directly.
         auto* m = static_cast<kavro_test_msgs__msg__Strings*>(p);
         ASSERT_TRUE(rosidl_runtime_c__String__assign(&m->bounded, "abc"));
         ASSERT_TRUE(rosidl_runtime_c__String__assign(&m->fixed_array[0], "x"));
         ASSERT_TRUE(rosidl_runtime_c__String__Sequence__init(&m->bounded_sequence, 1));
         ASSERT_TRUE(rosidl_runtime_c__String__assign(&m->bounded_sequence.data[0], "hello"));
         // The length of each element is aligned again after the one before. The count sits at 52,
         // "ab" has its length at 56 and its three bytes at 60, and one pad byte puts the next
         // length at 64.
         ASSERT_TRUE(rosidl_runtime_c__String__Sequence__init(&m->bounded_sequence_of_bounded, 2));
         ASSERT_TRUE(
             rosidl_runtime_c__String__assign(&m->bounded_sequence_of_bounded.data[0], "ab"));
         ASSERT_TRUE(
             rosidl_runtime_c__String__assign(&m->bounded_sequence_of_bounded.data[1], "cd"));
       },
       {1, 0, 0, 0, 0, 0, 0, 0,                                    // plain "" (length 1 + NUL), pad
        4, 0, 0, 0, 'a', 'b', 'c', 0,                              // bounded @8
        2, 0, 0, 0, 'x', 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,          // fixed_array {"x", ""}
                                                                   // @16
        1, 0, 0, 0, 6, 0, 0, 0, 'h', 'e', 'l', 'l', 'o', 0, 0, 0,  // bounded_sequence @32
        0, 0, 0, 0,                                                // unbounded_sequence {} @48
        2, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 0, 0, 3, 0, 0, 0, 'c', 'd', 0, 0}},  // @52
      {"CameraFrame",
       [](void* p) {
         // Nested messages are written inline, without a header or an alignment of their own:
         // image.width simply takes the next multiple of 4 after camera, offset 8. Width 640 is
         // 0x280 and so appears as 80 02 0 0.
         auto* m = static_cast<kavro_test_msgs__msg__CameraFrame*>(p);
         ASSERT_TRUE(rosidl_runtime_c__String__assign(&m->camera, "c"));
         m->image.width = 640;
         m->image.height = 0x01020304;
         ASSERT_TRUE(rosidl_runtime_c__uint8__Sequence__init(&m->image.data, 2));
         m->image.data.data[0] = 0xA1;
         m->image.data.data[1] = 0xA2;
         // A fixed array of bytes needs no alignment, so tag starts at 30, right after the two
         // data bytes. It ends at 34, and the next count is padded to 36.
         for (int i = 0; i < 4; ++i) m->image.tag[i] = static_cast<uint8_t>(0xB0 + i);
         ASSERT_TRUE(rosidl_runtime_c__uint8__Sequence__init(&m->image.mask, 1));
         m->image.mask.data[0] = 0xCC;
         // One thumbnail with just its width set shows that the default members of a sequence
         // element are written in full: it fills offsets 56 to 88 for a single non-zero value.
         ASSERT_TRUE(kavro_test_msgs__msg__Image__Sequence__init(&m->thumbnails, 1));
         m->thumbnails.data[0].width = 7;
       },
       {2,    0,    0, 0, 'c',  0,    0,    0,  // camera, pad
        0x80, 0x02, 0, 0, 4,    3,    2,    1,  // image.width @8, height @12
        1,    0,    0, 0, 0,    0,    0,    0,  // image.encoding "" @16
        2,    0,    0, 0, 0xA1, 0xA2, 0xB0, 0xB1,
        0xB2, 0xB3, 0, 0,  // data @24, tag @30, pad
        0,    0,    0, 0, 1,    0,    0,    0,
        0xCC, 0,    0, 0,  // signed_data @36, mask @40
        0,    0,    0, 0,  // raw {} @48
        1,    0,    0, 0, 7,    0,    0,    0,
        0,    0,    0, 0,  // thumbnails count @52, [0] @56
        1,    0,    0, 0, 0,    0,    0,    0,
        0,    0,    0, 0,  // encoding "" @64, data {} @72
        0,    0,    0, 0, 0,    0,    0,    0,
        0,    0,    0, 0}},  // tag @76, signed, mask
      {"UnsupportedLongDouble",
       [](void* p) {
         // The value takes 16 bytes but is aligned to 8, so it starts at offset 8 and not at 16.
         // The expected bytes are the x87 form of 1.0: the top mantissa bit gives 0x80, the
         // exponent 0x3FFF gives FF 3F, and six zero bytes fill the rest.
         auto* m = static_cast<kavro_test_msgs__msg__UnsupportedLongDouble*>(p);
         m->first = 1;
         m->value = 1.0L;
         m->last = 2;
       },
       {1, 0, 0, 0, 0, 0, 0, 0,                                   // first, pad to 8
        0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F, 0, 0, 0, 0, 0, 0,  // 16 bytes @8
        2, 0, 0, 0}},
      {"UnsupportedWChar",
       [](void* p) {
         // The unit 0x20AC comes out as AC 20 and two zero bytes, and last follows at offset 8.
         auto* m = static_cast<kavro_test_msgs__msg__UnsupportedWChar*>(p);
         m->first = 1;
         m->value = 0x20AC;
         m->last = 2;
       },
       {1, 0, 0, 0, 0xAC, 0x20, 0, 0, 2, 0, 0, 0}},
      {"UnsupportedChar",
       [](void* p) {
         // A negative char travels as the single byte FE. The three bytes after it are padding for
         // last and stay zero, so the sign is not extended into them.
         auto* m = static_cast<kavro_test_msgs__msg__UnsupportedChar*>(p);
         m->first = 1;
         m->value = -2;
         m->last = 2;
       },
       {1, 0, 0, 0, 0xFE, 0, 0, 0, 2, 0, 0, 0}},
      {"UnsupportedWString",
       [](void* p) {
         // Unlike a narrow string, a wide string's count leaves out any terminator: two units give
         // a count of 2. A 16-bit unit in memory widens to four bytes on the wire, so 0x00E9
         // becomes E9 0 0 0.
         auto* m = static_cast<kavro_test_msgs__msg__UnsupportedWString*>(p);
         m->first = 1;
         const uint16_t text[] = {0x00E9, 0x20AC};
         ASSERT_TRUE(rosidl_runtime_c__U16String__assignn(&m->text, text, 2));
         ASSERT_TRUE(rosidl_runtime_c__U16String__Sequence__init(&m->texts, 1));
         const uint16_t a[] = {'A'};
         ASSERT_TRUE(rosidl_runtime_c__U16String__assignn(&m->texts.data[0], a, 1));
         m->last = 2;
       },
       {1, 0, 0, 0, 2, 0, 0, 0, 0xE9, 0, 0, 0, 0xAC, 0x20, 0, 0,  // text: count, 4 bytes a unit
        1, 0, 0, 0, 1, 0, 0, 0, 'A',  0, 0, 0, 2,    0,    0, 0}},
      {"Empty", [](void*) {}, {0, 0, 0, 0}},
  };
}

TEST(CdrTypes, GoldenBytes) {
  for (const Golden& g : golden_cases()) {
    SCOPED_TRACE(g.type);
    const Members* t = type(g.type);
    ASSERT_NE(t, nullptr);
    Msg m(t);
    // An ASSERT that fails inside build leaves the lambda but not this loop; the failure is still
    // recorded under the traced type name.
    g.build(m.get());
    std::vector<uint8_t> expected = {0x00, 0x01, 0x00, 0x00};
    expected.insert(expected.end(), g.body.begin(), g.body.end());
    std::vector<uint8_t> out;
    ASSERT_TRUE(kavro_cdr::encode(m.get(), t, out));
    EXPECT_TRUE(cdr_test::SameBytes(expected, out));

    // Decoding the expected bytes and encoding again gives them back.
    Msg back(t);
    // Starts from the golden bytes, not from the encoder's output, so decoding is checked against
    // the fixed sample. A member that decode dropped or misread would change the second encoding.
    ASSERT_TRUE(kavro_cdr::decode(expected.data(), expected.size(), back.get(), t));
    std::vector<uint8_t> again;
    ASSERT_TRUE(kavro_cdr::encode(back.get(), t, again));
    EXPECT_TRUE(cdr_test::SameBytes(expected, again));
  }
}

// ---------------------------------------------------------------------------------------------
// Random contents and deep comparison, written against the table layout independently of the
// codec (sizes here are in-memory sizes).

size_t memory_size(uint8_t type_id) {
  // Gives the distance between elements in memory, which is not the wire size: a wide character
  // takes 2 bytes here, and the string types count as their header struct without the text. Nested
  // messages are not known here and would fall into the 1-byte default, so callers must take their
  // size from the nested table first.
  switch (type_id) {
    case rosidl_typesupport_introspection_c__ROS_TYPE_FLOAT:
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT32:
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT32:
      return 4;
    case rosidl_typesupport_introspection_c__ROS_TYPE_DOUBLE:
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT64:
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT64:
      return 8;
    case rosidl_typesupport_introspection_c__ROS_TYPE_LONG_DOUBLE:
      return sizeof(long double);
    case rosidl_typesupport_introspection_c__ROS_TYPE_WCHAR:
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT16:
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT16:
      return 2;
    case rosidl_typesupport_introspection_c__ROS_TYPE_STRING:
      return sizeof(rosidl_runtime_c__String);
    case rosidl_typesupport_introspection_c__ROS_TYPE_WSTRING:
      return sizeof(rosidl_runtime_c__U16String);
    default:
      return 1;
  }
}

// Common view of the generated sequence structs, which all hold data, size and capacity in this
// order. It lets the helpers below reach a sequence of any element type without knowing that type;
// size counts elements, not bytes.
struct Seq {
  void* data;
  size_t size;
  size_t capacity;
};

// Fills an initialised message by walking its table: fill_struct calls fill_member, which calls
// fill_one per element, which returns to fill_struct for nested messages. The contents depend on
// the seed and the table alone, so a seed shown in a failure trace brings the same message back.
class Random {
 public:
  explicit Random(uint32_t seed) : rng_(seed) {}
  // Result lies in 0 to n - 1; n of 0 gives 0 instead of a division by zero. Callers that want n
  // itself included pass n + 1.
  size_t below(size_t n) { return n == 0 ? 0 : rng_() % n; }
  uint8_t byte() { return static_cast<uint8_t>(rng_()); }

  void fill_struct(uint8_t* msg, const Members* t) {
    for (uint32_t i = 0; i < t->member_count_; ++i)
      fill_member(msg + t->members_[i].offset_, t->members_[i]);
  }

 private:
  // Valid for message members alone, as members_ points to a nested type support handle only for
  // those.
  const Members* nested(const Member& m) { return static_cast<const Members*>(m.members_->data); }
  size_t elem_size(const Member& m) {
    return m.type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE
               ? nested(m)->size_of_
               : memory_size(m.type_id_);
  }
  void fill_one(uint8_t* p, const Member& m) {
    switch (m.type_id_) {
      case rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE:
        fill_struct(p, nested(m));
        return;
      // Stores a real true or false. The default branch would write any byte, and a bool holding
      // something other than 0 or 1 must not be read.
      case rosidl_typesupport_introspection_c__ROS_TYPE_BOOLEAN:
        *reinterpret_cast<bool*>(p) = (byte() & 1) != 0;
        return;
      // Computed as a number because random bytes could form an x87 pattern that is no valid
      // value. Dividing by 7 gives most results a long fraction, so the low mantissa bytes are
      // exercised too.
      case rosidl_typesupport_introspection_c__ROS_TYPE_LONG_DOUBLE:
        *reinterpret_cast<long double*>(p) = static_cast<long double>(rng_()) / 7.0L;
        return;
      case rosidl_typesupport_introspection_c__ROS_TYPE_STRING: {
        // A bound of 0 in the table means unbounded, and 20 then caps the length. The + 1 in the
        // draw makes both the empty string and one exactly at its bound possible.
        const size_t bound = m.string_upper_bound_ != 0 ? m.string_upper_bound_ : 20;
        std::string s(below(bound + 1), 'x');
        for (char& c : s) c = static_cast<char>(1 + below(255));  // any byte but NUL
        ASSERT_TRUE(rosidl_runtime_c__String__assignn(
            reinterpret_cast<rosidl_runtime_c__String*>(p), s.data(), s.size()));
        return;
      }
      case rosidl_typesupport_introspection_c__ROS_TYPE_WSTRING: {
        const size_t bound = m.string_upper_bound_ != 0 ? m.string_upper_bound_ : 6;
        // The vector is built one unit too long and then shortened, which keeps its storage and so
        // a non-null data pointer even for length 0. With the cap of 6 it is created with 1 to 7
        // units and keeps 0 to 6.
        std::vector<uint16_t> s(below(bound + 1) + 1);  // one spare unit: assignn refuses null
        s.pop_back();
        // Any 16-bit value may come up, zero and lone surrogates included, since the length is
        // carried separately and the units are not interpreted.
        for (uint16_t& u : s) u = static_cast<uint16_t>(rng_());
        ASSERT_TRUE(rosidl_runtime_c__U16String__assignn(
            reinterpret_cast<rosidl_runtime_c__U16String*>(p), s.data(), s.size()));
        return;
      }
      default:
        // Floats get raw random bits as well, so NaNs can occur; the comparison below works on
        // bytes and not on values for that reason.
        for (size_t i = 0; i < memory_size(m.type_id_); ++i) p[i] = byte();
    }
  }
  void fill_member(uint8_t* field, const Member& m) {
    if (!m.is_array_) return fill_one(field, m);
    size_t n = m.array_size_;
    uint8_t* data = field;
    // Tells sequences from fixed arrays. A fixed array has a size and no upper bound flag, and its
    // elements lie in the struct itself, so data stays at field. The other two shapes keep their
    // elements behind a pointer.
    if (m.is_upper_bound_ || m.array_size_ == 0) {
      // Draws 0 up to and including the bound, or up to 5 when there is none: a sequence bounded
      // to 3 gets 0 to 3 elements.
      n = below((m.is_upper_bound_ ? m.array_size_ : 5) + 1);
      auto* seq = reinterpret_cast<Seq*>(field);
      switch (m.type_id_) {
        case rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE:
          ASSERT_TRUE(m.resize_function(field, n));
          break;
        case rosidl_typesupport_introspection_c__ROS_TYPE_STRING:
          // Releases the old elements first, because init overwrites the data pointer and any
          // default contents would be lost with it.
          rosidl_runtime_c__String__Sequence__fini(
              reinterpret_cast<rosidl_runtime_c__String__Sequence*>(field));
          ASSERT_TRUE(rosidl_runtime_c__String__Sequence__init(
              reinterpret_cast<rosidl_runtime_c__String__Sequence*>(field), n));
          break;
        case rosidl_typesupport_introspection_c__ROS_TYPE_WSTRING:
          rosidl_runtime_c__U16String__Sequence__fini(
              reinterpret_cast<rosidl_runtime_c__U16String__Sequence*>(field));
          ASSERT_TRUE(rosidl_runtime_c__U16String__Sequence__init(
              reinterpret_cast<rosidl_runtime_c__U16String__Sequence*>(field), n));
          break;
        default: {
          // Every primitive sequence shares one layout and is freed by its fini alone, so one
          // byte-sized allocation of the right length serves every element type.
          auto* bytes = reinterpret_cast<rosidl_runtime_c__octet__Sequence*>(field);
          rosidl_runtime_c__octet__Sequence__fini(bytes);
          ASSERT_TRUE(rosidl_runtime_c__octet__Sequence__init(bytes, n * memory_size(m.type_id_)));
          // The octet init has counted bytes, so the size must be set back to elements. Three
          // doubles are allocated as 24 octets; left at 24, the size would make readers run over
          // 24 doubles.
          seq->size = n;
          seq->capacity = n;
        }
      }
      // Read after the allocation above, which has replaced the pointer. It may be null when n is
      // 0, and then the loop below does not run.
      data = static_cast<uint8_t*>(seq->data);
    }
    for (size_t i = 0; i < n; ++i) fill_one(data + i * elem_size(m), m);
  }

  // The one piece of state. Each draw moves it on, so adding or removing a draw changes the
  // contents of every member filled later.
  std::mt19937 rng_;
};

// Empty when equal, else the path of the first differing member.
std::string diff_struct(const uint8_t* a, const uint8_t* b, const Members* t);

std::string diff_one(const uint8_t* a, const uint8_t* b, const Member& m) {
  switch (m.type_id_) {
    case rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE:
      return diff_struct(a, b, static_cast<const Members*>(m.members_->data));
    case rosidl_typesupport_introspection_c__ROS_TYPE_STRING: {
      auto* x = reinterpret_cast<const rosidl_runtime_c__String*>(a);
      auto* y = reinterpret_cast<const rosidl_runtime_c__String*>(b);
      // The sides are not equal in role: b is the decoded message, and it must also have a NUL
      // right after its text. The size leaves that NUL out, so comparing the sizes and texts would
      // not notice a missing terminator.
      const bool same = x->size == y->size && std::memcmp(x->data, y->data, x->size) == 0 &&
                        y->data[y->size] == '\0';
      return same ? "" : "string";
    }
    case rosidl_typesupport_introspection_c__ROS_TYPE_WSTRING: {
      auto* x = reinterpret_cast<const rosidl_runtime_c__U16String*>(a);
      auto* y = reinterpret_cast<const rosidl_runtime_c__U16String*>(b);
      // Size counts 16-bit units, hence the factor 2 for the byte length.
      const bool same = x->size == y->size && std::memcmp(x->data, y->data, 2 * x->size) == 0;
      return same ? "" : "wstring";
    }
    case rosidl_typesupport_introspection_c__ROS_TYPE_LONG_DOUBLE:
      return std::memcmp(a, b, 10) == 0 ? "" : "value";  // the x87 format's 10 significant bytes
    default:
      // Compares bits, so a NaN equals its own copy and 0.0 differs from -0.0.
      return std::memcmp(a, b, memory_size(m.type_id_)) == 0 ? "" : "value";
  }
}

std::string diff_member(const uint8_t* a, const uint8_t* b, const Member& m) {
  if (!m.is_array_) return diff_one(a, b, m);
  size_t n = m.array_size_;
  // Same shape test as in fill_member. After the sizes agree, a and b are moved from the sequence
  // structs to their elements, and the loop below then serves all array shapes. Capacities are not
  // compared, as they may differ between equal messages.
  if (m.is_upper_bound_ || m.array_size_ == 0) {
    auto* x = reinterpret_cast<const Seq*>(a);
    auto* y = reinterpret_cast<const Seq*>(b);
    if (x->size != y->size)
      return "size " + std::to_string(x->size) + " vs " + std::to_string(y->size);
    n = x->size;
    a = static_cast<const uint8_t*>(x->data);
    b = static_cast<const uint8_t*>(y->data);
  }
  const size_t step = m.type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE
                          ? static_cast<const Members*>(m.members_->data)->size_of_
                          : memory_size(m.type_id_);
  for (size_t i = 0; i < n; ++i) {
    std::string d = diff_one(a + i * step, b + i * step, m);
    // Stops at the first difference and puts the index in front of the inner path.
    if (!d.empty()) return "[" + std::to_string(i) + "]." + d;
  }
  return "";
}

// Goes member by member, so padding between members never counts as a difference. Names are added
// on the way back up: a wrong width in the first thumbnail of a CameraFrame reads "thumbnails
// [0].width value".
std::string diff_struct(const uint8_t* a, const uint8_t* b, const Members* t) {
  for (uint32_t i = 0; i < t->member_count_; ++i) {
    const Member& m = t->members_[i];
    std::string d = diff_member(a + m.offset_, b + m.offset_, m);
    if (!d.empty()) return std::string(m.name_) + " " + d;
  }
  return "";
}

TEST(CdrTypes, RoundTripsEveryTestType) {
  for (const NamedType& t : all_types()) {
    // Twenty seeds for each listed type vary the lengths and with them the padding before later
    // members, which a single sample would not do.
    for (uint32_t seed = 1; seed <= 20; ++seed) {
      SCOPED_TRACE(std::string(t.name) + " seed " + std::to_string(seed));
      Msg m(t.members);
      Random(seed).fill_struct(m.as<uint8_t>(), t.members);
      std::vector<uint8_t> out;
      ASSERT_TRUE(kavro_cdr::encode(m.get(), t.members, out));
      // The header has 4 bytes and the body is padded to a multiple of 4, so the total is one as
      // well.
      ASSERT_EQ(out.size() % 4, 0u);
      Msg back(t.members);
      ASSERT_TRUE(kavro_cdr::decode(out.data(), out.size(), back.get(), t.members));
      // The original goes first and the decoded copy second; diff_one checks the terminator on the
      // second side.
      EXPECT_EQ(diff_struct(m.as<uint8_t>(), back.as<uint8_t>(), t.members), "");
      // Encoding what was decoded gives the same bytes.
      std::vector<uint8_t> again;
      ASSERT_TRUE(kavro_cdr::encode(back.get(), t.members, again));
      EXPECT_TRUE(cdr_test::SameBytes(out, again));
    }
  }
}

TEST(CdrTypes, EveryCutOfANestedSampleIsRefused) {
  const Members* t = type("Nested");
  Msg m(t);
  // The seed is fixed, so the sample and the set of cuts are the same on every run.
  Random(7).fill_struct(m.as<uint8_t>(), t);
  auto* n = m.as<kavro_test_msgs__msg__Nested>();
  // Make the last member's bytes the end of the body, so only padding can follow.
  n->trailer = 0x11223344;
  std::vector<uint8_t> out;
  ASSERT_TRUE(kavro_cdr::encode(m.get(), t, out));
  // Walks back over trailing zero bytes to find where the data ends, without going into the 4-byte
  // header. The check below confirms that the end is the trailer's 0x11 and not some other
  // member's byte.
  size_t end = out.size();
  while (end > 4 && out[end - 1] == 0) --end;
  ASSERT_EQ(out[end - 1], 0x11);
  // Stops short of end itself: from there on just padding is missing, and this test makes no claim
  // about that.
  for (size_t cut = 0; cut < end; ++cut) {
    Msg back(t);
    EXPECT_FALSE(kavro_cdr::decode(out.data(), cut, back.get(), t)) << "cut at " << cut;
  }
}

// Body of a Strings sample: plain "", bounded, fixed_array {"", ""}, bounded_sequence of
// `count` empty strings, unbounded_sequence {}, bounded_sequence_of_bounded {}.
std::vector<uint8_t> strings_body(const std::string& bounded, uint32_t count) {
  std::vector<uint8_t> b = {1, 0, 0, 0, 0, 0, 0, 0};
  // Appends an aligned little-endian 32-bit value. The vector holds the body without its header,
  // so its size is the body offset and can be used for the alignment directly.
  auto u32 = [&b](uint32_t v) {
    while (b.size() % 4 != 0) b.push_back(0);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // The wire length includes the NUL: "12345678" is announced as 9. No padding is added after the
  // text here, because the next u32 call supplies it.
  u32(static_cast<uint32_t>(bounded.size() + 1));
  b.insert(b.end(), bounded.begin(), bounded.end());
  b.push_back(0);
  for (int i = 0; i < 2; ++i) {
    u32(1);
    b.push_back(0);
  }
  // The count is followed by that many complete empty strings, so a sample over the bound is
  // otherwise well formed and can be refused for its count alone.
  u32(count);
  for (uint32_t i = 0; i < count; ++i) {
    u32(1);
    b.push_back(0);
  }
  u32(0);
  u32(0);
  return b;
}

TEST(CdrTypes, HostileAndBoundarySamples) {
  struct Case {
    const char* what;
    const char* type;
    std::vector<uint8_t> body;
    // Expected result of decode; the accepted cases sit right beside a refused neighbour to pin
    // the exact limit.
    bool accept;
  };
  // Oversized counts must fail against the bytes that are left. The bounds are tried on both
  // sides: 8 characters pass and 9 fail, 5 elements pass and 6 fail. A wide unit of 0xFFFF is the
  // largest that fits in memory; 0x10000, sent as 0 0 1 0, would be cut to 0 if it were accepted.
  const Case cases[] = {
      // CameraFrame: camera "", Image width, height, encoding "", then the data count.
      {"huge uint8 count",
       "CameraFrame",
       {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0,    0,    2,    0,
        0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
       false},
      // ... then tag, the empty sequences, raw {}, and a count of thumbnails no input backs.
      {"message count beyond the input",
       "CameraFrame",
       {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,    0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0},
       false},
      {"string count beyond the input",
       "Strings",
       {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1,    0,    0,    0,
        0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F},
       false},
      {"bounded string at its bound", "Strings", strings_body("12345678", 0), true},
      {"bounded string over its bound", "Strings", strings_body("123456789", 0), false},
      {"bounded sequence at its bound", "Strings", strings_body("", 5), true},
      {"bounded sequence over its bound", "Strings", strings_body("", 6), false},
      {"wstring unit at 16 bits",
       "UnsupportedWString",
       {1, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0},
       true},
      {"wstring unit beyond 16 bits",
       "UnsupportedWString",
       {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0},
       false},
      {"wstring count beyond the input",
       "UnsupportedWString",
       {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x3F, 0, 0, 0, 0, 2, 0, 0, 0},
       false},
  };
  for (const Case& c : cases) {
    const Members* t = type(c.type);
    ASSERT_NE(t, nullptr) << c.type;
    std::vector<uint8_t> bytes = {0x00, 0x01, 0x00, 0x00};
    bytes.insert(bytes.end(), c.body.begin(), c.body.end());
    // Built anew for each case and finalised even after a refused decode, so members read before
    // the error must still be in a state that can be released.
    Msg m(t);
    EXPECT_EQ(kavro_cdr::decode(bytes.data(), bytes.size(), m.get(), t), c.accept) << c.what;
  }
}

TEST(CdrTypes, BigEndianSampleOfEveryKind) {
  const Members* t = type("Primitives");
  // Holds the same values at the same offsets as the little-endian golden sample of this type,
  // with the bytes inside each multi-byte value reversed. The one-byte fields FD and FE do not
  // move, while int16 -2 turns from FE FF into FF FE.
  const std::vector<uint8_t> big = {
      0x00, 0x00, 0x00, 0x00,                           // big endian
      1,    0,    0,    0,    0x3F, 0xC0, 0x00, 0x00,   // bool, float32 1.5
      0xC0, 0x00, 0,    0,    0,    0,    0,    0,      // float64 -2.0
      0xFD, 0xFE, 0xFF, 0xFE, 0x12, 0x34, 0,    0,      // int8 uint8 int16 uint16
      0xFF, 0xFF, 0xFF, 0xFB, 0xDE, 0xAD, 0xBE, 0xEF,   // int32 uint32
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF9,   // int64
      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};  // uint64
  Msg m(t);
  ASSERT_TRUE(kavro_cdr::decode(big.data(), big.size(), m.get(), t));
  auto* p = m.as<kavro_test_msgs__msg__Primitives>();
  EXPECT_TRUE(p->bool_value);
  EXPECT_EQ(p->float32_value, 1.5f);
  EXPECT_EQ(p->float64_value, -2.0);
  EXPECT_EQ(p->int8_value, -3);
  EXPECT_EQ(p->uint8_value, 0xFE);
  EXPECT_EQ(p->int16_value, -2);
  EXPECT_EQ(p->uint16_value, 0x1234);
  EXPECT_EQ(p->int32_value, -5);
  EXPECT_EQ(p->uint32_value, 0xDEADBEEFu);
  EXPECT_EQ(p->int64_value, -7);
  EXPECT_EQ(p->uint64_value, 0x0102030405060708ull);

  // Arrays are swapped element by element, wide strings unit by unit.
  const Members* w = type("UnsupportedWString");
  // After the header come first, a count of 1, the unit 00 00 20 AC, an empty texts and last. The
  // unit is swapped as a 4-byte value and then narrowed; taking it as two bytes would read the
  // zero half.
  const std::vector<uint8_t> wide = {0, 0, 0,    0,    0, 0, 0, 1, 0, 0, 0, 1,
                                     0, 0, 0x20, 0xAC, 0, 0, 0, 0, 0, 0, 0, 2};
  Msg mw(w);
  ASSERT_TRUE(kavro_cdr::decode(wide.data(), wide.size(), mw.get(), w));
  auto* pw = mw.as<kavro_test_msgs__msg__UnsupportedWString>();
  // Guards the element access below. Checking last at the end shows that the reader also got past
  // the text and the empty sequence correctly.
  ASSERT_EQ(pw->text.size, 1u);
  EXPECT_EQ(pw->text.data[0], 0x20AC);
  EXPECT_EQ(pw->last, 2);
}

}  // namespace
