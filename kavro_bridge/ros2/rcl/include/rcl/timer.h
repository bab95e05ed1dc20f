// Timers are not provided by this layer; the type exists for the wait set layout.
#ifndef RCL__TIMER_H_
#define RCL__TIMER_H_

#include "rcl/time.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rcl_timer_impl_t;

typedef struct rcl_timer_t {
  struct rcl_timer_impl_t* impl;
} rcl_timer_t;

#ifdef __cplusplus
}
#endif

#endif  // RCL__TIMER_H_
