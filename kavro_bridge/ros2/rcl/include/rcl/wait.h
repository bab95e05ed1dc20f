// Wait sets: wait until one of a set of subscriptions, services or clients has data, or one of
// its guard conditions is triggered.
// A wait set is used by one thread at a time; the entities in it may be shared.
#ifndef RCL__WAIT_H_
#define RCL__WAIT_H_

#include <stddef.h>
#include <stdint.h>

#include "rcl/allocator.h"
#include "rcl/client.h"
#include "rcl/context.h"
#include "rcl/event.h"
#include "rcl/guard_condition.h"
#include "rcl/macros.h"
#include "rcl/service.h"
#include "rcl/subscription.h"
#include "rcl/timer.h"
#include "rcl/types.h"
#include "rcl/visibility_control.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rcl_wait_set_impl_t;

typedef struct rcl_wait_set_t {
  const rcl_subscription_t** subscriptions;
  size_t size_of_subscriptions;
  const rcl_guard_condition_t** guard_conditions;
  size_t size_of_guard_conditions;
  const rcl_timer_t** timers;
  size_t size_of_timers;
  const rcl_client_t** clients;
  size_t size_of_clients;
  const rcl_service_t** services;
  size_t size_of_services;
  const rcl_event_t** events;
  size_t size_of_events;
  struct rcl_wait_set_impl_t* impl;
} rcl_wait_set_t;

RCL_PUBLIC RCL_WARN_UNUSED rcl_wait_set_t rcl_get_zero_initialized_wait_set(void);

// Allocates the entry arrays (all NULL). Zero sizes are allowed.
// RCL_RET_INVALID_ARGUMENT (NULL argument, bad allocator), RCL_RET_ALREADY_INIT,
// RCL_RET_NOT_INIT (context not valid), RCL_RET_BAD_ALLOC, RCL_RET_ERROR.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_wait_set_init(
    rcl_wait_set_t* wait_set, size_t number_of_subscriptions, size_t number_of_guard_conditions,
    size_t number_of_timers, size_t number_of_clients, size_t number_of_services,
    size_t number_of_events, rcl_context_t* context, rcl_allocator_t allocator);

// RCL_RET_OK also for a zero-initialized wait set; leaves it zero-initialized.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_wait_set_fini(rcl_wait_set_t* wait_set);

RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_wait_set_get_allocator(const rcl_wait_set_t* wait_set,
                                                                rcl_allocator_t* allocator);

RCL_PUBLIC bool rcl_wait_set_is_valid(const rcl_wait_set_t* wait_set);

// Sets every entry to NULL and restarts filling at index 0; sizes are kept.
// RCL_RET_INVALID_ARGUMENT, RCL_RET_WAIT_SET_INVALID.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_wait_set_clear(rcl_wait_set_t* wait_set);

// Each add stores the entity in the next free slot and reports its index (`index` may be
// NULL). RCL_RET_INVALID_ARGUMENT, RCL_RET_WAIT_SET_INVALID, RCL_RET_WAIT_SET_FULL.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_wait_set_add_subscription(
    rcl_wait_set_t* wait_set, const rcl_subscription_t* subscription, size_t* index);
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_wait_set_add_service(rcl_wait_set_t* wait_set,
                                                              const rcl_service_t* service,
                                                              size_t* index);
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_wait_set_add_client(rcl_wait_set_t* wait_set,
                                                             const rcl_client_t* client,
                                                             size_t* index);
// Also RCL_RET_ERROR for a guard condition that is not initialized.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_wait_set_add_guard_condition(
    rcl_wait_set_t* wait_set, const rcl_guard_condition_t* guard_condition, size_t* index);

// Waits until an entry has data, for at most `timeout` ns (< 0: no limit, 0: poll).
// On return ready entries stay in place and the others are NULL. A guard condition reported
// triggered is cleared: one trigger ends one wait.
// RCL_RET_OK, RCL_RET_TIMEOUT (nothing ready), RCL_RET_WAIT_SET_INVALID,
// RCL_RET_WAIT_SET_EMPTY (every size is 0), RCL_RET_ERROR.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_wait(rcl_wait_set_t* wait_set, int64_t timeout);

#ifdef __cplusplus
}
#endif

#endif  // RCL__WAIT_H_
