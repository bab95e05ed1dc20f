#pragma once

#include <rcl/arguments.h>

#include <string>

#include "node/parameters.h"

// The parameter overrides ROS 2 arguments give one node (`-p name:=value`, `--params-file FILE`),
// as an rclcpp node would see them: entries for the node's fully qualified name and entries whose
// node name is a wildcard that matches it ("/*" one name, "/**" any number of them). The global
// arguments (the context's) come first and the node's own arguments override them; within one
// set of arguments an entry for the node itself overrides a wildcard one, and a later file or
// `-p` overrides an earlier one of the same kind.
//
// `global` and `node_args` may be null (nothing from them). A set of arguments whose overrides
// cannot be read is skipped with a console line naming the reason. Makes no change to either.
Parameters ParametersFromArguments(const rcl_arguments_t* global, const rcl_arguments_t* node_args,
                                   const std::string& fully_qualified_node_name);

// The fully qualified name a node made as `name` in namespace `ns` gets under the remap rules of
// `global` (`__node:=`, `__ns:=`), as rcl_node_init gives it; null `global`: no rules. A rule
// that cannot be applied is a console line, and the name stays as given.
std::string RemappedNodeName(const rcl_arguments_t* global, const std::string& name,
                             const std::string& ns);

// Whether a node name of a parameters file (with or without its leading '/') names the node
// `fully_qualified_node_name`, wildcards included.
bool ParameterNodeNameMatches(const std::string& pattern,
                              const std::string& fully_qualified_node_name);
