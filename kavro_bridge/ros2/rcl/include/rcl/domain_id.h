#ifndef RCL__DOMAIN_ID_H_
#define RCL__DOMAIN_ID_H_

#include <stddef.h>

#include "rcl/macros.h"
#include "rcl/types.h"
#include "rcl/visibility_control.h"
#include "rmw/types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RCL_DEFAULT_DOMAIN_ID RMW_DEFAULT_DOMAIN_ID

// Reads ROS_DOMAIN_ID: leaves *domain_id unchanged when it is unset or empty;
// RCL_RET_ERROR when it is not a number or out of range.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_get_default_domain_id(size_t* domain_id);

#ifdef __cplusplus
}
#endif

#endif  // RCL__DOMAIN_ID_H_
