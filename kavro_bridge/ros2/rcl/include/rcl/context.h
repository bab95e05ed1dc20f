// The context: one DDS participant and everything created from it. Valid from rcl_init
// until rcl_shutdown; entities may still be finalised after shutdown, before rcl_context_fini.
#ifndef RCL__CONTEXT_H_
#define RCL__CONTEXT_H_

#include <stdalign.h>
#include <stdbool.h>
#include <stdint.h>

#include "rcl/allocator.h"
#include "rcl/arguments.h"
#include "rcl/init_options.h"
#include "rcl/macros.h"
#include "rcl/types.h"
#include "rcl/visibility_control.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t rcl_context_instance_id_t;

struct rcl_context_impl_t;

#define RCL_CONTEXT_ATOMIC_INSTANCE_ID_STORAGE_SIZE sizeof(uint_least64_t)

typedef struct rcl_context_t {
  rcl_arguments_t global_arguments;
  struct rcl_context_impl_t* impl;
  // Non-zero while the context is valid (between rcl_init and rcl_shutdown).
#ifdef __cplusplus
  alignas(8)
#else
  _Alignas(8)
#endif
      uint8_t instance_id_storage[RCL_CONTEXT_ATOMIC_INSTANCE_ID_STORAGE_SIZE];
} rcl_context_t;

RCL_PUBLIC RCL_WARN_UNUSED rcl_context_t rcl_get_zero_initialized_context(void);

// RCL_RET_OK for a zero-initialized context, RCL_RET_INVALID_ARGUMENT while still valid
// (call rcl_shutdown first). Releases the participant and every entity left in it.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_context_fini(rcl_context_t* context);

RCL_PUBLIC RCL_WARN_UNUSED const rcl_init_options_t* rcl_context_get_init_options(
    const rcl_context_t* context);

// 0 when the context is not valid.
RCL_PUBLIC RCL_WARN_UNUSED rcl_context_instance_id_t
rcl_context_get_instance_id(const rcl_context_t* context);

RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_context_get_domain_id(rcl_context_t* context,
                                                               size_t* domain_id);

// Thread-safe.
RCL_PUBLIC RCL_WARN_UNUSED bool rcl_context_is_valid(const rcl_context_t* context);

#ifdef __cplusplus
}
#endif

#endif  // RCL__CONTEXT_H_
