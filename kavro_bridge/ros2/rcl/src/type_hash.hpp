// RIHS01 type hashes (ROS Interface Hashing Standard, version 01), as releases from Jazzy on
// announce them: "RIHS01_" and the SHA-256, in lowercase hex, of a type description - the type's
// fields and, sorted by name, those of every type it refers to - written as compact JSON.
//
// The descriptions are built from the introspection tables, so a type hashes the same here as
// in the release whose generated code carries the same definition.
#ifndef KAVRO_RCL_TYPE_HASH_HPP_
#define KAVRO_RCL_TYPE_HASH_HPP_

#include <cstdint>
#include <string>
#include <vector>

#include "rosidl_typesupport_introspection_c/message_introspection.h"
#include "rosidl_typesupport_introspection_c/service_introspection.h"

namespace kavro_rcl {

// One field as a type description names it (type_description_interfaces/msg/FieldType ids:
// 1 nested type, 2..22 the basic kinds; +48 fixed array, +96 bounded, +144 unbounded sequence).
struct FieldDescription {
  std::string name;
  uint8_t type_id = 0;
  uint64_t capacity = 0;         // array size or sequence bound, else 0
  uint64_t string_capacity = 0;  // string bound, else 0
  std::string nested_type_name;  // "pkg/msg/Name" for nested types, else ""
};

struct IndividualTypeDescription {
  std::string type_name;  // "pkg/msg/Name"
  std::vector<FieldDescription> fields;
};

// The JSON text the hash is taken over: `main` and the `referenced` types (any order; sorted by
// name and without duplicates in the text).
std::string hashable_type_description(const IndividualTypeDescription& main,
                                      std::vector<IndividualTypeDescription> referenced);

// "RIHS01_<64 hex digits>" of that text.
std::string rihs01(const IndividualTypeDescription& main,
                   std::vector<IndividualTypeDescription> referenced);

// The hash of a message type. False (and `error` says why) when a member's kind has no field
// type, or a nested type has no introspection tables.
bool message_type_hash(const rosidl_typesupport_introspection_c__MessageMembers* members,
                       std::string* hash, std::string* error);

// The hash of a service type: its request, response and event messages, the event as the
// service's generated code defines it (the event info and at most one request and response).
bool service_type_hash(const rosidl_typesupport_introspection_c__ServiceMembers* members,
                       std::string* hash, std::string* error);

// SHA-256 of `data` in lowercase hex.
std::string sha256_hex(const std::string& data);

}  // namespace kavro_rcl

#endif  // KAVRO_RCL_TYPE_HASH_HPP_
