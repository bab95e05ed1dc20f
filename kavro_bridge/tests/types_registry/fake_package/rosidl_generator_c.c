// Generated functions of the fake package kavro_fake_pkg. Each writes a marker
// into the first word of the structure, so a test sees which function a
// registry record calls. Two are missing on purpose: the fini of message
// NoFini and the response fini of service Partial.
#include <stdbool.h>
#include <stdint.h>

#define FAKE_EXPORT __attribute__((visibility("default")))
#define FAKE_INIT(name, marker)    \
  FAKE_EXPORT bool name(void* m) { \
    *(uint32_t*)m = (marker);      \
    return true;                   \
  }
#define FAKE_FINI(name, marker) \
  FAKE_EXPORT void name(void* m) { *(uint32_t*)m = (marker); }

FAKE_INIT(kavro_fake_pkg__msg__Whole__init, 0x11)
FAKE_FINI(kavro_fake_pkg__msg__Whole__fini, 0x111)
FAKE_INIT(kavro_fake_pkg__msg__NoFini__init, 0x12)

FAKE_INIT(kavro_fake_pkg__srv__Complete_Request__init, 0x21)
FAKE_FINI(kavro_fake_pkg__srv__Complete_Request__fini, 0x121)
FAKE_INIT(kavro_fake_pkg__srv__Complete_Response__init, 0x22)
FAKE_FINI(kavro_fake_pkg__srv__Complete_Response__fini, 0x122)

FAKE_INIT(kavro_fake_pkg__srv__Partial_Request__init, 0x31)
FAKE_FINI(kavro_fake_pkg__srv__Partial_Request__fini, 0x131)
FAKE_INIT(kavro_fake_pkg__srv__Partial_Response__init, 0x32)
