// A Cyclone DDS type that carries opaque, already encoded CDR samples (encapsulation header
// included). The rcl layer encodes and decodes itself; Cyclone only moves bytes.
#ifndef KAVRO_RCL_RAW_TYPE_HPP_
#define KAVRO_RCL_RAW_TYPE_HPP_

#include <dds/dds.h>
#include <dds/ddsi/ddsi_serdata.h>
#include <dds/ddsi/ddsi_sertype.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kavro_rcl {

// One sample: the serdata header Cyclone works with, then the bytes.
struct RawSerdata {
  ddsi_serdata c;
  std::vector<uint8_t> bytes;
};

// A new serdata of `type` (kind SDK_DATA) with an empty byte vector, refcount 1; the caller
// fills `bytes` before handing it to dds_writecdr. With `size_hint`, the bytes the caller
// expects to write, the vector may come with the storage of a freed sample of the type.
RawSerdata* raw_serdata_new(const ddsi_sertype* type, size_t size_hint = 0);

// Creates a keyless topic whose type is `dds_type_name` carried as raw bytes. On success
// `*sertype` is the type registered in the domain (for building samples).
dds_entity_t create_raw_topic(dds_entity_t participant, const std::string& topic_name,
                              const std::string& dds_type_name, const ddsi_sertype** sertype);

}  // namespace kavro_rcl

#endif  // KAVRO_RCL_RAW_TYPE_HPP_
