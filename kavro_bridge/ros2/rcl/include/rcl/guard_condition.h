// Guard conditions are not provided by this layer; the type exists for the wait set layout.
#ifndef RCL__GUARD_CONDITION_H_
#define RCL__GUARD_CONDITION_H_

#ifdef __cplusplus
extern "C" {
#endif

struct rcl_guard_condition_impl_t;

typedef struct rcl_guard_condition_t {
  struct rcl_context_t* context;
  struct rcl_guard_condition_impl_t* impl;
} rcl_guard_condition_t;

#ifdef __cplusplus
}
#endif

#endif  // RCL__GUARD_CONDITION_H_
