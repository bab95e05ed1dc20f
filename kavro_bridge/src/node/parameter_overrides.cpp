/*
 * Works out which parameter values and which name ROS 2 arguments give one node.
 * ParametersFromArguments walks the global arguments and then the node's own, and copies the
 * values of each entry whose node name matches into one Parameters object, where a later value
 * replaces an earlier one. Matching splits both names at '/' and compares them piece by piece,
 * wildcards included. The node name is compared as it stands, so it has to be remapped beforehand;
 * RemappedNodeName builds such a name.
 */
#include "node/parameter_overrides.h"

#include <rcl/error_handling.h>
#include <rcl/remap.h>
#include <rcl_yaml_param_parser/parser.h>
#include <rcl_yaml_param_parser/types.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "console.h"

namespace {

// Empty pieces are dropped, so "/a//b/" and "a/b" both give {a, b}, and "/" or an empty path gives
// no names.
std::vector<std::string> SplitNames(const std::string& path) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) names.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// "**" stands for any number of names, "*" for exactly one.
bool MatchNames(const std::vector<std::string>& pattern, size_t p,
                const std::vector<std::string>& names, size_t n) {
  if (p == pattern.size()) return n == names.size();
  if (pattern[p] == "**") {
    for (size_t skip = n; skip <= names.size(); ++skip) {
      if (MatchNames(pattern, p + 1, names, skip)) return true;
    }
    return false;
  }
  if (n == names.size()) return false;
  // A wildcard counts only as a whole piece; "cam*" is compared as plain text.
  if (pattern[p] != "*" && pattern[p] != names[n]) return false;
  return MatchNames(pattern, p + 1, names, n + 1);
}

template <typename T, typename Array>
std::vector<T> ToVector(const Array* array) {
  return std::vector<T>(array->values, array->values + array->size);
}

ParameterValue FromVariant(const rcl_variant_t& variant) {
  if (variant.bool_value != nullptr) return *variant.bool_value;
  if (variant.integer_value != nullptr) return *variant.integer_value;
  if (variant.double_value != nullptr) return *variant.double_value;
  // The explicit std::string selects the string alternative; a bare char pointer could convert to
  // bool instead.
  if (variant.string_value != nullptr) return std::string(variant.string_value);
  if (variant.byte_array_value != nullptr) return ToVector<uint8_t>(variant.byte_array_value);
  if (variant.bool_array_value != nullptr) return ToVector<bool>(variant.bool_array_value);
  if (variant.integer_array_value != nullptr) {
    return ToVector<int64_t>(variant.integer_array_value);
  }
  if (variant.double_array_value != nullptr) return ToVector<double>(variant.double_array_value);
  if (variant.string_array_value != nullptr) {
    const rcutils_string_array_t* array = variant.string_array_value;
    std::vector<std::string> strings;
    strings.reserve(array->size);
    for (size_t i = 0; i < array->size; ++i) {
      strings.emplace_back(array->data[i] != nullptr ? array->data[i] : "");
    }
    return strings;
  }
  return std::monostate{};
}

void ApplyNode(const rcl_node_params_t& node, Parameters& out) {
  for (size_t i = 0; i < node.num_params; ++i) {
    if (node.parameter_names[i] == nullptr) continue;
    out.Set(node.parameter_names[i], FromVariant(node.parameter_values[i]));
  }
}

void ApplyArguments(const rcl_arguments_t* arguments, const char* which,
                    const std::string& node_name, Parameters& out) {
  // Zero-initialised arguments have a null impl and count as empty, without a console line.
  if (arguments == nullptr || arguments->impl == nullptr) return;
  rcl_params_t* params = nullptr;
  if (rcl_arguments_get_param_overrides(arguments, &params) != RCL_RET_OK) {
    console::PrintLine(std::string("Parameter overrides of the ") + which +
                       " arguments cannot be read: " + rcl_get_error_string().str);
    rcl_reset_error();
    return;
  }
  if (params == nullptr) return;  // no -p and no parameters file
  // Entries in the order rcl holds them (the order the arguments and files named the nodes),
  // the later one winning whether it names the node or a wildcard, as rclcpp applies them.
  for (size_t n = 0; n < params->num_nodes; ++n) {
    const char* pattern = params->node_names[n];
    if (pattern != nullptr && ParameterNodeNameMatches(pattern, node_name)) {
      ApplyNode(params->params[n], out);
    }
  }
  // FromVariant has copied each value, so `out` keeps no pointer into the structure freed here.
  rcl_yaml_node_struct_fini(params);
}

}  // namespace

std::string RemappedNodeName(const rcl_arguments_t* global, const std::string& name,
                             const std::string& ns) {
  rcl_allocator_t allocator = rcl_get_default_allocator();
  std::string node_name = name;
  std::string node_ns = ns.empty() ? "/" : ns;
  char* remapped = nullptr;
  if (global != nullptr && global->impl != nullptr) {
    if (rcl_remap_node_name(nullptr, global, name.c_str(), allocator, &remapped) != RCL_RET_OK) {
      console::PrintLine("The node name " + name +
                         " cannot be remapped: " + rcl_get_error_string().str);
      rcl_reset_error();
    } else if (remapped != nullptr) {
      node_name = remapped;
      allocator.deallocate(remapped, allocator.state);
      remapped = nullptr;
    }
    // The lookup uses the name as already remapped, so the two steps cannot be swapped.
    if (rcl_remap_node_namespace(nullptr, global, node_name.c_str(), allocator, &remapped) !=
        RCL_RET_OK) {
      console::PrintLine("The namespace of node " + node_name +
                         " cannot be remapped: " + rcl_get_error_string().str);
      rcl_reset_error();
    } else if (remapped != nullptr) {
      node_ns = remapped;
      allocator.deallocate(remapped, allocator.state);
    }
  }
  if (node_ns.empty() || node_ns[0] != '/') node_ns = "/" + node_ns;
  // The root namespace is written as nothing, else "/" and "talker" would give "//talker"; "robot"
  // has become "/robot" above and gives "/robot/talker".
  return (node_ns == "/" ? "" : node_ns) + "/" + node_name;
}

bool ParameterNodeNameMatches(const std::string& pattern,
                              const std::string& fully_qualified_node_name) {
  return MatchNames(SplitNames(pattern), 0, SplitNames(fully_qualified_node_name), 0);
}

Parameters ParametersFromArguments(const rcl_arguments_t* global, const rcl_arguments_t* node_args,
                                   const std::string& fully_qualified_node_name) {
  Parameters parameters;
  // The order gives the node's arguments their precedence: a global rate of 10 followed by the
  // node's rate of 20 leaves 20.
  ApplyArguments(global, "global", fully_qualified_node_name, parameters);
  ApplyArguments(node_args, "node's", fully_qualified_node_name, parameters);
  return parameters;
}
