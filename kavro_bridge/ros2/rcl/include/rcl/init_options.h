// Options of rcl_init: the allocator and the DDS domain.
#ifndef RCL__INIT_OPTIONS_H_
#define RCL__INIT_OPTIONS_H_

#include <stddef.h>

#include "rcl/allocator.h"
#include "rcl/domain_id.h"
#include "rcl/macros.h"
#include "rcl/types.h"
#include "rcl/visibility_control.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rcl_init_options_impl_t;

typedef struct rcl_init_options_t {
  struct rcl_init_options_impl_t* impl;
} rcl_init_options_t;

RCL_PUBLIC RCL_WARN_UNUSED rcl_init_options_t rcl_get_zero_initialized_init_options(void);

// RCL_RET_ALREADY_INIT if already initialized, RCL_RET_INVALID_ARGUMENT for a bad allocator,
// RCL_RET_BAD_ALLOC. The domain id starts as RCL_DEFAULT_DOMAIN_ID (ROS_DOMAIN_ID, else 0).
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_init_options_init(rcl_init_options_t* init_options,
                                                           rcl_allocator_t allocator);

// Copies `src` into the zero-initialized `dst`.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_init_options_copy(const rcl_init_options_t* src,
                                                           rcl_init_options_t* dst);

// RCL_RET_INVALID_ARGUMENT when not initialized.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_init_options_fini(rcl_init_options_t* init_options);

RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t
rcl_init_options_get_domain_id(const rcl_init_options_t* init_options, size_t* domain_id);

RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t
rcl_init_options_set_domain_id(rcl_init_options_t* init_options, size_t domain_id);

RCL_PUBLIC RCL_WARN_UNUSED const rcl_allocator_t* rcl_init_options_get_allocator(
    const rcl_init_options_t* init_options);

#ifdef __cplusplus
}
#endif

#endif  // RCL__INIT_OPTIONS_H_
