// Feeds arbitrary samples to the CDR decoder, over test types that cover every kind and shape.
// Input: one byte choosing the type (and whether a service header comes first), then the
// sample. Whatever the decoder accepts must re-encode, and decoding that must give the same
// bytes again: a sample accepted once is never half-understood.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kavro_cdr/cdr.hpp"
#include "kavro_introspection/message.h"
#include "kavro_test_msgs/msg/detail/bounded_sequences__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/camera_frame__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/defaults__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/empty__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/fixed_arrays__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/nested__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/primitives__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/strings__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/unbounded_sequences__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/unsupported_char__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/unsupported_long_double__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/unsupported_w_char__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/msg/detail/unsupported_w_string__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/srv/detail/all_shapes__rosidl_typesupport_introspection_c.h"

namespace {

using Members = rosidl_typesupport_introspection_c__MessageMembers;

// The generated symbol function returns a type support handle whose untyped data pointer holds the
// introspection member table, hence the cast. Sub is the interface namespace, msg or srv; a
// service's request and response are each looked up as a message of their own.
#define FUZZ_TYPE(Sub, Name)                                                                \
  static_cast<const Members*>(                                                              \
      ROSIDL_TYPESUPPORT_INTERFACE__MESSAGE_SYMBOL_NAME(rosidl_typesupport_introspection_c, \
                                                        kavro_test_msgs, Sub, Name)()       \
          ->data)

// The position in this list is part of the input format, because the first input byte is reduced
// modulo its length. Adding, removing or reordering entries makes saved inputs exercise other
// types.
const std::vector<const Members*>& types() {
  static const std::vector<const Members*> all = {
      FUZZ_TYPE(msg, BoundedSequences),
      FUZZ_TYPE(msg, CameraFrame),
      FUZZ_TYPE(msg, Defaults),
      FUZZ_TYPE(msg, Empty),
      FUZZ_TYPE(msg, FixedArrays),
      FUZZ_TYPE(msg, Nested),
      FUZZ_TYPE(msg, Primitives),
      FUZZ_TYPE(msg, Strings),
      FUZZ_TYPE(msg, UnboundedSequences),
      FUZZ_TYPE(msg, UnsupportedChar),
      FUZZ_TYPE(msg, UnsupportedLongDouble),
      FUZZ_TYPE(msg, UnsupportedWChar),
      FUZZ_TYPE(msg, UnsupportedWString),
      FUZZ_TYPE(srv, AllShapes_Request),
      FUZZ_TYPE(srv, AllShapes_Response),
  };
  return all;
}

using Msg = kavro_introspection::Message;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no selector byte to read.
  if (size < 1) return 0;
  // The whole byte goes into the modulo, top bit included. With 15 types, 0x03 gives index 3,
  // Empty, without a header, while 0x83 is 131, giving index 11, UnsupportedWChar, with one. Both
  // halves of the byte range reach every type.
  const Members* t = types()[data[0] % types().size()];
  const bool with_header = (data[0] & 0x80) != 0;
  kavro_cdr::ServiceHeader header{0, 0};
  Msg m(t);
  // Rejecting a sample is a normal result and ends the run; from here on, a failure aborts so that
  // the fuzzer reports the input.
  if (!kavro_cdr::decode(data + 1, size - 1, m.get(), t, with_header ? &header : nullptr)) return 0;

  std::vector<uint8_t> once;
  if (!kavro_cdr::encode(m.get(), t, once, with_header ? &header : nullptr)) std::abort();
  // A second message, so that values left in the first cannot hide a field the decoder did not
  // fill.
  Msg back(t);
  kavro_cdr::ServiceHeader header_back{0, 0};
  if (!kavro_cdr::decode(once.data(), once.size(), back.get(), t,
                         with_header ? &header_back : nullptr)) {
    std::abort();
  }
  std::vector<uint8_t> twice;
  if (!kavro_cdr::encode(back.get(), t, twice, with_header ? &header_back : nullptr)) std::abort();
  // The two encodings are compared, not the input, which may differ from the encoder's own form.
  // Comparing bytes also lets a NaN match itself, which comparing floating-point values would not.
  if (once != twice) std::abort();
  return 0;
}
