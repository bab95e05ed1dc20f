// Parameter files (`node: ros__parameters: {name: value}`) and single YAML values into
// rcl_params_t. Values are typed as rcl types them: unquoted true/yes/on and false/no/off
// (in their three spellings) are bools, then integers (strtol, base prefixes allowed), then
// doubles (strtod, .inf/.nan), anything else (and anything quoted) a string; a sequence holds
// one kind. Errors leave the message in rcutils' error state.
#ifndef RCL_YAML_PARAM_PARSER__PARSER_H_
#define RCL_YAML_PARAM_PARSER__PARSER_H_

#include <stdbool.h>
#include <stddef.h>

#include "rcl_yaml_param_parser/types.h"
#include "rcl_yaml_param_parser/visibility_control.h"

#ifdef __cplusplus
extern "C" {
#endif

// An empty structure with room for 128 nodes; NULL for an invalid allocator or no memory.
RCL_YAML_PARAM_PARSER_PUBLIC
rcl_params_t* rcl_yaml_node_struct_init(const rcutils_allocator_t allocator);

RCL_YAML_PARAM_PARSER_PUBLIC
rcl_params_t* rcl_yaml_node_struct_init_with_capacity(size_t capacity,
                                                      const rcutils_allocator_t allocator);

// A deep copy with the same allocator; NULL for NULL or no memory.
RCL_YAML_PARAM_PARSER_PUBLIC
rcl_params_t* rcl_yaml_node_struct_copy(const rcl_params_t* params_st);

// Releases every part and `params_st` itself. NULL is ignored.
RCL_YAML_PARAM_PARSER_PUBLIC
void rcl_yaml_node_struct_fini(rcl_params_t* params_st);

// Adds the file's nodes and parameters to `params_st`; a parameter already there takes the
// file's value. False for NULL arguments, an unreadable file or a malformed one (then
// `params_st` may hold part of the file).
RCL_YAML_PARAM_PARSER_PUBLIC
bool rcl_parse_yaml_file(const char* file_path, rcl_params_t* params_st);

// Sets `param_name` of `node_name` to the YAML value `yaml_value` (a scalar or a flow
// sequence). False for NULL or empty arguments or a value that is no parameter value.
RCL_YAML_PARAM_PARSER_PUBLIC
bool rcl_parse_yaml_value(const char* node_name, const char* param_name, const char* yaml_value,
                          rcl_params_t* params_st);

// The value of `param_name` of `node_name`. As in rcl, a node or parameter not there yet is
// added (with no value) and that empty value returned; NULL only for NULL arguments or when
// adding fails.
RCL_YAML_PARAM_PARSER_PUBLIC
rcl_variant_t* rcl_yaml_node_struct_get(const char* node_name, const char* param_name,
                                        rcl_params_t* params_st);

#ifdef __cplusplus
}
#endif

#endif  // RCL_YAML_PARAM_PARSER__PARSER_H_
