// Logging set-up and /rosout: log lines as rcl_interfaces/msg/Log on a publisher per node.
#include "rcl/logging.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "arguments_impl.hpp"
#include "rcl/error_handling.h"
#include "rcl/logging_rosout.h"
#include "rcl/publisher.h"
#include "rcl_interfaces/msg/log.h"
#include "rcutils/logging_macros.h"
#include "rosidl_runtime_c/string_functions.h"

namespace {

// Written by the configure and fini functions and read by the multiple-output handler for each
// line. It is atomic because that read takes no lock.
std::atomic<bool> stdout_enabled{false};
// Also remembers that the /rosout table was set up: rcl_logging_fini finalises the table only if
// this was true.
std::atomic<bool> rosout_enabled{false};

// /rosout publishers by logger name. `mutex` guards the table and every publish on it; nothing
// logs while holding it (a warning is printed after it is released).
struct Rosout {
  std::mutex mutex;
  // While false, registering or removing a node's publisher succeeds without doing anything, so
  // nodes can be created with /rosout off.
  bool initialised = false;
  struct Entry {
    rcl_publisher_t publisher;
    // The node the publisher was made on. It is needed again to finalise the publisher, and it
    // tells the owner apart from another node with the same logger name.
    rcl_node_t* node;
  };
  std::map<std::string, Entry> publishers;
};
Rosout& rosout() {
  static Rosout* state = new Rosout();  // never destroyed: handlers may run at exit
  return *state;
}

bool ValidAllocator(const rcl_allocator_t* allocator) {
  if (allocator != nullptr && rcutils_allocator_is_valid(allocator)) return true;
  RCL_SET_ERROR_MSG("invalid allocator");
  return false;
}

// Tested before the mutex is taken. The mutex is not recursive, so a nested line on the same
// thread would otherwise block on a lock its own thread holds. Other threads have their own flag
// and simply wait for the lock.
thread_local bool publishing = false;  // a line logged while publishing one is not published

// Formats in two passes: the first only measures, the second writes. Each pass works on its own
// va_copy because vsnprintf consumes the list, so the caller's `args` stays usable. For "%d items"
// with 12 the first pass gives 8, the buffer gets 9 bytes for the terminator, and the string keeps
// 8. An encoding error or an empty result gives an empty string.
std::string Format(const char* format, va_list* args) {
  va_list copy;
  va_copy(copy, *args);
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (size <= 0) return std::string();
  std::vector<char> text(static_cast<size_t>(size) + 1);
  va_copy(copy, *args);
  std::vsnprintf(text.data(), text.size(), format, copy);
  va_end(copy);
  return std::string(text.data(), static_cast<size_t>(size));
}

}  // namespace

extern "C" {

// The allocator is checked but not kept. Calling this again is harmless: the flag stays true and
// registered publishers remain.
rcl_ret_t rcl_logging_rosout_init(const rcl_allocator_t* allocator) {
  if (!ValidAllocator(allocator)) return RCL_RET_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(rosout().mutex);
  rosout().initialised = true;
  return RCL_RET_OK;
}

// One failing publisher does not stop the loop. The table is emptied and the flag cleared either
// way, and RCL_RET_ERROR reports that at least one failed. A second call finds the flag false and
// returns RCL_RET_OK.
rcl_ret_t rcl_logging_rosout_fini(void) {
  rcl_ret_t ret = RCL_RET_OK;
  std::lock_guard<std::mutex> lock(rosout().mutex);
  if (!rosout().initialised) return RCL_RET_OK;
  for (auto& [name, entry] : rosout().publishers) {
    if (rcl_publisher_fini(&entry.publisher, entry.node) != RCL_RET_OK) ret = RCL_RET_ERROR;
  }
  rosout().publishers.clear();
  rosout().initialised = false;
  return ret;
}

// Registers one publisher per logger name. When two nodes share a name, the first keeps its entry
// and the second gets only a warning and RCL_RET_OK.
rcl_ret_t rcl_logging_rosout_init_publisher_for_node(rcl_node_t* node) {
  if (!rcl_node_is_valid(node)) return RCL_RET_NODE_INVALID;  // rcl_node_is_valid set the message
  const std::string logger = rcl_node_get_logger_name(node);
  bool exists = false;
  {
    // This scope ends before the warning below, since that warning can reach the /rosout handler,
    // which locks the same mutex.
    std::lock_guard<std::mutex> lock(rosout().mutex);
    if (!rosout().initialised) return RCL_RET_OK;
    exists = rosout().publishers.count(logger) > 0;
    if (!exists) {
      Rosout::Entry entry{rcl_get_zero_initialized_publisher(), node};
      rcl_publisher_options_t options = rcl_publisher_get_default_options();
      // The QoS comes from this node's own options, so nodes can differ in history depth or
      // durability on the same topic.
      options.qos = rcl_node_get_options(node)->rosout_qos;
      const rcl_ret_t ret = rcl_publisher_init(
          &entry.publisher, node, ROSIDL_GET_MSG_TYPE_SUPPORT(rcl_interfaces, msg, Log), "/rosout",
          &options);
      if (ret != RCL_RET_OK) return RCL_RET_ERROR;  // rcl_publisher_init set the message
      rosout().publishers.emplace(logger, entry);
    }
  }
  if (exists) {
    RCUTILS_LOG_WARN_NAMED("rcl.logging_rosout",
                           "Publisher already registered for node name: '%s'. Lines of that "
                           "logger go out over the existing publisher.",
                           logger.c_str());
  }
  return RCL_RET_OK;
}

// Call this before rcl_node_fini, which clears the node's impl and would make the check here fail.
// The context may already be shut down, as only the node itself is tested.
rcl_ret_t rcl_logging_rosout_fini_publisher_for_node(rcl_node_t* node) {
  if (!rcl_node_is_valid_except_context(node)) return RCL_RET_NODE_INVALID;
  const std::string logger = rcl_node_get_logger_name(node);
  std::lock_guard<std::mutex> lock(rosout().mutex);
  if (!rosout().initialised) return RCL_RET_OK;
  auto found = rosout().publishers.find(logger);
  // A node that lost the name to an earlier one must not tear down that node's publisher, hence
  // the pointer comparison.
  if (found == rosout().publishers.end() || found->second.node != node) return RCL_RET_OK;
  const rcl_ret_t ret = rcl_publisher_fini(&found->second.publisher, node);
  // The entry goes even if finalising failed, so the handler cannot find a finalised publisher.
  rosout().publishers.erase(found);
  return ret == RCL_RET_OK ? RCL_RET_OK : RCL_RET_ERROR;
}

// Sends one log line over the publisher whose key equals `name` exactly. Lines of other loggers,
// including child loggers such as "talker.sub" when only "talker" is registered, are dropped here.
// The mutex is held until the end, so the entry cannot be erased during the publish.
void rcl_logging_rosout_output_handler(const rcutils_log_location_t* location, int severity,
                                       const char* name, rcutils_time_point_value_t timestamp,
                                       const char* format, va_list* args) {
  if (publishing || name == nullptr || format == nullptr || args == nullptr) return;
  std::lock_guard<std::mutex> lock(rosout().mutex);
  auto found = rosout().publishers.find(name);
  if (!rosout().initialised || found == rosout().publishers.end()) return;
  publishing = true;
  rcl_interfaces__msg__Log log;
  if (rcl_interfaces__msg__Log__init(&log)) {
    // Splits nanoseconds into whole seconds and the rest: 1500000000 becomes sec 1 and nanosec
    // 500000000.
    log.stamp.sec = static_cast<int32_t>(timestamp / 1000000000);
    log.stamp.nanosec = static_cast<uint32_t>(timestamp % 1000000000);
    log.level = static_cast<uint8_t>(severity);
    const std::string text = Format(format, args);
    // The assignments are chained with &&, so the first failed allocation skips the remaining ones
    // and the publish.
    bool ok = rosidl_runtime_c__String__assign(&log.name, name) &&
              rosidl_runtime_c__String__assignn(&log.msg, text.data(), text.size());
    // Without a location, the file, function and line fields keep the values the message init gave
    // them.
    if (location != nullptr) {
      ok = ok && rosidl_runtime_c__String__assign(&log.file, location->file_name) &&
           rosidl_runtime_c__String__assign(&log.function, location->function_name);
      log.line = static_cast<uint32_t>(location->line_number);
    }
    // A line that cannot be published is not logged again: that would come back here.
    if (!ok || rcl_publish(&found->second.publisher, &log, nullptr) != RCL_RET_OK) {
      // Clears the error state so that a failed log line does not leave a message behind for the
      // code that logged it.
      rcl_reset_error();
    }
    rcl_interfaces__msg__Log__fini(&log);
  }
  publishing = false;
}

bool rcl_logging_rosout_enabled(void) { return rosout_enabled.load(); }

void rcl_logging_multiple_output_handler(const rcutils_log_location_t* location, int severity,
                                         const char* name, rcutils_time_point_value_t timestamp,
                                         const char* format, va_list* args) {
  if (stdout_enabled.load()) {
    rcutils_logging_console_output_handler(location, severity, name, timestamp, format, args);
  }
  if (rosout_enabled.load()) {
    rcl_logging_rosout_output_handler(location, severity, name, timestamp, format, args);
  }
}

rcl_ret_t rcl_logging_configure(const rcl_arguments_t* global_args,
                                const rcl_allocator_t* allocator) {
  return rcl_logging_configure_with_output_handler(global_args, allocator,
                                                   rcl_logging_multiple_output_handler);
}

// The order matters: rcutils is initialised before levels are set, and the handler is installed
// last, when the table and both flags are ready. An early return therefore leaves the previous
// handler in place, though levels set before the failure stay.
rcl_ret_t rcl_logging_configure_with_output_handler(const rcl_arguments_t* global_args,
                                                    const rcl_allocator_t* allocator,
                                                    rcl_logging_output_handler_t output_handler) {
  RCL_CHECK_ARGUMENT_FOR_NULL(global_args, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(output_handler, RCL_RET_INVALID_ARGUMENT);
  if (!ValidAllocator(allocator)) return RCL_RET_INVALID_ARGUMENT;
  if (rcutils_logging_initialize_with_allocator(*allocator) != RCUTILS_RET_OK) {
    return RCL_RET_ERROR;  // rcutils set the message
  }
  // Zero-initialized arguments have no settings: both outputs on, the levels as rcutils has them.
  const kavro_rcl::LoggingArguments* settings = kavro_rcl::logging_arguments(global_args);
  if (settings != nullptr) {
    // An unset default leaves the rcutils level untouched.
    if (settings->default_level != RCUTILS_LOG_SEVERITY_UNSET) {
      rcutils_logging_set_default_logger_level(settings->default_level);
    }
    for (const auto& [logger, level] : settings->logger_levels) {
      if (rcutils_logging_set_logger_level(logger.c_str(), level) != RCUTILS_RET_OK) {
        return RCL_RET_ERROR;  // rcutils set the message
      }
    }
  }
  const bool stdout_on = settings == nullptr || !settings->stdout_disabled;
  const bool rosout_on = settings == nullptr || !settings->rosout_disabled;
  if (rosout_on) {
    const rcl_ret_t ret = rcl_logging_rosout_init(allocator);
    if (ret != RCL_RET_OK) return ret;
  }
  stdout_enabled = stdout_on;
  rosout_enabled = rosout_on;
  rcutils_logging_set_output_handler(output_handler);
  return RCL_RET_OK;
}

rcl_ret_t rcl_logging_fini(void) {
  // The console handler goes in first, so that new lines stop heading for /rosout before its
  // publishers are finalised.
  rcutils_logging_set_output_handler(rcutils_logging_console_output_handler);
  rcl_ret_t ret = RCL_RET_OK;
  // Reading and clearing in one step means that a second call does not finalise the table again.
  if (rosout_enabled.exchange(false)) ret = rcl_logging_rosout_fini();
  stdout_enabled = false;
  return ret;
}

}  // extern "C"
