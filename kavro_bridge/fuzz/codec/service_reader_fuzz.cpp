// The service reader on replies from outside: the first byte picks the service and the side.

#include <rosidl_typesupport_introspection_c/service_introspection.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_common.h"
#include "kavro_test_msgs/srv/detail/all_shapes__rosidl_typesupport_introspection_c.h"
#include "kavro_test_msgs/srv/detail/image_query__rosidl_typesupport_introspection_c.h"
#include "rosidl_typesupport_interface/macros.h"
#include "srv_types/service_codec.h"

#define SERVICE(pkg, Name)                                                                        \
  ROSIDL_TYPESUPPORT_INTERFACE__SERVICE_SYMBOL_NAME(rosidl_typesupport_introspection_c, pkg, srv, \
                                                    Name)                                         \
  ()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const rosidl_service_type_support_t* const kServices[] = {
      SERVICE(kavro_test_msgs, AllShapes), SERVICE(kavro_test_msgs, ImageQuery)};
  // Bit 0 of the first byte picks the side and bit 1 the service; the higher bits are ignored. So
  // 3 is an ImageQuery response, and 4 wraps round to an AllShapes request.
  const rosidl_service_type_support_t* service = kServices[(data[0] >> 1) % 2];
  const bool response = (data[0] & 1) != 0;
  const auto* service_members =
      static_cast<const rosidl_typesupport_introspection_c__ServiceMembers*>(service->data);
  // The table must be that of the side read below: request and response are different structures,
  // and `response` steers both choices.
  const auto* members =
      response ? service_members->response_members_ : service_members->request_members_;

  const std::vector<uint8_t> bytes(data + 1, data + size);
  codec_fuzz::Instance message(members);
  ServiceReader reader(bytes);
  const bool ok = response ? reader.read_response(message.get(), service)
                           : reader.read_request(message.get(), service);
  // Holds for refused replies too, hence ahead of the return on failure.
  if (reader.position() > bytes.size()) __builtin_trap();
  // A refusal is an ordinary outcome here, so only a reply that was read in full goes on to the
  // comparison.
  if (!ok) return 0;

  // Accepted bytes are reproduced exactly, up to what the structure took (booleans aside).
  codec_fuzz::CheckReadsBack(message.get(), members);
  return 0;
}
