/*
 * Encodes and decodes service requests and responses by handing their member tables to the shared
 * message codec. A service introspection handle leads to two tables, one per direction, and each
 * function picks its own before delegating to codec_detail. ServiceReader keeps a cursor over
 * borrowed bytes, while the Unserialize functions wrap a reader around a single structure.
 */
#include "srv_types/service_codec.h"

#include <rosidl_typesupport_introspection_c/service_introspection.h>

#include "codec/reader.h"
#include "codec/serializer.h"

namespace {

using ServiceMembers = rosidl_typesupport_introspection_c__ServiceMembers;

// `data` is an untyped pointer and the cast checks nothing, so a handle from another type support
// library would be read with the wrong layout.
const ServiceMembers* Members(const rosidl_service_type_support_t* introspection) {
  return static_cast<const ServiceMembers*>(introspection->data);
}

}  // namespace

bool SerializeRequest(const void* request, const rosidl_service_type_support_t* introspection,
                      std::vector<uint8_t>& out) {
  return codec_detail::SerializeMembers(request, Members(introspection)->request_members_, out);
}

bool SerializeResponse(const void* response, const rosidl_service_type_support_t* introspection,
                       std::vector<uint8_t>& out) {
  return codec_detail::SerializeMembers(response, Members(introspection)->response_members_, out);
}

ServiceReader::ServiceReader(const std::vector<uint8_t>& buffer)
    : data(buffer.data()), size(buffer.size()) {}

bool ServiceReader::read(void* message, const rosidl_message_type_support_t* introspection) {
  // Passing `pos` by address lets successive reads on one reader continue where the previous one
  // ended.
  return codec_detail::ReadMembers(
      data, size, &pos, message,
      static_cast<const codec_detail::MessageMembers*>(introspection->data), false);
}

bool ServiceReader::read_request(void* request,
                                 const rosidl_service_type_support_t* introspection) {
  return codec_detail::ReadMembers(data, size, &pos, request,
                                   Members(introspection)->request_members_, false);
}

bool ServiceReader::read_response(void* response,
                                  const rosidl_service_type_support_t* introspection) {
  return codec_detail::ReadMembers(data, size, &pos, response,
                                   Members(introspection)->response_members_, false);
}

bool UnserializeRequest(void* request, const rosidl_service_type_support_t* introspection,
                        const std::vector<uint8_t>& data) {
  // The reader's position is lost on return, so true does not tell whether bytes were left over; a
  // caller that cares needs its own ServiceReader and position().
  ServiceReader reader(data);
  return reader.read_request(request, introspection);
}

bool UnserializeResponse(void* response, const rosidl_service_type_support_t* introspection,
                         const std::vector<uint8_t>& data) {
  ServiceReader reader(data);
  return reader.read_response(response, introspection);
}
