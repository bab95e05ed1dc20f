// XCDR1 ("CDR legacy") encoding of rosidl C messages, as ROS 2 nodes exchange
// them over DDS. The codec walks the type's introspection tables; it keeps no
// state between calls and is safe to call from any thread.
#ifndef KAVRO_CDR_CDR_HPP_
#define KAVRO_CDR_CDR_HPP_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rosidl_typesupport_introspection_c/message_introspection.h"

namespace kavro_cdr {

// The 16-byte prefix of every service request and reply body: the client's
// 64-bit id and the request's sequence number.
struct ServiceHeader {
  uint64_t guid;
  int64_t seq;
};

// Appends XCDR1 bytes to `out`: encapsulation header 00 01 00 00 (little
// endian), the optional service header (body offsets 0 and 8), the message
// (alignment relative to the body start), zero padding of the total to a
// multiple of 4. False when the message cannot be encoded (a string or
// sequence over its bound, a count that does not fit 32 bits, a broken type
// table); `out` is then left as it was.
bool encode(const void* ros_message,
            const rosidl_typesupport_introspection_c__MessageMembers* members,
            std::vector<uint8_t>& out, const ServiceHeader* header = nullptr);

// Fills a message prepared by its init function from one sample (encapsulation
// header included, either byte order, trailing bytes tolerated); reads the
// service header first when `header` is not null. False on any malformed
// input; never reads past `size`, never allocates more than the remaining input
// can justify. Whatever it allocated is released by the message's fini.
bool decode(const uint8_t* data, size_t size, void* ros_message,
            const rosidl_typesupport_introspection_c__MessageMembers* members,
            ServiceHeader* header = nullptr);

}  // namespace kavro_cdr

#endif  // KAVRO_CDR_CDR_HPP_
