#pragma once

#include <rosidl_runtime_c/message_type_support_struct.h>
#include <rosidl_typesupport_introspection_c/message_introspection.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kavro_introspection/members.h"

// Appends the bridge byte format encoding of `message` to `out`, walking the member table
// that `introspection` (a rosidl_typesupport_introspection_c handle) describes. Members go in
// declaration order, little-endian, arrays with a 32-bit count and strings with a 32-bit
// length, with no header and no padding. A wstring is a 32-bit count of UTF-16 code units and
// the units, 2 bytes each, with no terminator. Bytes already in `out` stay in front.
// long double is the one kind the format has no encoding for.
//
// A member the format cannot carry (an unsupported kind, or a string, sequence or array of
// 2^32 or more bytes or elements) ends the encoding of the message that holds it; what was
// appended before stays, and an enclosing message goes on with its next member. The result is
// then false: the bytes do not carry the whole message, and a caller must not send them as it.
// True when every member of every nested message was written. When the result is false and
// `reason` is given empty, it receives one line naming the member of the first stop.
// Stateless: may run on several threads at once, each on its own message and vector.
bool Serialize(const void* message, const rosidl_message_type_support_t* introspection,
               std::vector<uint8_t>& out, std::string* reason = nullptr);

// Building blocks shared by the message and the service codec.
namespace codec_detail {

using MessageMembers = kavro_introspection::Members;
using MessageMember = kavro_introspection::Member;
using kavro_introspection::IsFixedArray;
using kavro_introspection::NestedMembers;

// Walks one member table as Serialize does. False when the walk or a nested one stopped early.
bool SerializeMembers(const void* message, const MessageMembers* members, std::vector<uint8_t>& out,
                      std::string* reason = nullptr);

// "member '<name>' is of kind long double, which the bridge byte format does not carry": why a
// walk stopped at a member of a kind without an encoding.
std::string UnsupportedMember(const MessageMember& member);

// Bytes of one value of the fixed-size kinds the format carries: every fixed-size kind but
// long double, copied as stored; 0 for long double, the strings and messages.
inline std::size_t PrimitiveWidth(uint8_t type_id) {
  return type_id == kavro_introspection::kLongDouble ? 0 : kavro_introspection::FixedWidth(type_id);
}

// Stops the process when generated type support breaks its contract. Checked in every build
// type, with the text assert() would print, so a broken table never reaches a null call.
[[noreturn]] void ContractViolated(const char* expression, const char* file, int line,
                                   const char* function);
#define CODEC_CONTRACT(expression) \
  ((expression) ? (void)0          \
                : codec_detail::ContractViolated(#expression, __FILE__, __LINE__, __func__))

}  // namespace codec_detail
