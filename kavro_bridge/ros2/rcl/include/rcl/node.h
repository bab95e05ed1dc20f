// A node: a name in a namespace, announced on the graph with its endpoints.
#ifndef RCL__NODE_H_
#define RCL__NODE_H_

#include <stdbool.h>
#include <stddef.h>

#include "rcl/allocator.h"
#include "rcl/arguments.h"
#include "rcl/context.h"
#include "rcl/macros.h"
#include "rcl/node_options.h"
#include "rcl/types.h"
#include "rcl/visibility_control.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rcl_node_impl_t;

typedef struct rcl_node_t {
  rcl_context_t* context;
  struct rcl_node_impl_t* impl;
} rcl_node_t;

RCL_PUBLIC RCL_WARN_UNUSED rcl_node_t rcl_get_zero_initialized_node(void);

// RCL_RET_INVALID_ARGUMENT (NULL argument, bad allocator), RCL_RET_ALREADY_INIT,
// RCL_RET_NOT_INIT (context not valid), RCL_RET_NODE_INVALID_NAME,
// RCL_RET_NODE_INVALID_NAMESPACE, RCL_RET_BAD_ALLOC, RCL_RET_ERROR.
// "" is the root namespace; a namespace without a leading '/' gets one. The name and namespace
// are then remapped by `__node:=`/`__ns:=` rules: those of the options' arguments first, then
// (unless use_global_arguments is false) the context's global arguments.
// Thread-safe against other entity creation and fini on the same context.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_node_init(rcl_node_t* node, const char* name,
                                                   const char* namespace_, rcl_context_t* context,
                                                   const rcl_node_options_t* options);

// RCL_RET_OK for a zero-initialized node, RCL_RET_NODE_INVALID for NULL.
// The node's endpoints must have been finalised before.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_node_fini(rcl_node_t* node);

// True when initialized and its context is still valid.
RCL_PUBLIC bool rcl_node_is_valid(const rcl_node_t* node);

// True when initialized (the context may have been shut down).
RCL_PUBLIC bool rcl_node_is_valid_except_context(const rcl_node_t* node);

// NULL when the node is invalid. The strings live as long as the node.
RCL_PUBLIC RCL_WARN_UNUSED const char* rcl_node_get_name(const rcl_node_t* node);
RCL_PUBLIC RCL_WARN_UNUSED const char* rcl_node_get_namespace(const rcl_node_t* node);
RCL_PUBLIC RCL_WARN_UNUSED const char* rcl_node_get_fully_qualified_name(const rcl_node_t* node);
// The node's logger: its fully qualified name with '.' for '/', without the leading one
// ("ns.name", "name" in the root namespace). NULL for an invalid node.
RCL_PUBLIC RCL_WARN_UNUSED const char* rcl_node_get_logger_name(const rcl_node_t* node);
RCL_PUBLIC RCL_WARN_UNUSED const rcl_node_options_t* rcl_node_get_options(const rcl_node_t* node);

// The name a topic (or, when `is_service`, a service) `input_name` of the node resolves to:
// expanded ("~", {node}, {ns}, relative names under the node's namespace), then remapped by
// the node's rules unless `only_expand`, then validated. `*output_name` is a copy from
// `allocator`. RCL_RET_INVALID_ARGUMENT (NULL argument, bad allocator, neither local nor
// global arguments), RCL_RET_BAD_ALLOC, RCL_RET_TOPIC_NAME_INVALID (or
// RCL_RET_SERVICE_NAME_INVALID), RCL_RET_UNKNOWN_SUBSTITUTION, RCL_RET_ERROR (invalid node or
// an invalid result).
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_node_resolve_name(const rcl_node_t* node,
                                                           const char* input_name,
                                                           rcl_allocator_t allocator,
                                                           bool is_service, bool only_expand,
                                                           char** output_name);

RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_node_get_domain_id(const rcl_node_t* node,
                                                            size_t* domain_id);

#ifdef __cplusplus
}
#endif

#endif  // RCL__NODE_H_
