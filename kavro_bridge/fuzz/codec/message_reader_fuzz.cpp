// The message reader on bytes from outside: the first byte picks the type, the rest is read.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/reader.h"
#include "fuzz_common.h"
#include "kavro_test_msgs/msg/detail/camera_frame__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/defaults__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/fixed_arrays__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/image__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/nested__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/strings__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/unbounded_sequences__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/wide_kinds__rosidl_typesupport_introspection_c.h"
#include "rosidl_typesupport_interface/macros.h"
#include "sensor_msgs/msg/detail/image__rosidl_typesupport_introspection_c.h"
#include "std_msgs/msg/detail/header__rosidl_typesupport_introspection_c.h"

// The trailing () calls the generated function whose name the inner macro pastes together, so each
// use yields a type support handle and not a function pointer.
#define TYPE(pkg, Name)                                                                           \
  ROSIDL_TYPESUPPORT_INTERFACE__MESSAGE_SYMBOL_NAME(rosidl_typesupport_introspection_c, pkg, msg, \
                                                    Name)                                         \
  ()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const rosidl_message_type_support_t* const kTypes[] = {
      TYPE(sensor_msgs, Image),
      TYPE(kavro_test_msgs, Image),
      TYPE(kavro_test_msgs, CameraFrame),
      TYPE(kavro_test_msgs, Nested),
      TYPE(kavro_test_msgs, Strings),
      TYPE(kavro_test_msgs, UnboundedSequences),
      TYPE(kavro_test_msgs, FixedArrays),
      TYPE(kavro_test_msgs, Defaults),
      TYPE(std_msgs, Header),
      TYPE(kavro_test_msgs, WideKinds),  // appended: the seeds' first bytes keep their types
  };
  // The modulo gives every first byte an entry: with ten entries, 3 and 13 both pick index 3,
  // Nested. A longer table changes the divisor, so bytes below the old count keep their type while
  // larger ones may move.
  const rosidl_message_type_support_t* type =
      kTypes[data[0] % (sizeof(kTypes) / sizeof(kTypes[0]))];
  // The cast holds because the handles above come straight from the introspection type support,
  // whose data is the member table; a dispatching handle would first need resolving.
  const auto* members =
      static_cast<const rosidl_typesupport_introspection_c__MessageMembers*>(type->data);

  // An exact-size copy, so that any read past the end is caught.
  const std::vector<uint8_t> bytes(data + 1, data + size);
  // The structure is built from the table behind `type`; the two must describe one message, since
  // the reader writes into it by that type.
  codec_fuzz::Instance message(members);
  Reader reader(bytes);
  const bool ok = reader.read(message.get(), type);
  // Checked before `ok` is looked at, so a refused input is held to the bound as well. A position
  // equal to the size is fine: everything was consumed.
  if (reader.position() > bytes.size()) __builtin_trap();
  if (ok) codec_fuzz::CheckReadsBack(message.get(), members);
  return 0;
}
