// Guard conditions: a flag another thread raises to end a wait on a wait set holding it.
// A trigger wakes one rcl_wait (the flag is cleared when a wait reports it); a trigger with no
// wait in progress is kept for the next one. rcl_trigger_guard_condition may be called from
// any thread; init and fini must not run concurrently with other calls on the same handle.
#ifndef RCL__GUARD_CONDITION_H_
#define RCL__GUARD_CONDITION_H_

#include "rcl/allocator.h"
#include "rcl/context.h"
#include "rcl/macros.h"
#include "rcl/types.h"
#include "rcl/visibility_control.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rcl_guard_condition_impl_t;

typedef struct rcl_guard_condition_t {
  rcl_context_t* context;
  struct rcl_guard_condition_impl_t* impl;
} rcl_guard_condition_t;

typedef struct rcl_guard_condition_options_t {
  rcl_allocator_t allocator;
} rcl_guard_condition_options_t;

RCL_PUBLIC RCL_WARN_UNUSED rcl_guard_condition_t rcl_get_zero_initialized_guard_condition(void);

RCL_PUBLIC RCL_WARN_UNUSED rcl_guard_condition_options_t
rcl_guard_condition_get_default_options(void);

// Creates the condition, not triggered. RCL_RET_INVALID_ARGUMENT (NULL argument, bad
// allocator), RCL_RET_ALREADY_INIT, RCL_RET_NOT_INIT (context not valid), RCL_RET_BAD_ALLOC,
// RCL_RET_ERROR.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t
rcl_guard_condition_init(rcl_guard_condition_t* guard_condition, rcl_context_t* context,
                         const rcl_guard_condition_options_t options);

// RCL_RET_OK also for a zero-initialized handle; leaves the handle zero-initialized.
// RCL_RET_INVALID_ARGUMENT (NULL).
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t
rcl_guard_condition_fini(rcl_guard_condition_t* guard_condition);

// RCL_RET_INVALID_ARGUMENT (NULL or not initialized), RCL_RET_ERROR.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t
rcl_trigger_guard_condition(rcl_guard_condition_t* guard_condition);

// NULL (error message set) when the handle is NULL or not initialized.
RCL_PUBLIC RCL_WARN_UNUSED const rcl_guard_condition_options_t* rcl_guard_condition_get_options(
    const rcl_guard_condition_t* guard_condition);

#ifdef __cplusplus
}
#endif

#endif  // RCL__GUARD_CONDITION_H_
