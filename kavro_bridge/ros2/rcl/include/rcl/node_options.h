#ifndef RCL__NODE_OPTIONS_H_
#define RCL__NODE_OPTIONS_H_

#include <stdbool.h>

#include "rcl/allocator.h"
#include "rcl/arguments.h"
#include "rcl/macros.h"
#include "rcl/types.h"
#include "rcl/visibility_control.h"
#include "rmw/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rcl_node_options_t {
  rcl_allocator_t allocator;
  bool use_global_arguments;
  rcl_arguments_t arguments;
  bool enable_rosout;  // no /rosout publisher is made by this layer
  rmw_qos_profile_t rosout_qos;
} rcl_node_options_t;

// Default allocator, global arguments on, no arguments, rosout enabled with its usual QoS.
RCL_PUBLIC rcl_node_options_t rcl_node_get_default_options(void);

// Copies every field, the arguments deeply. `options_out->arguments` must be zero-initialized.
// RCL_RET_INVALID_ARGUMENT (NULL, the same options, arguments already there), RCL_RET_BAD_ALLOC.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_node_options_copy(const rcl_node_options_t* options,
                                                           rcl_node_options_t* options_out);

// Finalises the arguments, if any. RCL_RET_INVALID_ARGUMENT for NULL or a bad allocator.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_node_options_fini(rcl_node_options_t* options);

#ifdef __cplusplus
}
#endif

#endif  // RCL__NODE_OPTIONS_H_
