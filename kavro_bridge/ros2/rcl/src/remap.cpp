// Name remapping: the first matching rule of a node's own arguments, then of the global ones.
#include "rcl/remap.h"

#include <string>

#include "arguments_impl.hpp"
#include "names.hpp"
#include "rcl/error_handling.h"
#include "rcutils/strdup.h"

// Looks for the first rule that fits, with the node's own arguments ahead of the global ones. type
// is a bit mask of rule kinds. Finding no rule is a success with *remapped false and *output
// untouched, so callers must test the flag. For topics and services, name must already be fully
// expanded.
rcl_ret_t kavro_rcl::remap_name(const rcl_arguments_t* local_arguments,
                                const rcl_arguments_t* global_arguments, unsigned type,
                                const std::string& name, const std::string& node_name,
                                const std::string& node_namespace, std::string* output,
                                bool* remapped) {
  // An argument object without state counts as absent, which lets the loop below dereference impl
  // freely. At least one of the two has to remain.
  if (local_arguments && !local_arguments->impl) local_arguments = nullptr;
  if (global_arguments && !global_arguments->impl) global_arguments = nullptr;
  if (!local_arguments && !global_arguments) {
    RCL_SET_ERROR_MSG("local_arguments invalid and not using global arguments");
    return RCL_RET_INVALID_ARGUMENT;
  }
  *remapped = false;
  const bool names = (type & (kTopicRemap | kServiceRemap)) != 0;
  for (const rcl_arguments_t* arguments : {local_arguments, global_arguments}) {
    if (!arguments) continue;
    for (const RemapRule& rule : arguments->impl->remap_rules) {
      // A rule may serve several kinds, so one shared bit is enough.
      if (!(rule.type & type)) continue;
      // An empty node name in a rule means that it applies to every node.
      if (!rule.node_name.empty() && rule.node_name != node_name) continue;
      // For a node name or namespace there is no name to compare: the first rule of that kind for
      // this node wins, and its replacement is used as written.
      if (!names) {
        *output = rule.replacement;
        *remapped = true;
        return RCL_RET_OK;
      }
      // A relative or private match means the name it expands to for this node.
      std::string match;
      // In namespace /robot, a rule for "chatter" expands to "/robot/chatter" and so fits that
      // full name. For node talker, "~/state" becomes "/robot/talker/state".
      if (expand_topic_name(rule.match, node_name, node_namespace, &match) != RCL_RET_OK) {
        rcl_reset_error();  // a rule this node cannot expand matches none of its names
        continue;
      }
      if (match != name) continue;
      // The replacement is expanded for the same node, so a relative one lands in the node's
      // namespace. The search ends with this rule even if the expansion fails; later rules are not
      // tried.
      const rcl_ret_t ret = expand_topic_name(rule.replacement, node_name, node_namespace, output);
      // Running out of memory keeps its own code. Other failures come from the rule, not from the
      // caller's arguments, so they become a general error.
      if (ret != RCL_RET_OK) return ret == RCL_RET_BAD_ALLOC ? ret : RCL_RET_ERROR;
      *remapped = true;
      return RCL_RET_OK;
    }
  }
  return RCL_RET_OK;
}

namespace {

// The C form of remap_name. RCL_RET_OK with a null *output_name means that no rule applied and the
// old name stands. An argument rejected by the first checks leaves *output_name untouched.
rcl_ret_t remap_c(const rcl_arguments_t* local_arguments, const rcl_arguments_t* global_arguments,
                  unsigned type, const char* name, const char* node_name,
                  const char* node_namespace, rcl_allocator_t allocator, char** output_name) {
  if (!rcutils_allocator_is_valid(&allocator)) {
    RCL_SET_ERROR_MSG("allocator is invalid");
    return RCL_RET_INVALID_ARGUMENT;
  }
  RCL_CHECK_ARGUMENT_FOR_NULL(node_name, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(output_name, RCL_RET_INVALID_ARGUMENT);
  const bool names = (type & (kavro_rcl::kTopicRemap | kavro_rcl::kServiceRemap)) != 0;
  // Only topics and services need a name and a namespace. The other two kinds pass null for both
  // and have the node name validated instead, since it selects the rule.
  if (names) {
    RCL_CHECK_ARGUMENT_FOR_NULL(name, RCL_RET_INVALID_ARGUMENT);
    RCL_CHECK_ARGUMENT_FOR_NULL(node_namespace, RCL_RET_INVALID_ARGUMENT);
  } else {
    kavro_rcl::NameProblem problem;
    if (!kavro_rcl::validate_node_name(node_name, &problem)) {
      RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("invalid node name '%s': %s at index %zu", node_name,
                                           problem.reason, problem.index);
      return RCL_RET_NODE_INVALID_NAME;
    }
  }
  *output_name = nullptr;
  std::string out;
  bool remapped = false;
  const rcl_ret_t ret =
      kavro_rcl::remap_name(local_arguments, global_arguments, type, name ? name : "", node_name,
                            node_namespace ? node_namespace : "", &out, &remapped);
  // Covers both errors and the case without a match; *output_name is still null in either.
  if (ret != RCL_RET_OK || !remapped) return ret;
  *output_name = rcutils_strdup(out.c_str(), allocator);
  if (!*output_name) {
    RCL_SET_ERROR_MSG("out of memory");
    return RCL_RET_BAD_ALLOC;
  }
  return RCL_RET_OK;
}

}  // namespace

extern "C" {

// topic_name has to be the expanded name, such as "/robot/chatter"; a relative one would not equal
// the expanded match of a rule.
rcl_ret_t rcl_remap_topic_name(const rcl_arguments_t* local_arguments,
                               const rcl_arguments_t* global_arguments, const char* topic_name,
                               const char* node_name, const char* node_namespace,
                               rcl_allocator_t allocator, char** output_name) {
  return remap_c(local_arguments, global_arguments, kavro_rcl::kTopicRemap, topic_name, node_name,
                 node_namespace, allocator, output_name);
}

rcl_ret_t rcl_remap_service_name(const rcl_arguments_t* local_arguments,
                                 const rcl_arguments_t* global_arguments, const char* service_name,
                                 const char* node_name, const char* node_namespace,
                                 rcl_allocator_t allocator, char** output_name) {
  return remap_c(local_arguments, global_arguments, kavro_rcl::kServiceRemap, service_name,
                 node_name, node_namespace, allocator, output_name);
}

// node_name serves twice: it is the name to be replaced and the one that node-specific rules are
// compared with.
rcl_ret_t rcl_remap_node_name(const rcl_arguments_t* local_arguments,
                              const rcl_arguments_t* global_arguments, const char* node_name,
                              rcl_allocator_t allocator, char** output_name) {
  return remap_c(local_arguments, global_arguments, kavro_rcl::kNodeNameRemap, nullptr, node_name,
                 nullptr, allocator, output_name);
}

// The current namespace is not an input: rules are chosen by kind and node name alone, and the
// result is the replacement text as the rule holds it.
rcl_ret_t rcl_remap_node_namespace(const rcl_arguments_t* local_arguments,
                                   const rcl_arguments_t* global_arguments, const char* node_name,
                                   rcl_allocator_t allocator, char** output_namespace) {
  return remap_c(local_arguments, global_arguments, kavro_rcl::kNamespaceRemap, nullptr, node_name,
                 nullptr, allocator, output_namespace);
}

}  // extern "C"
