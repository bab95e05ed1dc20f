// Nodes, and the small rmw helpers.
#include "rcl/node.h"

#include <algorithm>
#include <cstring>

#include "arguments_impl.hpp"
#include "internal.hpp"
#include "names.hpp"
#include "rcl/error_handling.h"
#include "rcutils/logging_macros.h"
#include "rmw/names_and_types.h"
#include "rmw/qos_profiles.h"
#include "rmw/types.h"

using kavro_rcl::NameProblem;

extern "C" {

rmw_message_info_t rmw_get_zero_initialized_message_info(void) {
  rmw_message_info_t info;
  std::memset(&info, 0, sizeof(info));
  return info;
}

rmw_publisher_options_t rmw_get_default_publisher_options(void) {
  rmw_publisher_options_t o;
  o.rmw_specific_publisher_payload = nullptr;
  o.require_unique_network_flow_endpoints = RMW_UNIQUE_NETWORK_FLOW_ENDPOINTS_NOT_REQUIRED;
  return o;
}

rmw_subscription_options_t rmw_get_default_subscription_options(void) {
  rmw_subscription_options_t o;
  o.rmw_specific_subscription_payload = nullptr;
  // With false, a subscription also receives messages from publishers on its own side.
  o.ignore_local_publications = false;
  o.require_unique_network_flow_endpoints = RMW_UNIQUE_NETWORK_FLOW_ENDPOINTS_NOT_REQUIRED;
  return o;
}

// The /rosout profile starts from the rmw default. Transient local durability with depth 1000 lets
// a late subscriber still receive up to 1000 earlier lines, and the lifespan drops those older
// than 10 seconds.
rcl_node_options_t rcl_node_get_default_options(void) {
  rcl_node_options_t o;
  o.allocator = rcutils_get_default_allocator();
  o.use_global_arguments = true;
  o.arguments = rcl_get_zero_initialized_arguments();
  o.enable_rosout = true;
  o.rosout_qos = rmw_qos_profile_default;
  o.rosout_qos.depth = 1000;
  o.rosout_qos.durability = RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL;
  o.rosout_qos.lifespan.sec = 10;
  o.rosout_qos.lifespan.nsec = 0;
  return o;
}

// Copies the plain members by assignment and the arguments through rcl_arguments_copy. If that
// last step fails, the plain members of the destination have already been changed.
rcl_ret_t rcl_node_options_copy(const rcl_node_options_t* options,
                                rcl_node_options_t* options_out) {
  RCL_CHECK_ARGUMENT_FOR_NULL(options, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(options_out, RCL_RET_INVALID_ARGUMENT);
  if (options == options_out) {
    RCL_SET_ERROR_MSG("source and destination are the same");
    return RCL_RET_INVALID_ARGUMENT;
  }
  // Overwriting existing arguments would lose the only pointer to them, so the destination must
  // come without any, for example from rcl_node_get_default_options.
  if (options_out->arguments.impl) {
    RCL_SET_ERROR_MSG("Options out must be zero initialized");
    return RCL_RET_INVALID_ARGUMENT;
  }
  options_out->allocator = options->allocator;
  options_out->use_global_arguments = options->use_global_arguments;
  options_out->enable_rosout = options->enable_rosout;
  options_out->rosout_qos = options->rosout_qos;
  // With nothing to copy, the destination keeps its null arguments, which the check above
  // guaranteed.
  if (!options->arguments.impl) return RCL_RET_OK;
  return rcl_arguments_copy(&options->arguments, &options_out->arguments);
}

// Only the arguments hold memory. The allocator is checked even when there are none, so options
// without a valid allocator are refused.
rcl_ret_t rcl_node_options_fini(rcl_node_options_t* options) {
  RCL_CHECK_ARGUMENT_FOR_NULL(options, RCL_RET_INVALID_ARGUMENT);
  if (!rcutils_allocator_is_valid(&options->allocator)) {
    RCL_SET_ERROR_MSG("invalid allocator");
    return RCL_RET_INVALID_ARGUMENT;
  }
  if (!options->arguments.impl) return RCL_RET_OK;
  return rcl_arguments_fini(&options->arguments);
}

// rcl_node_init tells a fresh node from a used one by the null impl, so a node has to start from
// this value.
rcl_node_t rcl_get_zero_initialized_node(void) {
  rcl_node_t n;
  n.context = nullptr;
  n.impl = nullptr;
  return n;
}

// Checks the arguments, validates name and namespace, applies remapping, then builds the impl and
// registers it. `node` is written only after the last step that can fail, so it stays
// zero-initialized after an error and can be used for another attempt.
rcl_ret_t rcl_node_init(rcl_node_t* node, const char* name, const char* namespace_,
                        rcl_context_t* context, const rcl_node_options_t* options) {
  RCL_CHECK_ARGUMENT_FOR_NULL(options, RCL_RET_INVALID_ARGUMENT);
  if (!rcutils_allocator_is_valid(&options->allocator)) {
    RCL_SET_ERROR_MSG("invalid allocator");
    return RCL_RET_INVALID_ARGUMENT;
  }
  RCL_CHECK_ARGUMENT_FOR_NULL(name, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(namespace_, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(node, RCL_RET_INVALID_ARGUMENT);
  if (node->impl) {
    RCL_SET_ERROR_MSG("node already initialized");
    return RCL_RET_ALREADY_INIT;
  }
  RCL_CHECK_ARGUMENT_FOR_NULL(context, RCL_RET_INVALID_ARGUMENT);
  if (!rcl_context_is_valid(context)) {
    RCL_SET_ERROR_MSG("context is not valid");
    return RCL_RET_NOT_INIT;
  }
  // The same debug lines as rcl's, so that a debug log level shows alike in both builds.
  RCUTILS_LOG_DEBUG_NAMED("rcl", "Initializing node '%s' in namespace '%s'", name, namespace_);
  NameProblem problem;
  if (!kavro_rcl::validate_node_name(name, &problem)) {
    RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("invalid node name '%s': %s at index %zu", name,
                                         problem.reason, problem.index);
    return RCL_RET_NODE_INVALID_NAME;
  }
  std::string ns = namespace_;
  // Normalises the namespace before it is validated: "" becomes "/" and "robot" becomes "/robot".
  if (ns.empty()) ns = "/";
  if (ns[0] != '/') ns = "/" + ns;
  if (!kavro_rcl::validate_namespace(ns, &problem)) {
    RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("invalid node namespace '%s': %s at index %zu", ns.c_str(),
                                         problem.reason, problem.index);
    return RCL_RET_NODE_INVALID_NAMESPACE;
  }
  // The node's name decides which node-specific namespace rules apply, so it is remapped first.
  const rcl_arguments_t* global =
      options->use_global_arguments ? &context->global_arguments : nullptr;
  std::string remapped_name = name;
  std::string remapped;
  bool found = false;
  rcl_ret_t ret = kavro_rcl::remap_name(&options->arguments, global, kavro_rcl::kNodeNameRemap, "",
                                        name, "", &remapped, &found);
  if (ret != RCL_RET_OK) return ret;
  if (found) remapped_name = remapped;
  // Passes the name after remapping, so a namespace rule for a particular node matches its new
  // name and not the one given by the caller.
  ret = kavro_rcl::remap_name(&options->arguments, global, kavro_rcl::kNamespaceRemap, "",
                              remapped_name, "", &remapped, &found);
  if (ret != RCL_RET_OK) return ret;
  if (found) ns = remapped;

  auto* impl = kavro_rcl::new_with<rcl_node_impl_t>(options->allocator);
  if (!impl) return RCL_RET_BAD_ALLOC;
  // The copy below refuses a destination that already has arguments. The defaults supply null
  // ones.
  impl->options = rcl_node_get_default_options();
  ret = rcl_node_options_copy(options, &impl->options);
  if (ret != RCL_RET_OK) {
    // The impl is not attached to the node yet, so it has to be released here with the allocator
    // it came from.
    kavro_rcl::delete_with(impl, options->allocator);
    return ret;
  }
  // The node keeps its own handle on the state, and rcl_node_fini uses it without going through
  // the context.
  impl->state = context->impl->state;
  impl->entities.name = remapped_name;
  impl->entities.ns = ns;
  // The root namespace is dropped to avoid a double slash: "/" and "talker" give "/talker", while
  // "/robot" and "talker" give "/robot/talker".
  impl->fqn = (ns == "/" ? "" : ns) + "/" + remapped_name;
  // Drops the leading slash and turns the others into dots: "/robot/talker" becomes
  // "robot.talker". This is also the key of the node's /rosout publisher.
  impl->logger_name = impl->fqn.substr(1);
  std::replace(impl->logger_name.begin(), impl->logger_name.end(), '/', '.');
  // The state receives a pointer into the impl, so name and namespace are filled in first, and the
  // impl must stay at its address until rcl_node_fini removes the entry.
  impl->state->add_node(&impl->entities);
  node->impl = impl;
  node->context = context;
  RCUTILS_LOG_DEBUG_NAMED("rcl", "Node initialized");
  return RCL_RET_OK;
}

// Can be called on a zero-initialized or already finalised node, where it does nothing and returns
// RCL_RET_OK. Only a null pointer is an error.
rcl_ret_t rcl_node_fini(rcl_node_t* node) {
  if (!node) {
    RCL_SET_ERROR_MSG("node is NULL");
    return RCL_RET_NODE_INVALID;
  }
  if (!node->impl) return RCL_RET_OK;
  // Has to come before the impl is deleted, because the state was given a pointer to these
  // entities.
  node->impl->state->remove_node(&node->impl->entities);
  // Copied out because the original lives inside the impl that this allocator is about to free.
  const rcl_allocator_t allocator = node->impl->options.allocator;
  // A failure here does not stop the teardown. Its message is cleared, since the function goes on
  // to report success.
  if (rcl_node_options_fini(&node->impl->options) != RCL_RET_OK) rcl_reset_error();
  kavro_rcl::delete_with(node->impl, allocator);
  node->impl = nullptr;
  node->context = nullptr;
  return RCL_RET_OK;
}

// The check for teardown and plain getters, which must still work once the context has been shut
// down.
bool rcl_node_is_valid_except_context(const rcl_node_t* node) { return node && node->impl; }

bool rcl_node_is_valid(const rcl_node_t* node) {
  // The first test guards the second: without it a null node would be dereferenced for its
  // context.
  return rcl_node_is_valid_except_context(node) && rcl_context_is_valid(node->context);
}

// The string belongs to the node and is valid until rcl_node_fini. An invalid node gives null
// without setting an error message; the getters below follow the same rules.
const char* rcl_node_get_name(const rcl_node_t* node) {
  return rcl_node_is_valid_except_context(node) ? node->impl->entities.name.c_str() : nullptr;
}

const char* rcl_node_get_namespace(const rcl_node_t* node) {
  return rcl_node_is_valid_except_context(node) ? node->impl->entities.ns.c_str() : nullptr;
}

const char* rcl_node_get_fully_qualified_name(const rcl_node_t* node) {
  return rcl_node_is_valid_except_context(node) ? node->impl->fqn.c_str() : nullptr;
}

const char* rcl_node_get_logger_name(const rcl_node_t* node) {
  return rcl_node_is_valid_except_context(node) ? node->impl->logger_name.c_str() : nullptr;
}

// Points at the node's own copy, so later changes to the options passed to rcl_node_init do not
// show here.
const rcl_node_options_t* rcl_node_get_options(const rcl_node_t* node) {
  return rcl_node_is_valid_except_context(node) ? &node->impl->options : nullptr;
}

// Needs a valid context as well, unlike the getters above, and sets an error message on failure.
rcl_ret_t rcl_node_get_domain_id(const rcl_node_t* node, size_t* domain_id) {
  if (!rcl_node_is_valid(node)) {
    RCL_SET_ERROR_MSG("node is not valid");
    return RCL_RET_NODE_INVALID;
  }
  RCL_CHECK_ARGUMENT_FOR_NULL(domain_id, RCL_RET_INVALID_ARGUMENT);
  *domain_id = node->impl->state->domain_id();
  return RCL_RET_OK;
}

}  // extern "C"

// Common argument checks for creating an endpoint on a node. The order decides which code is
// reported when several things are wrong: an invalid node comes first, then an entity that already
// has an impl, then null arguments, then the allocator. It changes nothing apart from the error
// message.
rcl_ret_t kavro_rcl::check_endpoint_init(const rcl_node_t* node, const void* entity_impl,
                                         const void* type_support, const char* name,
                                         const void* options, const rcl_allocator_t* allocator) {
  if (!rcl_node_is_valid(node)) {
    RCL_SET_ERROR_MSG("node is not valid");
    return RCL_RET_NODE_INVALID;
  }
  if (entity_impl) {
    RCL_SET_ERROR_MSG("already initialized");
    return RCL_RET_ALREADY_INIT;
  }
  RCL_CHECK_ARGUMENT_FOR_NULL(type_support, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(name, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(options, RCL_RET_INVALID_ARGUMENT);
  if (!rcutils_allocator_is_valid(allocator)) {
    RCL_SET_ERROR_MSG("invalid allocator");
    return RCL_RET_INVALID_ARGUMENT;
  }
  return RCL_RET_OK;
}
