// Parsed command-line arguments. This layer accepts the ROS arguments but applies none of them.
#ifndef RCL__ARGUMENTS_H_
#define RCL__ARGUMENTS_H_

#include "rcl/macros.h"
#include "rcl/types.h"
#include "rcl/visibility_control.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rcl_arguments_impl_t;

typedef struct rcl_arguments_t {
  struct rcl_arguments_impl_t* impl;
} rcl_arguments_t;

RCL_PUBLIC RCL_WARN_UNUSED rcl_arguments_t rcl_get_zero_initialized_arguments(void);

#ifdef __cplusplus
}
#endif

#endif  // RCL__ARGUMENTS_H_
