#pragma once

// Shared pieces of the codec fuzz targets: a generated structure prepared and released through
// its member table, and the check that whatever a reader accepted encodes and reads back
// unchanged.

#include <rosidl_typesupport_introspection_c/message_introspection.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/serializer.h"
#include "kavro_introspection/message.h"
#include "srv_types/service_codec.h"

namespace codec_fuzz {

using Instance = kavro_introspection::Message;

// A structure that a reader filled must encode to bytes that read back, without the image rule,
// into a structure encoding to the same bytes.
inline void CheckReadsBack(void* message,
                           const rosidl_typesupport_introspection_c__MessageMembers* members) {
  const rosidl_message_type_support_t handle = {"rosidl_typesupport_introspection_c", members,
                                                nullptr};
  std::vector<uint8_t> first;
  Serialize(message, &handle, first);
  Instance copy(members);
  ServiceReader reader(first);
  if (!reader.read(copy.get(), &handle) || reader.position() != first.size()) __builtin_trap();
  std::vector<uint8_t> second;
  Serialize(copy.get(), &handle, second);
  if (second != first) __builtin_trap();
}

}  // namespace codec_fuzz
