#pragma once

// Helpers for the codec tests: generated structures with their own init and fini, an
// independent little-endian builder for expected bytes, and a byte comparison that shows where
// two encodings part.

#include <gtest/gtest.h>
#include <rosidl_runtime_c/string_functions.h>
#include <rosidl_typesupport_interface/macros.h>
#include <rosidl_typesupport_introspection_c/field_types.h>
#include <rosidl_typesupport_introspection_c/message_introspection.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kavro_introspection/message.h"

namespace codec_test {

#define CODEC_TYPE(pkg, Name)                                                                     \
  ROSIDL_TYPESUPPORT_INTERFACE__MESSAGE_SYMBOL_NAME(rosidl_typesupport_introspection_c, pkg, msg, \
                                                    Name)                                         \
  ()
#define CODEC_SERVICE(pkg, Name)                                                                  \
  ROSIDL_TYPESUPPORT_INTERFACE__SERVICE_SYMBOL_NAME(rosidl_typesupport_introspection_c, pkg, srv, \
                                                    Name)                                         \
  ()

// Builds expected encodings value by value, little-endian.
class Bytes {
 public:
  template <typename V>
  Bytes& put(V value) {
    uint8_t raw[sizeof(V)];
    std::memcpy(raw, &value, sizeof(V));
    bytes.insert(bytes.end(), raw, raw + sizeof(V));  // the host is little-endian
    return *this;
  }
  Bytes& u32(uint32_t value) {
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(value >> (8 * k)));
    return *this;
  }
  Bytes& str(const std::string& text) {
    u32(static_cast<uint32_t>(text.size()));
    bytes.insert(bytes.end(), text.begin(), text.end());
    return *this;
  }
  Bytes& raw(const std::vector<uint8_t>& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
  }
  // Space-separated hex pairs, e.g. "05 00 00 00".
  Bytes& hex(const char* text) {
    unsigned value;
    int used;
    while (std::sscanf(text, " %2x%n", &value, &used) == 1) {
      bytes.push_back(static_cast<uint8_t>(value));
      text += used;
    }
    return *this;
  }
  std::vector<uint8_t> bytes;
};

inline std::string Hex(const std::vector<uint8_t>& bytes, std::size_t from, std::size_t count) {
  std::string out;
  char cell[4];
  for (std::size_t k = from; k < bytes.size() && k < from + count; ++k) {
    std::snprintf(cell, sizeof(cell), "%02x ", bytes[k]);
    out += cell;
  }
  return out;
}

// Equal bytes; otherwise the offset of the first difference and the bytes around it.
inline testing::AssertionResult SameBytes(const std::vector<uint8_t>& actual,
                                          const std::vector<uint8_t>& expected) {
  std::size_t k = 0;
  while (k < actual.size() && k < expected.size() && actual[k] == expected[k]) ++k;
  if (k == actual.size() && k == expected.size()) return testing::AssertionSuccess();
  const std::size_t from = k < 8 ? 0 : k - 8;
  return testing::AssertionFailure()
         << "sizes " << actual.size() << " (actual) and " << expected.size()
         << " (expected); first difference at byte " << k << "\n  actual   from " << from << ": "
         << Hex(actual, from, 24) << "\n  expected from " << from << ": "
         << Hex(expected, from, 24);
}

// A structure of any generated type, prepared and released through its member table.
using Instance = kavro_introspection::Message;

// A copy of a generated member table with one member given the long double kind, the one kind
// the format has no encoding for, or, for a nested message member, another table. The structure
// keeps the generated layout, init and fini; the walkers stop at the patched member before its
// storage is touched. Keeps a stop in the middle of a message testable with any type.
struct PatchedTable {
  PatchedTable(const rosidl_message_type_support_t* type, const char* member_name,
               const rosidl_message_type_support_t* nested = nullptr) {
    members = *static_cast<const rosidl_typesupport_introspection_c__MessageMembers*>(type->data);
    table.assign(members.members_, members.members_ + members.member_count_);
    bool found = false;
    for (auto& member : table) {
      if (std::string(member.name_) != member_name) continue;
      found = true;
      if (nested != nullptr) {
        member.members_ = nested;
      } else {
        member.type_id_ = rosidl_typesupport_introspection_c__ROS_TYPE_LONG_DOUBLE;
      }
    }
    EXPECT_TRUE(found) << "no member " << member_name;
    members.members_ = table.data();
    handle = *type;
    handle.data = &members;
  }
  PatchedTable(const PatchedTable&) = delete;
  PatchedTable& operator=(const PatchedTable&) = delete;
  const rosidl_message_type_support_t* type() const { return &handle; }

  std::vector<rosidl_typesupport_introspection_c__MessageMember> table;
  rosidl_typesupport_introspection_c__MessageMembers members;
  rosidl_message_type_support_t handle;
};

inline void Assign(rosidl_runtime_c__String* text, const std::string& value) {
  ASSERT_TRUE(rosidl_runtime_c__String__assignn(text, value.data(), value.size()));
}

inline std::string Text(const rosidl_runtime_c__String& text) {
  return std::string(text.data, text.size);
}

}  // namespace codec_test
