// What the graph knows of one publisher or subscription: its node, type, gid and QoS.
#ifndef RMW__TOPIC_ENDPOINT_INFO_H_
#define RMW__TOPIC_ENDPOINT_INFO_H_

#include <stdint.h>

#include "rcutils/allocator.h"
#include "rmw/types.h"
#include "rmw/visibility_control.h"

#ifdef __cplusplus
extern "C" {
#endif

// The three strings are owned by the structure (allocated by the setters, released by fini).
typedef struct rmw_topic_endpoint_info_s {
  const char* node_name;
  const char* node_namespace;
  const char* topic_type;
  rmw_endpoint_type_t endpoint_type;
  uint8_t endpoint_gid[RMW_GID_STORAGE_SIZE];
  rmw_qos_profile_t qos_profile;
} rmw_topic_endpoint_info_t;

// Null strings, an invalid endpoint type, a zero gid and the system default QoS.
RMW_PUBLIC RMW_WARN_UNUSED rmw_topic_endpoint_info_t
rmw_get_zero_initialized_topic_endpoint_info(void);

// Releases the strings with `allocator` and zero-initialises the structure.
// RMW_RET_INVALID_ARGUMENT (structure unchanged) for a null structure or an invalid allocator.
RMW_PUBLIC RMW_WARN_UNUSED rmw_ret_t rmw_topic_endpoint_info_fini(
    rmw_topic_endpoint_info_t* topic_endpoint_info, rcutils_allocator_t* allocator);

// The string setters copy their argument with `allocator`. RMW_RET_INVALID_ARGUMENT for a null
// structure or string, RMW_RET_BAD_ALLOC.
RMW_PUBLIC RMW_WARN_UNUSED rmw_ret_t
rmw_topic_endpoint_info_set_topic_type(rmw_topic_endpoint_info_t* topic_endpoint_info,
                                       const char* topic_type, rcutils_allocator_t* allocator);
RMW_PUBLIC RMW_WARN_UNUSED rmw_ret_t
rmw_topic_endpoint_info_set_node_name(rmw_topic_endpoint_info_t* topic_endpoint_info,
                                      const char* node_name, rcutils_allocator_t* allocator);
RMW_PUBLIC RMW_WARN_UNUSED rmw_ret_t rmw_topic_endpoint_info_set_node_namespace(
    rmw_topic_endpoint_info_t* topic_endpoint_info, const char* node_namespace,
    rcutils_allocator_t* allocator);
// RMW_RET_INVALID_ARGUMENT for a null structure.
RMW_PUBLIC RMW_WARN_UNUSED rmw_ret_t rmw_topic_endpoint_info_set_endpoint_type(
    rmw_topic_endpoint_info_t* topic_endpoint_info, rmw_endpoint_type_t type);
// Copies `size` bytes; RMW_RET_INVALID_ARGUMENT for a null structure or gid, or a size above
// RMW_GID_STORAGE_SIZE.
RMW_PUBLIC RMW_WARN_UNUSED rmw_ret_t rmw_topic_endpoint_info_set_gid(
    rmw_topic_endpoint_info_t* topic_endpoint_info, const uint8_t* gid, size_t size);
RMW_PUBLIC RMW_WARN_UNUSED rmw_ret_t rmw_topic_endpoint_info_set_qos_profile(
    rmw_topic_endpoint_info_t* topic_endpoint_info, const rmw_qos_profile_t* qos_profile);

#ifdef __cplusplus
}
#endif

#endif  // RMW__TOPIC_ENDPOINT_INFO_H_
