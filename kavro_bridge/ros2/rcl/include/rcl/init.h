#ifndef RCL__INIT_H_
#define RCL__INIT_H_

#include "rcl/allocator.h"
#include "rcl/context.h"
#include "rcl/init_options.h"
#include "rcl/macros.h"
#include "rcl/types.h"
#include "rcl/visibility_control.h"

#ifdef __cplusplus
extern "C" {
#endif

// Initializes a zero-initialized context: resolves the domain (ROS_DOMAIN_ID), the loopback
// restriction (ROS_LOCALHOST_ONLY=1) and creates the DDS participant.
// RCL_RET_INVALID_ARGUMENT (argc/argv mismatch, NULL options), RCL_RET_ALREADY_INIT
// (context not zero-initialized), RCL_RET_BAD_ALLOC, RCL_RET_ERROR.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_init(int argc, char const* const* argv,
                                              const rcl_init_options_t* options,
                                              rcl_context_t* context);

// Invalidates the context. RCL_RET_INVALID_ARGUMENT for NULL or zero-initialized,
// RCL_RET_ALREADY_SHUTDOWN when already shut down.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_shutdown(rcl_context_t* context);

#ifdef __cplusplus
}
#endif

#endif  // RCL__INIT_H_
