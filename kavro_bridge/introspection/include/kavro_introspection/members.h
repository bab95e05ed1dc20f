#pragma once

// What every walker of rosidl's C introspection tables shares: the field kinds, the shape of a
// member (single value, fixed array, sequence), the elements of an array or sequence, nested
// member tables, and the one way to size a sequence so that the message's fini releases it.
// The encoders built on it (the bridge byte format, CDR, YAML) keep only their own wire rules.
//
// The tables are those of the rosidl release whose headers this is compiled against; only
// members that Galactic, Humble and Jazzy all have are used (later releases insert
// fetch_function, assign_function and is_key_, so nothing here depends on member offsets).
//
// Threading: everything here is stateless; functions may run on any thread, each caller on its
// own message. Lifetime: a member table and what it points to belong to the library that
// generated it, which must stay loaded while the table is used.

#include <rosidl_runtime_c/message_type_support_struct.h>
#include <rosidl_typesupport_introspection_c/field_types.h>
#include <rosidl_typesupport_introspection_c/message_introspection.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kavro_introspection {

using Members = rosidl_typesupport_introspection_c__MessageMembers;
using Member = rosidl_typesupport_introspection_c__MessageMember;

// The field kinds (a member's type_id_), under short names; the values are rosidl's, the same
// in every release.
enum Kind : uint8_t {
  kFloat = rosidl_typesupport_introspection_c__ROS_TYPE_FLOAT,
  kDouble = rosidl_typesupport_introspection_c__ROS_TYPE_DOUBLE,
  kLongDouble = rosidl_typesupport_introspection_c__ROS_TYPE_LONG_DOUBLE,
  kChar = rosidl_typesupport_introspection_c__ROS_TYPE_CHAR,
  kWChar = rosidl_typesupport_introspection_c__ROS_TYPE_WCHAR,
  kBool = rosidl_typesupport_introspection_c__ROS_TYPE_BOOLEAN,
  kOctet = rosidl_typesupport_introspection_c__ROS_TYPE_OCTET,
  kUint8 = rosidl_typesupport_introspection_c__ROS_TYPE_UINT8,
  kInt8 = rosidl_typesupport_introspection_c__ROS_TYPE_INT8,
  kUint16 = rosidl_typesupport_introspection_c__ROS_TYPE_UINT16,
  kInt16 = rosidl_typesupport_introspection_c__ROS_TYPE_INT16,
  kUint32 = rosidl_typesupport_introspection_c__ROS_TYPE_UINT32,
  kInt32 = rosidl_typesupport_introspection_c__ROS_TYPE_INT32,
  kUint64 = rosidl_typesupport_introspection_c__ROS_TYPE_UINT64,
  kInt64 = rosidl_typesupport_introspection_c__ROS_TYPE_INT64,
  kString = rosidl_typesupport_introspection_c__ROS_TYPE_STRING,
  kWString = rosidl_typesupport_introspection_c__ROS_TYPE_WSTRING,
  kMessage = rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE,
};

// True for the kinds above; a table with any other type id is broken or from a newer rosidl.
inline bool IsKnownKind(uint8_t kind) { return kind >= kFloat && kind <= kMessage; }

// Bytes in memory of one value of a fixed-size kind: the numbers, long double (its whole
// storage, padding included), char, wchar (one UTF-16 code unit), bool and octet. 0 for the
// strings, messages and unknown ids. A table, so that walkers may call it per member.
inline std::size_t FixedWidth(uint8_t kind) {
  static constexpr uint8_t kWidths[] = {
      0, 4, 8, sizeof(long double), 1, 2, 1, 1, 1, 1, 2, 2, 4, 4, 8, 8, 0, 0, 0};
  return kind < sizeof(kWidths) ? kWidths[kind] : 0;
}

// The kind as an interface definition spells it ("float32", "byte", "wstring", ...), for error
// lines; "long double", "message", and "unknown type" for an id outside the table.
const char* KindName(uint8_t kind);

// A fixed array: `array_size_` elements stored in the structure itself.
inline bool IsFixedArray(const Member& member) {
  return member.is_array_ && member.array_size_ != 0 && !member.is_upper_bound_;
}

// A bounded or unbounded sequence: a {data, size, capacity} structure (SequenceLayout).
inline bool IsSequence(const Member& member) {
  return member.is_array_ && (member.is_upper_bound_ || member.array_size_ == 0);
}

// The member table of a nested message member, as generated tables hold it (an introspection
// handle); null when the table is missing.
inline const Members* NestedMembers(const Member& member) {
  if (member.members_ == nullptr) return nullptr;
  return static_cast<const Members*>(member.members_->data);
}

// The member table behind any message type support handle: the handle's own data when it is an
// introspection handle, otherwise that of the introspection handle it dispatches to. Null when
// there is none.
const Members* MembersOf(const rosidl_message_type_support_t* type_support);

// Bytes in memory of one element of the member (one value, one string structure, one nested
// structure); 0 for an unknown kind or a nested member without a table.
std::size_t ElementSize(const Member& member);

// Every sequence of rosidl C, whatever its element, has this layout.
struct SequenceLayout {
  void* data;
  std::size_t size;
  std::size_t capacity;
};

// The elements of a fixed array or a sequence: where the first one is and how many there are.
// A single value is one element at the field itself.
struct Elements {
  const uint8_t* data;
  std::size_t count;
};

inline Elements ElementsOf(const Member& member, const void* field) {
  const auto* at = static_cast<const uint8_t*>(field);
  if (!member.is_array_) return {at, 1};
  if (IsFixedArray(member)) return {at, member.array_size_};
  SequenceLayout sequence;
  std::memcpy(&sequence, at, sizeof(sequence));
  return {static_cast<const uint8_t*>(sequence.data), sequence.size};
}

// The data pointer of a sequence member's structure (nothing is checked).
inline uint8_t* SequenceData(void* field) {
  void* data;
  std::memcpy(&data, field, sizeof(data));
  return static_cast<uint8_t*>(data);
}

// What a resize leaves in new elements of the fixed-size kinds (numbers, char, wchar, bool,
// octet): zeros, or, for a reader that writes every one of them before anything reads them,
// whatever the allocator gave (saves a pass over an image-sized sequence). Strings always come
// out empty and messages as their init makes them.
enum class NewValues { kZero, kWrittenByCaller };

// Gives a sequence member `n` fresh elements: what it held (init's default elements, an earlier
// read) is finalised first, then the kind's rosidl_runtime_c init or, for messages, the
// member's resize_function makes the new ones; nothing is carried over. The message's fini
// releases the result. False, with the sequence left empty or as the failing function left it,
// when allocation fails, the kind is unknown or a message member has no resize_function.
bool ResizeSequence(const Member& member, void* field, std::size_t n,
                    NewValues values = NewValues::kZero);

}  // namespace kavro_introspection
