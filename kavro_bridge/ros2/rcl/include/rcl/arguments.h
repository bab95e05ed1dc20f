// Command-line arguments: the ROS arguments between `--ros-args` and `--` (or the end), as
// rcl parses them. Several `--ros-args` sections may be given; everything outside them is
// left to the program.
//
//   -r/--remap [node:]from:=to     topic and service names ("rostopic://" or "rosservice://"
//                                  in front of `from` limits a rule to one kind),
//                                  __node:=name (also __name), __ns:=/namespace
//   -p/--param [node:]name:=value  a parameter override; the value is YAML
//   --params-file FILE             parameter overrides from a parameter file
//   --log-level [logger:=]level    a logger's level, or the default level without a logger
//   --log-config-file FILE, --enable-/--disable-{stdout,rosout,external-lib}-logs
//   -e/--enclave ENCLAVE
//
// Later parameter overrides replace earlier ones; of the remap rules the first that matches
// applies. A flag this layer does not know is left unparsed (rcl_arguments_get_unparsed_ros);
// a known flag without a valid argument fails the whole parse.
#ifndef RCL__ARGUMENTS_H_
#define RCL__ARGUMENTS_H_

#include "rcl/allocator.h"
#include "rcl/macros.h"
#include "rcl/types.h"
#include "rcl/visibility_control.h"
#include "rcl_yaml_param_parser/types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rcl_arguments_impl_t;

typedef struct rcl_arguments_t {
  struct rcl_arguments_impl_t* impl;
} rcl_arguments_t;

#define RCL_ROS_ARGS_FLAG "--ros-args"
#define RCL_ROS_ARGS_EXPLICIT_END_TOKEN "--"
#define RCL_PARAM_FLAG "--param"
#define RCL_SHORT_PARAM_FLAG "-p"
#define RCL_PARAM_FILE_FLAG "--params-file"
#define RCL_REMAP_FLAG "--remap"
#define RCL_SHORT_REMAP_FLAG "-r"
#define RCL_ENCLAVE_FLAG "--enclave"
#define RCL_SHORT_ENCLAVE_FLAG "-e"
#define RCL_LOG_LEVEL_FLAG "--log-level"
#define RCL_EXTERNAL_LOG_CONFIG_FLAG "--log-config-file"
#define RCL_LOG_STDOUT_FLAG_SUFFIX "stdout-logs"
#define RCL_LOG_ROSOUT_FLAG_SUFFIX "rosout-logs"
#define RCL_LOG_EXT_LIB_FLAG_SUFFIX "external-lib-logs"

RCL_PUBLIC RCL_WARN_UNUSED rcl_arguments_t rcl_get_zero_initialized_arguments(void);

// Parses `argv` into the zero-initialized `args_output` (argv[0] counts as an argument: it is
// normally among the unparsed ones). The result must be finalised with rcl_arguments_fini.
// RCL_RET_INVALID_ARGUMENT (argc < 0, argv NULL with argc > 0, NULL or initialised output,
// bad allocator), RCL_RET_INVALID_ROS_ARGS (a flag without or with an invalid argument),
// RCL_RET_BAD_ALLOC. Thread-safe.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_parse_arguments(int argc, const char* const* argv,
                                                         rcl_allocator_t allocator,
                                                         rcl_arguments_t* args_output);

// Number of arguments outside the ROS sections; -1 for NULL or zero-initialized arguments.
RCL_PUBLIC RCL_WARN_UNUSED int rcl_arguments_get_count_unparsed(const rcl_arguments_t* args);

// Their indices into argv, in an array from `allocator` (NULL when there are none).
// RCL_RET_INVALID_ARGUMENT, RCL_RET_BAD_ALLOC.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_arguments_get_unparsed(const rcl_arguments_t* args,
                                                                rcl_allocator_t allocator,
                                                                int** output_unparsed_indices);

// Number of unknown arguments inside the ROS sections; -1 for NULL or zero-initialized.
RCL_PUBLIC RCL_WARN_UNUSED int rcl_arguments_get_count_unparsed_ros(const rcl_arguments_t* args);

// Their indices, as rcl_arguments_get_unparsed.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_arguments_get_unparsed_ros(
    const rcl_arguments_t* args, rcl_allocator_t allocator, int** output_unparsed_ros_indices);

// Number of --params-file arguments; -1 for NULL or zero-initialized.
RCL_PUBLIC RCL_WARN_UNUSED int rcl_arguments_get_param_files_count(const rcl_arguments_t* args);

// Copies of the parameter file paths in an array from `allocator` (each path too).
// RCL_RET_INVALID_ARGUMENT, RCL_RET_BAD_ALLOC.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_arguments_get_param_files(const rcl_arguments_t* arguments,
                                                                   rcl_allocator_t allocator,
                                                                   char*** parameter_files);

// A copy of every override (files and -p rules, in order), NULL when there are none; the caller
// finalises it with rcl_yaml_node_struct_fini. `*parameter_overrides` must be NULL.
// RCL_RET_INVALID_ARGUMENT, RCL_RET_BAD_ALLOC.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_arguments_get_param_overrides(
    const rcl_arguments_t* arguments, rcl_params_t** parameter_overrides);

// The arguments outside the ROS sections, as pointers into `argv` in an array from `allocator`
// (NULL when there are none). `*nonros_argv` must be NULL.
// RCL_RET_INVALID_ARGUMENT, RCL_RET_BAD_ALLOC.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_remove_ros_arguments(const char* const* argv,
                                                              const rcl_arguments_t* args,
                                                              rcl_allocator_t allocator,
                                                              int* nonros_argc,
                                                              const char*** nonros_argv);

// A deep copy into the zero-initialized `args_out`, with the allocator of `args`.
// RCL_RET_INVALID_ARGUMENT, RCL_RET_BAD_ALLOC.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_arguments_copy(const rcl_arguments_t* args,
                                                        rcl_arguments_t* args_out);

// RCL_RET_INVALID_ARGUMENT for NULL, RCL_RET_ERROR for zero-initialized arguments (finalised
// twice), as rcl.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_arguments_fini(rcl_arguments_t* args);

#ifdef __cplusplus
}
#endif

#endif  // RCL__ARGUMENTS_H_
