// ROS name rules: validation of node names, namespaces and topic names, and the
// expansion of relative and private names against a node.
#ifndef KAVRO_RCL_NAMES_HPP_
#define KAVRO_RCL_NAMES_HPP_

#include <cstddef>
#include <string>

#include "rcl/node.h"
#include "rcl/types.h"

namespace kavro_rcl {

// Longest fully qualified topic name: 255 minus room for the DDS prefixes.
constexpr size_t kTopicMaxNameLength = 247;
constexpr size_t kNamespaceMaxLength = kTopicMaxNameLength - 2;
constexpr size_t kNodeNameMaxLength = 255;

// Why a name failed and at which character (for messages).
struct NameProblem {
  const char* reason = nullptr;
  size_t index = 0;
};

// A topic or service name as a user writes it (may be relative, may hold "~" and "{...}").
bool validate_topic_name(const std::string& name, NameProblem* problem);
// A name after expansion: absolute, only [A-Za-z0-9_/], no empty or numeric-leading token.
bool validate_full_topic_name(const std::string& name, NameProblem* problem);
bool validate_node_name(const std::string& name, NameProblem* problem);
bool validate_namespace(const std::string& name, NameProblem* problem);

// Expands `input` for the node: "~" becomes the node's fully qualified name, {node}, {ns} and
// {namespace} are substituted and a relative name gets the namespace in front.
// RCL_RET_OK, RCL_RET_TOPIC_NAME_INVALID, RCL_RET_UNKNOWN_SUBSTITUTION,
// RCL_RET_NODE_INVALID_NAME, RCL_RET_NODE_INVALID_NAMESPACE. Sets the rcl error message.
rcl_ret_t expand_topic_name(const std::string& input, const std::string& node_name,
                            const std::string& node_namespace, std::string* output);

// The name an endpoint of the valid `node` gets for `input`: expanded for the node, remapped
// by the node's rules (its own arguments, then the context's unless the node's options leave
// them out), validated. The failure codes are those the endpoint init functions report:
// RCL_RET_TOPIC_NAME_INVALID (or RCL_RET_SERVICE_NAME_INVALID when `service`),
// RCL_RET_BAD_ALLOC, RCL_RET_ERROR for any other failure.
rcl_ret_t resolve_name(const rcl_node_t* node, const std::string& input, bool service,
                       std::string* output);

}  // namespace kavro_rcl

#endif  // KAVRO_RCL_NAMES_HPP_
