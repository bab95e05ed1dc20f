/*
 * Checks ROS names and turns what a user wrote into the absolute name an endpoint gets. A name
 * passes through three stages: a syntax check that still allows "~" and "{...}", expansion against
 * the node's name and namespace, and optional remapping by the node's and the context's rules. The
 * result is then checked again in its absolute form, because substitution and remapping can
 * produce names the first check never saw. The C++ entry point and the C entry point share the
 * middle stages but report failures with different codes. Validators describe a failure through an
 * optional NameProblem, and the callers turn it into the rcl error message.
 */
#include "names.hpp"

#include <cctype>

#include "arguments_impl.hpp"
#include "internal.hpp"
#include "rcl/error_handling.h"
#include "rcutils/strdup.h"

namespace kavro_rcl {
namespace {

// The cast is needed because std::isalnum is undefined for negative values, which a plain char can
// hold for non-ASCII bytes.
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns false so that a validator can record the problem and leave in one statement. `problem`
// may be null when the caller wants only the verdict.
bool fail(NameProblem* problem, const char* reason, size_t index) {
  if (problem) {
    problem->reason = reason;
    problem->index = index;
  }
  return false;
}

}  // namespace

// Scans once with a small state: inside or outside braces. It does not refuse "//" and sets no
// length limit, since the final name is not known yet; validate_full_topic_name covers both after
// expansion.
bool validate_topic_name(const std::string& name, NameProblem* problem) {
  if (name.empty()) return fail(problem, "topic name must not be empty", 0);
  // Covers the first token of a relative name. Tokens after a '/' are checked in the loop.
  if (is_digit(name[0])) return fail(problem, "topic name must not start with a number", 0);
  if (name.back() == '/')
    return fail(problem, "topic name must not end with a '/'", name.size() - 1);
  bool in_braces = false;
  size_t brace_start = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (in_braces) {
      if (c == '}') {
        // The closing brace directly follows the opening one: "{}" fails at index 1.
        if (i == brace_start + 1) return fail(problem, "empty substitution", i);
        in_braces = false;
        continue;
      }
      if (c == '{') return fail(problem, "nested substitution", i);
      if (!(is_alnum(c) || c == '_')) {
        return fail(problem, "substitution contains an invalid character", i);
      }
      // Only the first character after the brace is restricted, so "{a1}" passes and "{1a}" does
      // not.
      if (i == brace_start + 1 && is_digit(c)) {
        return fail(problem, "substitution starts with a number", i);
      }
      continue;
    }
    if (c == '{') {
      in_braces = true;
      brace_start = i;
      continue;
    }
    if (c == '}') return fail(problem, "unbalanced '}'", i);
    if (c == '~') {
      if (i != 0) return fail(problem, "'~' is only allowed as the first character", i);
      // "~" alone and "~/chatter" pass, while "~chatter" fails at index 1.
      if (name.size() > 1 && name[1] != '/') return fail(problem, "'~' must be followed by '/'", 1);
      continue;
    }
    if (!(is_alnum(c) || c == '_' || c == '/')) {
      return fail(problem, "topic name contains an invalid character", i);
    }
    // Looks one character ahead so that the index names the digit: "a/2b" fails at 2.
    if (c == '/' && i + 1 < name.size() && is_digit(name[i + 1])) {
      return fail(problem, "a name token must not start with a number", i + 1);
    }
  }
  // Reports where the open brace stands, not the end of the string where the scan noticed it.
  if (in_braces) return fail(problem, "unbalanced '{'", brace_start);
  return true;
}

// Runs on names after expansion, so "~" and braces are now ordinary invalid characters. The
// trailing slash rule also refuses "/" alone, which validate_namespace has to allow separately.
bool validate_full_topic_name(const std::string& name, NameProblem* problem) {
  if (name.empty()) return fail(problem, "topic name must not be empty", 0);
  if (name[0] != '/') return fail(problem, "topic name must be absolute", 0);
  if (name.back() == '/')
    return fail(problem, "topic name must not end with a '/'", name.size() - 1);
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!(is_alnum(c) || c == '_' || c == '/')) {
      return fail(problem, "topic name contains an invalid character", i);
    }
    if (c == '/' && i + 1 < name.size()) {
      // The reported index is that of the second slash: "/a//b" fails at 3.
      if (name[i + 1] == '/') return fail(problem, "topic name contains '//'", i + 1);
      if (is_digit(name[i + 1])) {
        return fail(problem, "a name token must not start with a number", i + 1);
      }
    }
  }
  // Length comes last, so a bad character is reported in preference to it. Exactly 247 characters
  // pass; at 248 the index 247 points at the first one too many.
  if (name.size() > kTopicMaxNameLength) {
    return fail(problem, "topic name is too long", kTopicMaxNameLength);
  }
  return true;
}

// Characters are checked before the leading digit, so "2-b" is reported for the '-' at index 1.
// Slashes are refused too, as a node name is a single token.
bool validate_node_name(const std::string& name, NameProblem* problem) {
  if (name.empty()) return fail(problem, "node name must not be empty", 0);
  for (size_t i = 0; i < name.size(); ++i) {
    if (!(is_alnum(name[i]) || name[i] == '_')) {
      return fail(problem, "node name contains an invalid character", i);
    }
  }
  if (is_digit(name[0])) return fail(problem, "node name must not start with a number", 0);
  if (name.size() > kNodeNameMaxLength) {
    return fail(problem, "node name is too long", kNodeNameMaxLength);
  }
  return true;
}

bool validate_namespace(const std::string& name, NameProblem* problem) {
  // The root namespace ends with a slash, which the full-name check would refuse.
  if (name == "/") return true;
  if (!validate_full_topic_name(name, problem)) return false;
  // The limit of 245 leaves room for a slash and a one-character token within the 247 of a full
  // topic name.
  if (name.size() > kNamespaceMaxLength) {
    return fail(problem, "namespace is too long", kNamespaceMaxLength);
  }
  return true;
}

// For node "talker" in "/robot", "~/chatter" gives "/robot/talker/chatter" and "chatter" gives
// "/robot/chatter". `output` is written only on success. The result itself is not validated:
// "a//b" comes through with its double slash, so callers must run validate_full_topic_name on it.
rcl_ret_t expand_topic_name(const std::string& input, const std::string& node_name,
                            const std::string& node_namespace, std::string* output) {
  NameProblem problem;
  if (!validate_topic_name(input, &problem)) {
    RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("invalid name '%s': %s at index %zu", input.c_str(),
                                         problem.reason, problem.index);
    return RCL_RET_TOPIC_NAME_INVALID;
  }
  if (!validate_node_name(node_name, &problem)) {
    RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("invalid node name '%s': %s", node_name.c_str(),
                                         problem.reason);
    return RCL_RET_NODE_INVALID_NAME;
  }
  if (!validate_namespace(node_namespace, &problem)) {
    RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("invalid node namespace '%s': %s", node_namespace.c_str(),
                                         problem.reason);
    return RCL_RET_NODE_INVALID_NAMESPACE;
  }
  // The root namespace becomes an empty prefix, as "/" followed by "/talker" would give
  // "//talker".
  const std::string ns_prefix = node_namespace == "/" ? "" : node_namespace;
  std::string out;
  size_t i = 0;
  if (input[0] == '~') {
    out = ns_prefix + "/" + node_name;
    i = 1;
  }
  // Copies plain characters and replaces each brace group. Substituted text is not scanned again.
  while (i < input.size()) {
    const char c = input[i];
    if (c != '{') {
      out += c;
      ++i;
      continue;
    }
    const size_t close = input.find('}', i);  // balanced: checked by validate_topic_name
    const std::string key = input.substr(i + 1, close - i - 1);
    if (key == "node") {
      out += node_name;
    } else if (key == "ns" || key == "namespace") {
      out += node_namespace;
    } else {
      RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("unknown substitution '{%s}' in '%s'", key.c_str(),
                                           input.c_str());
      return RCL_RET_UNKNOWN_SUBSTITUTION;
    }
    i = close + 1;
  }
  // Decided on the expanded text, not the input: "{ns}/chatter" already starts with '/' after
  // substitution and gets no second prefix, while "{node}/x" becomes "talker/x" and does.
  if (out.empty() || out[0] != '/') out = ns_prefix + "/" + out;
  *output = out;
  return RCL_RET_OK;
}

namespace {

// Expansion and, unless `only_expand`, remapping, with rcl_node_resolve_name's codes.
rcl_ret_t expand_and_remap(const rcl_node_t* node, const std::string& input, bool service,
                           bool only_expand, std::string* output) {
  // The node is dereferenced without a test, so callers must have checked it.
  const std::string& name = node->impl->entities.name;
  const std::string& ns = node->impl->entities.ns;
  std::string expanded;
  rcl_ret_t ret = expand_topic_name(input, name, ns, &expanded);
  if (ret != RCL_RET_OK) return ret;
  if (!only_expand) {
    const rcl_node_options_t& options = node->impl->options;
    // A null pointer leaves the context's rules out, so that only the node's own arguments can
    // remap.
    const rcl_arguments_t* global =
        options.use_global_arguments ? &node->context->global_arguments : nullptr;
    std::string remapped;
    bool found = false;
    // Rules are matched against the expanded name, so a relative and an absolute spelling of the
    // same topic are treated alike.
    ret = remap_name(&options.arguments, global, service ? kServiceRemap : kTopicRemap, expanded,
                     name, ns, &remapped, &found);
    if (ret != RCL_RET_OK) return ret;
    if (found) expanded = remapped;
  }
  *output = expanded;
  return RCL_RET_OK;
}

}  // namespace

rcl_ret_t resolve_name(const rcl_node_t* node, const std::string& input, bool service,
                       std::string* output) {
  const rcl_ret_t invalid = service ? RCL_RET_SERVICE_NAME_INVALID : RCL_RET_TOPIC_NAME_INVALID;
  std::string resolved;
  rcl_ret_t ret = expand_and_remap(node, input, service, false, &resolved);
  // A bad substitution counts as a bad name here, and for a service both become the service code.
  if (ret == RCL_RET_TOPIC_NAME_INVALID || ret == RCL_RET_UNKNOWN_SUBSTITUTION) return invalid;
  if (ret == RCL_RET_BAD_ALLOC) return ret;
  // What remains, such as an invalid node name or namespace, is folded into the general error.
  if (ret != RCL_RET_OK) return RCL_RET_ERROR;
  NameProblem problem;
  // Remapping or expansion may have made the name too long or malformed, so it is checked before
  // an endpoint uses it.
  if (!validate_full_topic_name(resolved, &problem)) {
    RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("invalid name '%s' (from '%s'): %s at index %zu",
                                         resolved.c_str(), input.c_str(), problem.reason,
                                         problem.index);
    return invalid;
  }
  *output = resolved;
  return RCL_RET_OK;
}

}  // namespace kavro_rcl

// On success the caller owns `*output_name` and must free it with the same allocator. Unlike
// resolve_name, this keeps RCL_RET_UNKNOWN_SUBSTITUTION as it is and returns RCL_RET_ERROR when
// the final name fails validation. That validation also runs with `only_expand`, which skips just
// the remapping.
extern "C" rcl_ret_t rcl_node_resolve_name(const rcl_node_t* node, const char* input_name,
                                           rcl_allocator_t allocator, bool is_service,
                                           bool only_expand, char** output_name) {
  RCL_CHECK_ARGUMENT_FOR_NULL(node, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(input_name, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(output_name, RCL_RET_INVALID_ARGUMENT);
  if (!rcutils_allocator_is_valid(&allocator)) {
    RCL_SET_ERROR_MSG("invalid allocator");
    return RCL_RET_INVALID_ARGUMENT;
  }
  if (!rcl_node_is_valid_except_context(node)) {
    RCL_SET_ERROR_MSG("node is not valid");
    return RCL_RET_ERROR;
  }
  std::string resolved;
  rcl_ret_t ret = kavro_rcl::expand_and_remap(node, input_name, is_service, only_expand, &resolved);
  if (ret == RCL_RET_OK) {
    kavro_rcl::NameProblem problem;
    if (!kavro_rcl::validate_full_topic_name(resolved, &problem)) {
      RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("invalid name '%s' (from '%s'): %s at index %zu",
                                           resolved.c_str(), input_name, problem.reason,
                                           problem.index);
      return RCL_RET_ERROR;
    }
    *output_name = rcutils_strdup(resolved.c_str(), allocator);
    if (!*output_name) {
      RCL_SET_ERROR_MSG("out of memory");
      return RCL_RET_BAD_ALLOC;
    }
    return RCL_RET_OK;
  }
  // Expansion knows only topics, so its code is translated for services here.
  if (is_service && ret == RCL_RET_TOPIC_NAME_INVALID) ret = RCL_RET_SERVICE_NAME_INVALID;
  return ret;
}
