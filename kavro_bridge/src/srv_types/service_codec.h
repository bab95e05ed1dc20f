#pragma once

#include <rosidl_runtime_c/message_type_support_struct.h>
#include <rosidl_runtime_c/service_type_support_struct.h>

#include <cstdint>
#include <vector>

// Service requests and responses in the bridge byte format: each travels exactly as a message
// whose member table is the request's or the response's, with no header around it. The
// `introspection` handles are rosidl_typesupport_introspection_c service handles.

// Append the encoding of a request or response structure to `out`, as Serialize does; false,
// as there, when a member could not be written and the bytes do not carry the whole structure.
bool SerializeRequest(const void* request, const rosidl_service_type_support_t* introspection,
                      std::vector<uint8_t>& out);
bool SerializeResponse(const void* response, const rosidl_service_type_support_t* introspection,
                       std::vector<uint8_t>& out);

// A read cursor like Reader, except that it never inflates: a uint8 array is copied unchanged
// whatever the name of the message type that holds it, at every depth.
class ServiceReader {
 public:
  // Borrows the vector's bytes; the vector must outlive the reader and not change.
  explicit ServiceReader(const std::vector<uint8_t>& buffer);

  // Read a nested message, a request or a response structure that its init function prepared.
  // False at the first failure, with the same failures and partial fill as Reader::read.
  bool read(void* message, const rosidl_message_type_support_t* introspection);
  bool read_request(void* request, const rosidl_service_type_support_t* introspection);
  bool read_response(void* response, const rosidl_service_type_support_t* introspection);

  // Bytes consumed so far; never rewound.
  uint64_t position() const { return pos; }

 private:
  const uint8_t* data;
  uint64_t size;
  uint64_t pos = 0;
};

// Fill a prepared request or response structure from `data` with a ServiceReader.
bool UnserializeRequest(void* request, const rosidl_service_type_support_t* introspection,
                        const std::vector<uint8_t>& data);
bool UnserializeResponse(void* response, const rosidl_service_type_support_t* introspection,
                         const std::vector<uint8_t>& data);
