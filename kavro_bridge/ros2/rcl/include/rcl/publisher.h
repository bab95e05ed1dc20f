#ifndef RCL__PUBLISHER_H_
#define RCL__PUBLISHER_H_

#include <stddef.h>

#include "rcl/allocator.h"
#include "rcl/macros.h"
#include "rcl/node.h"
#include "rcl/types.h"
#include "rcl/visibility_control.h"
#include "rmw/qos_profiles.h"
#include "rmw/types.h"
#include "rosidl_runtime_c/message_type_support_struct.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rcl_publisher_impl_t;

typedef struct rcl_publisher_t {
  struct rcl_publisher_impl_t* impl;
} rcl_publisher_t;

typedef struct rcl_publisher_options_t {
  rmw_qos_profile_t qos;
  rcl_allocator_t allocator;
  rmw_publisher_options_t rmw_publisher_options;
} rcl_publisher_options_t;

RCL_PUBLIC RCL_WARN_UNUSED rcl_publisher_t rcl_get_zero_initialized_publisher(void);

// rmw_qos_profile_default, the default allocator, default rmw options.
RCL_PUBLIC RCL_WARN_UNUSED rcl_publisher_options_t rcl_publisher_get_default_options(void);

// The topic name is expanded against the node's name and namespace and validated.
// RCL_RET_INVALID_ARGUMENT, RCL_RET_NODE_INVALID, RCL_RET_ALREADY_INIT,
// RCL_RET_TOPIC_NAME_INVALID, RCL_RET_BAD_ALLOC, RCL_RET_ERROR.
// Thread-safe against other entity creation and fini on the same node.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t
rcl_publisher_init(rcl_publisher_t* publisher, const rcl_node_t* node,
                   const rosidl_message_type_support_t* type_support, const char* topic_name,
                   const rcl_publisher_options_t* options);

// RCL_RET_OK for a zero-initialized publisher, RCL_RET_PUBLISHER_INVALID for NULL,
// RCL_RET_NODE_INVALID for an invalid node. Works after rcl_shutdown.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_publisher_fini(rcl_publisher_t* publisher,
                                                        rcl_node_t* node);

// RCL_RET_PUBLISHER_INVALID, RCL_RET_INVALID_ARGUMENT (NULL message), RCL_RET_ERROR (the
// message cannot be encoded or written). Thread-safe; `allocation` is ignored.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_publish(const rcl_publisher_t* publisher,
                                                 const void* ros_message,
                                                 rmw_publisher_allocation_t* allocation);

RCL_PUBLIC bool rcl_publisher_is_valid(const rcl_publisher_t* publisher);

// Fully qualified ROS name, or NULL when invalid.
RCL_PUBLIC RCL_WARN_UNUSED const char* rcl_publisher_get_topic_name(
    const rcl_publisher_t* publisher);

RCL_PUBLIC RCL_WARN_UNUSED const rcl_publisher_options_t* rcl_publisher_get_options(
    const rcl_publisher_t* publisher);

// Number of subscriptions currently matched with this publisher.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t
rcl_publisher_get_subscription_count(const rcl_publisher_t* publisher, size_t* subscription_count);

#ifdef __cplusplus
}
#endif

#endif  // RCL__PUBLISHER_H_
