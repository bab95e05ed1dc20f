// What rcl_parse_arguments keeps: the state behind rcl_arguments_t, and the internal accessors
// the rest of the layer reads it through.
//
// Logging: rcl_logging_configure (or anything else that sets up logging from the context's
// global arguments) reads `kavro_rcl::logging_arguments(&context->global_arguments)`: the
// default level and per-logger levels of `--log-level`, `--log-config-file` and the
// `--enable-/--disable-*-logs` flags. Levels are rcutils severities (RCUTILS_LOG_SEVERITY_*).
#ifndef KAVRO_RCL_ARGUMENTS_IMPL_HPP_
#define KAVRO_RCL_ARGUMENTS_IMPL_HPP_

#include <string>
#include <utility>
#include <vector>

#include "rcl/arguments.h"
#include "rcl_yaml_param_parser/types.h"
#include "rcutils/logging.h"

namespace kavro_rcl {

// Which names a remap rule applies to; topic and service rules may be both.
enum RemapType : unsigned {
  kTopicRemap = 1u << 0,
  kServiceRemap = 1u << 1,
  kNodeNameRemap = 1u << 2,
  kNamespaceRemap = 1u << 3,
};

struct RemapRule {
  unsigned type = 0;
  std::string node_name;    // empty: the rule applies to every node
  std::string match;        // topic and service rules only, as written (may be "~/..." or relative)
  std::string replacement;  // as written; a namespace is absolute
};

struct LoggingArguments {
  int default_level = RCUTILS_LOG_SEVERITY_UNSET;  // UNSET: no default level was given
  // In the order given; a logger named again keeps its first place and takes the later level.
  std::vector<std::pair<std::string, int>> logger_levels;
  std::string config_file;  // empty: none given
  bool stdout_disabled = false;
  bool rosout_disabled = false;
  bool external_lib_disabled = false;
};

// The first rule of `type` (RemapType bits) that applies to the node `node_name` in
// `node_namespace`: the rules of `local_arguments`, then those of `global_arguments` (either may
// be NULL or zero-initialized, not both). For topic and service rules `name` is the fully
// qualified name to match, and the result the rule's replacement expanded for the node; node
// name and namespace rules give their replacement. RCL_RET_OK with `*remapped` false when no
// rule applies; RCL_RET_INVALID_ARGUMENT without arguments; RCL_RET_ERROR or RCL_RET_BAD_ALLOC
// when the replacement cannot be expanded. Sets the error message.
rcl_ret_t remap_name(const rcl_arguments_t* local_arguments,
                     const rcl_arguments_t* global_arguments, unsigned type,
                     const std::string& name, const std::string& node_name,
                     const std::string& node_namespace, std::string* output, bool* remapped);

// The logging settings of `args`; null for NULL or zero-initialized arguments. Valid as long as
// the arguments are.
const LoggingArguments* logging_arguments(const rcl_arguments_t* args);

}  // namespace kavro_rcl

// Lives in memory of the allocator the arguments were parsed with.
struct rcl_arguments_impl_t {
  rcl_allocator_t allocator;
  std::vector<int> unparsed_args;                 // indices outside the ROS sections
  std::vector<int> unparsed_ros_args;             // unknown arguments inside them
  std::vector<kavro_rcl::RemapRule> remap_rules;  // in the order given
  std::vector<std::string> param_files;
  rcl_params_t* parameter_overrides = nullptr;  // null while there are none
  kavro_rcl::LoggingArguments logging;
  std::string enclave;  // empty: none given
};

#endif  // KAVRO_RCL_ARGUMENTS_IMPL_HPP_
