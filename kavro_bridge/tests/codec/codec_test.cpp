// The message codec: exact bytes of the writer, reading back, the reader's failures and limits,
// and the image rule.

#include <rosidl_runtime_c/primitives_sequence_functions.h>
#include <rosidl_runtime_c/string_functions.h>
#include <rosidl_runtime_c/u16string_functions.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "codec/reader.h"
#include "codec/serializer.h"
#include "codec_helpers.h"
#include "frames.h"
#include "kavro_test_msgs/msg/bounded_sequences.h"
#include "kavro_test_msgs/msg/camera_frame.h"
#include "kavro_test_msgs/msg/compressed_image.h"
#include "kavro_test_msgs/msg/defaults.h"
#include "kavro_test_msgs/msg/detail/bounded_sequences__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/camera_frame__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/compressed_image__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/defaults__rosidl_typesupport_introspection_c.h"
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
#include "kavro_test_msgs/msg/enclosing_unsupported.h"
#include "kavro_test_msgs/msg/fixed_arrays.h"
#include "kavro_test_msgs/msg/image.h"
#include "kavro_test_msgs/msg/nested.h"
#include "kavro_test_msgs/msg/octet3.h"
#include "kavro_test_msgs/msg/primitives.h"
#include "kavro_test_msgs/msg/strings.h"
#include "kavro_test_msgs/msg/unbounded_sequences.h"
#include "kavro_test_msgs/msg/unsupported_char.h"
#include "kavro_test_msgs/msg/unsupported_octet_array.h"
#include "kavro_test_msgs/msg/unsupported_octet_sequence.h"
#include "kavro_test_msgs/msg/unsupported_w_char.h"
#include "kavro_test_msgs/msg/unsupported_w_string.h"
#if KAVRO_TEST_WIDE_KINDS  // not where the type support generators cannot compile it
#include "kavro_test_msgs/msg/wide_kinds.h"
#endif
#include "sensor_msgs/msg/compressed_image.h"
#include "sensor_msgs/msg/detail/compressed_image__rosidl_typesupport_introspection_c.h"
#include "sensor_msgs/msg/detail/image__rosidl_typesupport_introspection_c.h"
#include "sensor_msgs/msg/image.h"
#include "std_msgs/msg/detail/header__rosidl_typesupport_introspection_c.h"
#include "std_msgs/msg/detail/int32_multi_array__rosidl_typesupport_introspection_c.h"
#include "std_msgs/msg/detail/string__rosidl_typesupport_introspection_c.h"
#include "std_msgs/msg/header.h"
#include "std_msgs/msg/int32_multi_array.h"
#include "std_msgs/msg/string.h"
#include "zlib_helpers.h"

// Every uint8 sequence the codec sizes itself (the pixel data of an image) is sized here: the test
// links with --wrap=rosidl_runtime_c__uint8__Sequence__init. The largest size asked for is kept,
// and a size above kSequenceRefusedAbove is refused as an allocator out of memory refuses it, so
// a read that would allocate for a size it should have refused shows, without taking the memory.
extern "C" bool __real_rosidl_runtime_c__uint8__Sequence__init(
    rosidl_runtime_c__uint8__Sequence* sequence, size_t size);

namespace {
// 64 MiB is 67,108,864 bytes. The 6000 by 6000 row of DeclaredSizeBindsThePixelData declares
// 36,000,000 bytes and stays below this limit, so in that row it is the recorded size, not a
// refusal here, that shows whether the reader allocated too early.
constexpr size_t kSequenceRefusedAbove = size_t{64} << 20;
// A high-water mark for the whole process: it only grows until DeclaredSizeBindsThePixelData sets
// it back to 0 before each read it measures. Fill functions in this test that size a uint8
// sequence go through the same wrapper, so a value left over from them says nothing about the
// reader.
std::atomic<size_t> largest_uint8_sequence{0};
}  // namespace

// The linker's --wrap option sends undefined references to the plain name here and binds the
// __real_ name to the runtime's own function. Both declarations need C linkage, because a mangled
// C++ name would not match the symbol the linker looks for.
extern "C" bool __wrap_rosidl_runtime_c__uint8__Sequence__init(
    rosidl_runtime_c__uint8__Sequence* sequence, size_t size) {
  size_t largest = largest_uint8_sequence.load();
  // A failed exchange reloads largest with the value now stored, so the condition is tested again
  // against what another thread may have written. The loop ends once this size is stored or one at
  // least as large is already there; a spurious failure just goes round again.
  while (size > largest && !largest_uint8_sequence.compare_exchange_weak(largest, size)) {
  }
  // The size is recorded before it is refused, so a request for 3,600,000,000 bytes would still
  // show in the mark although no memory is taken for it.
  if (size > kSequenceRefusedAbove) return false;
  return __real_rosidl_runtime_c__uint8__Sequence__init(sequence, size);
}

namespace {

using codec_test::Assign;
using codec_test::Bytes;
using codec_test::Instance;
using codec_test::SameBytes;
using codec_test::Text;

using Primitives = kavro_test_msgs__msg__Primitives;
using Nested = kavro_test_msgs__msg__Nested;

// Drops the result of Serialize, so a message whose encoding stops early yields the bytes written
// up to the stop. MembersTooLongForTheFormatEndTheirMessage compares exactly those prefixes; tests
// that care about completeness call Serialize themselves.
std::vector<uint8_t> Encode(void* message, const rosidl_message_type_support_t* type) {
  std::vector<uint8_t> out;
  Serialize(message, type, out);
  return out;
}

// Distinct values in every member, derived from `seed`, and their expected encoding.
void FillPrimitives(Primitives* p, int seed) {
  // Seed 2, for example, gives false, 2.25, -2.5, -2, 202, -600, 60002, -140000, 4000000002, -2^41
  // and 2^63 + 2. Seeds have to stay small for the narrow members: 200 + seed leaves the uint8
  // range above seed 55. PrimitivesBytes repeats these formulas, so a change here needs the same
  // change there.
  p->bool_value = seed % 2 == 1;
  p->float32_value = static_cast<float>(seed) + 0.25f;
  p->float64_value = -static_cast<double>(seed) - 0.5;
  p->int8_value = static_cast<int8_t>(-seed);
  p->uint8_value = static_cast<uint8_t>(200 + seed);
  p->int16_value = static_cast<int16_t>(-300 * seed);
  p->uint16_value = static_cast<uint16_t>(60000 + seed);
  p->int32_value = -70000 * seed;
  p->uint32_value = 4000000000u + static_cast<uint32_t>(seed);
  p->int64_value = -(int64_t{1} << 40) * seed;
  p->uint64_value = (uint64_t{1} << 63) + static_cast<uint64_t>(seed);
}

// Appends to the builder it is given and returns it, so calls can be nested:
// PrimitivesBytes(PrimitivesBytes(b.u32(2), 2), 3) writes a count of 2, then the element of seed
// 2, then that of seed 3. The order of the puts is the order of the members in the encoding. Seed
// 0 is not all zeros: it gives 0.25 and -0.5 for the two floating-point members.
Bytes& PrimitivesBytes(Bytes& b, int seed) {
  return b.put<uint8_t>(seed % 2 == 1)
      .put<float>(static_cast<float>(seed) + 0.25f)
      .put<double>(-static_cast<double>(seed) - 0.5)
      .put<int8_t>(static_cast<int8_t>(-seed))
      .put<uint8_t>(static_cast<uint8_t>(200 + seed))
      .put<int16_t>(static_cast<int16_t>(-300 * seed))
      .put<uint16_t>(static_cast<uint16_t>(60000 + seed))
      .put<int32_t>(-70000 * seed)
      .put<uint32_t>(4000000000u + static_cast<uint32_t>(seed))
      .put<int64_t>(-(int64_t{1} << 40) * seed)
      .put<uint64_t>((uint64_t{1} << 63) + static_cast<uint64_t>(seed));
}

// The widths add up without alignment padding: 1 + 4 + 8 + 1 + 1 + 2 + 2 + 4 + 4 + 8 + 8 = 43.
// Stop positions in the reader tests are computed from this, so it changes whenever Primitives
// gains or loses a member.
constexpr std::size_t kPrimitivesBytes = 43;

// One row of the writer tests. The message is already initialised when fill runs, so fill sets
// only the members the row is about and the rest keep their initial values. The expected bytes
// cover the message alone, without anything the output vector held before.
struct EncodeCase {
  const char* name;
  const rosidl_message_type_support_t* type;
  std::function<void(void*)> fill;
  std::vector<uint8_t> expected;
  bool complete = true;  // false: a member the format cannot carry; the writer must say so
};

// Encodes to 15 bytes: 5 as 05 00 00 00, 250 as fa 00 00 00, the length 3 as 03 00 00 00, then the
// three letters of "map" with no terminator. A failed assertion inside Assign returns only from
// Assign, so the test records the failure and carries on.
void FillHeader(std_msgs__msg__Header* header) {
  header->stamp.sec = 5;
  header->stamp.nanosec = 250;
  Assign(&header->frame_id, "map");
}

// Small examples whose bytes are known by heart, including members the format cannot carry.
TEST(BridgeByteFormat, ExamplesEncodeToTheirExactBytes) {
  // Octet3 with its third member, and the first of UnsupportedFirst, made long doubles.
  const codec_test::PatchedTable stop_third(CODEC_TYPE(kavro_test_msgs, Octet3), "third");
  const codec_test::PatchedTable stop_first(CODEC_TYPE(kavro_test_msgs, UnsupportedFirst),
                                            "leading");
  // The patched inner member points at the handle inside stop_third, so stop_third must outlive
  // this table. Declaring it first ensures that, since locals are destroyed in reverse order. The
  // rows below keep plain pointers to both handles as well.
  const codec_test::PatchedTable enclosing(CODEC_TYPE(kavro_test_msgs, EnclosingUnsupported),
                                           "inner", stop_third.type());
  // Rows give the expected bytes as literal hex where they can, so that a mistake shared by the
  // writer and a computed expectation cannot hide. The assertions inside the fill functions return
  // from that function only; the row is still encoded and compared afterwards.
  const EncodeCase cases[] = {
      {"Header", CODEC_TYPE(std_msgs, Header),
       [](void* m) { FillHeader(static_cast<std_msgs__msg__Header*>(m)); },
       Bytes().hex("05 00 00 00 fa 00 00 00 03 00 00 00 6d 61 70").bytes},
      {"Int32MultiArray", CODEC_TYPE(std_msgs, Int32MultiArray),
       [](void* m) {
         // The layout in front of the data contributes the first eight zero bytes: an empty
         // sequence of dimensions as a count of 0 and a data offset of 0. The count 2 and the two
         // int32 values follow, 20 bytes in total.
         auto* array = static_cast<std_msgs__msg__Int32MultiArray*>(m);
         ASSERT_TRUE(rosidl_runtime_c__int32__Sequence__init(&array->data, 2));
         array->data.data[0] = 1;
         array->data.data[1] = 2;
       },
       Bytes().hex("00 00 00 00 00 00 00 00 02 00 00 00 01 00 00 00 02 00 00 00").bytes},
      {"empty string", CODEC_TYPE(std_msgs, String), [](void*) {},
       Bytes().hex("00 00 00 00").bytes},
      {"one value of each kind", CODEC_TYPE(kavro_test_msgs, Primitives),
       [](void* m) {
         // Each value has a byte pattern that shows a wrong width or byte order. For instance
         // -1.5f is 0xbfc00000 and goes out as 00 00 c0 bf, -2.5 ends in 04 c0, and
         // 0x0102030405060708 goes out as 08 down to 01.
         auto* p = static_cast<Primitives*>(m);
         p->bool_value = true;
         p->float32_value = -1.5f;
         p->float64_value = -2.5;
         p->int8_value = -2;
         p->uint8_value = 0xab;
         p->int16_value = -3;
         p->uint16_value = 0xbeef;
         p->int32_value = -4;
         p->uint32_value = 0xdeadbeef;
         p->int64_value = -5;
         p->uint64_value = 0x0102030405060708;
       },
       Bytes()
           .hex("01  00 00 c0 bf  00 00 00 00 00 00 04 c0  fe  ab  fd ff  ef be")
           .hex("fc ff ff ff  ef be ad de  fb ff ff ff ff ff ff ff  08 07 06 05 04 03 02 01")
           .bytes},
      {"empty sequences", CODEC_TYPE(kavro_test_msgs, UnboundedSequences), [](void*) {},
       std::vector<uint8_t>(12 * 4, 0)},
      {"bounded sequence of bound 5 holding 2", CODEC_TYPE(kavro_test_msgs, BoundedSequences),
       [](void* m) {
         // The bound leaves no trace in the bytes: a bounded sequence is a count and its elements,
         // like an unbounded one. The seven zero counts before it and the four after it belong to
         // the other members, which stay empty.
         auto* b = static_cast<kavro_test_msgs__msg__BoundedSequences*>(m);
         ASSERT_TRUE(rosidl_runtime_c__int32__Sequence__init(&b->int32_values, 2));
         b->int32_values.data[0] = 7;
         b->int32_values.data[1] = -1;
       },
       Bytes()
           .raw(std::vector<uint8_t>(7 * 4, 0))
           .hex("02 00 00 00 07 00 00 00 ff ff ff ff")
           .raw(std::vector<uint8_t>(4 * 4, 0))
           .bytes},
      {"image data is written raw", CODEC_TYPE(sensor_msgs, Image),
       [](void* m) {
         // The writer never compresses, while the reader inflates the data of a type named Image.
         // The two are not each other's inverse here, which is why this row checks the writer
         // alone and is not read back.
         auto* image = static_cast<sensor_msgs__msg__Image*>(m);
         image->height = 1;
         image->width = 1;
         Assign(&image->encoding, "rgb8");
         image->step = 3;
         ASSERT_TRUE(rosidl_runtime_c__uint8__Sequence__init(&image->data, 3));
         image->data.data[0] = 0x10;
         image->data.data[1] = 0x20;
         image->data.data[2] = 0x30;
       },
       Bytes()
           .hex("00 00 00 00 00 00 00 00 00 00 00 00  01 00 00 00 01 00 00 00")
           .str("rgb8")
           .hex("00  03 00 00 00  03 00 00 00 10 20 30")
           .bytes},
      // An unsupported kind ends its message; an enclosing message carries on.
      {"long double third member", stop_third.type(),
       [](void* m) {
         // Only first (four bytes) and second (two bytes) reach the output. fourth has a kind the
         // format does carry, yet it is left out too, because a reader could not tell where it
         // begins once third is missing.
         auto* o = static_cast<kavro_test_msgs__msg__Octet3*>(m);
         o->first = 1;
         o->second = 2;
         o->third = 3;
         o->fourth = 4;
       },
       Bytes().hex("01 00 00 00 02 00").bytes, false},
      {"unsupported first member", stop_first.type(), [](void*) {}, {}, false},
      {"enclosing an early stop", enclosing.type(),
       [](void* m) {
         // The inner message ends after its six bytes, and after is still written as 04 00 00 00.
         // Serialize nevertheless reports the whole encoding as incomplete. The reader treats the
         // same type differently: it fails the entire read at the inner stop.
         auto* e = static_cast<kavro_test_msgs__msg__EnclosingUnsupported*>(m);
         e->before = 1;
         e->inner.first = 2;
         e->inner.second = 3;
         e->after = 4;
       },
       Bytes().hex("01 00 00 00  02 00 00 00 03 00  04 00 00 00").bytes, false},
      // byte, char and wchar are carried like the integers of their width; a wstring as a count
      // of UTF-16 code units and the units.
      {"byte third member", CODEC_TYPE(kavro_test_msgs, Octet3),
       [](void* m) {
         // 0xfe as a byte member takes one byte with no padding after it, so fourth starts at
         // offset 7 of the encoding.
         auto* o = static_cast<kavro_test_msgs__msg__Octet3*>(m);
         o->first = 1;
         o->second = 2;
         o->third = 0xfe;
         o->fourth = 4;
       },
       Bytes().hex("01 00 00 00 02 00 fe 04 00 00 00").bytes},
      {"byte array", CODEC_TYPE(kavro_test_msgs, UnsupportedOctetArray),
       [](void* m) {
         // A fixed array is preceded by its element count just like a sequence, here 3, although
         // the type already determines it. The reader tests rely on that count being there and
         // check it.
         auto* o = static_cast<kavro_test_msgs__msg__UnsupportedOctetArray*>(m);
         o->first = 9;
         o->octets[0] = 0x00;
         o->octets[1] = 0x80;
         o->octets[2] = 0xff;
         o->last = -1;
       },
       Bytes().hex("09 00 00 00  03 00 00 00 00 80 ff  ff ff ff ff").bytes},
      {"byte sequence", CODEC_TYPE(kavro_test_msgs, UnsupportedOctetSequence),
       [](void* m) {
         auto* o = static_cast<kavro_test_msgs__msg__UnsupportedOctetSequence*>(m);
         o->first = 9;
         ASSERT_TRUE(rosidl_runtime_c__octet__Sequence__init(&o->octets, 2));
         o->octets.data[0] = 0x01;
         o->octets.data[1] = 0xff;
         o->last = 2;
       },
       Bytes().hex("09 00 00 00  02 00 00 00 01 ff  02 00 00 00").bytes},
      {"wstring", CODEC_TYPE(kavro_test_msgs, UnsupportedWString),
       [](void* m) {
         auto* w = static_cast<kavro_test_msgs__msg__UnsupportedWString*>(m);
         w->first = 9;
         // "a" U+03A9 U+1F600: the last is a surrogate pair, two code units.
         const uint16_t text[] = {0x0061, 0x03a9, 0xd83d, 0xde00};
         // The length counts UTF-16 code units, not characters or bytes: three characters make
         // four units and eight bytes. The count written is 4.
         ASSERT_TRUE(rosidl_runtime_c__U16String__assignn(&w->text, text, 4));
         ASSERT_TRUE(rosidl_runtime_c__U16String__Sequence__init(&w->texts, 2));
         // A zero unit is content when the length is given explicitly. texts[0] stays empty and
         // encodes as a bare count of 0, while texts[1] encodes as a count of 1 followed by 00 00,
         // so the two must not come out alike.
         const uint16_t nul[] = {0x0000};
         ASSERT_TRUE(rosidl_runtime_c__U16String__assignn(&w->texts.data[1], nul, 1));
         w->last = 3;
       },
       Bytes()
           .hex("09 00 00 00  04 00 00 00 61 00 a9 03 3d d8 00 de")
           .hex("02 00 00 00  00 00 00 00  01 00 00 00 00 00  03 00 00 00")
           .bytes},
      {"char", CODEC_TYPE(kavro_test_msgs, UnsupportedChar),
       [](void* m) {
         // -2 goes out as the single byte fe, the two's complement form an int8 has. last then
         // follows directly at offset 5.
         auto* c = static_cast<kavro_test_msgs__msg__UnsupportedChar*>(m);
         c->first = 9;
         c->value = -2;
         c->last = 1;
       },
       Bytes().hex("09 00 00 00 fe 01 00 00 00").bytes},
      {"wchar", CODEC_TYPE(kavro_test_msgs, UnsupportedWChar),
       [](void* m) {
         auto* c = static_cast<kavro_test_msgs__msg__UnsupportedWChar*>(m);
         c->first = 9;
         c->value = 0x03a9;
         c->last = 1;
       },
       Bytes().hex("09 00 00 00 a9 03 01 00 00 00").bytes},
      {"long double", CODEC_TYPE(kavro_test_msgs, UnsupportedLongDouble),
       [](void* m) { static_cast<int32_t*>(m)[0] = 9; }, Bytes().hex("09 00 00 00").bytes, false},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Instance message(c.type);
    c.fill(message.get());
    // Bytes already in the vector stay in front.
    std::vector<uint8_t> out = {0xaa, 0xbb};
    // Result and bytes are both checked: a row with a member the format cannot carry must report
    // false and still leave the prefix written before the stop, behind the aa bb that was there
    // first.
    const bool complete = Serialize(message.get(), c.type, out);
    EXPECT_TRUE(SameBytes(out, Bytes().hex("aa bb").raw(c.expected).bytes));
    EXPECT_EQ(complete, c.complete);
  }
}

// The writer names the member where it stopped: the first stop, also inside a nested message.
TEST(BridgeByteFormat, WriterNamesTheMemberItStoppedAt) {
  const codec_test::PatchedTable stop_third(CODEC_TYPE(kavro_test_msgs, Octet3), "third");
  const codec_test::PatchedTable enclosing(CODEC_TYPE(kavro_test_msgs, EnclosingUnsupported),
                                           "inner", stop_third.type());
  const std::string long_double =
      "' is of kind long double, which the bridge byte format does "
      "not carry";
  // Built outside the loop so that its plain string can have its size faked for the last row and
  // restored afterwards. The pointer text below stays valid because the message lives until the
  // end of the test.
  Instance strings(CODEC_TYPE(kavro_test_msgs, Strings));
  auto* text = &strings.as<kavro_test_msgs__msg__Strings>()->plain;
  const struct {
    const char* name;
    const rosidl_message_type_support_t* type;
    std::string reason;  // empty: complete, and the reason stays empty
  } cases[] = {
    {"long double", CODEC_TYPE(kavro_test_msgs, UnsupportedLongDouble),
     "member 'value" + long_double},
    {"nested", enclosing.type(), "member 'third" + long_double},
#if KAVRO_TEST_WIDE_KINDS
    {"every kind carried", CODEC_TYPE(kavro_test_msgs, WideKinds), ""},
#endif
    {"string too long", CODEC_TYPE(kavro_test_msgs, Strings),
     "member 'plain' is too long for a 32-bit count"},
  };
  // The nested row expects the name of the inner member, third, and not inner, the member that
  // holds it. The reason must be empty exactly when the result is true, so a caller can rely on
  // either one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Instance message(c.type);
    void* data = message.get();
    const std::size_t real = text->size;
    // Relies on the type support accessor handing out the same handle pointer on each call, so
    // that comparing pointers tells which row is the one with the faked string. The fresh message
    // made for that row goes unused.
    if (c.type == CODEC_TYPE(kavro_test_msgs, Strings)) {
      data = strings.get();
      // 2^32 is one more than the largest 32-bit count, 4294967295. Cast down to 32 bits it would
      // become 0, and the string would silently be written as empty.
      text->size = std::size_t{1} << 32;  // faked; the writer stops before reading the data
    }
    std::vector<uint8_t> out;
    std::string reason;
    const bool complete = Serialize(data, c.type, out, &reason);
    // Put back before any check and before the message is released, so that its fini function sees
    // the true size again. In the rows that leave the size alone this assigns the value it already
    // has.
    text->size = real;
    EXPECT_EQ(complete, c.reason.empty());
    EXPECT_EQ(reason, c.reason);
  }
}

// One case per shape, every kind in each; every case is read back and must encode the same.
TEST(BridgeByteFormat, EveryKindAndShapeEncodesAndReadsBack) {
  // Every row here must encode completely, since the same bytes are then read back into a fresh
  // message. The members a row does not set matter too: they appear in the expected bytes as zero
  // counts, zeros or empty strings.
  const EncodeCase cases[] = {
      {"fixed arrays", CODEC_TYPE(kavro_test_msgs, FixedArrays),
       [](void* m) {
         auto* f = static_cast<kavro_test_msgs__msg__FixedArrays*>(m);
         // The element values depend on k, so swapped or repeated elements show. Index 0 is mostly
         // zero and index 2 reaches values such as -200000, -2^51 and 2^64 - 3. The string at
         // index 1 is left empty to put an empty element between two filled ones.
         for (int k = 0; k < 3; ++k) {
           f->bool_values[k] = k != 1;
           f->float32_values[k] = 0.5f * k;
           f->float64_values[k] = 1.0 + k;
           f->int8_values[k] = static_cast<int8_t>(-k);
           f->uint8_values[k] = static_cast<uint8_t>(250 + k);
           f->int16_values[k] = static_cast<int16_t>(-1000 * k);
           f->uint16_values[k] = static_cast<uint16_t>(65000 + k);
           f->int32_values[k] = -100000 * k;
           f->uint32_values[k] = 4000000000u + k;
           f->int64_values[k] = -(int64_t{1} << 50) * k;
           f->uint64_values[k] = ~uint64_t{0} - k;
         }
         Assign(&f->string_values[0], "a");
         Assign(&f->string_values[2], "xyz");
       },
       [] {
         // Each of the twelve arrays starts with its count of 3. The float64 values are spelled
         // out in hex rather than with put, which gives one check of the 8-byte floating-point
         // layout that does not depend on the helper copying host memory.
         Bytes b;
         b.u32(3).hex("01 00 01");
         b.u32(3).put<float>(0.0f).put<float>(0.5f).put<float>(1.0f);
         // float64[3] holding 1.0, 2.0, 3.0
         b.hex("03 00 00 00  00 00 00 00 00 00 f0 3f  00 00 00 00 00 00 00 40")
             .hex("00 00 00 00 00 00 08 40");
         b.u32(3).hex("00 ff fe");
         b.u32(3).hex("fa fb fc");
         b.u32(3).put<int16_t>(0).put<int16_t>(-1000).put<int16_t>(-2000);
         b.u32(3).put<uint16_t>(65000).put<uint16_t>(65001).put<uint16_t>(65002);
         b.u32(3).put<int32_t>(0).put<int32_t>(-100000).put<int32_t>(-200000);
         b.u32(3).put<uint32_t>(4000000000u).put<uint32_t>(4000000001u).put<uint32_t>(4000000002u);
         b.u32(3)
             .put<int64_t>(0)
             .put<int64_t>(-(int64_t{1} << 50))
             .put<int64_t>(-(int64_t{1} << 51));
         b.u32(3)
             .put<uint64_t>(~uint64_t{0})
             .put<uint64_t>(~uint64_t{0} - 1)
             .put<uint64_t>(~uint64_t{0} - 2);
         b.u32(3).str("a").str("").str("xyz");
         return b.bytes;
       }()},
      {"unbounded sequences", CODEC_TYPE(kavro_test_msgs, UnboundedSequences),
       [](void* m) {
         auto* s = static_cast<kavro_test_msgs__msg__UnboundedSequences*>(m);
         ASSERT_TRUE(rosidl_runtime_c__boolean__Sequence__init(&s->bool_values, 2));
         s->bool_values.data[0] = false;  // the runtime leaves new elements unset
         s->bool_values.data[1] = true;
         ASSERT_TRUE(rosidl_runtime_c__double__Sequence__init(&s->float64_values, 1));
         // Negative zero equals 0.0 when compared as a number, so only the bytes show whether the
         // sign survived. Its encoding, seven zero bytes and then 80, is the same as that of the
         // smallest int64 a few lines below.
         s->float64_values.data[0] = -0.0;
         ASSERT_TRUE(rosidl_runtime_c__uint8__Sequence__init(&s->uint8_values, 5));
         for (int k = 0; k < 5; ++k) s->uint8_values.data[k] = static_cast<uint8_t>(k + 1);
         ASSERT_TRUE(rosidl_runtime_c__int64__Sequence__init(&s->int64_values, 1));
         s->int64_values.data[0] = std::numeric_limits<int64_t>::min();
         ASSERT_TRUE(rosidl_runtime_c__String__Sequence__init(&s->string_values, 2));
         Assign(&s->string_values.data[1], "two");
       },
       Bytes()
           .hex("02 00 00 00 00 01")
           .hex("00 00 00 00")
           .hex("01 00 00 00 00 00 00 00 00 00 00 80")
           .hex("00 00 00 00")
           .hex("05 00 00 00 01 02 03 04 05")
           .raw(std::vector<uint8_t>(4 * 4, 0))
           .hex("01 00 00 00 00 00 00 00 00 00 00 80")
           .hex("00 00 00 00")
           .hex("02 00 00 00")
           .str("")
           .str("two")
           .bytes},
      {"bounded sequences at their bound", CODEC_TYPE(kavro_test_msgs, BoundedSequences),
       [](void* m) {
         auto* s = static_cast<kavro_test_msgs__msg__BoundedSequences*>(m);
         // Five elements fill the bound of five exactly. The values 0x0000, 0x0100 up to 0x0400
         // have their only non-zero byte in the high half, so a big-endian write would give 01 00
         // in place of 00 01.
         ASSERT_TRUE(rosidl_runtime_c__uint16__Sequence__init(&s->uint16_values, 5));
         for (int k = 0; k < 5; ++k) s->uint16_values.data[k] = static_cast<uint16_t>(0x100 * k);
         ASSERT_TRUE(rosidl_runtime_c__String__Sequence__init(&s->string_values, 1));
         Assign(&s->string_values.data[0], "s");
       },
       Bytes()
           .raw(std::vector<uint8_t>(6 * 4, 0))
           .hex("05 00 00 00  00 00 00 01 00 02 00 03 00 04")
           .raw(std::vector<uint8_t>(4 * 4, 0))
           .hex("01 00 00 00")
           .str("s")
           .bytes},
      {"strings, bounds not enforced", CODEC_TYPE(kavro_test_msgs, Strings),
       [](void* m) {
         auto* s = static_cast<kavro_test_msgs__msg__Strings*>(m);
         Assign(&s->plain, "plain");
         // These 17 characters go out with their true length and come back whole, so neither
         // writer nor reader cuts a string at its declared bound. A change that starts to enforce
         // bounds on either side breaks this row.
         Assign(&s->bounded, "longer than eight");
         Assign(&s->fixed_array[1], "f");
         ASSERT_TRUE(rosidl_runtime_c__String__Sequence__init(&s->bounded_sequence, 2));
         Assign(&s->bounded_sequence.data[0], "b0");
         ASSERT_TRUE(rosidl_runtime_c__String__Sequence__init(&s->bounded_sequence_of_bounded, 1));
         Assign(&s->bounded_sequence_of_bounded.data[0], "too long");
       },
       Bytes()
           .str("plain")
           .str("longer than eight")
           .u32(2)
           .str("")
           .str("f")
           .u32(2)
           .str("b0")
           .str("")
           .u32(0)
           .u32(1)
           .str("too long")
           .bytes},
      {"nested messages in every shape", CODEC_TYPE(kavro_test_msgs, Nested),
       [](void* m) {
         // A different seed for each Primitives element makes a skipped, swapped or repeated
         // element visible. The encoding is 8 + 43 + (4 + 86) + (4 + 43) + (4 + 86) + 4 = 282
         // bytes, with a count before the fixed array and both sequences but none before the
         // single nested message.
         auto* n = static_cast<Nested*>(m);
         n->stamp.sec = -7;
         n->stamp.nanosec = 999999999;
         FillPrimitives(&n->single, 1);
         FillPrimitives(&n->fixed_array[0], 2);
         FillPrimitives(&n->fixed_array[1], 3);
         ASSERT_TRUE(kavro_test_msgs__msg__Primitives__Sequence__init(&n->bounded_sequence, 1));
         FillPrimitives(&n->bounded_sequence.data[0], 4);
         ASSERT_TRUE(kavro_test_msgs__msg__Primitives__Sequence__init(&n->unbounded_sequence, 2));
         FillPrimitives(&n->unbounded_sequence.data[0], 5);
         FillPrimitives(&n->unbounded_sequence.data[1], 6);
         n->trailer = 0x01020304;
       },
       [] {
         Bytes b;
         b.put<int32_t>(-7).put<uint32_t>(999999999);
         PrimitivesBytes(b, 1);
         PrimitivesBytes(PrimitivesBytes(b.u32(2), 2), 3);
         PrimitivesBytes(b.u32(1), 4);
         PrimitivesBytes(PrimitivesBytes(b.u32(2), 5), 6);
         return b.hex("04 03 02 01").bytes;
       }()},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Instance message(c.type);
    c.fill(message.get());
    const std::vector<uint8_t> bytes = Encode(message.get(), c.type);
    // Checked before the reading starts, so that a failure tells a writer mistake from a reader
    // mistake.
    EXPECT_TRUE(SameBytes(bytes, c.expected));

    Instance copy(c.type);
    Reader reader(bytes);
    ASSERT_TRUE(reader.read(copy.get(), c.type));
    // Reading must use up the whole encoding. A reader that skipped a trailing member could
    // otherwise still fill the structure well enough to pass.
    EXPECT_EQ(reader.position(), bytes.size());
    // The copy is compared through its encoding, because the two structures hold different
    // pointers and may differ in padding, so comparing their memory would fail even for equal
    // messages.
    EXPECT_TRUE(SameBytes(Encode(copy.get(), c.type), c.expected));
  }
}

#if KAVRO_TEST_WIDE_KINDS  // not where the type support generators cannot compile it
using WideKinds = kavro_test_msgs__msg__WideKinds;

// Takes the units as a vector so that a braced list can be passed, including zero units and lone
// surrogates, which a literal read up to its terminator could not carry. The length is the
// vector's, so nothing is added at the end.
void AssignWide(rosidl_runtime_c__U16String* text, std::vector<uint16_t> units) {
  ASSERT_TRUE(rosidl_runtime_c__U16String__assignn(text, units.data(), units.size()));
}

// WideKinds with every member at its defaults: single values, then fixed arrays, then sequences.
std::vector<uint8_t> EmptyWideKinds() {
  // 61 bytes in all. The single values take 8, the last four of them the empty wstring's count.
  // The arrays of 3 bytes, 2 chars, 2 wchars and 2 wstrings take 7, 6, 8 and 12, and the five
  // empty sequences 4 each. The offsets in the count test below are read off this layout.
  return Bytes()
      .hex("00  00  00 00  00 00 00 00")
      .hex("03 00 00 00 00 00 00  02 00 00 00 00 00  02 00 00 00 00 00 00 00")
      .hex("02 00 00 00  00 00 00 00  00 00 00 00")
      .raw(std::vector<uint8_t>(5 * 4, 0))
      .bytes;
}

// byte, char, wchar and wstring in every shape: each row's exact bytes, read back to the same.
TEST(BridgeByteFormat, ByteCharAndWideKindsEncodeAndReadBack) {
  const EncodeCase cases[] = {
      {"defaults", CODEC_TYPE(kavro_test_msgs, WideKinds), [](void*) {}, EmptyWideKinds()},
      {"every member set", CODEC_TYPE(kavro_test_msgs, WideKinds),
       [](void* m) {
         // Extremes are chosen on purpose: 0xff for the unsigned byte, -128 and -1 for the signed
         // char, which go out as 80 and ff. byte_array[1], wstring_array[0] and some sequence
         // elements stay unset, so that empty elements appear beside filled ones.
         auto* w = static_cast<WideKinds*>(m);
         w->byte_value = 0xff;
         w->char_value = -128;
         w->wchar_value = 0xfffe;
         // U+00E9, U+1F600 (a surrogate pair) and a zero unit: no terminator is implied.
         AssignWide(&w->wstring_value, {0x00e9, 0xd83d, 0xde00, 0x0000});
         w->byte_array[0] = 1;
         w->byte_array[2] = 0x80;
         w->char_array[0] = 'A';
         w->char_array[1] = -1;
         w->wchar_array[0] = 0x03a9;
         w->wchar_array[1] = 0xd800;  // a lone surrogate: a code unit, carried as it is
         AssignWide(&w->wstring_array[1], {0x0041});
         ASSERT_TRUE(rosidl_runtime_c__octet__Sequence__init(&w->byte_sequence, 2));
         w->byte_sequence.data[0] = 0x10;
         w->byte_sequence.data[1] = 0x20;
         ASSERT_TRUE(rosidl_runtime_c__char__Sequence__init(&w->char_sequence, 1));
         w->char_sequence.data[0] = 'z';
         ASSERT_TRUE(rosidl_runtime_c__wchar__Sequence__init(&w->wchar_sequence, 2));
         w->wchar_sequence.data[0] = 0x1234;
         w->wchar_sequence.data[1] = 0x0001;
         ASSERT_TRUE(rosidl_runtime_c__U16String__Sequence__init(&w->wstring_sequence, 2));
         AssignWide(&w->wstring_sequence.data[0], {0x0062, 0x0063});
         // A bounded sequence is not held to its bound, as strings are not.
         ASSERT_TRUE(rosidl_runtime_c__U16String__Sequence__init(&w->bounded_wstrings, 3));
         AssignWide(&w->bounded_wstrings.data[2], {0xffff});
       },
       Bytes()
           .hex("ff  80  fe ff  04 00 00 00 e9 00 3d d8 00 de 00 00")
           .hex("03 00 00 00 01 00 80")
           .hex("02 00 00 00 41 ff")
           .hex("02 00 00 00 a9 03 00 d8")
           .hex("02 00 00 00  00 00 00 00  01 00 00 00 41 00")
           .hex("02 00 00 00 10 20")
           .hex("01 00 00 00 7a")
           .hex("02 00 00 00 34 12 01 00")
           .hex("02 00 00 00  02 00 00 00 62 00 63 00  00 00 00 00")
           .hex("03 00 00 00  00 00 00 00  00 00 00 00  01 00 00 00 ff ff")
           .bytes},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Instance message(c.type);
    c.fill(message.get());
    const std::vector<uint8_t> bytes = Encode(message.get(), c.type);
    EXPECT_TRUE(SameBytes(bytes, c.expected));

    Instance copy(c.type);
    Reader reader(bytes);
    // An assertion rather than an expectation: after a failed read the position and the re-encoded
    // copy would only add misleading failures.
    ASSERT_TRUE(reader.read(copy.get(), c.type));
    EXPECT_EQ(reader.position(), bytes.size());
    EXPECT_TRUE(SameBytes(Encode(copy.get(), c.type), c.expected));
  }
}

// Counts of the new kinds from outside: each row is refused at its count, and no storage is sized
// for a count the remaining bytes cannot back.
TEST(Reader, ByteCharAndWideKindCountsPastTheEndAreRefused) {
  // Takes the place of the first four default bytes, so that the three single values read as 1, 2
  // and 3. Zeros could not be told from members that were never read.
  const std::vector<uint8_t> singles = Bytes().hex("01 02 03 00").bytes;  // byte, char, wchar
  const auto up_to = [&singles](const char* member) {
    // Defaults from the start up to the count of `member`, which the row then gives.
    const std::vector<uint8_t> all = EmptyWideKinds();
    // Where each member's count starts in EmptyWideKinds: byte_array at 8, and char_array at 8 + 4
    // + 3 = 15, for instance. The two lists are matched by index, so an entry added to one needs
    // its partner in the other, and a change to WideKinds shifts the offsets after it.
    const std::size_t offsets[] = {4, 8, 15, 21, 29, 41, 45, 49, 53, 57};
    const char* names[] = {"wstring_value",    "byte_array",      "char_array",    "wchar_array",
                           "wstring_array",    "byte_sequence",   "char_sequence", "wchar_sequence",
                           "wstring_sequence", "bounded_wstrings"};
    for (std::size_t k = 0; k < std::size(names); ++k) {
      if (std::string(names[k]) == member) {
        Bytes b;
        b.raw(singles);
        // Copies the defaults between the single values and the wanted count. For wstring_value
        // the offset is 4 and the range is empty, so the count follows the single values directly.
        b.bytes.insert(b.bytes.end(), all.begin() + 4, all.begin() + offsets[k]);
        return b;
      }
    }
    ADD_FAILURE() << "no member " << member;
    return Bytes();
  };
  // A refused count has itself been consumed, so the stop is normally four bytes after the
  // member's offset: 8 + 4 = 12 for byte_array. The wstring array gets further, through its own
  // count, the first empty element and the second element's count: 29 + 12 = 41. In the first row
  // 2^31 units are 2^32 bytes, a product that is 0 when kept in 32 bits.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t position;  // where the read stops
  } cases[] = {
      {"wstring of 2^31 units with none", up_to("wstring_value").u32(0x80000000).bytes, 8},
      {"wstring of 2 units in 3 bytes", up_to("wstring_value").u32(2).hex("41 00 42").bytes, 8},
      {"byte array given count 2", up_to("byte_array").u32(2).hex("01 02").bytes, 12},
      {"char array one byte short", up_to("char_array").u32(2).hex("01").bytes, 19},
      {"wchar array one byte short", up_to("wchar_array").u32(2).hex("01 00 02").bytes, 25},
      {"wstring array, second cut", up_to("wstring_array").u32(2).u32(0).u32(1).hex("41").bytes,
       41},
      {"byte sequence past the end", up_to("byte_sequence").u32(5).hex("01 02 03 04").bytes, 45},
      {"char sequence of 2^32-1", up_to("char_sequence").u32(0xffffffff).bytes, 49},
      {"wchar sequence of 3 in 5 bytes", up_to("wchar_sequence").u32(3).hex("01 00 02 00 03").bytes,
       53},
      {"a million wstrings with no bytes", up_to("wstring_sequence").u32(1000000).bytes, 57},
      {"wstrings counted past the end", up_to("bounded_wstrings").u32(2).u32(0).bytes, 61},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const rosidl_message_type_support_t* type = CODEC_TYPE(kavro_test_msgs, WideKinds);
    Instance message(type);
    Reader reader(c.bytes);
    EXPECT_FALSE(reader.read(message.get(), type));
    // The position tells at which check the read ended. A failure alone would also be reported if
    // the reader had passed the bad count and only run out of bytes later.
    EXPECT_EQ(reader.position(), c.position);
    // The members before the failing one hold what was read.
    auto* w = message.as<WideKinds>();
    EXPECT_EQ(w->byte_value, 1);
    EXPECT_EQ(w->char_value, 2);
    EXPECT_EQ(w->wchar_value, 3);
    // A refused sequence must stay empty and not keep the size it was asked for, since the fini
    // function and users of the structure go by that size.
    EXPECT_EQ(w->wstring_sequence.size, 0u);
    EXPECT_EQ(w->byte_sequence.size, 0u);
  }
}

#endif  // KAVRO_TEST_WIDE_KINDS

// The one kind without an encoding is named, with the member, in the reader's reason.
TEST(Reader, LongDoubleIsRefusedNamingTheMember) {
  const rosidl_message_type_support_t* type = CODEC_TYPE(kavro_test_msgs, UnsupportedLongDouble);
  Instance message(type);
  // More bytes than the type could need, so the read cannot end for lack of input and the kind of
  // the member is the one reason left.
  const std::vector<uint8_t> bytes(64, 0);
  std::string reason;
  EXPECT_FALSE(Unserialize(message.get(), type, bytes.data(), bytes.size(), &reason));
  EXPECT_EQ(reason,
            "member 'value' is of kind long double, which the bridge byte format does not carry");
}

TEST(BridgeByteFormat, ReadingBackKeepsEveryFieldValue) {
  const rosidl_message_type_support_t* type = CODEC_TYPE(kavro_test_msgs, Nested);
  Instance original(type);
  auto* n = original.as<Nested>();
  FillPrimitives(&n->fixed_array[1], 3);
  // -0.0 == 0.0 holds, so the check below uses signbit. An equality check would pass even if the
  // sign were lost.
  n->fixed_array[1].float64_value = -0.0;
  ASSERT_TRUE(kavro_test_msgs__msg__Primitives__Sequence__init(&n->unbounded_sequence, 3));
  FillPrimitives(&n->unbounded_sequence.data[2], 8);
  const uint32_t nan_bits = 0x7fa12345;  // a quiet NaN with a payload
  // The bits go in and come out through memcpy because a NaN is unequal even to itself; only the
  // bit pattern can show that the payload survived the round trip.
  std::memcpy(&n->unbounded_sequence.data[2].float32_value, &nan_bits, 4);

  Instance copy(type);
  ASSERT_TRUE(Unserialize(copy.get(), type, Encode(original.get(), type)));
  auto* c = copy.as<Nested>();
  EXPECT_TRUE(std::signbit(c->fixed_array[1].float64_value));
  EXPECT_EQ(c->fixed_array[1].int64_value, n->fixed_array[1].int64_value);
  // The element before the filled one was never set and must still be zero after reading, which
  // shows that elements land at their own index. The first two elements of the sequence serve the
  // same end for the 4000000008 expected from seed 8.
  EXPECT_EQ(c->fixed_array[0].uint64_value, 0u);
  ASSERT_EQ(c->unbounded_sequence.size, 3u);
  EXPECT_EQ(c->unbounded_sequence.data[2].uint32_value, 4000000008u);
  uint32_t copied_bits;
  std::memcpy(&copied_bits, &c->unbounded_sequence.data[2].float32_value, 4);
  EXPECT_EQ(copied_bits, nan_bits);
  EXPECT_EQ(c->bounded_sequence.size, 0u);
}

// The format has 32-bit counts: a member too long for one ends its message's encoding before
// anything of it is written, so no count ever disagrees with what follows. The sizes are faked
// in the structures and put back before fini; the data behind them is never read.
TEST(BridgeByteFormat, MembersTooLongForTheFormatEndTheirMessage) {
  // The smallest length that no longer fits a 32-bit count. It needs a 64-bit size_t to be
  // representable at all.
  const std::size_t kTooMany = std::size_t{1} << 32;
  // size points into one of the live messages below and fake is what it holds while the message is
  // encoded. expected is the complete prefix, ending before the count of the member that is too
  // long.
  struct Case {
    const char* name;
    std::size_t* size;
    std::size_t fake;
    std::vector<uint8_t> expected;
  };
  Instance strings(CODEC_TYPE(kavro_test_msgs, Strings));
  auto* s = strings.as<kavro_test_msgs__msg__Strings>();
  Assign(&s->plain, "ok");
  ASSERT_TRUE(rosidl_runtime_c__String__Sequence__init(&s->bounded_sequence, 2));
  Instance sequences(CODEC_TYPE(kavro_test_msgs, UnboundedSequences));
  auto* q = sequences.as<kavro_test_msgs__msg__UnboundedSequences>();
  Instance frame(CODEC_TYPE(kavro_test_msgs, CameraFrame));
  auto* f = frame.as<kavro_test_msgs__msg__CameraFrame>();
  // The frame gets values on both sides of the image data, so its row can show that the bytes
  // before the stop are kept and that the frame's own raw sequence still follows.
  Assign(&f->camera, "front");
  f->image.width = 2;
  ASSERT_TRUE(rosidl_runtime_c__uint8__Sequence__init(&f->raw, 1));
  f->raw.data[0] = 0x55;
  Instance nested(CODEC_TYPE(kavro_test_msgs, Nested));
  auto* n = nested.as<Nested>();

  // 8 bytes of stamp, 43 of the single message, a count of 2 with 86 bytes of elements, and the
  // empty bounded sequence's count make 145. Neither the count of the oversized sequence nor the
  // trailer after it is expected.
  const std::vector<uint8_t> nested_prefix = Bytes()
                                                 .raw(std::vector<uint8_t>(8 + kPrimitivesBytes, 0))
                                                 .u32(2)
                                                 .raw(std::vector<uint8_t>(2 * kPrimitivesBytes, 0))
                                                 .u32(0)
                                                 .bytes;
  // The limit holds for bytes as well as for elements: 2^30 int32 values have a count that fits,
  // but they take 2^32 bytes and are refused. An oversized string inside a sequence withholds the
  // whole sequence, even its count and the element before it, so its row expects the same bytes as
  // the row for the sequence itself.
  Case cases[] = {
      {"string", &s->plain.size, kTooMany, {}},
      {"string in a sequence", &s->bounded_sequence.data[1].size, kTooMany,
       Bytes().str("ok").str("").u32(2).str("").str("").bytes},
      {"string sequence", &s->bounded_sequence.size, kTooMany,
       Bytes().str("ok").str("").u32(2).str("").str("").bytes},
      {"bytes of an int32 sequence", &q->int32_values.size, kTooMany / 4,
       std::vector<uint8_t>(7 * 4, 0)},
      {"uint8 sequence", &q->uint8_values.size, kTooMany, std::vector<uint8_t>(4 * 4, 0)},
      // The nested image stops at its data; the frame goes on with its own members.
      {"image data in a frame", &f->image.data.size, kTooMany,
       Bytes().str("front").u32(2).u32(0).str("").u32(1).hex("55").u32(0).bytes},
      {"message sequence", &n->unbounded_sequence.size, kTooMany, nested_prefix},
  };
  // Matched to the rows above by index: the message whose size field a row fakes, and its type.
  // Both lists must keep the same order and length, or a row would fake one message and encode
  // another.
  const struct {
    void* message;
    const rosidl_message_type_support_t* type;
  } owners[] = {{s, CODEC_TYPE(kavro_test_msgs, Strings)},
                {s, CODEC_TYPE(kavro_test_msgs, Strings)},
                {s, CODEC_TYPE(kavro_test_msgs, Strings)},
                {q, CODEC_TYPE(kavro_test_msgs, UnboundedSequences)},
                {q, CODEC_TYPE(kavro_test_msgs, UnboundedSequences)},
                {f, CODEC_TYPE(kavro_test_msgs, CameraFrame)},
                {n, CODEC_TYPE(kavro_test_msgs, Nested)}};
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].name);
    const std::size_t real = *cases[k].size;
    *cases[k].size = cases[k].fake;
    // The fake size is in force for this one call only and is undone before the comparison, so
    // nothing else that walks the structure, such as its fini function, follows a size the data
    // does not have.
    const std::vector<uint8_t> out = Encode(owners[k].message, owners[k].type);
    *cases[k].size = real;
    EXPECT_TRUE(SameBytes(out, cases[k].expected));
  }
}

// A copy of a generated member table with one member's functions removed.
struct BrokenTable {
  explicit BrokenTable(const rosidl_message_type_support_t* type, const char* member_name) {
    // The table is copied before it is changed, because the generated one is shared by everything
    // in the process that uses the type. The copy is shallow: names and nested tables still point
    // into the generated library.
    members = *static_cast<const rosidl_typesupport_introspection_c__MessageMembers*>(type->data);
    table.assign(members.members_, members.members_ + members.member_count_);
    for (auto& member : table) {
      if (std::string(member.name_) == member_name) {
        member.size_function = nullptr;
        member.resize_function = nullptr;
      }
    }
    // The handle points at members and members at the vector's storage, so the object has to stay
    // where it was built, with the vector unchanged, for as long as the handle is in use.
    members.members_ = table.data();
    handle = *type;
    handle.data = &members;
  }
  std::vector<rosidl_typesupport_introspection_c__MessageMember> table;
  rosidl_typesupport_introspection_c__MessageMembers members;
  rosidl_message_type_support_t handle;
};

TEST(BridgeByteFormatDeathTest, SequenceOfMessagesWithoutItsFunctionsStopsTheProcess) {
  // This style starts the test program anew for the child process and runs only this test in it,
  // instead of going on from a bare fork, which can hang when other threads exist.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  BrokenTable broken(CODEC_TYPE(kavro_test_msgs, Nested), "unbounded_sequence");
  Instance message(CODEC_TYPE(kavro_test_msgs, Nested));
  std::vector<uint8_t> out;
  // The message is built with the intact type and only walked with the broken one, so its init and
  // fini work normally. The pattern is looked for in what the child prints as it dies, which ties
  // the stop to this missing function and not to some other crash.
  EXPECT_DEATH(Serialize(message.get(), &broken.handle, out), "member->size_function");

  Bytes bytes;
  // A complete message with one element in the broken sequence: stamp, single message, counts 0, 0
  // and 1, the element's 43 bytes and the trailer. With fewer bytes the reader would refuse the
  // count first and never reach the function that is missing.
  bytes.put<int32_t>(0).put<uint32_t>(0);
  PrimitivesBytes(bytes, 0).u32(0).u32(0).u32(1);
  PrimitivesBytes(bytes, 0).u32(0);
  EXPECT_DEATH(Unserialize(message.get(), &broken.handle, bytes.bytes), "member->resize_function");
}

// One row per way a read can end, with what the structure holds afterwards. The structures
// are released by their fini functions; AddressSanitizer builds check that nothing leaks.
struct ReadCase {
  const char* name;
  const rosidl_message_type_support_t* type;
  std::vector<uint8_t> bytes;
  bool ok;
  uint64_t position;
  std::function<void(void*)> prepare;
  std::function<void(void*)> check;
};

void Nothing(void*) {}

// The bytes of `n` booleans as they are stored, so that a value other than 0 and 1 shows.
std::vector<uint8_t> RawBytes(const bool* values, std::size_t n) {
  std::vector<uint8_t> raw(n);
  // For n of 0 both pointers may be null, and memcpy demands valid pointers even for a length of
  // zero. Copying bytes also avoids reading as bool a stored value that is neither 0 nor 1.
  if (n != 0) std::memcpy(raw.data(), values, n);
  return raw;
}

// Everything in a Nested message up to and including the count of unbounded_sequence: 8 + 43 + 4 +
// 4 + 4 = 63 bytes whatever the count is. The size for count 0 therefore serves the rows as the
// position just behind that count. The fixed array is given count 0, which the reader accepts.
std::vector<uint8_t> NestedUpToSequence(uint32_t count) {
  Bytes b;
  b.put<int32_t>(0).put<uint32_t>(0);
  PrimitivesBytes(b, 0).u32(0).u32(0).u32(count);
  return b.bytes;
}

TEST(Reader, EachFailureStopsAtItsMemberWithEarlierMembersFilled) {
  const codec_test::PatchedTable stop_third(CODEC_TYPE(kavro_test_msgs, Octet3), "third");
  const codec_test::PatchedTable enclosing(CODEC_TYPE(kavro_test_msgs, EnclosingUnsupported),
                                           "inner", stop_third.type());
  const codec_test::PatchedTable long_double_sequence(
      CODEC_TYPE(kavro_test_msgs, UnsupportedOctetSequence), "octets");
  const std::vector<uint8_t> header =
      Bytes().hex("05 00 00 00 fa 00 00 00 03 00 00 00 6d 61 70").bytes;
  // The three booleans take 7 bytes, the other eleven arrays a count each, so a float64 count of 0
  // makes 7 + 44 = 51 bytes and a count of 3 makes 75. A count of 2 matches neither the array's
  // size nor 0 and is refused right after it was read, at 7 + 8 = 15.
  const auto fixed_with_counts = [](uint32_t float64_count) {
    Bytes b;
    b.u32(3).hex("01 00 01").u32(0).u32(float64_count);
    for (uint32_t k = 0; k < float64_count; ++k) b.put<double>(7.0);
    for (int k = 0; k < 9; ++k) b.u32(0);
    return b.bytes;
  };
  // Plants values that the bytes never contain, so that an array set to zero, one left alone and
  // one that was read can be told apart afterwards.
  const auto fill_fixed = [](void* m) {
    auto* f = static_cast<kavro_test_msgs__msg__FixedArrays*>(m);
    for (int k = 0; k < 3; ++k) f->float64_values[k] = f->float32_values[k] = 9.0f;
    Assign(&f->string_values[1], "kept");
  };
  // FixedArrays and UnboundedSequences both have twelve members, so eleven zero counts, 44 bytes,
  // complete either of them around the one member a row spells out at the front or at the end.
  const std::vector<uint8_t> empty_sequences(11 * 4, 0);
  const std::vector<uint8_t> two_primitives = [] {
    Bytes b;
    PrimitivesBytes(PrimitivesBytes(b, 1), 2);
    return b.bytes;
  }();

  const ReadCase cases[] = {
      {"header with bytes left over", CODEC_TYPE(std_msgs, Header),
       Bytes().raw(header).raw(std::vector<uint8_t>(10, 0xee)).bytes, true, 15, Nothing,
       [](void* m) {
         auto* h = static_cast<std_msgs__msg__Header*>(m);
         EXPECT_EQ(h->stamp.sec, 5);
         EXPECT_EQ(h->stamp.nanosec, 250u);
         EXPECT_EQ(Text(h->frame_id), "map");
       }},
      {"header cut inside its text", CODEC_TYPE(std_msgs, Header),
       std::vector<uint8_t>(header.begin(), header.end() - 1), false, 12, Nothing,
       [](void* m) {
         auto* h = static_cast<std_msgs__msg__Header*>(m);
         EXPECT_EQ(h->stamp.nanosec, 250u);
         EXPECT_EQ(Text(h->frame_id), "");
       }},
      {"fixed arrays given count 0", CODEC_TYPE(kavro_test_msgs, FixedArrays), fixed_with_counts(0),
       true, 7 + 11 * 4, fill_fixed,
       [](void* m) {
         auto* f = static_cast<kavro_test_msgs__msg__FixedArrays*>(m);
         // A count of 0 sets a numeric array to zeros, but a string array keeps its elements: the
         // planted 9.0 is gone while "kept" is still there below.
         for (int k = 0; k < 3; ++k) {
           EXPECT_EQ(f->float32_values[k], 0.0f);
           EXPECT_EQ(f->float64_values[k], 0.0);
         }
         EXPECT_TRUE(f->bool_values[2]);
         EXPECT_EQ(Text(f->string_values[1]), "kept");
       }},
      {"fixed array given its size", CODEC_TYPE(kavro_test_msgs, FixedArrays), fixed_with_counts(3),
       true, 7 + 11 * 4 + 24, fill_fixed,
       [](void* m) {
         EXPECT_EQ(static_cast<kavro_test_msgs__msg__FixedArrays*>(m)->float64_values[2], 7.0);
       }},
      {"fixed array given count 2", CODEC_TYPE(kavro_test_msgs, FixedArrays), fixed_with_counts(2),
       false, 7 + 8, fill_fixed,
       [](void* m) {
         // The planted 9.0 is still in place, so the count is checked before the first element is
         // overwritten, although two valid values follow in the bytes.
         EXPECT_EQ(static_cast<kavro_test_msgs__msg__FixedArrays*>(m)->float64_values[0], 9.0);
       }},
      {"fixed array of messages given count 1", CODEC_TYPE(kavro_test_msgs, Nested),
       [] {
         Bytes b;
         b.put<int32_t>(1).put<uint32_t>(2);
         PrimitivesBytes(b, 0).u32(1);
         return PrimitivesBytes(b, 0).bytes;
       }(),
       false, 8 + kPrimitivesBytes + 4, Nothing,
       [](void* m) { EXPECT_EQ(static_cast<Nested*>(m)->stamp.nanosec, 2u); }},
      {"a boolean byte other than 0 and 1 reads as true", CODEC_TYPE(kavro_test_msgs, Primitives),
       [] {
         Bytes b;
         PrimitivesBytes(b, 0);
         // bool_value is the first member, so byte 0 of the encoding is its byte. The result is
         // looked at through memcpy, since a compiler may assume that a bool holds 0 or 1 and hide
         // a stored 2.
         b.bytes[0] = 0x02;
         return b.bytes;
       }(),
       true, kPrimitivesBytes, Nothing,
       [](void* m) {
         uint8_t raw;
         std::memcpy(&raw, &static_cast<Primitives*>(m)->bool_value, 1);
         EXPECT_EQ(raw, 1);
       }},
      // Every element of a boolean array or sequence is normalised alike (the eleven arrays
      // after the first given count 0).
      {"boolean array bytes other than 0 and 1 read as true",
       CODEC_TYPE(kavro_test_msgs, FixedArrays),
       Bytes().u32(3).hex("02 00 ff").raw(empty_sequences).bytes, true, 7 + 11 * 4, Nothing,
       [](void* m) {
         EXPECT_EQ(RawBytes(static_cast<kavro_test_msgs__msg__FixedArrays*>(m)->bool_values, 3),
                   Bytes().hex("01 00 01").bytes);
       }},
      {"boolean sequence bytes other than 0 and 1 read as true",
       CODEC_TYPE(kavro_test_msgs, UnboundedSequences),
       Bytes().u32(3).hex("02 00 80").raw(empty_sequences).bytes, true, 7 + 11 * 4, Nothing,
       [](void* m) {
         const auto& values =
             static_cast<kavro_test_msgs__msg__UnboundedSequences*>(m)->bool_values;
         EXPECT_EQ(RawBytes(values.data, values.size), Bytes().hex("01 00 01").bytes);
       }},
      {"string length past the end", CODEC_TYPE(std_msgs, String),
       Bytes().u32(1000).raw(std::vector<uint8_t>(10, 'x')).bytes, false, 4, Nothing,
       [](void* m) { EXPECT_EQ(static_cast<std_msgs__msg__String*>(m)->data.size, 0u); }},
      {"defaults replaced", CODEC_TYPE(kavro_test_msgs, Defaults),
       Bytes().put<int32_t>(1).put<double>(2.0).str("hi").u32(0).hex("00").bytes, true, 23, Nothing,
       [](void* m) {
         auto* d = static_cast<kavro_test_msgs__msg__Defaults*>(m);
         EXPECT_EQ(Text(d->greeting), "hi");
         // The init function has put the type's defaults in place before the read, so the zero
         // shows that an array given count 0 is cleared and does not fall back to its default.
         EXPECT_EQ(d->weights[0], 0.0);
         EXPECT_FALSE(d->enabled);
       }},
      // Counts from outside only size storage that the remaining bytes can back.
      {"a million strings with no bytes", CODEC_TYPE(kavro_test_msgs, UnboundedSequences),
       Bytes().raw(empty_sequences).u32(1000000).bytes, false, 48, Nothing,
       [](void* m) {
         // Each string needs at least the four bytes of its own count. A million of them would
         // need 4,000,000 bytes and none remain, so the count is refused and the sequence stays
         // empty.
         EXPECT_EQ(static_cast<kavro_test_msgs__msg__UnboundedSequences*>(m)->string_values.size,
                   0u);
       }},
      {"three strings in 11 bytes", CODEC_TYPE(kavro_test_msgs, UnboundedSequences),
       Bytes().raw(empty_sequences).u32(3).raw(std::vector<uint8_t>(11, 0)).bytes, false, 48,
       Nothing,
       [](void* m) {
         // Three strings need at least 12 bytes and 11 remain, one too few. The next row has
         // exactly 12, three counts of 0, and succeeds at position 48 + 12 = 60.
         EXPECT_EQ(static_cast<kavro_test_msgs__msg__UnboundedSequences*>(m)->string_values.size,
                   0u);
       }},
      {"three empty strings in 12 bytes", CODEC_TYPE(kavro_test_msgs, UnboundedSequences),
       Bytes().raw(empty_sequences).u32(3).raw(std::vector<uint8_t>(12, 0)).bytes, true, 60,
       Nothing,
       [](void* m) {
         EXPECT_EQ(static_cast<kavro_test_msgs__msg__UnboundedSequences*>(m)->string_values.size,
                   3u);
       }},
      {"four billion messages", CODEC_TYPE(kavro_test_msgs, Nested),
       Bytes().raw(NestedUpToSequence(0xffffffff)).raw(two_primitives).bytes, false,
       NestedUpToSequence(0).size(), Nothing,
       [](void* m) { EXPECT_EQ(static_cast<Nested*>(m)->unbounded_sequence.size, 0u); }},
      {"two messages one byte short", CODEC_TYPE(kavro_test_msgs, Nested),
       Bytes()
           .raw(NestedUpToSequence(2))
           .raw(std::vector<uint8_t>(two_primitives.begin(), two_primitives.end() - 1))
           .bytes,
       false, NestedUpToSequence(0).size(), Nothing,
       [](void* m) { EXPECT_EQ(static_cast<Nested*>(m)->unbounded_sequence.size, 0u); }},
      {"two messages then no trailer", CODEC_TYPE(kavro_test_msgs, Nested),
       Bytes().raw(NestedUpToSequence(2)).raw(two_primitives).bytes, false,
       NestedUpToSequence(0).size() + 2 * kPrimitivesBytes, Nothing,
       [](void* m) {
         auto* n = static_cast<Nested*>(m);
         // What was read before the failure is kept: the sequence is complete and only the trailer
         // is missing, so the read stops at 63 + 2 * 43 = 149. The value -140000 is -70000 times
         // the second element's seed of 2.
         ASSERT_EQ(n->unbounded_sequence.size, 2u);
         EXPECT_EQ(n->unbounded_sequence.data[1].int32_value, -140000);
       }},
      {"long double at the third member", stop_third.type(), std::vector<uint8_t>(64, 0x01), false,
       6, Nothing,
       [](void* m) {
         auto* o = static_cast<kavro_test_msgs__msg__Octet3*>(m);
         // Four and two bytes of 01 were taken before the stop at position 6. The input goes on
         // long after that, so the failure comes from the member's kind and not from the end of
         // the bytes.
         EXPECT_EQ(o->first, 0x01010101);
         EXPECT_EQ(o->second, 0x0101);
       }},
      {"unsupported kind nested", enclosing.type(), std::vector<uint8_t>(64, 0x02), false, 10,
       Nothing,
       [](void* m) {
         // The stop is at 4 + 4 + 2 = 10. Unlike the writer, the reader does not carry on with the
         // enclosing message.
         EXPECT_EQ(static_cast<kavro_test_msgs__msg__EnclosingUnsupported*>(m)->before, 0x02020202);
       }},
      {"long double sequence even when empty", long_double_sequence.type(),
       std::vector<uint8_t>(64, 0), false, 8, Nothing, Nothing},
      {"long double", CODEC_TYPE(kavro_test_msgs, UnsupportedLongDouble),
       std::vector<uint8_t>(64, 0), false, 4, Nothing, Nothing},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Instance message(c.type);
    c.prepare(message.get());
    Reader reader(c.bytes);
    EXPECT_EQ(reader.read(message.get(), c.type), c.ok);
    EXPECT_EQ(reader.position(), c.position);
    c.check(message.get());
  }
}

// A zlib or gzip stream of `pixels`, padded with junk to exactly `size` bytes when given.
std::vector<uint8_t> Packed(const std::string& pixels, codec_test::Wrapper wrapper,
                            std::size_t size = 0) {
  std::vector<uint8_t> packed = codec_test::Compress(pixels, wrapper);
  if (size != 0) {
    // Padding can only lengthen the data. If the compressed stream were already longer than size,
    // the resize below would cut it, and later failures would look like reader mistakes.
    EXPECT_LE(packed.size(), size);
    packed.resize(size, 0x5a);
  }
  return packed;
}

std::string Data(const rosidl_runtime_c__uint8__Sequence& data) {
  return std::string(reinterpret_cast<const char*>(data.data), data.size);
}

TEST(ReaderImageRule, UInt8SequencesOfTypesNamedImageAreInflated) {
  std::string pixels(1000, '\0');
  // Runs of 40 equal letters from a to y, which compress well enough for the stream to fit in the
  // 100 bytes it is padded to below.
  for (std::size_t k = 0; k < pixels.size(); ++k) pixels[k] = static_cast<char>('a' + k / 40);
  const std::string other = codec_test::ImagePattern(8, 8);
  const rosidl_message_type_support_t* image_type = CODEC_TYPE(sensor_msgs, Image);

  for (auto wrapper : {codec_test::Wrapper::ZLIB, codec_test::Wrapper::GZIP}) {
    SCOPED_TRACE(wrapper == codec_test::Wrapper::ZLIB ? "zlib" : "gzip");
    // The padding belongs to the data member but lies behind the end of the stream, so the read
    // must take all 100 bytes from the input while the junk leaves no mark on the pixels.
    const std::vector<uint8_t> packed = Packed(pixels, wrapper, 100);
    const std::vector<uint8_t> bytes = Bytes()
                                           .raw(std::vector<uint8_t>(12, 0))
                                           .u32(10)  // height * step: the 1000 inflated bytes
                                           .u32(20)
                                           .str("rgb8")
                                           .hex("00")
                                           .u32(100)
                                           .u32(100)
                                           .raw(packed)
                                           .hex("ee ee ee")
                                           .bytes;
    Instance image(image_type);
    Reader reader(bytes);
    ASSERT_TRUE(reader.read(image.get(), image_type));
    EXPECT_EQ(reader.position(), bytes.size() - 3);  // right after the 100 compressed bytes
    EXPECT_EQ(Data(image.as<sensor_msgs__msg__Image>()->data), pixels);
  }

  // Another package's Image: both uint8 sequences inflated; the fixed uint8 array and the int8
  // sequence taken as they are.
  {
    const rosidl_message_type_support_t* type = CODEC_TYPE(kavro_test_msgs, Image);
    const std::vector<uint8_t> data = Packed(pixels, codec_test::Wrapper::ZLIB);
    const std::vector<uint8_t> mask = Packed(other, codec_test::Wrapper::GZIP);
    // The members run width, height, encoding, data, tag, signed_data, mask, with no step among
    // them, so no size is declared: 20 by 16 pixels of three bytes would be 960, yet the 1000
    // bytes the data inflates to are accepted. tag and signed_data start with 78 9c, a common zlib
    // header, to show that the member's kind decides and not its content.
    const std::vector<uint8_t> bytes = Bytes()
                                           .u32(20)
                                           .u32(16)
                                           .str("rgb8")
                                           .u32(static_cast<uint32_t>(data.size()))
                                           .raw(data)
                                           .u32(4)
                                           .hex("78 9c 01 02")
                                           .u32(2)
                                           .hex("78 9c")
                                           .u32(static_cast<uint32_t>(mask.size()))
                                           .raw(mask)
                                           .bytes;
    Instance image(type);
    Reader reader(bytes);
    ASSERT_TRUE(reader.read(image.get(), type));
    EXPECT_EQ(reader.position(), bytes.size());
    auto* m = image.as<kavro_test_msgs__msg__Image>();
    EXPECT_EQ(Data(m->data), pixels);
    EXPECT_EQ(std::vector<uint8_t>(m->tag, m->tag + 4), Bytes().hex("78 9c 01 02").bytes);
    ASSERT_EQ(m->signed_data.size, 2u);
    EXPECT_EQ(static_cast<uint8_t>(m->signed_data.data[0]), 0x78);
    EXPECT_EQ(Data(m->mask), other);
  }

  // Images nested in another type, singly and in a sequence; the frame's own uint8 sequence
  // is raw.
  {
    const rosidl_message_type_support_t* type = CODEC_TYPE(kavro_test_msgs, CameraFrame);
    const std::vector<uint8_t> data = Packed(pixels, codec_test::Wrapper::GZIP);
    const std::vector<uint8_t> thumb = Packed(other, codec_test::Wrapper::ZLIB);
    // One encoded kavro_test_msgs Image with only its data filled. The last count is that of mask,
    // also a uint8 sequence of an Image: an empty one is accepted as empty and not refused as a
    // stream that does not inflate.
    const auto image = [](const std::vector<uint8_t>& packed) {
      return Bytes()
          .u32(1)
          .u32(1)
          .str("")
          .u32(static_cast<uint32_t>(packed.size()))
          .raw(packed)
          .u32(0)
          .u32(0)
          .u32(0)
          .bytes;
    };
    // raw holds a zlib header too, but its owner is CameraFrame, so the two bytes must arrive
    // unchanged between two images that are inflated.
    const std::vector<uint8_t> bytes =
        Bytes().str("front").raw(image(data)).u32(2).hex("78 9c").u32(1).raw(image(thumb)).bytes;
    Instance frame(type);
    Reader reader(bytes);
    ASSERT_TRUE(reader.read(frame.get(), type));
    EXPECT_EQ(reader.position(), bytes.size());
    auto* f = frame.as<kavro_test_msgs__msg__CameraFrame>();
    EXPECT_EQ(Data(f->image.data), pixels);
    EXPECT_EQ(Data(f->raw), "\x78\x9c");
    ASSERT_EQ(f->thumbnails.size, 1u);
    EXPECT_EQ(Data(f->thumbnails.data[0].data), other);
  }
}

TEST(ReaderImageRule, CompressedImagesAreNotInflated) {
  const std::vector<uint8_t> packed = Packed("some pixels", codec_test::Wrapper::ZLIB);
  const std::string raw(packed.begin(), packed.end());
  {
    const rosidl_message_type_support_t* type = CODEC_TYPE(sensor_msgs, CompressedImage);
    // The payload is a valid zlib stream, so a reader that inflated by content or by a looser
    // match on the type name would succeed here and return the wrong bytes.
    const std::vector<uint8_t> bytes =
        Bytes().raw(std::vector<uint8_t>(12, 0)).str("png").u32(packed.size()).raw(packed).bytes;
    Instance image(type);
    ASSERT_TRUE(Unserialize(image.get(), type, bytes));
    EXPECT_EQ(Data(image.as<sensor_msgs__msg__CompressedImage>()->data), raw);
  }
  {
    const rosidl_message_type_support_t* type = CODEC_TYPE(kavro_test_msgs, CompressedImage);
    const std::vector<uint8_t> bytes = Bytes().str("png").u32(packed.size()).raw(packed).bytes;
    Instance image(type);
    ASSERT_TRUE(Unserialize(image.get(), type, bytes));
    EXPECT_EQ(Data(image.as<kavro_test_msgs__msg__CompressedImage>()->data), raw);
  }
}

TEST(ReaderImageRule, PayloadThatDoesNotInflateFailsTheRead) {
  const rosidl_message_type_support_t* type = CODEC_TYPE(kavro_test_msgs, Image);
  const std::vector<uint8_t> good = Packed(std::string(300, 'p'), codec_test::Wrapper::ZLIB);
  std::vector<uint8_t> bad_checksum = good;
  // A zlib stream ends with its Adler-32 checksum, so flipping the last byte leaves the pixels
  // themselves intact. The read must fail all the same, which shows that the checksum counts.
  bad_checksum.back() ^= 0xff;
  const std::vector<uint8_t> payloads[] = {std::vector<uint8_t>(100, 'n'), bad_checksum};
  for (const auto& payload : payloads) {
    const std::vector<uint8_t> bytes =
        Bytes().u32(1).u32(1).str("rgb8").u32(payload.size()).raw(payload).bytes;
    Instance image(type);
    // Starts as true so that the check below can pass only if the call returned false. The
    // inflater in types/gzip reports corrupt data by throwing; callers of Unserialize must get a
    // false result instead.
    bool ok = true;
    EXPECT_NO_THROW(ok = Unserialize(image.get(), type, bytes));
    EXPECT_FALSE(ok);
    // The width comes before the data and keeps the value that was read, as with other failed
    // reads.
    EXPECT_EQ(image.as<kavro_test_msgs__msg__Image>()->width, 1u);
  }
}

// A sensor_msgs/Image declares its size in height and step before its data: the data must inflate
// to exactly height * step bytes, and inflation stops once it would pass them. The data is sized
// once, to the declared size, and only after that size was found possible: a declared size that
// the payload cannot inflate to, or one above the ceiling, is refused before anything of that size
// is allocated.
TEST(ReaderImageRule, DeclaredSizeBindsThePixelData) {
  const rosidl_message_type_support_t* type = CODEC_TYPE(sensor_msgs, Image);
  const std::string pixels = codec_test::ImagePattern(20, 10);  // 600 bytes: 10 rows of 60
  const std::vector<uint8_t> packed = Packed(pixels, codec_test::Wrapper::ZLIB);
  // The zlib trailer is four bytes long, so losing six also takes the last two bytes of the
  // compressed data.
  const std::vector<uint8_t> cut(packed.begin(), packed.end() - 6);
  const std::vector<uint8_t> bomb = kavro_frames::ZeroBomb(50000000);
  // Only height * step counts as the declared size. The width is derived at three bytes a pixel to
  // keep the header plausible, so a step of 120 gives a width of 40.
  const auto image = [](uint32_t height, uint32_t step, const std::vector<uint8_t>& data) {
    return Bytes()
        .raw(std::vector<uint8_t>(12, 0))
        .u32(height)
        .u32(step / 3)
        .str("rgb8")
        .hex("00")
        .u32(step)
        .u32(static_cast<uint32_t>(data.size()))
        .raw(data)
        .bytes;
  };
  // allocated tells early refusals from late ones. Nine rows of 60 allow 540 bytes, and that much
  // is sized before the surplus is noticed. 6000 by 6000 asks for 36,000,000, far beyond deflate's
  // best ratio of roughly 1000 to 1 for this payload, so nothing may be sized at all.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string reason;  // a part of the failure's reason; empty: reads `pixels`
    size_t allocated;    // the largest uint8 sequence the read sizes
  } cases[] = {
      {"exact", image(10, 60, packed), "", 600},
      {"rows padded to a wider step", image(5, 120, packed), "", 600},
      {"declares less", image(9, 60, packed), "inflates to more than the declared 540 bytes", 540},
      {"declares more", image(11, 60, packed), "inflates to 600 bytes, not the declared 660", 660},
      {"a bomb declared as a small frame", image(100, 300, bomb), "more than the declared 30000",
       30000},
      {"cut short", image(10, 60, cut), "cut short", 600},
      {"more than the payload can inflate to", image(6000, 6000, packed), "cannot come from", 0},
      {"above the ceiling", image(60000, 60000, packed), "above the ceiling", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Instance message(type);
    std::string reason;
    // Reset after the message has been set up, so that the mark covers the read alone and not the
    // wrapper calls of earlier rows or tests.
    largest_uint8_sequence = 0;
    const bool ok = Unserialize(message.get(), type, c.bytes.data(), c.bytes.size(), &reason);
    // Compared for failing rows as well. The mark keeps the largest single request, so a buffer
    // that grew past the declared size would show here even if the read then failed with the right
    // reason.
    EXPECT_EQ(largest_uint8_sequence.load(), c.allocated);
    if (c.reason.empty()) {
      ASSERT_TRUE(ok) << reason;
      EXPECT_EQ(Data(message.as<sensor_msgs__msg__Image>()->data), pixels);
    } else {
      EXPECT_FALSE(ok);
      // Only a part of the text is compared, which leaves the rest of the wording free to change.
      // The full reason is printed when the part is not found.
      EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
  }
}

}  // namespace
