// The error state is rcutils' thread-local one.
#ifndef RCL__ERROR_HANDLING_H_
#define RCL__ERROR_HANDLING_H_

#include "rcutils/error_handling.h"

typedef rcutils_error_state_t rcl_error_state_t;
typedef rcutils_error_string_t rcl_error_string_t;

#define rcl_initialize_error_handling_thread_local_storage \
  rcutils_initialize_error_handling_thread_local_storage
#define rcl_set_error_state rcutils_set_error_state
// Returns error_return_type from the enclosing function when argument is NULL, after setting the
// error message, so it must be a value that function can return.
#define RCL_CHECK_ARGUMENT_FOR_NULL(argument, error_return_type) \
  RCUTILS_CHECK_ARGUMENT_FOR_NULL(argument, error_return_type)
// error_statement is a whole statement run after msg is set, such as a return or a goto to cleanup
// code.
#define RCL_CHECK_FOR_NULL_WITH_MSG(value, msg, error_statement) \
  RCUTILS_CHECK_FOR_NULL_WITH_MSG(value, msg, error_statement)
#define RCL_SET_ERROR_MSG(msg) RCUTILS_SET_ERROR_MSG(msg)
// Needs at least one value after fmt_str, since an empty __VA_ARGS__ leaves a trailing comma;
// plain text goes through RCL_SET_ERROR_MSG.
#define RCL_SET_ERROR_MSG_WITH_FORMAT_STRING(fmt_str, ...) \
  RCUTILS_SET_ERROR_MSG_WITH_FORMAT_STRING(fmt_str, __VA_ARGS__)
#define rcl_error_is_set rcutils_error_is_set
#define rcl_get_error_state rcutils_get_error_state
#define rcl_get_error_string rcutils_get_error_string
#define rcl_reset_error rcutils_reset_error

#endif  // RCL__ERROR_HANDLING_H_
