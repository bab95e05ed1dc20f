// Wait sets on a Cyclone DDS waitset: every subscription, service and client contributes the
// read condition of its reader, every guard condition its DDS guard condition. The DDS waitset
// keeps the conditions attached between calls and is re-attached only when the entries change.
#include "rcl/wait.h"

#include <algorithm>
#include <vector>

#include "internal.hpp"
#include "rcl/error_handling.h"

// Private state behind a wait set. The public struct holds the entity arrays; this holds the DDS
// side and the add positions. A waitset handle of 0 means none has been created, which release
// relies on to skip the delete.
struct rcl_wait_set_impl_t {
  rcl_allocator_t allocator;
  dds_entity_t waitset = 0;
  // Next free slot of each array. The add functions advance these and rcl_wait_set_clear sets them
  // back to 0.
  size_t subscription_index = 0;
  size_t client_index = 0;
  size_t service_index = 0;
  size_t guard_condition_index = 0;
  // The read condition of each slot as last configured (0 for an empty slot), and the
  // conditions actually attached to `waitset`.
  std::vector<dds_entity_t> configured;
  // Can be shorter than configured, as empty and repeated slots are skipped: slots {5, 0, 5}
  // attach only {5}.
  std::vector<dds_entity_t> attached;
  // Result buffer of dds_waitset_wait, kept here so that its memory is reused from one wait to the
  // next.
  std::vector<dds_attach_t> triggered;
};

namespace {

// The memory comes zeroed, so a new array starts as all empty slots.
template <typename T>
bool alloc_array(const rcl_allocator_t& a, size_t n, T*** out) {
  *out = nullptr;
  // A count of zero is a success with a null array. Callers must therefore test the returned bool,
  // not the pointer.
  if (n == 0) return true;
  *out = static_cast<T**>(a.zero_allocate(n, sizeof(T*), a.state));
  return *out != nullptr;
}

// Frees the pointer array only; the entities it points to belong to the caller.
template <typename T>
void free_array(const rcl_allocator_t& a, T*** array) {
  if (*array) a.deallocate(const_cast<void*>(static_cast<const void*>(*array)), a.state);
  *array = nullptr;
}

// Undoes a complete or a half-finished init. The struct ends up zero-initialized, so a second call
// returns at once and the set can be initialized again.
void release(rcl_wait_set_t* ws) {
  if (!ws->impl) return;
  // Copied out because the impl that holds the allocator is itself freed with it below.
  const rcl_allocator_t a = ws->impl->allocator;
  free_array(a, &ws->subscriptions);
  free_array(a, &ws->guard_conditions);
  free_array(a, &ws->timers);
  free_array(a, &ws->clients);
  free_array(a, &ws->services);
  free_array(a, &ws->events);
  // The handle is 0 before creation and negative when creation failed; neither may be deleted.
  if (ws->impl->waitset > 0) dds_delete(ws->impl->waitset);
  kavro_rcl::delete_with(ws->impl, a);
  *ws = rcl_get_zero_initialized_wait_set();
}

// Shared precondition of the add functions. It must pass before they touch wait_set->impl or its
// counters.
rcl_ret_t check_add(const rcl_wait_set_t* ws, const void* entity) {
  RCL_CHECK_ARGUMENT_FOR_NULL(ws, RCL_RET_INVALID_ARGUMENT);
  if (!ws->impl) {
    RCL_SET_ERROR_MSG("wait set is not initialized");
    return RCL_RET_WAIT_SET_INVALID;
  }
  RCL_CHECK_ARGUMENT_FOR_NULL(entity, RCL_RET_INVALID_ARGUMENT);
  return RCL_RET_OK;
}

// Puts the entity in the next free slot and reports that slot through `index`, which may be null.
// With size 2 the first two calls give 0 and 1, and the third returns RCL_RET_WAIT_SET_FULL
// without changing anything.
template <typename T>
rcl_ret_t add(const T* entity, const T** array, size_t size, size_t* next, size_t* index) {
  if (*next >= size) {
    RCL_SET_ERROR_MSG("wait set is full");
    return RCL_RET_WAIT_SET_FULL;
  }
  array[*next] = entity;
  if (index) *index = *next;
  ++*next;
  return RCL_RET_OK;
}

}  // namespace

extern "C" {

rcl_wait_set_t rcl_get_zero_initialized_wait_set(void) {
  rcl_wait_set_t ws;
  ws.subscriptions = nullptr;
  ws.size_of_subscriptions = 0;
  ws.guard_conditions = nullptr;
  ws.size_of_guard_conditions = 0;
  ws.timers = nullptr;
  ws.size_of_timers = 0;
  ws.clients = nullptr;
  ws.size_of_clients = 0;
  ws.services = nullptr;
  ws.size_of_services = 0;
  ws.events = nullptr;
  ws.size_of_events = 0;
  ws.impl = nullptr;
  return ws;
}

// Allocates the arrays and the DDS waitset, or leaves the struct zero-initialized on failure once
// the impl exists. The struct must come in zero-initialized, because its impl pointer is read to
// detect a second init.
rcl_ret_t rcl_wait_set_init(rcl_wait_set_t* wait_set, size_t number_of_subscriptions,
                            size_t number_of_guard_conditions, size_t number_of_timers,
                            size_t number_of_clients, size_t number_of_services,
                            size_t number_of_events, rcl_context_t* context,
                            rcl_allocator_t allocator) {
  if (!rcutils_allocator_is_valid(&allocator)) {
    RCL_SET_ERROR_MSG("invalid allocator");
    return RCL_RET_INVALID_ARGUMENT;
  }
  RCL_CHECK_ARGUMENT_FOR_NULL(wait_set, RCL_RET_INVALID_ARGUMENT);
  if (wait_set->impl) {
    RCL_SET_ERROR_MSG("wait set already initialized");
    return RCL_RET_ALREADY_INIT;
  }
  RCL_CHECK_ARGUMENT_FOR_NULL(context, RCL_RET_INVALID_ARGUMENT);
  // The context is only checked, not stored: the waitset below is created on DDS_CYCLONEDDS_HANDLE
  // rather than on a participant of this context.
  if (!rcl_context_is_valid(context)) {
    RCL_SET_ERROR_MSG("context is not valid");
    return RCL_RET_NOT_INIT;
  }
  auto* impl = kavro_rcl::new_with<rcl_wait_set_impl_t>(allocator);
  if (!impl) return RCL_RET_BAD_ALLOC;
  impl->allocator = allocator;
  *wait_set = rcl_get_zero_initialized_wait_set();
  // Set before the arrays are allocated, since release does nothing without an impl.
  wait_set->impl = impl;
  // The chain stops at the first failure. Arrays not reached are still null from the zero
  // initialization, so release can handle them.
  bool ok = alloc_array(allocator, number_of_subscriptions, &wait_set->subscriptions) &&
            alloc_array(allocator, number_of_guard_conditions, &wait_set->guard_conditions) &&
            alloc_array(allocator, number_of_timers, &wait_set->timers) &&
            alloc_array(allocator, number_of_clients, &wait_set->clients) &&
            alloc_array(allocator, number_of_services, &wait_set->services) &&
            alloc_array(allocator, number_of_events, &wait_set->events);
  if (!ok) {
    release(wait_set);
    RCL_SET_ERROR_MSG("out of memory for the wait set");
    return RCL_RET_BAD_ALLOC;
  }
  // The sizes are published only once every array exists, so a nonzero size always has memory
  // behind it.
  wait_set->size_of_subscriptions = number_of_subscriptions;
  wait_set->size_of_guard_conditions = number_of_guard_conditions;
  wait_set->size_of_timers = number_of_timers;
  wait_set->size_of_clients = number_of_clients;
  wait_set->size_of_services = number_of_services;
  wait_set->size_of_events = number_of_events;
  impl->waitset = dds_create_waitset(DDS_CYCLONEDDS_HANDLE);
  // Cyclone DDS returns either a positive handle or a negative error code.
  if (impl->waitset < 0) {
    release(wait_set);
    RCL_SET_ERROR_MSG("cannot create a DDS waitset");
    return RCL_RET_ERROR;
  }
  return RCL_RET_OK;
}

// Also succeeds on a set that is zero-initialized or already finalized, as release then has
// nothing to do.
rcl_ret_t rcl_wait_set_fini(rcl_wait_set_t* wait_set) {
  RCL_CHECK_ARGUMENT_FOR_NULL(wait_set, RCL_RET_INVALID_ARGUMENT);
  release(wait_set);
  return RCL_RET_OK;
}

rcl_ret_t rcl_wait_set_get_allocator(const rcl_wait_set_t* wait_set, rcl_allocator_t* allocator) {
  if (!rcl_wait_set_is_valid(wait_set)) {
    RCL_SET_ERROR_MSG("wait set is not initialized");
    return RCL_RET_WAIT_SET_INVALID;
  }
  RCL_CHECK_ARGUMENT_FOR_NULL(allocator, RCL_RET_INVALID_ARGUMENT);
  *allocator = wait_set->impl->allocator;
  return RCL_RET_OK;
}

bool rcl_wait_set_is_valid(const rcl_wait_set_t* wait_set) { return wait_set && wait_set->impl; }

// Empties the slots but keeps the sizes and the DDS attachments. Adding the same entities in the
// same order afterwards gives rcl_wait an unchanged configuration, so it attaches nothing anew.
rcl_ret_t rcl_wait_set_clear(rcl_wait_set_t* wait_set) {
  RCL_CHECK_ARGUMENT_FOR_NULL(wait_set, RCL_RET_INVALID_ARGUMENT);
  if (!wait_set->impl) {
    RCL_SET_ERROR_MSG("wait set is not initialized");
    return RCL_RET_WAIT_SET_INVALID;
  }
  // An array of size 0 is null, and fill_n with a count of 0 does not touch it.
  std::fill_n(wait_set->subscriptions, wait_set->size_of_subscriptions, nullptr);
  std::fill_n(wait_set->guard_conditions, wait_set->size_of_guard_conditions, nullptr);
  std::fill_n(wait_set->timers, wait_set->size_of_timers, nullptr);
  std::fill_n(wait_set->clients, wait_set->size_of_clients, nullptr);
  std::fill_n(wait_set->services, wait_set->size_of_services, nullptr);
  std::fill_n(wait_set->events, wait_set->size_of_events, nullptr);
  wait_set->impl->subscription_index = 0;
  wait_set->impl->client_index = 0;
  wait_set->impl->service_index = 0;
  wait_set->impl->guard_condition_index = 0;
  return RCL_RET_OK;
}

rcl_ret_t rcl_wait_set_add_subscription(rcl_wait_set_t* wait_set,
                                        const rcl_subscription_t* subscription, size_t* index) {
  const rcl_ret_t ret = check_add(wait_set, subscription);
  if (ret != RCL_RET_OK) return ret;
  return add(subscription, wait_set->subscriptions, wait_set->size_of_subscriptions,
             &wait_set->impl->subscription_index, index);
}

rcl_ret_t rcl_wait_set_add_service(rcl_wait_set_t* wait_set, const rcl_service_t* service,
                                   size_t* index) {
  const rcl_ret_t ret = check_add(wait_set, service);
  if (ret != RCL_RET_OK) return ret;
  return add(service, wait_set->services, wait_set->size_of_services,
             &wait_set->impl->service_index, index);
}

rcl_ret_t rcl_wait_set_add_client(rcl_wait_set_t* wait_set, const rcl_client_t* client,
                                  size_t* index) {
  const rcl_ret_t ret = check_add(wait_set, client);
  if (ret != RCL_RET_OK) return ret;
  return add(client, wait_set->clients, wait_set->size_of_clients, &wait_set->impl->client_index,
             index);
}

rcl_ret_t rcl_wait_set_add_guard_condition(rcl_wait_set_t* wait_set,
                                           const rcl_guard_condition_t* guard_condition,
                                           size_t* index) {
  const rcl_ret_t ret = check_add(wait_set, guard_condition);
  if (ret != RCL_RET_OK) return ret;
  // Rejected here, whereas a subscription, client or service without an impl is accepted and later
  // skipped by rcl_wait.
  if (!guard_condition->impl) {
    RCL_SET_ERROR_MSG("guard condition is not initialized");
    return RCL_RET_ERROR;
  }
  return add(guard_condition, wait_set->guard_conditions, wait_set->size_of_guard_conditions,
             &wait_set->impl->guard_condition_index, index);
}

// Collects the conditions of the filled slots, brings the DDS waitset in line with them, waits,
// and then nulls each entry that is not ready. Because entries are removed, the caller has to
// clear and refill the set before the next wait. The timeout is in nanoseconds: negative waits
// without limit, 0 only polls.
rcl_ret_t rcl_wait(rcl_wait_set_t* wait_set, int64_t timeout) {
  RCL_CHECK_ARGUMENT_FOR_NULL(wait_set, RCL_RET_INVALID_ARGUMENT);
  if (!wait_set->impl) {
    RCL_SET_ERROR_MSG("wait set is not initialized");
    return RCL_RET_WAIT_SET_INVALID;
  }
  // Looks at the sizes, not at the entries: a set that has slots, all of them null, passes and
  // goes on to the wait.
  if (wait_set->size_of_subscriptions == 0 && wait_set->size_of_guard_conditions == 0 &&
      wait_set->size_of_timers == 0 && wait_set->size_of_clients == 0 &&
      wait_set->size_of_services == 0 && wait_set->size_of_events == 0) {
    RCL_SET_ERROR_MSG("wait set is empty");
    return RCL_RET_WAIT_SET_EMPTY;
  }
  rcl_wait_set_impl_t* impl = wait_set->impl;
  const size_t ns = wait_set->size_of_subscriptions;
  const size_t nc = wait_set->size_of_clients;
  const size_t nv = wait_set->size_of_services;
  const size_t ng = wait_set->size_of_guard_conditions;
  // With 2 subscriptions, 1 client and 1 service, the client is slot 2, the service slot 3 and the
  // first guard condition slot 4.
  const size_t first_guard = ns + nc + nv;

  // Slot k: subscriptions, then clients, then services, then guard conditions.
  std::vector<dds_entity_t> wanted(first_guard + ng, 0);
  for (size_t i = 0; i < ns; ++i) {
    const rcl_subscription_t* s = wait_set->subscriptions[i];
    if (s && s->impl) wanted[i] = s->impl->dds.read_condition;
  }
  for (size_t i = 0; i < nc; ++i) {
    const rcl_client_t* c = wait_set->clients[i];
    if (c && c->impl) wanted[ns + i] = c->impl->reply.read_condition;
  }
  for (size_t i = 0; i < nv; ++i) {
    const rcl_service_t* s = wait_set->services[i];
    if (s && s->impl) wanted[ns + nc + i] = s->impl->request.read_condition;
  }
  for (size_t i = 0; i < ng; ++i) {
    const rcl_guard_condition_t* g = wait_set->guard_conditions[i];
    if (g && g->impl) wanted[first_guard + i] = g->impl->entity;
  }
  // Compared slot by slot, since each condition is attached with its slot number. An entity that
  // moved to another slot would otherwise be reported under its old one.
  if (wanted != impl->configured) {
    for (dds_entity_t e : impl->attached) {
      dds_waitset_detach(impl->waitset, e);  // fails harmlessly when already deleted
    }
    impl->attached.clear();
    for (size_t k = 0; k < wanted.size(); ++k) {
      const dds_entity_t e = wanted[k];
      // An entity added twice is attached once, under its first slot.
      if (e <= 0 ||
          std::find(impl->attached.begin(), impl->attached.end(), e) != impl->attached.end()) {
        continue;
      }
      // The slot number is the value the wait hands back in `triggered` for this condition.
      if (dds_waitset_attach(impl->waitset, e, static_cast<dds_attach_t>(k)) == DDS_RETCODE_OK) {
        impl->attached.push_back(e);
      }
    }
    impl->configured = wanted;
  }
  // A set with only timers or events has no slots here; one element still gives the wait a real
  // buffer.
  impl->triggered.resize(std::max<size_t>(wanted.size(), 1));
  const dds_duration_t reltimeout = timeout < 0 ? DDS_INFINITY : timeout;
  const dds_return_t n =
      dds_waitset_wait(impl->waitset, impl->triggered.data(), impl->triggered.size(), reltimeout);
  if (n < 0) {
    RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("DDS wait failed: %s", dds_strretcode(n));
    return RCL_RET_ERROR;
  }
  std::vector<bool> ready(wanted.size(), false);
  // The wait may report more triggered conditions than the buffer holds, so both limits apply.
  for (dds_return_t i = 0; i < n && static_cast<size_t>(i) < impl->triggered.size(); ++i) {
    const size_t k = static_cast<size_t>(impl->triggered[i]);
    if (k >= ready.size()) continue;
    ready[k] = true;
    // A trigger wakes one wait: lower the flag of a reported guard condition (attached once,
    // under its first slot).
    if (k >= first_guard) {
      // The call needs somewhere to write the old state; only its resetting of the flag matters
      // here.
      bool was_triggered;
      dds_take_guardcondition(wanted[k], &was_triggered);
    }
  }
  // A duplicate entry is ready when its first slot is.
  bool any = false;
  // For wanted {7, 0, 7} only slot 0 is attached. When it fires, slot 2 is marked too, while the
  // empty slot 1 is excluded by the test for a positive handle.
  for (size_t k = 0; k < wanted.size(); ++k) {
    if (!ready[k] && wanted[k] > 0) {
      for (size_t j = 0; j < k; ++j) {
        if (wanted[j] == wanted[k] && ready[j]) ready[k] = true;
      }
    }
    any = any || ready[k];
  }
  // Ready entries stay where they were, so an index returned by an add function still finds its
  // entity, or null if that one is not ready.
  for (size_t i = 0; i < ns; ++i) {
    if (!ready[i]) wait_set->subscriptions[i] = nullptr;
  }
  for (size_t i = 0; i < nc; ++i) {
    if (!ready[ns + i]) wait_set->clients[i] = nullptr;
  }
  for (size_t i = 0; i < nv; ++i) {
    if (!ready[ns + nc + i]) wait_set->services[i] = nullptr;
  }
  for (size_t i = 0; i < ng; ++i) {
    if (!ready[first_guard + i]) wait_set->guard_conditions[i] = nullptr;
  }
  // Timers and events contribute no condition to the wait, so none of them is reported as ready.
  std::fill_n(wait_set->timers, wait_set->size_of_timers, nullptr);
  std::fill_n(wait_set->events, wait_set->size_of_events, nullptr);
  return any ? RCL_RET_OK : RCL_RET_TIMEOUT;
}

}  // extern "C"
