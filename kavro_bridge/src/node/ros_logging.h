#pragma once

#include <rcl/allocator.h>
#include <rcl/arguments.h>
#include <rcl/node.h>

// ROS 2 logging for the bridge process: rcl's logging set up from the context's global
// arguments (`--log-level`, `--disable-rosout-logs`, ...), and the node's /rosout publisher.
//
// The bridge's own console lines are on stdout already (console::PrintLine), so lines of the
// node's logger go to /rosout only; lines of every other logger go to all the outputs rcl has
// (its console handler, /rosout, its log file). The output handler and the rosout publisher's
// set-up share one lock, because rcl's rosout table is not safe against both at once (rclcpp
// holds such a lock too).
namespace ros_logging {

// rcl_logging_configure_with_output_handler with the bridge's handler. Once, after rcl_init;
// false (with a console line) when rcl fails.
bool Configure(const rcl_arguments_t* global_arguments, rcl_allocator_t* allocator);
// Ends console lines' logging and undoes Configure; before the context is shut down.
void Fini();

// Registers the /rosout publisher of `node` (where rosout logging is on) and logs console lines
// under the node's logger from then on. Failures are console lines.
void InitRosout(rcl_node_t* node);
// Undoes InitRosout; before rcl_node_fini.
void FiniRosout(rcl_node_t* node);

}  // namespace ros_logging
