// Name remapping by the rules of parsed arguments (rcl/arguments.h). The rules of
// `local_arguments` (a node's own) are tried before those of `global_arguments` (the
// context's), each in the order given, and the first that matches applies. A rule with a node
// name in front applies only to the node of that name. Either set of arguments may be NULL or
// zero-initialized, not both.
//
// Each function gives a copy from `allocator` of the new name in `*output_name`, or NULL when
// no rule matched. RCL_RET_OK either way, RCL_RET_INVALID_ARGUMENT (NULL arguments, bad
// allocator, neither set of arguments), RCL_RET_BAD_ALLOC, RCL_RET_NODE_INVALID_NAME,
// RCL_RET_ERROR (a rule or the node's namespace cannot be expanded).
#ifndef RCL__REMAP_H_
#define RCL__REMAP_H_

#include "rcl/allocator.h"
#include "rcl/arguments.h"
#include "rcl/macros.h"
#include "rcl/types.h"
#include "rcl/visibility_control.h"

#ifdef __cplusplus
extern "C" {
#endif

// `topic_name` must be fully qualified already; rules ("from:=to", "rostopic://from:=to") are
// expanded against the node's name and namespace before they are compared.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_remap_topic_name(
    const rcl_arguments_t* local_arguments, const rcl_arguments_t* global_arguments,
    const char* topic_name, const char* node_name, const char* node_namespace,
    rcl_allocator_t allocator, char** output_name);

// As rcl_remap_topic_name, with the rules for services ("from:=to", "rosservice://from:=to").
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_remap_service_name(
    const rcl_arguments_t* local_arguments, const rcl_arguments_t* global_arguments,
    const char* service_name, const char* node_name, const char* node_namespace,
    rcl_allocator_t allocator, char** output_name);

// The name `__node:=` (or `__name:=`) gives a node named `node_name`.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_remap_node_name(const rcl_arguments_t* local_arguments,
                                                         const rcl_arguments_t* global_arguments,
                                                         const char* node_name,
                                                         rcl_allocator_t allocator,
                                                         char** output_name);

// The namespace `__ns:=` gives a node named `node_name`.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_remap_node_namespace(
    const rcl_arguments_t* local_arguments, const rcl_arguments_t* global_arguments,
    const char* node_name, rcl_allocator_t allocator, char** output_namespace);

#ifdef __cplusplus
}
#endif

#endif  // RCL__REMAP_H_
