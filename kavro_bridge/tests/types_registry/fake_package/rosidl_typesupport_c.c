// rosidl_typesupport_c handles of the fake package kavro_fake_pkg. They are
// distinct from the introspection handles, so a test can tell which getter a
// registry record was filled from. Self-contained: loading this library loads
// no other library of the package.
#include <rosidl_runtime_c/message_type_support_struct.h>
#include <rosidl_runtime_c/service_type_support_struct.h>

#define FAKE_EXPORT __attribute__((visibility("default")))

#define FAKE_MESSAGE(name)                                                                       \
  static const rosidl_message_type_support_t name##_handle = {.typesupport_identifier =          \
                                                                  "rosidl_typesupport_c"};       \
  FAKE_EXPORT const rosidl_message_type_support_t*                                               \
      rosidl_typesupport_c__get_message_type_support_handle__kavro_fake_pkg__msg__##name(void) { \
    return &name##_handle;                                                                       \
  }

#define FAKE_SERVICE(name)                                                                       \
  static const rosidl_service_type_support_t name##_handle = {.typesupport_identifier =          \
                                                                  "rosidl_typesupport_c"};       \
  FAKE_EXPORT const rosidl_service_type_support_t*                                               \
      rosidl_typesupport_c__get_service_type_support_handle__kavro_fake_pkg__srv__##name(void) { \
    return &name##_handle;                                                                       \
  }

FAKE_MESSAGE(Whole)
FAKE_MESSAGE(NoFini)
FAKE_SERVICE(Complete)
FAKE_SERVICE(Partial)
