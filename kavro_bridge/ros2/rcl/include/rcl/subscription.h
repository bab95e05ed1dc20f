#ifndef RCL__SUBSCRIPTION_H_
#define RCL__SUBSCRIPTION_H_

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

struct rcl_subscription_impl_t;

typedef struct rcl_subscription_t {
  struct rcl_subscription_impl_t* impl;
} rcl_subscription_t;

typedef struct rcl_subscription_options_t {
  rmw_qos_profile_t qos;
  rcl_allocator_t allocator;
  rmw_subscription_options_t rmw_subscription_options;
} rcl_subscription_options_t;

RCL_PUBLIC RCL_WARN_UNUSED rcl_subscription_t rcl_get_zero_initialized_subscription(void);

// rmw_qos_profile_default, the default allocator, default rmw options.
RCL_PUBLIC RCL_WARN_UNUSED rcl_subscription_options_t rcl_subscription_get_default_options(void);

// Same return codes as rcl_publisher_init.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t
rcl_subscription_init(rcl_subscription_t* subscription, const rcl_node_t* node,
                      const rosidl_message_type_support_t* type_support, const char* topic_name,
                      const rcl_subscription_options_t* options);

// RCL_RET_OK for a zero-initialized subscription, RCL_RET_SUBSCRIPTION_INVALID for NULL,
// RCL_RET_NODE_INVALID for an invalid node. Works after rcl_shutdown.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_subscription_fini(rcl_subscription_t* subscription,
                                                           rcl_node_t* node);

// Takes one message into `ros_message`, which must have been prepared by the type's init
// function. RCL_RET_SUBSCRIPTION_INVALID, RCL_RET_INVALID_ARGUMENT (NULL message),
// RCL_RET_SUBSCRIPTION_TAKE_FAILED (nothing to take), RCL_RET_ERROR (the received bytes are
// not a valid message of this type; the sample is consumed). `message_info` may be NULL.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_take(const rcl_subscription_t* subscription,
                                              void* ros_message, rmw_message_info_t* message_info,
                                              rmw_subscription_allocation_t* allocation);

RCL_PUBLIC bool rcl_subscription_is_valid(const rcl_subscription_t* subscription);

RCL_PUBLIC RCL_WARN_UNUSED const char* rcl_subscription_get_topic_name(
    const rcl_subscription_t* subscription);

RCL_PUBLIC RCL_WARN_UNUSED const rcl_subscription_options_t* rcl_subscription_get_options(
    const rcl_subscription_t* subscription);

// Number of publishers currently matched with this subscription.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_subscription_get_publisher_count(
    const rcl_subscription_t* subscription, size_t* publisher_count);

#ifdef __cplusplus
}
#endif

#endif  // RCL__SUBSCRIPTION_H_
