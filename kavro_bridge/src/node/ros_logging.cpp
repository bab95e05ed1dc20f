/*
 * Routes the ROS 2 log output of the process. Configure installs OutputHandler in rcl, and
 * InitRosout records the node's logger, whose lines the handler then sends to rosout alone. The
 * calls belong in the order Configure, InitRosout, FiniRosout, Fini, since the rosout steps do
 * nothing in rcl unless `configured` is set.
 */
#include "node/ros_logging.h"

#include <rcl/error_handling.h>
#include <rcl/logging.h>
#include <rcl/logging_rosout.h>

#include <mutex>
#include <string>

#include "console.h"
#include "rcl_handles/handles.h"

namespace ros_logging {
namespace {

using rcl_handles::TakeError;

// rcl's rosout table: the output handler against publisher set-up. Recursive: rcl may log (and so
// call the handler) from within the set-up, on the same thread.
std::recursive_mutex mutex;
bool configured = false;  // the main thread's alone
std::string own_logger;   // guarded by mutex; the logger whose lines are on stdout already

void OutputHandler(const rcutils_log_location_t* location, int severity, const char* name,
                   rcutils_time_point_value_t timestamp, const char* format, va_list* args) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  // Without the empty check, a line from a logger with an empty name would match before InitRosout
  // has set one.
  if (name != nullptr && !own_logger.empty() && own_logger == name) {
    if (rcl_logging_rosout_enabled()) {
      rcl_logging_rosout_output_handler(location, severity, name, timestamp, format, args);
    }
    return;
  }
  rcl_logging_multiple_output_handler(location, severity, name, timestamp, format, args);
}

}  // namespace

bool Configure(const rcl_arguments_t* global_arguments, rcl_allocator_t* allocator) {
  if (configured) return true;
  if (rcl_logging_configure_with_output_handler(global_arguments, allocator, OutputHandler) !=
      RCL_RET_OK) {
    console::PrintLine("ROS 2 logging cannot be set up: " + TakeError());
    return false;
  }
  configured = true;
  return true;
}

void Fini() {
  // Comes before rcl's logging ends, so that the failure line below is not logged through it.
  console::LogTo("");
  if (!configured) return;
  configured = false;
  if (rcl_logging_fini() != RCL_RET_OK) {
    console::PrintLine("ROS 2 logging cannot be ended: " + TakeError());
  }
}

void InitRosout(rcl_node_t* node) {
  const char* logger = rcl_node_get_logger_name(node);
  if (logger == nullptr) {
    console::PrintLine("The ROS 2 node has no logger: " + TakeError());
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // Set under the lock because the handler reads it on whichever thread logs.
    own_logger = logger;
    if (configured && rcl_logging_rosout_enabled() &&
        rcl_logging_rosout_init_publisher_for_node(node) != RCL_RET_OK) {
      console::PrintLine(std::string("Log lines of ") + logger +
                         " cannot be published on /rosout: " + TakeError());
    }
  }
  // Follows the assignment of own_logger: the handler then already knows the name and does not
  // print console lines on stdout a second time.
  if (configured) console::LogTo(logger);
}

void FiniRosout(rcl_node_t* node) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  // Fini clears `configured`, so a call after it would return here and leave the publisher
  // registered.
  if (!configured || !rcl_logging_rosout_enabled()) return;
  if (rcl_logging_rosout_fini_publisher_for_node(node) != RCL_RET_OK) {
    console::PrintLine("The /rosout publisher of the ROS 2 node cannot be finalised: " +
                       TakeError());
  }
}

}  // namespace ros_logging
