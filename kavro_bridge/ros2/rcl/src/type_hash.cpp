/*
 * Computes the RIHS01 type hash of ROS messages and services from their introspection tables. A
 * recursive walk turns the tables into descriptions of the main type and the types it refers to,
 * these are written as one JSON text, and the SHA-256 of that text, in hex behind a prefix, is the
 * hash. Every character of the text counts, so field order, spacing and the sorting of referenced
 * types must stay exactly as they are for the hashes to agree with those of other ROS 2 programs.
 * Services go the same way after gaining an event type and its dependencies. No state is kept
 * between calls.
 */
#include "type_hash.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>

#include "rosidl_runtime_c/message_type_support_struct.h"
#include "rosidl_typesupport_introspection_c/field_types.h"
#include "rosidl_typesupport_introspection_c/identifier.h"

namespace kavro_rcl {

namespace {

using Members = rosidl_typesupport_introspection_c__MessageMembers;
using Member = rosidl_typesupport_introspection_c__MessageMember;

// type_description_interfaces/msg/FieldType
constexpr uint8_t kNestedType = 1;
// These repeat some ids of basic_field_type by name, for the descriptions that message_type_hash
// and service_type_hash build or extend by hand; the two places must agree.
constexpr uint8_t kUint8 = 3;
constexpr uint8_t kInt32 = 6;
constexpr uint8_t kUint32 = 7;
constexpr uint8_t kInt64 = 8;
constexpr uint8_t kString = 17;
constexpr uint8_t kWString = 18;
constexpr uint8_t kBoundedString = 21;
constexpr uint8_t kBoundedWString = 22;
// This and the next two are offsets added to an element's id. An int32 (6) becomes 54 as a fixed
// array, 102 as a bounded sequence and 150 as an unbounded one.
constexpr uint8_t kArray = 48;
constexpr uint8_t kBoundedSequence = 96;
constexpr uint8_t kUnboundedSequence = 144;

// The field type id of an introspection kind other than strings and messages (0: none).
uint8_t basic_field_type(uint8_t introspection_kind) {
  // The ids are part of the hashed text, so changing one changes the hash of every type that uses
  // that kind.
  switch (introspection_kind) {
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT8:
      return 2;
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT8:
      return 3;
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT16:
      return 4;
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT16:
      return 5;
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT32:
      return 6;
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT32:
      return 7;
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT64:
      return 8;
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT64:
      return 9;
    case rosidl_typesupport_introspection_c__ROS_TYPE_FLOAT:
      return 10;
    case rosidl_typesupport_introspection_c__ROS_TYPE_DOUBLE:
      return 11;
    case rosidl_typesupport_introspection_c__ROS_TYPE_LONG_DOUBLE:
      return 12;
    case rosidl_typesupport_introspection_c__ROS_TYPE_CHAR:
      return 13;
    case rosidl_typesupport_introspection_c__ROS_TYPE_WCHAR:
      return 14;
    case rosidl_typesupport_introspection_c__ROS_TYPE_BOOLEAN:
      return 15;
    case rosidl_typesupport_introspection_c__ROS_TYPE_OCTET:
      return 16;
    default:
      // Not a valid id; describe turns it into an error instead of hashing a wrong description.
      return 0;
  }
}

// "std_msgs__msg" + "String" -> "std_msgs/msg/String"
std::string type_name_of(const char* ns, const char* name) {
  std::string out;
  for (const char* p = ns; *p; ++p) {
    // Only a double underscore separates parts; a single one, as in "std_msgs", belongs to the
    // name. Reading p[1] is within the string, because p[0] is not the terminator and p[1] is at
    // worst that.
    if (p[0] == '_' && p[1] == '_') {
      out += '/';
      // Skips the second underscore; the loop's own increment skips the first.
      ++p;
    } else {
      out += *p;
    }
  }
  return out + "/" + name;
}

std::string type_name_of(const Members& m) {
  return type_name_of(m.message_namespace_, m.message_name_);
}

// The introspection tables of a nested member (NULL when it has none).
const Members* nested_members(const Member& member) {
  const rosidl_message_type_support_t* ts = member.members_;
  if (!ts) return nullptr;
  // A handle may come from another type support, whose data has a different layout. Its func is
  // then asked for the introspection variant, which is null when that cannot be provided.
  if (!ts->typesupport_identifier ||
      std::strcmp(ts->typesupport_identifier, rosidl_typesupport_introspection_c__identifier)) {
    ts = ts->func ? ts->func(ts, rosidl_typesupport_introspection_c__identifier) : nullptr;
    if (!ts) return nullptr;
  }
  // The cast is valid only because the identifier has been checked or requested above.
  return static_cast<const Members*>(ts->data);
}

using DescriptionMap = std::map<std::string, IndividualTypeDescription>;

// Describes `m` and, into `referenced`, every type it refers to that is not there yet.
bool describe(const Members& m, IndividualTypeDescription* out, DescriptionMap* referenced,
              std::string* error) {
  out->type_name = type_name_of(m);
  out->fields.clear();
  // Fields keep the order of the declaration, which is part of the type's identity: swapping two
  // fields gives another hash.
  for (uint32_t i = 0; i < m.member_count_; ++i) {
    const Member& member = m.members_[i];
    FieldDescription f;
    f.name = member.name_;
    uint8_t id = 0;
    if (member.type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_STRING ||
        member.type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_WSTRING) {
      const bool wide = member.type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_WSTRING;
      // The bound of the string itself, 0 when unbounded. It is separate from capacity, which
      // counts array elements, so a sequence of at most 5 strings of at most 10 characters has
      // capacity 5 and string_capacity 10.
      f.string_capacity = member.string_upper_bound_;
      if (member.string_upper_bound_ > 0) {
        id = wide ? kBoundedWString : kBoundedString;
      } else {
        id = wide ? kWString : kString;
      }
    } else if (member.type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE) {
      const Members* nested = nested_members(member);
      if (!nested) {
        *error = out->type_name + "." + f.name + " has no introspection tables";
        return false;
      }
      id = kNestedType;
      f.nested_type_name = type_name_of(*nested);
      // A type used by several fields is described once. The recursion shares this map, so types
      // found at any depth end up side by side in it.
      if (!referenced->count(f.nested_type_name)) {
        IndividualTypeDescription d;
        (*referenced)[f.nested_type_name];  // marks it, so that a cycle cannot recurse forever
        // Filled in a local first and moved over the placeholder once complete. After a failure
        // the placeholder remains, so the map must not be used when this function returns false.
        if (!describe(*nested, &d, referenced, error)) return false;
        (*referenced)[f.nested_type_name] = std::move(d);
      }
    } else {
      id = basic_field_type(member.type_id_);
      if (id == 0) {
        *error = out->type_name + "." + f.name + " has a member kind without a field type (" +
                 std::to_string(member.type_id_) + ")";
        return false;
      }
    }
    if (member.is_array_) {
      // array_size_ has two meanings: the maximum for a bounded sequence, the exact length for a
      // fixed array. The bound flag therefore has to be tested first, or a bounded sequence would
      // be taken for an array.
      if (member.is_upper_bound_) {
        id += kBoundedSequence;
        f.capacity = member.array_size_;
      } else if (member.array_size_ > 0) {
        id += kArray;
        f.capacity = member.array_size_;
      } else {
        // Capacity stays 0, as there is no limit to state. The largest sum, 22 + 144 = 166, still
        // fits the 8-bit id.
        id += kUnboundedSequence;
      }
    }
    f.type_id = id;
    out->fields.push_back(std::move(f));
  }
  return true;
}

void append_json_string(const std::string& s, std::string* out) {
  *out += '"';
  for (const char c : s) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for control
    // characters below; the unsigned value prevents that.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      *out += '\\';
      *out += c;
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\u%04x", u);
      *out += buf;
    } else {
      *out += c;  // names are ASCII identifiers, so no other escapes arise
    }
  }
  *out += '"';
}

// Python's json.dumps(..., separators=(', ', ': ')) of one description, keys in this order.
void append_json(const IndividualTypeDescription& d, std::string* out) {
  *out += "{\"type_name\": ";
  // All keys are written for every field, also those that do not apply: a plain field has capacity
  // 0 and an empty nested_type_name. Leaving them out would change the hashed text.
  append_json_string(d.type_name, out);
  *out += ", \"fields\": [";
  for (size_t i = 0; i < d.fields.size(); ++i) {
    const FieldDescription& f = d.fields[i];
    if (i) *out += ", ";
    *out += "{\"name\": ";
    append_json_string(f.name, out);
    *out += ", \"type\": {\"type_id\": " + std::to_string(f.type_id) +
            ", \"capacity\": " + std::to_string(f.capacity) +
            ", \"string_capacity\": " + std::to_string(f.string_capacity) +
            ", \"nested_type_name\": ";
    append_json_string(f.nested_type_name, out);
    *out += "}}";
  }
  *out += "]}";
}

// --- SHA-256 (FIPS 180-4) ---

constexpr std::array<uint32_t, 64> kRoundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie between 1 and 31, as shifting a 32-bit value by 32 is undefined. The calls here use 2
// to 25.
uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Mixes one block of exactly 64 bytes into the state. Blocks must be passed in order, since each
// starts from the state the last one left. All sums wrap modulo 2^32, which the algorithm relies
// on and unsigned arithmetic guarantees.
void sha256_block(const uint8_t* block, std::array<uint32_t, 8>* state) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) {
    // Words are read with the high byte first whatever the host's byte order. The casts come
    // before the shifts because a byte would otherwise be promoted to a signed int, which << 24
    // can overflow.
    w[i] = static_cast<uint32_t>(block[4 * i]) << 24 |
           static_cast<uint32_t>(block[4 * i + 1]) << 16 |
           static_cast<uint32_t>(block[4 * i + 2]) << 8 | block[4 * i + 3];
  }
  // Stretches the 16 input words to 64; each new word depends on words 2, 7, 15 and 16 places
  // back, so they must be built in ascending order.
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = (*state)[0], b = (*state)[1], c = (*state)[2], d = (*state)[3];
  uint32_t e = (*state)[4], f = (*state)[5], g = (*state)[6], h = (*state)[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                        kRoundConstants[i] + w[i];
    const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The variables move down by one place, starting from h so that no value is overwritten before
    // it has been copied. t1 and t2 are computed beforehand from the old values.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  const uint32_t add[8] = {a, b, c, d, e, f, g, h};
  // The result of the rounds is added to the old state and does not replace it; this is what
  // chains the blocks.
  for (int i = 0; i < 8; ++i) (*state)[i] += add[i];
}

}  // namespace

std::string sha256_hex(const std::string& data) {
  std::array<uint32_t, 8> state = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  // The part made of whole blocks: 130 bytes give 128, hashed in place, and a rest of 2 for the
  // tail.
  size_t full = data.size() / 64 * 64;
  for (size_t i = 0; i < full; i += 64) sha256_block(bytes + i, &state);
  // The tail, a 1 bit, zeros, and the length in bits: one or two more blocks.
  uint8_t tail[128] = {};
  const size_t rest = data.size() - full;
  std::memcpy(tail, bytes + full, rest);
  tail[rest] = 0x80;
  // The tail needs one byte for the 1 bit and 8 for the length. A rest of 55 just fills a block,
  // 55 + 1 + 8 = 64, while 56 needs a second one. Empty input takes a single block.
  const size_t tail_size = rest < 56 ? 64 : 128;
  const uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  // Writes the length with its lowest byte last, into the final 8 bytes of whichever block ends
  // the tail.
  for (int i = 0; i < 8; ++i) tail[tail_size - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  for (size_t i = 0; i < tail_size; i += 64) sha256_block(tail + i, &state);
  std::string hex;
  char buf[9];
  for (const uint32_t word : state) {
    // The padding to 8 digits keeps leading zeros, so the result has 64 characters for any input.
    std::snprintf(buf, sizeof(buf), "%08x", word);
    hex += buf;
  }
  return hex;
}

std::string hashable_type_description(const IndividualTypeDescription& main,
                                      std::vector<IndividualTypeDescription> referenced) {
  // Sorting makes the text independent of the order in which the types were found. It also brings
  // equal names together, which std::unique needs, as it only drops neighbours.
  std::sort(referenced.begin(), referenced.end(),
            [](const IndividualTypeDescription& a, const IndividualTypeDescription& b) {
              return a.type_name < b.type_name;
            });
  referenced.erase(
      std::unique(referenced.begin(), referenced.end(),
                  [](const IndividualTypeDescription& a, const IndividualTypeDescription& b) {
                    return a.type_name == b.type_name;
                  }),
      referenced.end());
  std::string out = "{\"type_description\": ";
  append_json(main, &out);
  out += ", \"referenced_type_descriptions\": [";
  for (size_t i = 0; i < referenced.size(); ++i) {
    if (i) out += ", ";
    append_json(referenced[i], &out);
  }
  out += "]}";
  return out;
}

std::string rihs01(const IndividualTypeDescription& main,
                   std::vector<IndividualTypeDescription> referenced) {
  // The result is the 7-character prefix and 64 hex digits, 71 characters in all.
  return "RIHS01_" + sha256_hex(hashable_type_description(main, std::move(referenced)));
}

namespace {

std::vector<IndividualTypeDescription> values(const DescriptionMap& map) {
  std::vector<IndividualTypeDescription> out;
  // The map iterates in key order, so the result is already sorted by type name and free of
  // duplicates.
  for (const auto& entry : map) out.push_back(entry.second);
  return out;
}

}  // namespace

bool message_type_hash(const Members* members, std::string* hash, std::string* error) {
  if (!members) {
    *error = "no introspection tables";
    return false;
  }
  IndividualTypeDescription main;
  DescriptionMap referenced;
  // On failure *hash is not touched and describe has filled in *error.
  if (!describe(*members, &main, &referenced, error)) return false;
  *hash = rihs01(main, values(referenced));
  return true;
}

bool service_type_hash(const rosidl_typesupport_introspection_c__ServiceMembers* members,
                       std::string* hash, std::string* error) {
  if (!members || !members->request_members_ || !members->response_members_) {
    *error = "no introspection tables";
    return false;
  }
  // Request and response share one map, so a type used by both is described and listed once.
  DescriptionMap referenced;
  IndividualTypeDescription request, response;
  if (!describe(*members->request_members_, &request, &referenced, error) ||
      !describe(*members->response_members_, &response, &referenced, error)) {
    return false;
  }
  // The event message and the types it brings, which the generated code of releases with
  // service introspection adds to every service.
  const std::string base = type_name_of(members->service_namespace_, members->service_name_);
  const std::string info = "service_msgs/msg/ServiceEventInfo";
  const std::string time = "builtin_interfaces/msg/Time";
  // Each entry gives name, type id, capacity, string capacity and nested type name. Assigning
  // replaces an entry that the request or response may already have brought in under the same
  // name.
  referenced[time] = {time, {{"sec", kInt32, 0, 0, ""}, {"nanosec", kUint32, 0, 0, ""}}};
  // client_gid is a fixed array of 16 uint8, so its id is 3 + 48 = 51. The stamp refers to the
  // Time entry by name, which is why that entry has to be in the map as well.
  referenced[info] = {info,
                      {{"event_type", kUint8, 0, 0, ""},
                       {"stamp", kNestedType, 0, 0, time},
                       {"client_gid", kUint8 + kArray, 16, 0, ""},
                       {"sequence_number", kInt64, 0, 0, ""}}};
  // The event holds the request and the response as sequences of at most one element, id 1 + 96 =
  // 97, so either can be absent.
  referenced[base + "_Event"] = {
      base + "_Event",
      {{"info", kNestedType, 0, 0, info},
       {"request", kNestedType + kBoundedSequence, 1, 0, request.type_name},
       {"response", kNestedType + kBoundedSequence, 1, 0, response.type_name}}};
  // describe puts only nested types into the map, not the type it was called for, so both messages
  // are added by hand. The event and the service refer to them by name.
  referenced[request.type_name] = request;
  referenced[response.type_name] = response;
  // A service is hashed as if it were a message with three nested fields. For
  // "example_interfaces__srv" and "AddTwoInts" the base name is
  // "example_interfaces/srv/AddTwoInts" and the event type ends in "AddTwoInts_Event".
  const IndividualTypeDescription service = {
      base,
      {{"request_message", kNestedType, 0, 0, request.type_name},
       {"response_message", kNestedType, 0, 0, response.type_name},
       {"event_message", kNestedType, 0, 0, base + "_Event"}}};
  *hash = rihs01(service, values(referenced));
  return true;
}

}  // namespace kavro_rcl
