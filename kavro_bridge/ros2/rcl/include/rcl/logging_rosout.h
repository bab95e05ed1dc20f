// /rosout: log lines published as rcl_interfaces/msg/Log by a publisher of the node whose
// logger wrote them. One publisher per logger name; lines of loggers without one are not
// published.
#ifndef RCL__LOGGING_ROSOUT_H_
#define RCL__LOGGING_ROSOUT_H_

#include <stdarg.h>

#include "rcl/allocator.h"
#include "rcl/macros.h"
#include "rcl/node.h"
#include "rcl/types.h"
#include "rcl/visibility_control.h"
#include "rcutils/logging.h"

#ifdef __cplusplus
extern "C" {
#endif

// Enables the rosout features. RCL_RET_OK (also when already initialised),
// RCL_RET_INVALID_ARGUMENT (bad allocator), RCL_RET_ERROR. Not thread-safe.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_logging_rosout_init(const rcl_allocator_t* allocator);

// Disables them and finalises every publisher still registered. RCL_RET_OK (also when not
// initialised), RCL_RET_ERROR. Not thread-safe.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_logging_rosout_fini(void);

// Creates the /rosout publisher of `node` (QoS: its options' rosout_qos) and registers it for
// the node's logger name. A name that has a publisher keeps it (with a warning). RCL_RET_OK
// (also when rosout is not initialised: nothing done), RCL_RET_NODE_INVALID, RCL_RET_ERROR.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_logging_rosout_init_publisher_for_node(rcl_node_t* node);

// Unregisters and finalises the publisher `node` registered. RCL_RET_OK (also when there is
// none, or rosout is not initialised), RCL_RET_NODE_INVALID, RCL_RET_ERROR.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_logging_rosout_fini_publisher_for_node(rcl_node_t* node);

// Publishes a log line on the publisher of logger `name`, if it has one. Thread-safe; a line
// logged while publishing (on the same thread) is not published.
RCL_PUBLIC void rcl_logging_rosout_output_handler(const rcutils_log_location_t* location,
                                                  int severity, const char* name,
                                                  rcutils_time_point_value_t timestamp,
                                                  const char* format, va_list* args);

#ifdef __cplusplus
}
#endif

#endif  // RCL__LOGGING_ROSOUT_H_
