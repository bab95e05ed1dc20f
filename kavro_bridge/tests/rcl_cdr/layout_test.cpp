// The XCDR1 layout on a small hand-built type whose bytes are known from an independent
// encoder: octet, double, string, sequence<int32>, int16[3], bool, sequence<double>.
// This fixture needs no generated package, so every offset below is fixed by the test alone.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "cdr_bytes.hpp"
#include "kavro_cdr/cdr.hpp"
#include "kavro_introspection/message.h"
#include "rosidl_runtime_c/primitives_sequence.h"
#include "rosidl_runtime_c/primitives_sequence_functions.h"
#include "rosidl_runtime_c/string.h"
#include "rosidl_runtime_c/string_functions.h"
#include "rosidl_typesupport_introspection_c/field_types.h"

namespace {

using Member = rosidl_typesupport_introspection_c__MessageMember;
using Members = rosidl_typesupport_introspection_c__MessageMembers;
using kavro_introspection::Message;

// The string and the two sequences hold heap storage, so raw memory becomes a usable Layout only
// through layout_init and must end in layout_fini. Offsets in this struct are the compiler's and
// are independent of the CDR offsets on the wire.
struct Layout {
  uint8_t a;
  double b;
  rosidl_runtime_c__String s;
  rosidl_runtime_c__int32__Sequence q;
  int16_t arr[3];
  bool f;
  rosidl_runtime_c__double__Sequence e;
};

// The initialization mode is ignored: whatever is asked for, scalars, arr and padding start as
// zero, the string as "" and both sequences with no elements.
void layout_init(void* p, rosidl_runtime_c__message_initialization) {
  auto* m = static_cast<Layout*>(p);
  std::memset(m, 0, sizeof *m);
  rosidl_runtime_c__String__init(&m->s);
  rosidl_runtime_c__int32__Sequence__init(&m->q, 0);
  rosidl_runtime_c__double__Sequence__init(&m->e, 0);
}

void layout_fini(void* p) {
  auto* m = static_cast<Layout*>(p);
  rosidl_runtime_c__String__fini(&m->s);
  rosidl_runtime_c__int32__Sequence__fini(&m->q);
  rosidl_runtime_c__double__Sequence__fini(&m->e);
}

// The value-initialized Member leaves every attribute not set here zero or null, as suits fields
// with no nested type. The last three arguments select the shape: the defaults give a single
// value, true with size 0 an unbounded sequence (q, e), true with 3 a fixed array (arr), and true,
// 1, true a sequence of at most one element.
Member field(const char* name, uint8_t type, size_t offset, bool is_array = false,
             size_t array_size = 0, bool upper = false) {
  Member m{};
  m.name_ = name;
  m.type_id_ = type;
  m.offset_ = static_cast<uint32_t>(offset);
  m.is_array_ = is_array;
  m.array_size_ = array_size;
  m.is_upper_bound_ = upper;
  return m;
}

// Table order is wire order, while each offset only says where the value lives in memory. A field
// added or moved here changes the bytes expected in kLittle and kBig.
const Member kLayoutFields[] = {
    field("a", rosidl_typesupport_introspection_c__ROS_TYPE_OCTET, offsetof(Layout, a)),
    field("b", rosidl_typesupport_introspection_c__ROS_TYPE_DOUBLE, offsetof(Layout, b)),
    field("s", rosidl_typesupport_introspection_c__ROS_TYPE_STRING, offsetof(Layout, s)),
    field("q", rosidl_typesupport_introspection_c__ROS_TYPE_INT32, offsetof(Layout, q), true),
    field("arr", rosidl_typesupport_introspection_c__ROS_TYPE_INT16, offsetof(Layout, arr), true,
          3),
    field("f", rosidl_typesupport_introspection_c__ROS_TYPE_BOOLEAN, offsetof(Layout, f)),
    field("e", rosidl_typesupport_introspection_c__ROS_TYPE_DOUBLE, offsetof(Layout, e), true),
};

// The table is passed as a bare pointer, so the count 7 has to be kept equal to the number of
// entries in kLayoutFields by hand.
const Members kLayout = {"test__msg",   "Layout",    7,          sizeof(Layout),
                         kLayoutFields, layout_init, layout_fini};

// A type without members travels as one zero byte.
const Members kNoMembers = {"test__msg", "NoMembers", 0, 1, nullptr, nullptr, nullptr};

// Call this once on a freshly initialized message: the sequence init overwrites q without freeing
// what it held, which is harmless only while q is empty. e is left empty on purpose of the
// samples, which end in a zero count. A failed ASSERT returns from this helper only, and the
// calling test continues.
void fill(Layout* m) {
  m->a = 0xAA;
  m->b = 1.0;
  ASSERT_TRUE(rosidl_runtime_c__String__assign(&m->s, "hi"));
  ASSERT_TRUE(rosidl_runtime_c__int32__Sequence__init(&m->q, 2));
  m->q.data[0] = 7;
  m->q.data[1] = 8;
  m->arr[0] = 1;
  m->arr[1] = 2;
  m->arr[2] = 3;
  m->f = true;
}

// Body offsets: a@0, b@8, len@16, "hi\0"@20, count@24, 7@28, 8@32, arr@36, f@42, count(0)@44.
const std::vector<uint8_t> kLittle = {
    0x00, 0x01, 0x00, 0x00,                                    // encapsulation, little endian
    0xAA, 0,    0,    0,    0,   0,   0,    0,                 // a, pad to 8
    0,    0,    0,    0,    0,   0,   0xF0, 0x3F,              // b = 1.0
    3,    0,    0,    0,    'h', 'i', 0,    0,                 // s with its NUL, pad
    2,    0,    0,    0,    7,   0,   0,    0,    8, 0, 0, 0,  // q
    1,    0,    2,    0,    3,   0,   1,    0,                 // arr, f, pad
    0,    0,    0,    0,                                       // e = {}
};

// Same values, padding and offsets as kLittle, with only the multi-byte numbers reversed: the
// string length 3 is 0 0 0 3 and the int16 1 is 0 1, while the octet, the bool and the characters
// stay as they are.
const std::vector<uint8_t> kBig = {
    0x00, 0x00, 0x00, 0x00,                              // encapsulation, big endian
    0xAA, 0,    0,    0,    0,   0,   0, 0,              //
    0x3F, 0xF0, 0,    0,    0,   0,   0, 0,              //
    0,    0,    0,    3,    'h', 'i', 0, 0,              //
    0,    0,    0,    2,    0,   0,   0, 7, 0, 0, 0, 8,  //
    0,    1,    0,    2,    0,   3,   1, 0,              //
    0,    0,    0,    0,                                 //
};

// The ASSERT checks come before the string is read and q is indexed, so a bad decode ends the
// helper instead of reading through a null or short buffer. The size of s is 2 because the NUL
// counts only in the wire length, which is 3.
void expect_filled(Layout* m) {
  EXPECT_EQ(m->a, 0xAA);
  EXPECT_EQ(m->b, 1.0);
  ASSERT_NE(m->s.data, nullptr);
  EXPECT_STREQ(m->s.data, "hi");
  EXPECT_EQ(m->s.size, 2u);
  ASSERT_EQ(m->q.size, 2u);
  EXPECT_EQ(m->q.data[0], 7);
  EXPECT_EQ(m->q.data[1], 8);
  EXPECT_EQ(m->arr[0], 1);
  EXPECT_EQ(m->arr[1], 2);
  EXPECT_EQ(m->arr[2], 3);
  EXPECT_TRUE(m->f);
  EXPECT_EQ(m->e.size, 0u);
}

// With the one-byte prefix the body starts at index 5, so b at body offset 8 lands at index 13.
// Padding counted from the start of the vector would put it at 16 and fail the comparison.
TEST(CdrLayout, EncodesKnownLayoutAndAppends) {
  Message m(&kLayout);
  fill(m.as<Layout>());
  std::vector<uint8_t> out = {0xEE};  // encode appends; alignment counts from the body
  ASSERT_TRUE(kavro_cdr::encode(m.as<Layout>(), &kLayout, out));
  std::vector<uint8_t> expected = {0xEE};
  expected.insert(expected.end(), kLittle.begin(), kLittle.end());
  EXPECT_TRUE(cdr_test::SameBytes(expected, out));
}

TEST(CdrLayout, DecodesEitherByteOrder) {
  for (const auto* bytes : {&kLittle, &kBig}) {
    // A new message for each byte order keeps values from the first pass from satisfying the
    // checks of the second.
    Message m(&kLayout);
    ASSERT_TRUE(kavro_cdr::decode(bytes->data(), bytes->size(), m.as<Layout>(), &kLayout))
        << (bytes == &kBig ? "big endian" : "little endian");
    expect_filled(m.as<Layout>());
  }
}

TEST(CdrLayout, ServiceHeaderPrecedesMessage) {
  Message m(&kLayout);
  fill(m.as<Layout>());
  // The guid has eight different bytes, so a wrong byte order shows at once; little endian sends
  // 08 first. The negative seq checks the sign: -2 is FE followed by seven FF.
  const kavro_cdr::ServiceHeader h{0x0102030405060708ull, -2};
  std::vector<uint8_t> out;
  ASSERT_TRUE(kavro_cdr::encode(m.as<Layout>(), &kLayout, out, &h));
  std::vector<uint8_t> expected = {0x00, 0x01, 0x00, 0x00, 8,    7,    6,    5,    4,    3,
                                   2,    1,    0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // The message body keeps its layout: it starts at body offset 16, a multiple of 8.
  expected.insert(expected.end(), kLittle.begin() + 4, kLittle.end());
  EXPECT_TRUE(cdr_test::SameBytes(expected, out));

  Message back(&kLayout);
  kavro_cdr::ServiceHeader got{0, 0};
  ASSERT_TRUE(kavro_cdr::decode(out.data(), out.size(), back.as<Layout>(), &kLayout, &got));
  EXPECT_EQ(got.guid, h.guid);
  EXPECT_EQ(got.seq, h.seq);
  expect_filled(back.as<Layout>());

  // Big-endian header fields are swapped too.
  std::vector<uint8_t> big = {0x00, 0x00, 0x00, 0x00, 1,    2,    3,    4,    5,    6,
                              7,    8,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
  // Skipping four bytes drops the sample's own encapsulation, since the one in front of the
  // service header already covers the whole input.
  big.insert(big.end(), kBig.begin() + 4, kBig.end());
  Message from_big(&kLayout);
  ASSERT_TRUE(kavro_cdr::decode(big.data(), big.size(), from_big.as<Layout>(), &kLayout, &got));
  EXPECT_EQ(got.guid, h.guid);
  EXPECT_EQ(got.seq, h.seq);
}

// The eight expected bytes are four of encapsulation, the single zero byte and three of padding.
// Cutting the input to 4 leaves the encapsulation alone, and decoding must then fail because the
// zero byte is required.
TEST(CdrLayout, NoMembersIsOneZeroBytePaddedToFour) {
  unsigned char mem[1] = {0};
  std::vector<uint8_t> out;
  ASSERT_TRUE(kavro_cdr::encode(mem, &kNoMembers, out));
  EXPECT_TRUE(cdr_test::SameBytes({0, 1, 0, 0, 0, 0, 0, 0}, out));
  EXPECT_TRUE(kavro_cdr::decode(out.data(), out.size(), mem, &kNoMembers));
  EXPECT_FALSE(kavro_cdr::decode(out.data(), 4, mem, &kNoMembers));
}

TEST(CdrLayout, AcceptsLenientForms) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> padded = kLittle;
  padded.insert(padded.end(), {0, 0, 0, 0});
  std::vector<uint8_t> options = kLittle;
  options[3] = 0x03;  // a padding count in the options is ignored
  std::vector<uint8_t> empty_string = kLittle;
  // Length 0 stands for the empty string; the following count moves up to offset 20.
  empty_string.erase(empty_string.begin() + 4 + 16, empty_string.begin() + 4 + 24);
  // Eight bytes (length, "hi", NUL, pad) give way to four, so all that follows moves up by 4: the
  // elements of q to 24 and 28, arr to 32, f to 38 and the count of e to 40. Each still meets its
  // alignment without new padding.
  empty_string.insert(empty_string.begin() + 4 + 16, {0, 0, 0, 0});
  for (const Case& c : {Case{"trailing bytes", padded}, Case{"options set", options},
                        Case{"zero-length string", empty_string}}) {
    Message m(&kLayout);
    ASSERT_TRUE(kavro_cdr::decode(c.bytes.data(), c.bytes.size(), m.as<Layout>(), &kLayout))
        << c.what;
    // q and f lie behind the string, so their values show that the decoder stayed in step after
    // it. expect_filled does not fit here, because one case has an empty string.
    EXPECT_EQ(m.as<Layout>()->q.size, 2u) << c.what;
    EXPECT_EQ(m.as<Layout>()->f, true) << c.what;
  }
}

TEST(CdrLayout, RejectsEveryTruncation) {
  // The body ends with the 4-byte count of e, so every shorter input is malformed.
  for (size_t n = 0; n < kLittle.size(); ++n) {
    Message m(&kLayout);
    EXPECT_FALSE(kavro_cdr::decode(kLittle.data(), n, m.as<Layout>(), &kLayout)) << "length " << n;
  }
}

TEST(CdrLayout, RejectsMalformedInput) {
  struct Case {
    const char* what;
    size_t offset;  // into the sample, header included
    std::vector<uint8_t> patch;
  };
  // Offsets are written as 4 plus the body offset. The string's characters start at body offset
  // 20, leaving 28 of the 48 bytes, so length 29 is the smallest that overruns. A count of 2^32-1
  // times 4 bytes wraps in 32-bit arithmetic, so a size check done that way could let it pass. The
  // last count ends exactly at the end of the body, so even one double has no bytes.
  const Case cases[] = {
      {"encapsulation byte 0", 0, {0x01}},
      {"parameter list encapsulation", 1, {0x03}},
      {"XCDR2 encapsulation", 1, {0x07}},
      {"string missing its NUL", 4 + 22, {'x'}},
      {"string longer than the input", 4 + 16, {0xFF, 0xFF, 0xFF, 0x7F}},
      {"string length one past the end", 4 + 16, {29, 0, 0, 0}},
      {"sequence count 2^32-1", 4 + 24, {0xFF, 0xFF, 0xFF, 0xFF}},
      // 24 bytes follow the count; 7 int32 would need 28.
      {"sequence count one element too many", 4 + 24, {7, 0, 0, 0}},
      {"last sequence count without elements", 4 + 44, {1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Each case patches a fresh copy in place, so the total length stays the same and the patch is
    // the only difference from an input that decodes.
    std::vector<uint8_t> bytes = kLittle;
    std::copy(c.patch.begin(), c.patch.end(), bytes.begin() + c.offset);
    Message m(&kLayout);
    EXPECT_FALSE(kavro_cdr::decode(bytes.data(), bytes.size(), m.as<Layout>(), &kLayout)) << c.what;
  }
}

TEST(CdrLayout, DecodeReplacesEarlierContents) {
  Message m(&kLayout);
  fill(m.as<Layout>());
  // e gets five elements while the sample carries a count of 0, so decoding has to shrink it. q
  // already holds two, and appending instead of replacing would give four.
  ASSERT_TRUE(rosidl_runtime_c__double__Sequence__init(&m.as<Layout>()->e, 5));
  std::vector<uint8_t> bytes = kLittle;
  ASSERT_TRUE(kavro_cdr::decode(bytes.data(), bytes.size(), m.as<Layout>(), &kLayout));
  expect_filled(m.as<Layout>());
}

TEST(CdrLayout, EncodeRefusesOverBoundAndLeavesOutputAlone) {
  // This one-field type describes the same Layout memory, so a message built and filled through
  // kLayout can be encoded through it with only q in view.
  Member bounded[] = {
      field("q", rosidl_typesupport_introspection_c__ROS_TYPE_INT32, offsetof(Layout, q), true, 1,
            true),
  };
  const Members t = {"test__msg", "Bounded", 1, sizeof(Layout), bounded, layout_init, layout_fini};
  Message m(&kLayout);
  fill(m.as<Layout>());  // q holds two elements, one more than the bound
  // Existing bytes make the check cover both halves of the rule: a refused encode must neither
  // leave a partial message behind nor disturb what the caller already had.
  std::vector<uint8_t> out = {1, 2, 3};
  EXPECT_FALSE(kavro_cdr::encode(m.as<Layout>(), &t, out));
  EXPECT_TRUE(cdr_test::SameBytes({1, 2, 3}, out));

  // Decoding the same count against the bound fails as well.
  const std::vector<uint8_t> two = {0, 1, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0};
  // The input is complete, with 4 bytes of encapsulation, a count of 2 and two int32 values, so
  // the bound of one element is the only reason to refuse it.
  EXPECT_FALSE(kavro_cdr::decode(two.data(), two.size(), m.as<Layout>(), &t));
}

}  // namespace
