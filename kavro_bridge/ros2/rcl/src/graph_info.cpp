// Endpoint details by topic: every publisher or subscription discovery shows on a topic, with
// the node that announced it, its type, gid and QoS (what `ros2 topic info -v` prints).
#include <cstring>
#include <string>
#include <vector>

#include "internal.hpp"
#include "rcl/error_handling.h"
#include "rcl/graph.h"
#include "rcutils/strdup.h"
#include "rmw/qos_profiles.h"

namespace {

// What rmw_cyclonedds_cpp reports for an endpoint no node announced (a plain DDS program's).
constexpr const char* kUnknownNodeName = "_NODE_NAME_UNKNOWN_";
constexpr const char* kUnknownNodeNamespace = "_NODE_NAMESPACE_UNKNOWN_";

// Replaces one owned string of an endpoint info. The old string must be null or come from the same
// allocator, since it is released through it.
rmw_ret_t set_string(const char** member, const char* value, rcutils_allocator_t* allocator) {
  if (!value) {
    RCUTILS_SET_ERROR_MSG("string argument is NULL");
    return RMW_RET_INVALID_ARGUMENT;
  }
  if (!allocator || !rcutils_allocator_is_valid(allocator)) {
    RCUTILS_SET_ERROR_MSG("invalid allocator");
    return RMW_RET_INVALID_ARGUMENT;
  }
  char* copy = rcutils_strdup(value, *allocator);
  if (!copy) {
    RCUTILS_SET_ERROR_MSG("out of memory for a topic endpoint info string");
    return RMW_RET_BAD_ALLOC;
  }
  // The old string goes only after the copy exists, so running out of memory keeps the previous
  // value, and passing the member's own string as the new value works too.
  if (*member) allocator->deallocate(const_cast<char*>(*member), allocator->state);
  *member = copy;
  return RMW_RET_OK;
}

// Fills `out` with the endpoints of one side of the topic.
rcl_ret_t info_by_topic(const rcl_node_t* node, rcutils_allocator_t* allocator,
                        const char* topic_name, bool no_mangle, bool publishers,
                        rcl_topic_endpoint_info_array_t* out) {
  // The checks run before any discovery read, and an invalid node takes precedence over the other
  // argument errors.
  if (!rcl_node_is_valid(node)) {
    RCL_SET_ERROR_MSG("node is not valid");
    return RCL_RET_NODE_INVALID;
  }
  RCL_CHECK_ARGUMENT_FOR_NULL(allocator, RCL_RET_INVALID_ARGUMENT);
  if (!rcutils_allocator_is_valid(allocator)) {
    RCL_SET_ERROR_MSG("invalid allocator");
    return RCL_RET_INVALID_ARGUMENT;
  }
  RCL_CHECK_ARGUMENT_FOR_NULL(topic_name, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(out, RCL_RET_INVALID_ARGUMENT);
  if (rmw_topic_endpoint_info_array_check_zero(out) != RMW_RET_OK) {
    // The inner call has already set an error message; it is cleared so that the more helpful one
    // below does not overwrite a pending error.
    rcutils_reset_error();
    RCL_SET_ERROR_MSG(
        "the topic endpoint info array must be zero-initialized "
        "(rcl_get_zero_initialized_topic_endpoint_info_array)");
    return RCL_RET_ERROR;
  }
  // As rcl does, the name is not validated: a name no topic has gives an empty array.
  const std::string dds_name = no_mangle ? topic_name : std::string("rt") + topic_name;
  auto& state = node->impl->state;
  std::vector<kavro_rcl::EndpointRecord> records;
  if (!state->endpoint_records(publishers, dds_name, &records)) {
    RCL_SET_ERROR_MSG("cannot read the DDS discovery data");
    return RCL_RET_ERROR;
  }
  // No endpoints is a success: the array stays zero-initialized and nothing is allocated.
  if (records.empty()) return RCL_RET_OK;
  // From here on `out` owns memory, so each later failure has to finalise it before returning.
  if (rmw_topic_endpoint_info_array_init_with_size(out, records.size(), allocator) != RMW_RET_OK) {
    rcutils_reset_error();
    RCL_SET_ERROR_MSG("out of memory for the topic endpoint infos");
    return RCL_RET_BAD_ALLOC;
  }
  for (size_t i = 0; i < records.size(); ++i) {
    const kavro_rcl::EndpointRecord& record = records[i];
    rmw_topic_endpoint_info_t* info = &out->info_array[i];
    // The placeholders are set first because the result of endpoint_node() is not checked: they
    // are what gets reported when the lookup finds no node and writes nothing.
    std::string name = kUnknownNodeName;
    std::string ns = kUnknownNodeNamespace;
    // The lookup wants to know whether the gid is a reader's, which is the opposite of
    // `publishers`.
    state->endpoint_node(record.participant, record.gid, !publishers, &name, &ns);
    const std::string type = kavro_rcl::demangle_type(record.type_name);
    // The setters run as a chain that stops at the first failure, so a single check afterwards
    // handles all three.
    rmw_ret_t ret = rmw_topic_endpoint_info_set_node_name(info, name.c_str(), allocator);
    if (ret == RMW_RET_OK) {
      ret = rmw_topic_endpoint_info_set_node_namespace(info, ns.c_str(), allocator);
    }
    if (ret == RMW_RET_OK)
      ret = rmw_topic_endpoint_info_set_topic_type(info, type.c_str(), allocator);
    if (ret != RMW_RET_OK) {
      // Finalising the whole array is valid at any point of the loop: infos not reached yet still
      // have the null strings that the init gave them.
      const rmw_ret_t ignored = rmw_topic_endpoint_info_array_fini(out, allocator);
      (void)ignored;
      rcutils_reset_error();
      RCL_SET_ERROR_MSG("out of memory for the topic endpoint infos");
      return RCL_RET_BAD_ALLOC;
    }
    info->endpoint_type = publishers ? RMW_ENDPOINT_PUBLISHER : RMW_ENDPOINT_SUBSCRIPTION;
    // Copies all 24 bytes of the Gid, so endpoint_gid must have room for at least that many.
    std::memcpy(info->endpoint_gid, record.gid.data(), record.gid.size());
    info->qos_profile = record.qos;
  }
  return RCL_RET_OK;
}

}  // namespace

extern "C" {

// Gives the state that the other functions rely on: null strings mean "nothing to release" to
// set_string and to the fini. The QoS starts as the system default profile rather than as zeros.
rmw_topic_endpoint_info_t rmw_get_zero_initialized_topic_endpoint_info(void) {
  rmw_topic_endpoint_info_t info;
  info.node_name = nullptr;
  info.node_namespace = nullptr;
  info.topic_type = nullptr;
  info.endpoint_type = RMW_ENDPOINT_INVALID;
  std::memset(info.endpoint_gid, 0, sizeof(info.endpoint_gid));
  info.qos_profile = rmw_qos_profile_system_default;
  return info;
}

// Releases the three strings and resets every field, so calling it again on the same info is
// harmless. The allocator must be the one the strings were set with, as the info does not store
// it.
rmw_ret_t rmw_topic_endpoint_info_fini(rmw_topic_endpoint_info_t* info,
                                       rcutils_allocator_t* allocator) {
  if (!info) {
    RCUTILS_SET_ERROR_MSG("topic_endpoint_info is NULL");
    return RMW_RET_INVALID_ARGUMENT;
  }
  if (!allocator || !rcutils_allocator_is_valid(allocator)) {
    RCUTILS_SET_ERROR_MSG("invalid allocator");
    return RMW_RET_INVALID_ARGUMENT;
  }
  for (const char* text : {info->node_name, info->node_namespace, info->topic_type}) {
    if (text) allocator->deallocate(const_cast<char*>(text), allocator->state);
  }
  *info = rmw_get_zero_initialized_topic_endpoint_info();
  return RMW_RET_OK;
}

// The info pointer has to be checked here, because set_string only receives the address of the
// member. The string is copied, so the caller keeps its own.
rmw_ret_t rmw_topic_endpoint_info_set_topic_type(rmw_topic_endpoint_info_t* info,
                                                 const char* topic_type,
                                                 rcutils_allocator_t* allocator) {
  if (!info) {
    RCUTILS_SET_ERROR_MSG("topic_endpoint_info is NULL");
    return RMW_RET_INVALID_ARGUMENT;
  }
  return set_string(&info->topic_type, topic_type, allocator);
}

// A second call replaces the earlier name and releases it; on any error the earlier name stays.
rmw_ret_t rmw_topic_endpoint_info_set_node_name(rmw_topic_endpoint_info_t* info,
                                                const char* node_name,
                                                rcutils_allocator_t* allocator) {
  if (!info) {
    RCUTILS_SET_ERROR_MSG("topic_endpoint_info is NULL");
    return RMW_RET_INVALID_ARGUMENT;
  }
  return set_string(&info->node_name, node_name, allocator);
}

// Follows the same ownership rules as the node name; the two are set separately and nothing checks
// that they belong together.
rmw_ret_t rmw_topic_endpoint_info_set_node_namespace(rmw_topic_endpoint_info_t* info,
                                                     const char* node_namespace,
                                                     rcutils_allocator_t* allocator) {
  if (!info) {
    RCUTILS_SET_ERROR_MSG("topic_endpoint_info is NULL");
    return RMW_RET_INVALID_ARGUMENT;
  }
  return set_string(&info->node_namespace, node_namespace, allocator);
}

// Stores the value as given, without checking that it is one of the known endpoint types.
rmw_ret_t rmw_topic_endpoint_info_set_endpoint_type(rmw_topic_endpoint_info_t* info,
                                                    rmw_endpoint_type_t type) {
  if (!info) {
    RCUTILS_SET_ERROR_MSG("topic_endpoint_info is NULL");
    return RMW_RET_INVALID_ARGUMENT;
  }
  info->endpoint_type = type;
  return RMW_RET_OK;
}

// Accepts gids shorter than the storage and pads them with zeros: 16 bytes fill the first 16 and
// the rest reads 0. A longer one is refused and leaves the info unchanged.
rmw_ret_t rmw_topic_endpoint_info_set_gid(rmw_topic_endpoint_info_t* info, const uint8_t* gid,
                                          size_t size) {
  if (!info || !gid) {
    RCUTILS_SET_ERROR_MSG("topic_endpoint_info or gid is NULL");
    return RMW_RET_INVALID_ARGUMENT;
  }
  if (size > RMW_GID_STORAGE_SIZE) {
    RCUTILS_SET_ERROR_MSG("gid is larger than its storage");
    return RMW_RET_INVALID_ARGUMENT;
  }
  // Clearing first keeps the tail of an earlier, longer gid from surviving behind a shorter one.
  std::memset(info->endpoint_gid, 0, sizeof(info->endpoint_gid));
  std::memcpy(info->endpoint_gid, gid, size);
  return RMW_RET_OK;
}

// Copies the profile by value, so later changes to the caller's struct do not reach the info.
rmw_ret_t rmw_topic_endpoint_info_set_qos_profile(rmw_topic_endpoint_info_t* info,
                                                  const rmw_qos_profile_t* qos_profile) {
  if (!info || !qos_profile) {
    RCUTILS_SET_ERROR_MSG("topic_endpoint_info or qos_profile is NULL");
    return RMW_RET_INVALID_ARGUMENT;
  }
  info->qos_profile = *qos_profile;
  return RMW_RET_OK;
}

rmw_topic_endpoint_info_array_t rmw_get_zero_initialized_topic_endpoint_info_array(void) {
  rmw_topic_endpoint_info_array_t array;
  array.size = 0;
  array.info_array = nullptr;
  return array;
}

// A null pointer and a filled array give different codes, RMW_RET_INVALID_ARGUMENT and
// RMW_RET_ERROR.
rmw_ret_t rmw_topic_endpoint_info_array_check_zero(rmw_topic_endpoint_info_array_t* array) {
  if (!array) {
    RCUTILS_SET_ERROR_MSG("topic_endpoint_info_array is NULL");
    return RMW_RET_INVALID_ARGUMENT;
  }
  if (array->size != 0 || array->info_array != nullptr) {
    RCUTILS_SET_ERROR_MSG("topic_endpoint_info_array is not zero-initialized");
    return RMW_RET_ERROR;
  }
  return RMW_RET_OK;
}

// Allocates `size` infos and puts each in its zero state. It does not check whether the array
// already holds something, and its pointer would be lost, so callers must check for zero first, as
// info_by_topic does.
rmw_ret_t rmw_topic_endpoint_info_array_init_with_size(rmw_topic_endpoint_info_array_t* array,
                                                       size_t size,
                                                       rcutils_allocator_t* allocator) {
  if (!array) {
    RCUTILS_SET_ERROR_MSG("topic_endpoint_info_array is NULL");
    return RMW_RET_INVALID_ARGUMENT;
  }
  if (!allocator || !rcutils_allocator_is_valid(allocator)) {
    RCUTILS_SET_ERROR_MSG("invalid allocator");
    return RMW_RET_INVALID_ARGUMENT;
  }
  // Leaves the array as it was, with no allocation that would need releasing.
  if (size == 0) return RMW_RET_OK;
  array->info_array = static_cast<rmw_topic_endpoint_info_t*>(
      allocator->allocate(sizeof(rmw_topic_endpoint_info_t) * size, allocator->state));
  if (!array->info_array) {
    RCUTILS_SET_ERROR_MSG("out of memory for the topic endpoint infos");
    return RMW_RET_BAD_ALLOC;
  }
  // allocate() does not clear memory, and the setters would otherwise take leftover bytes for old
  // strings and release them.
  for (size_t i = 0; i < size; ++i) {
    array->info_array[i] = rmw_get_zero_initialized_topic_endpoint_info();
  }
  // The size is set only once every info is initialized, so it never covers raw memory.
  array->size = size;
  return RMW_RET_OK;
}

// Releases every info's strings and then the block holding them, with the allocator used to fill
// it. A zero-initialized array passes through as a success.
rmw_ret_t rmw_topic_endpoint_info_array_fini(rmw_topic_endpoint_info_array_t* array,
                                             rcutils_allocator_t* allocator) {
  if (!array) {
    RCUTILS_SET_ERROR_MSG("topic_endpoint_info_array is NULL");
    return RMW_RET_INVALID_ARGUMENT;
  }
  if (!allocator || !rcutils_allocator_is_valid(allocator)) {
    RCUTILS_SET_ERROR_MSG("invalid allocator");
    return RMW_RET_INVALID_ARGUMENT;
  }
  for (size_t i = 0; i < array->size; ++i) {
    const rmw_ret_t ret = rmw_topic_endpoint_info_fini(&array->info_array[i], allocator);
    // The info pointer and the allocator are already known to satisfy the checks in
    // rmw_topic_endpoint_info_fini, so this return is not expected to be taken.
    if (ret != RMW_RET_OK) return ret;
  }
  if (array->info_array) allocator->deallocate(array->info_array, allocator->state);
  *array = rmw_get_zero_initialized_topic_endpoint_info_array();
  return RMW_RET_OK;
}

// The publisher side; with no_mangle the topic must be given as DDS knows it, such as "rt/chatter"
// instead of "/chatter".
rcl_ret_t rcl_get_publishers_info_by_topic(const rcl_node_t* node, rcutils_allocator_t* allocator,
                                           const char* topic_name, bool no_mangle,
                                           rcl_topic_endpoint_info_array_t* publishers_info) {
  return info_by_topic(node, allocator, topic_name, no_mangle, true, publishers_info);
}

// The subscription side, with the same naming and ownership rules: a filled array has to be
// finalised with the same allocator.
rcl_ret_t rcl_get_subscriptions_info_by_topic(const rcl_node_t* node,
                                              rcutils_allocator_t* allocator,
                                              const char* topic_name, bool no_mangle,
                                              rcl_topic_endpoint_info_array_t* subscriptions_info) {
  return info_by_topic(node, allocator, topic_name, no_mangle, false, subscriptions_info);
}

}  // extern "C"
