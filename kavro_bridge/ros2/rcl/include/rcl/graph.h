// What the graph holds: topics and services with their types, nodes, endpoint counts.
// Everything is as discovered so far; discovery of a remote peer takes some time.
#ifndef RCL__GRAPH_H_
#define RCL__GRAPH_H_

#include <stdbool.h>
#include <stddef.h>

#include "rcl/allocator.h"
#include "rcl/client.h"
#include "rcl/macros.h"
#include "rcl/node.h"
#include "rcl/types.h"
#include "rcl/visibility_control.h"
#include "rcutils/types.h"
#include "rmw/names_and_types.h"
#include "rmw/topic_endpoint_info_array.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef rmw_names_and_types_t rcl_names_and_types_t;
typedef rmw_topic_endpoint_info_t rcl_topic_endpoint_info_t;
typedef rmw_topic_endpoint_info_array_t rcl_topic_endpoint_info_array_t;

#define rcl_get_zero_initialized_topic_endpoint_info_array \
  rmw_get_zero_initialized_topic_endpoint_info_array
#define rcl_topic_endpoint_info_array_fini rmw_topic_endpoint_info_array_fini

RCL_PUBLIC RCL_WARN_UNUSED rcl_names_and_types_t rcl_get_zero_initialized_names_and_types(void);

// ROS topic names ("/chatter") with their ROS type names ("std_msgs/msg/String"), sorted by
// name. With `no_demangle` the DDS names and type names of every DDS topic are given as they
// are. `topic_names_and_types` must be zero-initialized. RCL_RET_NODE_INVALID,
// RCL_RET_INVALID_ARGUMENT, RCL_RET_BAD_ALLOC, RCL_RET_ERROR.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t
rcl_get_topic_names_and_types(const rcl_node_t* node, rcl_allocator_t* allocator, bool no_demangle,
                              rcl_names_and_types_t* topic_names_and_types);

// ROS service names with their service type names ("std_srvs/srv/Trigger").
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t
rcl_get_service_names_and_types(const rcl_node_t* node, rcl_allocator_t* allocator,
                                rcl_names_and_types_t* service_names_and_types);

RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t
rcl_names_and_types_fini(rcl_names_and_types_t* names_and_types);

// Names and namespaces of every node announced in the domain (this context's included);
// both arrays must be zero-initialized. RCL_RET_NODE_INVALID, RCL_RET_INVALID_ARGUMENT,
// RCL_RET_BAD_ALLOC, RCL_RET_ERROR.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_get_node_names(const rcl_node_t* node,
                                                        rcl_allocator_t allocator,
                                                        rcutils_string_array_t* node_names,
                                                        rcutils_string_array_t* node_namespaces);

// Publishers (subscribers) on a fully qualified topic name.
// RCL_RET_NODE_INVALID, RCL_RET_INVALID_ARGUMENT, RCL_RET_TOPIC_NAME_INVALID, RCL_RET_ERROR.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_count_publishers(const rcl_node_t* node,
                                                          const char* topic_name, size_t* count);
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_count_subscribers(const rcl_node_t* node,
                                                           const char* topic_name, size_t* count);

// Every publisher (subscription) on a fully qualified topic known so far, with its node's name
// and namespace (_NODE_NAME_UNKNOWN_ / _NODE_NAMESPACE_UNKNOWN_ for an endpoint no node
// announced), its ROS type name, gid and QoS as discovery shows it (durations DDS leaves
// unset are RMW_DURATION_INFINITE). With `no_mangle` the topic name is the DDS topic's as it
// is; as in rcl, the name is not validated (a name no topic has gives an empty array).
// `*_info` must be zero-initialized and is filled with `allocator`; the caller releases it with
// rcl_topic_endpoint_info_array_fini. RCL_RET_NODE_INVALID, RCL_RET_INVALID_ARGUMENT,
// RCL_RET_BAD_ALLOC, RCL_RET_ERROR (also for an array that is not zero-initialized).
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_get_publishers_info_by_topic(
    const rcl_node_t* node, rcutils_allocator_t* allocator, const char* topic_name, bool no_mangle,
    rcl_topic_endpoint_info_array_t* publishers_info);
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_get_subscriptions_info_by_topic(
    const rcl_node_t* node, rcutils_allocator_t* allocator, const char* topic_name, bool no_mangle,
    rcl_topic_endpoint_info_array_t* subscriptions_info);

// True when a service server is matched with the client (its request reader and reply writer).
// RCL_RET_NODE_INVALID, RCL_RET_INVALID_ARGUMENT, RCL_RET_ERROR.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_service_server_is_available(const rcl_node_t* node,
                                                                     const rcl_client_t* client,
                                                                     bool* is_available);

#ifdef __cplusplus
}
#endif

#endif  // RCL__GRAPH_H_
