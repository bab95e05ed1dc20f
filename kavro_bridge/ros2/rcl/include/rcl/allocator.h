/*
 * Gives rcutils' allocator type and functions rcl names, so an allocator passes between both
 * layers without conversion.
 */
#ifndef RCL__ALLOCATOR_H_
#define RCL__ALLOCATOR_H_

#include "rcutils/allocator.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef rcutils_allocator_t rcl_allocator_t;

#define rcl_get_default_allocator rcutils_get_default_allocator
#define rcl_allocator_is_valid rcutils_allocator_is_valid

#ifdef __cplusplus
}
#endif

#endif  // RCL__ALLOCATOR_H_
