// The introspection core against the generated tables and structures of the test package: the
// kind table against the C types, member shapes and element views against the generated
// layout, sequence sizing for every kind, and the message owner's init, fini and move.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "builtin_interfaces/msg/detail/time__rosidl_typesupport_introspection_c.h"
#include "kavro_introspection/members.h"
#include "kavro_introspection/message.h"
#include "kavro_test_msgs/msg/defaults.h"
#include "kavro_test_msgs/msg/detail/defaults__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/nested__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/primitives__functions.h"
#include "kavro_test_msgs/msg/detail/primitives__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/unbounded_sequences__rosidl_typesupport_introspection_c.h"
#if KAVRO_TEST_WIDE_KINDS  // not where the type support generators cannot compile it
#include "kavro_test_msgs/msg/detail/wide_kinds__rosidl_typesupport_introspection_c.h"
#endif
#include "kavro_test_msgs/msg/nested.h"
#include "kavro_test_msgs/msg/unbounded_sequences.h"
#if KAVRO_TEST_WIDE_KINDS  // not where the type support generators cannot compile it
#include "kavro_test_msgs/msg/wide_kinds.h"
#endif
#include "rosidl_runtime_c/string_functions.h"
#include "rosidl_runtime_c/u16string_functions.h"

namespace {

namespace ki = kavro_introspection;

// Checks the introspection helpers in three steps: what they say about kinds and members, how they
// resize sequences, and how the owning message object starts and ends a structure's life. Most
// tests take a type's table through these macros, look a member up by name and add its offset to
// the owner's structure to reach the field. Expected values come from sizeof and from the
// generated C structures, not from the tables under test. The owner tests share one global call
// counter, which their fixture resets before each test.
#define TEST_HANDLE(pkg, Name)                                                                    \
  ROSIDL_TYPESUPPORT_INTERFACE__MESSAGE_SYMBOL_NAME(rosidl_typesupport_introspection_c, pkg, msg, \
                                                    Name)                                         \
  ()
// The handle's data is an untyped pointer, so this cast holds only for introspection handles,
// which is what TEST_HANDLE names.
#define TEST_MEMBERS(pkg, Name) static_cast<const ki::Members*>(TEST_HANDLE(pkg, Name)->data)

// Searches the table in order and returns a reference into it, so the result lives as long as the
// table. An unknown name is recorded as a non-fatal failure, since ASSERT needs a void function,
// and the first member is returned to keep the reference valid.
const ki::Member& MemberNamed(const ki::Members* members, const std::string& name) {
  for (uint32_t i = 0; i < members->member_count_; ++i) {
    if (name == members->members_[i].name_) return members->members_[i];
  }
  ADD_FAILURE() << "no member " << name;
  return members->members_[0];
}

TEST(IntrospectionKinds, WidthAndNameOfEveryKind) {
  struct Row {
    uint8_t kind;
    std::size_t width;  // sizeof the C type a value of the kind is stored as
    const char* name;
  };
  // Strings and messages expect width 0 because they have no single fixed width. A wchar is stored
  // as uint16_t, not as the platform's wchar_t. The last three rows are ids outside the known
  // kinds and must be reported as such.
  const Row rows[] = {
      {ki::kFloat, sizeof(float), "float32"},
      {ki::kDouble, sizeof(double), "float64"},
      {ki::kLongDouble, sizeof(long double), "long double"},
      {ki::kChar, sizeof(signed char), "char"},
      {ki::kWChar, sizeof(uint16_t), "wchar"},
      {ki::kBool, sizeof(bool), "bool"},
      {ki::kOctet, sizeof(uint8_t), "byte"},
      {ki::kUint8, sizeof(uint8_t), "uint8"},
      {ki::kInt8, sizeof(int8_t), "int8"},
      {ki::kUint16, sizeof(uint16_t), "uint16"},
      {ki::kInt16, sizeof(int16_t), "int16"},
      {ki::kUint32, sizeof(uint32_t), "uint32"},
      {ki::kInt32, sizeof(int32_t), "int32"},
      {ki::kUint64, sizeof(uint64_t), "uint64"},
      {ki::kInt64, sizeof(int64_t), "int64"},
      {ki::kString, 0, "string"},
      {ki::kWString, 0, "wstring"},
      {ki::kMessage, 0, "message"},
      {0, 0, "unknown type"},
      {19, 0, "unknown type"},
      {255, 0, "unknown type"},
  };
  for (const Row& row : rows) {
    // to_string widens the id to an int, so the trace shows a number rather than a character.
    SCOPED_TRACE(std::to_string(row.kind));
    EXPECT_EQ(ki::FixedWidth(row.kind), row.width);
    EXPECT_STREQ(ki::KindName(row.kind), row.name);
    // Derived from the expected name, so a row cannot contradict itself about being known.
    EXPECT_EQ(ki::IsKnownKind(row.kind), std::string(row.name) != "unknown type");
  }
}

// Every member of the generated structures: the element size times the element count fits
// between the member's offset and the next one's, and the shape matches the definition.
TEST(IntrospectionKinds, ElementSizesMatchTheGeneratedLayout) {
  struct Row {
    const ki::Members* members;
    const char* member;
    std::size_t element;  // sizeof one element in the C structure
    bool fixed;
    bool sequence;
  };
  using Nested = kavro_test_msgs__msg__Nested;
  const ki::Members* nested = TEST_MEMBERS(kavro_test_msgs, Nested);
#if KAVRO_TEST_WIDE_KINDS
  using Wide = kavro_test_msgs__msg__WideKinds;
  const ki::Members* wide = TEST_MEMBERS(kavro_test_msgs, WideKinds);
#endif
  // The operands of sizeof are not evaluated, so members can be named without an object and the
  // data pointers are never followed. For arrays and sequences the size is that of one element,
  // not of the whole field.
  const Row rows[] = {
#if KAVRO_TEST_WIDE_KINDS
    {wide, "byte_value", sizeof(Wide::byte_value), false, false},
    {wide, "char_value", sizeof(Wide::char_value), false, false},
    {wide, "wchar_value", sizeof(Wide::wchar_value), false, false},
    {wide, "wstring_value", sizeof(Wide::wstring_value), false, false},
    {wide, "wchar_array", sizeof(Wide::wchar_array[0]), true, false},
    {wide, "wstring_array", sizeof(Wide::wstring_array[0]), true, false},
    {wide, "wchar_sequence", sizeof(*Wide::wchar_sequence.data), false, true},
    {wide, "wstring_sequence", sizeof(*Wide::wstring_sequence.data), false, true},
    {wide, "bounded_wstrings", sizeof(*Wide::bounded_wstrings.data), false, true},
#endif
    {nested, "stamp", sizeof(Nested::stamp), false, false},
    {nested, "single", sizeof(Nested::single), false, false},
    {nested, "fixed_array", sizeof(Nested::fixed_array[0]), true, false},
    {nested, "bounded_sequence", sizeof(*Nested::bounded_sequence.data), false, true},
    {nested, "unbounded_sequence", sizeof(*Nested::unbounded_sequence.data), false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.member);
    const ki::Member& member = MemberNamed(row.members, row.member);
    EXPECT_EQ(ki::ElementSize(member), row.element);
    EXPECT_EQ(ki::IsFixedArray(member), row.fixed);
    // A bounded sequence has to count as a sequence and not as a fixed array, although its table
    // entry also carries an array size.
    EXPECT_EQ(ki::IsSequence(member), row.sequence);
  }
  // The nested tables are those of the element types, whichever package they come from.
  EXPECT_EQ(ki::NestedMembers(MemberNamed(nested, "stamp")),
            TEST_MEMBERS(builtin_interfaces, Time));
  // Compares addresses, so the member must lead to the very table that the type's own handle
  // gives, not to an equal copy.
  EXPECT_EQ(ki::NestedMembers(MemberNamed(nested, "unbounded_sequence")),
            TEST_MEMBERS(kavro_test_msgs, Primitives));
  EXPECT_EQ(ki::NestedMembers(MemberNamed(nested, "trailer")), nullptr);
}

TEST(IntrospectionKinds, ElementsOfEveryShape) {
  ki::Message owner(TEST_HANDLE(kavro_test_msgs, Nested));
  ASSERT_TRUE(owner.ok());
  auto* message = owner.as<kavro_test_msgs__msg__Nested>();
  // Gives one sequence four elements, so that the table below has both a filled and an empty one.
  // The owner's fini releases them with the rest of the structure.
  ASSERT_TRUE(kavro_test_msgs__msg__Primitives__Sequence__init(&message->unbounded_sequence, 4));
  const ki::Members* members = TEST_MEMBERS(kavro_test_msgs, Nested);
  struct Row {
    const char* member;
    const void* data;
    std::size_t count;
  };
  // A single value counts as one element, and it and the fixed array lie inside the structure
  // itself. A filled sequence points to its separate buffer, and an empty one gives null and 0.
  const Row rows[] = {
      {"single", &message->single, 1},
      {"fixed_array", message->fixed_array, 2},
      {"bounded_sequence", nullptr, 0},
      {"unbounded_sequence", message->unbounded_sequence.data, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.member);
    const ki::Member& member = MemberNamed(members, row.member);
    // Offsets are in bytes, so the structure is viewed as uint8_t before the offset is added.
    const ki::Elements elements = ki::ElementsOf(member, owner.as<uint8_t>() + member.offset_);
    EXPECT_EQ(static_cast<const void*>(elements.data), row.data);
    EXPECT_EQ(elements.count, row.count);
  }
}

// A handle of another type support that hands out the introspection handle when asked for it.
const rosidl_message_type_support_t* DispatchToIntrospection(const rosidl_message_type_support_t*,
                                                             const char* identifier) {
  // Answers only for the introspection identifier, so the test fails if the lookup asks for
  // another name.
  if (std::strcmp(identifier, "rosidl_typesupport_introspection_c") != 0) return nullptr;
  return TEST_HANDLE(kavro_test_msgs, Primitives);
}

const rosidl_message_type_support_t* DispatchToNothing(const rosidl_message_type_support_t*,
                                                       const char*) {
  return nullptr;
}

TEST(IntrospectionKinds, MembersOfAnyHandle) {
  // The identifier is not the introspection one, so the lookup has to go through func. The two
  // copies differ only in func: one returns null and the other has no function to call.
  rosidl_message_type_support_t dispatching = {};
  dispatching.typesupport_identifier = "rosidl_typesupport_c";
  dispatching.func = &DispatchToIntrospection;
  rosidl_message_type_support_t dead_end = dispatching;
  dead_end.func = &DispatchToNothing;
  rosidl_message_type_support_t no_function = dispatching;
  no_function.func = nullptr;

  EXPECT_EQ(ki::MembersOf(TEST_HANDLE(kavro_test_msgs, Nested)),
            TEST_MEMBERS(kavro_test_msgs, Nested));
  // The result is the Primitives table although the handle itself has no data, which shows that
  // the returned handle was used.
  EXPECT_EQ(ki::MembersOf(&dispatching), TEST_MEMBERS(kavro_test_msgs, Primitives));
  EXPECT_EQ(ki::MembersOf(&dead_end), nullptr);
  EXPECT_EQ(ki::MembersOf(&no_function), nullptr);
  EXPECT_EQ(ki::MembersOf(nullptr), nullptr);
}

// Every sequence kind: elements written before a resize never show through (every byte of the
// new elements is zero, strings are empty, messages are at their init's values), the count and
// capacity are the new ones, and fini releases it all (leaks show in sanitizer builds).
TEST(IntrospectionSequences, ResizeOfEveryKindGivesFreshElements) {
  struct Row {
    const ki::Members* members;
    const char* member;
  };
  const ki::Members* sequences = TEST_MEMBERS(kavro_test_msgs, UnboundedSequences);
  const ki::Members* nested = TEST_MEMBERS(kavro_test_msgs, Nested);
  std::vector<Row> rows;
  // Takes every member from the table, so a sequence added to this message is covered without a
  // change here. A member that is not a sequence would fail the IsSequence assertion below.
  for (uint32_t i = 0; i < sequences->member_count_; ++i) {
    rows.push_back({sequences, sequences->members_[i].name_});
  }
#if KAVRO_TEST_WIDE_KINDS
  for (const char* name : {"byte_sequence", "char_sequence", "wchar_sequence", "wstring_sequence",
                           "bounded_wstrings"}) {
    rows.push_back({TEST_MEMBERS(kavro_test_msgs, WideKinds), name});
  }
#endif
  rows.push_back({nested, "bounded_sequence"});
  rows.push_back({nested, "unbounded_sequence"});

  for (const Row& row : rows) {
    SCOPED_TRACE(row.member);
    const ki::Member& member = MemberNamed(row.members, row.member);
    ASSERT_TRUE(ki::IsSequence(member));
    // A new owner for each row keeps one member's elements from affecting the next.
    ki::Message owner(row.members);
    ASSERT_TRUE(owner.ok());
    void* field = owner.as<uint8_t>() + member.offset_;
    const std::size_t width = ki::ElementSize(member);
    // With a width of 0 every element address below would be the same, and the checks would prove
    // nothing.
    ASSERT_NE(width, 0u);

    ASSERT_TRUE(ki::ResizeSequence(member, field, 3));
    uint8_t* data = ki::SequenceData(field);
    ASSERT_NE(data, nullptr);
    // Leaves recognisable values in the first three elements. Strings are filled through their own
    // functions, because overwriting their bytes would destroy the pointers that the next resize
    // has to release.
    if (member.type_id_ == ki::kString) {
      for (std::size_t k = 0; k < 3; ++k) {
        auto* text = reinterpret_cast<rosidl_runtime_c__String*>(data + k * width);
        ASSERT_TRUE(rosidl_runtime_c__String__assign(text, "left over"));
      }
    } else if (member.type_id_ == ki::kWString) {
      const uint16_t units[] = {0x41, 0x42};
      for (std::size_t k = 0; k < 3; ++k) {
        auto* text = reinterpret_cast<rosidl_runtime_c__U16String*>(data + k * width);
        // The array has no terminator, so the number of units is passed explicitly.
        ASSERT_TRUE(rosidl_runtime_c__U16String__assignn(text, units, 2));
      }
    } else if (member.type_id_ == ki::kMessage) {
      for (std::size_t k = 0; k < 3; ++k) {
        // Every message element here is treated as Primitives. A row with another message type
        // would need a branch of its own, here and in the check below.
        reinterpret_cast<kavro_test_msgs__msg__Primitives*>(data + k * width)->int32_value = 7;
      }
    } else {
      // No byte of this pattern is zero, so any byte that survives the resize shows up.
      std::memset(data, 0x5A, 3 * width);
    }

    // For a bounded sequence array_size_ is the upper bound, so it is filled to its limit. Others
    // grow from 3 to 5: elements 0 to 2 would reveal old values, and 3 and 4 check the added
    // space.
    const std::size_t fresh = member.is_upper_bound_ ? member.array_size_ : 5;
    ASSERT_TRUE(ki::ResizeSequence(member, field, fresh));
    ki::SequenceLayout layout;
    // Copied out rather than cast, which avoids reading the generated sequence through an
    // unrelated type. It relies on the sequence structures sharing one layout of data, size and
    // capacity.
    std::memcpy(&layout, field, sizeof(layout));
    EXPECT_EQ(layout.size, fresh);
    EXPECT_EQ(layout.capacity, fresh);
    const auto* bytes = static_cast<const uint8_t*>(layout.data);
    ASSERT_NE(bytes, nullptr);
    for (std::size_t k = 0; k < fresh; ++k) {
      const uint8_t* element = bytes + k * width;
      if (member.type_id_ == ki::kString) {
        const auto* text = reinterpret_cast<const rosidl_runtime_c__String*>(element);
        EXPECT_EQ(text->size, 0u) << "element " << k;
        // An empty string still needs a buffer holding the NUL, so that it can be read as a C
        // string.
        ASSERT_NE(text->data, nullptr);
        EXPECT_EQ(text->data[0], '\0');
      } else if (member.type_id_ == ki::kWString) {
        EXPECT_EQ(reinterpret_cast<const rosidl_runtime_c__U16String*>(element)->size, 0u)
            << "element " << k;
      } else if (member.type_id_ == ki::kMessage) {
        EXPECT_EQ(reinterpret_cast<const kavro_test_msgs__msg__Primitives*>(element)->int32_value,
                  0)
            << "element " << k;
      } else {
        for (std::size_t b = 0; b < width; ++b) {
          // Fatal, so a bad buffer is reported once rather than for every byte.
          ASSERT_EQ(element[b], 0) << "element " << k << " byte " << b;
        }
      }
    }

    // Shrinking to nothing must succeed as well. Only the size is checked, so the state of data is
    // left open.
    ASSERT_TRUE(ki::ResizeSequence(member, field, 0));
    std::memcpy(&layout, field, sizeof(layout));
    EXPECT_EQ(layout.size, 0u);
  }
}

TEST(IntrospectionSequences, ResizeRefusesWhatItCannotSize) {
  const ki::Members* nested = TEST_MEMBERS(kavro_test_msgs, Nested);
  ki::Message owner(nested);
  ASSERT_TRUE(owner.ok());
  // A copy of the table entry, so that clearing its function does not change the table the other
  // tests use.
  ki::Member without_resize = MemberNamed(nested, "unbounded_sequence");
  without_resize.resize_function = nullptr;
  EXPECT_FALSE(ki::ResizeSequence(without_resize, owner.as<uint8_t>() + without_resize.offset_, 1));
  ki::Member unknown_kind = MemberNamed(nested, "unbounded_sequence");
  // The resize function is still present here, so the refusal must come from the kind alone.
  unknown_kind.type_id_ = 19;
  EXPECT_FALSE(ki::ResizeSequence(unknown_kind, owner.as<uint8_t>() + unknown_kind.offset_, 1));
  // Both refusals must leave the field as init made it.
  EXPECT_EQ(owner.as<kavro_test_msgs__msg__Nested>()->unbounded_sequence.size, 0u);
}

// ---------------------------------------------------------------------------------------------
// The owner

// The generator's functions of Defaults, counting their calls; init fails on request.
struct Calls {
  int inits = 0;
  int finis = 0;
  bool fail_init = false;
};
// Global because the callbacks are plain functions that receive only the message pointer and so
// have no other place to keep counts.
Calls calls;

bool CountedInit(void* message) {
  // Counted before the failure check, so a failed init also appears in the count.
  ++calls.inits;
  if (calls.fail_init) return false;
  return kavro_test_msgs__msg__Defaults__init(
      static_cast<kavro_test_msgs__msg__Defaults*>(message));
}

void CountedFini(void* message) {
  ++calls.finis;
  kavro_test_msgs__msg__Defaults__fini(static_cast<kavro_test_msgs__msg__Defaults*>(message));
}

class IntrospectionMessage : public testing::Test {
 protected:
  // Clears the counts and fail_init left by an earlier test, so each test can compare exact
  // numbers.
  void SetUp() override { calls = Calls(); }
  // Returned by value, so handing the owner to the caller must not cause a further init or fini.
  // The exact counts in the tests depend on that.
  static ki::Message Counted() {
    return ki::Message(sizeof(kavro_test_msgs__msg__Defaults), &CountedInit, &CountedFini);
  }
};

// Passes only if the type's init really ran, since zeroed memory would fail these comparisons. The
// numbers 1.5 and 3.0 are exact in binary floating point, so plain equality is enough. The string
// is built from data and size, so a wrong size is noticed too.
void ExpectDefaults(ki::Message& owner) {
  ASSERT_TRUE(owner.ok());
  const auto* message = owner.as<kavro_test_msgs__msg__Defaults>();
  EXPECT_EQ(message->answer, 42);
  EXPECT_EQ(message->gain, 1.5);
  EXPECT_EQ(std::string(message->greeting.data, message->greeting.size), "hello");
  EXPECT_EQ(message->weights[2], 3.0);
  EXPECT_TRUE(message->enabled);
}

// Covers the three ways to make an owner: from a member table, from a type support handle, and
// from a size with two functions. Only the last goes through the counting functions. Its inner
// scope ends the owner's life before the final count, so finis is seen to go from 0 to 1.
TEST_F(IntrospectionMessage, PreparedByEitherKindOfInit) {
  ki::Message from_table(TEST_MEMBERS(kavro_test_msgs, Defaults));
  ExpectDefaults(from_table);
  ki::Message from_handle(TEST_HANDLE(kavro_test_msgs, Defaults));
  ExpectDefaults(from_handle);
  {
    ki::Message from_generator = Counted();
    ExpectDefaults(from_generator);
    EXPECT_EQ(calls.inits, 1);
    EXPECT_EQ(calls.finis, 0);
  }
  EXPECT_EQ(calls.finis, 1);
}

TEST_F(IntrospectionMessage, NotMadeIsEmptyAndNeverFinalised) {
  calls.fail_init = true;
  {
    ki::Message failed = Counted();
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.data(), nullptr);
    EXPECT_EQ(calls.inits, 1);
  }
  // The owner has gone out of scope by now, yet fini must not have run, because no structure was
  // ever prepared.
  EXPECT_EQ(calls.finis, 0);

  // Edits copies of the table, each lacking one function. They outlive the owners built from their
  // addresses below.
  ki::Members no_init = *TEST_MEMBERS(kavro_test_msgs, Defaults);
  no_init.init_function = nullptr;
  ki::Members no_fini = *TEST_MEMBERS(kavro_test_msgs, Defaults);
  no_fini.fini_function = nullptr;
  // The cast on the null pointer selects the constructor taking a table; a bare nullptr would fit
  // the handle overload as well.
  const ki::Message empties[] = {
      ki::Message(),
      ki::Message(static_cast<const ki::Members*>(nullptr)),
      ki::Message(&no_init),
      ki::Message(&no_fini),
      ki::Message(sizeof(kavro_test_msgs__msg__Defaults), nullptr, &CountedFini),
      ki::Message(sizeof(kavro_test_msgs__msg__Defaults), &CountedInit, nullptr),
  };
  for (const ki::Message& empty : empties) {
    EXPECT_FALSE(empty.ok());
    EXPECT_EQ(empty.data(), nullptr);
  }
  // Still the one init of the failed owner above. The last entry has a working init but no fini,
  // so this shows that init is not run when the structure could not be finalised later.
  EXPECT_EQ(calls.inits, 1);
}

TEST_F(IntrospectionMessage, MovingHandsOverTheOneStructure) {
  {
    ki::Message first = Counted();
    // The address identifies the structure through the moves. Equal addresses show that ownership
    // passed on without a copy.
    void* structure = first.data();
    ki::Message second(std::move(first));
    EXPECT_FALSE(first.ok());  // NOLINT(bugprone-use-after-move): the moved-from state is defined
    EXPECT_EQ(first.data(), nullptr);
    EXPECT_EQ(second.data(), structure);
    ExpectDefaults(second);

    ki::Message third = Counted();
    third = std::move(second);  // the structure third held is finalised now
    EXPECT_EQ(calls.finis, 1);
    EXPECT_EQ(third.data(), structure);
    EXPECT_FALSE(second.ok());  // NOLINT(bugprone-use-after-move)

    // An assignment that released its target first would finalise the structure here and leave the
    // owner empty.
    third = std::move(third);  // NOLINT: a self-move keeps the structure
    EXPECT_EQ(third.data(), structure);
    EXPECT_EQ(calls.finis, 1);
  }
  // Two owners were made by init, first and third. One fini came from the move assignment and one
  // from third leaving the scope; the two emptied owners add none.
  EXPECT_EQ(calls.inits, 2);
  EXPECT_EQ(calls.finis, 2);
}

}  // namespace
