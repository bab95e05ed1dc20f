// An array of topic endpoint infos, as the graph queries by topic return it.
#ifndef RMW__TOPIC_ENDPOINT_INFO_ARRAY_H_
#define RMW__TOPIC_ENDPOINT_INFO_ARRAY_H_

#include <stddef.h>

#include "rcutils/allocator.h"
#include "rmw/topic_endpoint_info.h"
#include "rmw/visibility_control.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rmw_topic_endpoint_info_array_s {
  size_t size;
  rmw_topic_endpoint_info_t* info_array;
} rmw_topic_endpoint_info_array_t;

RMW_PUBLIC RMW_WARN_UNUSED rmw_topic_endpoint_info_array_t
rmw_get_zero_initialized_topic_endpoint_info_array(void);

// RMW_RET_OK when zero-initialised; RMW_RET_INVALID_ARGUMENT for null, RMW_RET_ERROR when not.
RMW_PUBLIC RMW_WARN_UNUSED rmw_ret_t rmw_topic_endpoint_info_array_check_zero(
    rmw_topic_endpoint_info_array_t* topic_endpoint_info_array);

// Allocates `size` zero-initialised infos. RMW_RET_INVALID_ARGUMENT, RMW_RET_BAD_ALLOC.
RMW_PUBLIC RMW_WARN_UNUSED rmw_ret_t rmw_topic_endpoint_info_array_init_with_size(
    rmw_topic_endpoint_info_array_t* topic_endpoint_info_array, size_t size,
    rcutils_allocator_t* allocator);

// Finalises every info and releases the storage; leaves the array zero-initialised.
// RMW_RET_INVALID_ARGUMENT for null or an invalid allocator.
RMW_PUBLIC RMW_WARN_UNUSED rmw_ret_t rmw_topic_endpoint_info_array_fini(
    rmw_topic_endpoint_info_array_t* topic_endpoint_info_array, rcutils_allocator_t* allocator);

#ifdef __cplusplus
}
#endif

#endif  // RMW__TOPIC_ENDPOINT_INFO_ARRAY_H_
