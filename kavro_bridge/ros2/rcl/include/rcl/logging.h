// Logging set-up: rcutils logging with the levels and output switches of the global arguments.
// The outputs are the console (rcutils' console handler) and /rosout (logging_rosout.h); this
// layer has no external logging library, so there is no log file.
#ifndef RCL__LOGGING_H_
#define RCL__LOGGING_H_

#include <stdarg.h>

#include "rcl/allocator.h"
#include "rcl/arguments.h"
#include "rcl/macros.h"
#include "rcl/types.h"
#include "rcl/visibility_control.h"
#include "rcutils/logging.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef rcutils_logging_output_handler_t rcl_logging_output_handler_t;

// rcl_logging_configure_with_output_handler with rcl_logging_multiple_output_handler.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_logging_configure(const rcl_arguments_t* global_args,
                                                           const rcl_allocator_t* allocator);

// Initialises rcutils logging, applies the default and per-logger levels of `global_args`
// (`--log-level`), enables the console and /rosout outputs unless the arguments disable them
// (`--disable-stdout-logs`, `--disable-rosout-logs`; rcl_logging_rosout_init) and makes
// `output_handler` rcutils' output handler. `--log-config-file` and the external library
// switch have nothing to act on here. RCL_RET_INVALID_ARGUMENT (NULL argument, bad
// allocator), RCL_RET_BAD_ALLOC, RCL_RET_ERROR. Not thread-safe.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_logging_configure_with_output_handler(
    const rcl_arguments_t* global_args, const rcl_allocator_t* allocator,
    rcl_logging_output_handler_t output_handler);

// Undoes the configuration: rcutils' console handler is the output handler again and /rosout
// is finalised. RCL_RET_OK, RCL_RET_ERROR. Not thread-safe.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_logging_fini(void);

// Whether /rosout output was enabled by the last configuration. Thread-safe.
RCL_PUBLIC RCL_WARN_UNUSED bool rcl_logging_rosout_enabled(void);

// Hands a log line to every enabled output (console, /rosout). Thread-safe.
RCL_PUBLIC void rcl_logging_multiple_output_handler(const rcutils_log_location_t* location,
                                                    int severity, const char* name,
                                                    rcutils_time_point_value_t timestamp,
                                                    const char* format, va_list* args);

#ifdef __cplusplus
}
#endif

#endif  // RCL__LOGGING_H_
