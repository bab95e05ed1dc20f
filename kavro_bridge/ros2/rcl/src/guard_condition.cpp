// Guard conditions on Cyclone DDS guard conditions. The DDS condition belongs to the library
// rather than the context's participant, so a wait set holding it works across contexts; the
// wait (wait.cpp) takes the flag of every condition it reports.
#include "rcl/guard_condition.h"

#include "internal.hpp"
#include "rcl/error_handling.h"

extern "C" {

// A null impl is how the other functions recognise a handle that is not initialized.
rcl_guard_condition_t rcl_get_zero_initialized_guard_condition(void) {
  rcl_guard_condition_t g;
  g.context = nullptr;
  g.impl = nullptr;
  return g;
}

rcl_guard_condition_options_t rcl_guard_condition_get_default_options(void) {
  rcl_guard_condition_options_t o;
  o.allocator = rcutils_get_default_allocator();
  return o;
}

// Creates the DDS condition and attaches it to the handle. The handle must be zero-initialized
// beforehand, since its impl pointer is read to detect a second init. On failure the handle is
// left as it was.
rcl_ret_t rcl_guard_condition_init(rcl_guard_condition_t* guard_condition, rcl_context_t* context,
                                   const rcl_guard_condition_options_t options) {
  RCL_CHECK_ARGUMENT_FOR_NULL(guard_condition, RCL_RET_INVALID_ARGUMENT);
  if (!rcutils_allocator_is_valid(&options.allocator)) {
    RCL_SET_ERROR_MSG("invalid allocator");
    return RCL_RET_INVALID_ARGUMENT;
  }
  if (guard_condition->impl) {
    RCL_SET_ERROR_MSG("guard condition already initialized");
    return RCL_RET_ALREADY_INIT;
  }
  RCL_CHECK_ARGUMENT_FOR_NULL(context, RCL_RET_INVALID_ARGUMENT);
  if (!rcl_context_is_valid(context)) {
    RCL_SET_ERROR_MSG("context is not valid");
    return RCL_RET_NOT_INIT;
  }
  const rcl_allocator_t& a = options.allocator;
  // Raw memory without a constructor call is enough because the impl is plain data; both fields
  // are assigned right below.
  auto* impl = static_cast<rcl_guard_condition_impl_t*>(
      a.allocate(sizeof(rcl_guard_condition_impl_t), a.state));
  if (!impl) {
    RCL_SET_ERROR_MSG("out of memory for the guard condition");
    return RCL_RET_BAD_ALLOC;
  }
  impl->entity = dds_create_guardcondition(DDS_CYCLONEDDS_HANDLE);
  impl->options = options;
  // Cyclone DDS returns either a handle or a negative error code in the same value.
  if (impl->entity < 0) {
    RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("cannot create a DDS guard condition: %s",
                                         dds_strretcode(impl->entity));
    a.deallocate(impl, a.state);
    return RCL_RET_ERROR;
  }
  guard_condition->context = context;
  guard_condition->impl = impl;
  return RCL_RET_OK;
}

// Finalising an uninitialized or already finalised handle is a success, as its impl is null.
rcl_ret_t rcl_guard_condition_fini(rcl_guard_condition_t* guard_condition) {
  RCL_CHECK_ARGUMENT_FOR_NULL(guard_condition, RCL_RET_INVALID_ARGUMENT);
  rcl_guard_condition_impl_t* impl = guard_condition->impl;
  if (!impl) return RCL_RET_OK;
  // Deleting the DDS condition detaches it from every waitset holding it.
  const dds_return_t rc = dds_delete(impl->entity);
  // The allocator is copied out first because the original lives in the block about to be
  // released.
  const rcl_allocator_t a = impl->options.allocator;
  a.deallocate(impl, a.state);
  *guard_condition = rcl_get_zero_initialized_guard_condition();
  // A DDS failure is reported only after the memory is released and the handle reset, so there is
  // nothing left to retry.
  if (rc != DDS_RETCODE_OK) {
    RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("cannot delete the DDS guard condition: %s",
                                         dds_strretcode(rc));
    return RCL_RET_ERROR;
  }
  return RCL_RET_OK;
}

rcl_ret_t rcl_trigger_guard_condition(rcl_guard_condition_t* guard_condition) {
  // Serves as the validity check: a null handle or impl gives null here, with the error message
  // already set.
  if (!rcl_guard_condition_get_options(guard_condition)) return RCL_RET_INVALID_ARGUMENT;
  const dds_return_t rc = dds_set_guardcondition(guard_condition->impl->entity, true);
  if (rc != DDS_RETCODE_OK) {
    RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("cannot trigger the guard condition: %s",
                                         dds_strretcode(rc));
    return RCL_RET_ERROR;
  }
  return RCL_RET_OK;
}

// The returned pointer refers to memory inside the impl, so it must not be used after
// rcl_guard_condition_fini.
const rcl_guard_condition_options_t* rcl_guard_condition_get_options(
    const rcl_guard_condition_t* guard_condition) {
  if (!guard_condition) {
    RCL_SET_ERROR_MSG("guard condition pointer is invalid");
    return nullptr;
  }
  if (!guard_condition->impl) {
    RCL_SET_ERROR_MSG("guard condition is not initialized");
    return nullptr;
  }
  return &guard_condition->impl->options;
}

}  // extern "C"
