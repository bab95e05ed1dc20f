// Graph queries: DDS built-in discovery for topics and services, ros_discovery_info for nodes.
#include "rcl/graph.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal.hpp"
#include "names.hpp"
#include "rcl/error_handling.h"
#include "rcutils/strdup.h"

namespace kavro_rcl {

// Turns a DDS type name into its ROS form: "std_msgs::msg::dds_::String_" has the marker at 13, so
// the part before it and the 6 characters from 21 give "std_msgs::msg::String", then
// "std_msgs/msg/String". Names without the marker or the final underscore come back unchanged.
std::string demangle_type(const std::string& dds_type) {
  const size_t dds = dds_type.find("::dds_::");
  if (dds == std::string::npos || dds_type.back() != '_') return dds_type;
  // 8 is the length of "::dds_::", and 9 adds the trailing underscore. The marker ends in ':' and
  // the name in '_', so the length cannot go below zero.
  std::string t =
      dds_type.substr(0, dds) + "::" + dds_type.substr(dds + 8, dds_type.size() - dds - 9);
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == ':' && i + 1 < t.size() && t[i + 1] == ':') {
      out += '/';
      ++i;
    } else {
      out += t[i];
    }
  }
  return out;
}

}  // namespace kavro_rcl

namespace {

using kavro_rcl::demangle_type;
using Listing = std::map<std::string, std::set<std::string>>;

bool starts_with(const std::string& s, const std::string& p) {
  return s.compare(0, p.size(), p) == 0;
}
bool ends_with(const std::string& s, const std::string& p) {
  // The size test must come first, as the unsigned subtraction would wrap for a string shorter
  // than the suffix.
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

// The ROS name behind a DDS topic name with the given prefix and suffix, "" when not one.
std::string demangle_name(const std::string& topic, const std::string& prefix,
                          const std::string& suffix) {
  // "rq/addRequest" with "rq" and "Request" gives "/add": the slash is required after the prefix
  // but stays in the result, as ROS names start with it. The length test keeps the subtraction
  // below from wrapping.
  if (!starts_with(topic, prefix + "/") || !ends_with(topic, suffix) ||
      topic.size() < prefix.size() + suffix.size() + 1) {
    return "";
  }
  return topic.substr(prefix.size(), topic.size() - prefix.size() - suffix.size());
}

// Gathers (topic, type) pairs from both kinds of endpoint, so a topic with only one side present
// is still listed. Duplicates are expected here; the sets in `Listing` merge them. On false, `all`
// may be partly filled.
bool collect(const rcl_node_t* node, std::vector<std::pair<std::string, std::string>>* all) {
  auto& state = node->impl->state;
  return state->endpoints(true, all) && state->endpoints(false, all);
}

// Copies a listing into C arrays where `types[i]` belongs to `names.data[i]`. Map and set order
// makes both names and types sorted and unique. On success the caller owns the result and releases
// it with rcl_names_and_types_fini.
rcl_ret_t fill(const Listing& listing, rcutils_allocator_t* allocator, rcl_names_and_types_t* out) {
  if (rmw_names_and_types_init(out, listing.size(), allocator) != RMW_RET_OK) {
    return RCL_RET_BAD_ALLOC;
  }
  size_t i = 0;
  for (const auto& entry : listing) {
    out->names.data[i] = rcutils_strdup(entry.first.c_str(), *allocator);
    rcutils_string_array_t* types = &out->types[i];
    // If the name copy fails, the type array is never initialized and keeps its zeroed state,
    // which the cleanup below recognizes and skips.
    bool ok = out->names.data[i] &&
              rcutils_string_array_init(types, entry.second.size(), allocator) == RCUTILS_RET_OK;
    size_t j = 0;
    for (const std::string& t : entry.second) {
      if (!ok) break;
      types->data[j] = rcutils_strdup(t.c_str(), *allocator);
      ok = types->data[j++] != nullptr;
    }
    // One cleanup serves a failure at any depth: entries not reached yet are still zeroed, so fini
    // frees just what was copied.
    if (!ok) {
      const rmw_ret_t ignored = rmw_names_and_types_fini(out);
      (void)ignored;
      RCL_SET_ERROR_MSG("out of memory for the graph listing");
      return RCL_RET_BAD_ALLOC;
    }
    ++i;
  }
  return RCL_RET_OK;
}

// Checks shared by the two names-and-types queries. The null test on the allocator has to precede
// the validity test; the macros return from this function with the error set.
rcl_ret_t check_query(const rcl_node_t* node, rcutils_allocator_t* allocator, void* out) {
  if (!rcl_node_is_valid(node)) {
    RCL_SET_ERROR_MSG("node is not valid");
    return RCL_RET_NODE_INVALID;
  }
  RCL_CHECK_ARGUMENT_FOR_NULL(allocator, RCL_RET_INVALID_ARGUMENT);
  if (!rcutils_allocator_is_valid(allocator)) {
    RCL_SET_ERROR_MSG("invalid allocator");
    return RCL_RET_INVALID_ARGUMENT;
  }
  RCL_CHECK_ARGUMENT_FOR_NULL(out, RCL_RET_INVALID_ARGUMENT);
  return RCL_RET_OK;
}

// Behind both count functions. The name must already be fully qualified: "/chatter" is looked up
// as the DDS topic "rt/chatter". Service topics use other prefixes and so are not counted.
// `result` is only passed on once the name has been accepted.
rcl_ret_t count(const rcl_node_t* node, const char* topic_name, bool publications, size_t* result) {
  if (!rcl_node_is_valid(node)) {
    RCL_SET_ERROR_MSG("node is not valid");
    return RCL_RET_NODE_INVALID;
  }
  RCL_CHECK_ARGUMENT_FOR_NULL(topic_name, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(result, RCL_RET_INVALID_ARGUMENT);
  kavro_rcl::NameProblem problem;
  if (!kavro_rcl::validate_full_topic_name(topic_name, &problem)) {
    RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("invalid topic name '%s': %s", topic_name, problem.reason);
    return RCL_RET_TOPIC_NAME_INVALID;
  }
  if (!node->impl->state->count_endpoints(publications, std::string("rt") + topic_name, result)) {
    RCL_SET_ERROR_MSG("cannot read the DDS discovery data");
    return RCL_RET_ERROR;
  }
  return RCL_RET_OK;
}

}  // namespace

extern "C" {

rmw_names_and_types_t rmw_get_zero_initialized_names_and_types(void) {
  rmw_names_and_types_t n;
  n.names = rcutils_get_zero_initialized_string_array();
  n.types = nullptr;
  return n;
}

// Guards the output of a query: filling a listing that still holds arrays would lose the only
// pointers to them.
rmw_ret_t rmw_names_and_types_check_zero(rmw_names_and_types_t* names_and_types) {
  if (!names_and_types || names_and_types->names.data || names_and_types->names.size ||
      names_and_types->types) {
    RCUTILS_SET_ERROR_MSG("names and types are not zero-initialized");
    return RMW_RET_INVALID_ARGUMENT;
  }
  return RMW_RET_OK;
}

// Leaves room for `size` names, each with an empty type array to be initialized by the caller. On
// failure of the second allocation the names are released again, so nothing is left to free.
rmw_ret_t rmw_names_and_types_init(rmw_names_and_types_t* names_and_types, size_t size,
                                   rcutils_allocator_t* allocator) {
  if (!names_and_types || !allocator || !rcutils_allocator_is_valid(allocator)) {
    RCUTILS_SET_ERROR_MSG("invalid argument");
    return RMW_RET_INVALID_ARGUMENT;
  }
  if (rcutils_string_array_init(&names_and_types->names, size, allocator) != RCUTILS_RET_OK) {
    return RMW_RET_BAD_ALLOC;
  }
  names_and_types->types = nullptr;
  // An empty listing is valid and has null `types`, which fini accepts.
  if (size == 0) return RMW_RET_OK;
  // Zeroed memory matters: a null `data` is how fini tells type arrays that were never
  // initialized.
  names_and_types->types = static_cast<rcutils_string_array_t*>(
      allocator->zero_allocate(size, sizeof(rcutils_string_array_t), allocator->state));
  if (!names_and_types->types) {
    const rcutils_ret_t ignored = rcutils_string_array_fini(&names_and_types->names);
    (void)ignored;
    return RMW_RET_BAD_ALLOC;
  }
  return RMW_RET_OK;
}

// Accepts a zeroed, partly filled or complete listing. A successful call resets it, so calling
// again is harmless.
rmw_ret_t rmw_names_and_types_fini(rmw_names_and_types_t* names_and_types) {
  if (!names_and_types) {
    RCUTILS_SET_ERROR_MSG("names_and_types is NULL");
    return RMW_RET_INVALID_ARGUMENT;
  }
  if (names_and_types->types) {
    // The types go first because their count and their allocator are both kept in `names`, which
    // is released last.
    rcutils_allocator_t a = names_and_types->names.allocator;
    for (size_t i = 0; i < names_and_types->names.size; ++i) {
      if (names_and_types->types[i].data) {
        const rcutils_ret_t ignored = rcutils_string_array_fini(&names_and_types->types[i]);
        (void)ignored;
      }
    }
    a.deallocate(names_and_types->types, a.state);
    names_and_types->types = nullptr;
  }
  if (names_and_types->names.data &&
      rcutils_string_array_fini(&names_and_types->names) != RCUTILS_RET_OK) {
    return RMW_RET_ERROR;
  }
  *names_and_types = rmw_get_zero_initialized_names_and_types();
  return RMW_RET_OK;
}

rcl_names_and_types_t rcl_get_zero_initialized_names_and_types(void) {
  return rmw_get_zero_initialized_names_and_types();
}

rcl_ret_t rcl_names_and_types_fini(rcl_names_and_types_t* names_and_types) {
  RCL_CHECK_ARGUMENT_FOR_NULL(names_and_types, RCL_RET_INVALID_ARGUMENT);
  return rmw_names_and_types_fini(names_and_types) == RMW_RET_OK ? RCL_RET_OK : RCL_RET_ERROR;
}

// With `no_demangle` the raw DDS names and types are listed, service topics included. Otherwise
// only "rt/" topics remain, as in "rt/chatter" becoming "/chatter", and others are dropped. A
// topic used with several types gets them all under one name.
rcl_ret_t rcl_get_topic_names_and_types(const rcl_node_t* node, rcl_allocator_t* allocator,
                                        bool no_demangle,
                                        rcl_names_and_types_t* topic_names_and_types) {
  rcl_ret_t ret = check_query(node, allocator, topic_names_and_types);
  if (ret != RCL_RET_OK) return ret;
  if (rmw_names_and_types_check_zero(topic_names_and_types) != RMW_RET_OK) {
    return RCL_RET_INVALID_ARGUMENT;
  }
  std::vector<std::pair<std::string, std::string>> all;
  if (!collect(node, &all)) {
    RCL_SET_ERROR_MSG("cannot read the DDS discovery data");
    return RCL_RET_ERROR;
  }
  Listing listing;
  for (const auto& e : all) {
    // DDS's own built-in topics have names starting with DCPS; they are left out in both modes.
    if (starts_with(e.first, "DCPS")) continue;
    if (no_demangle) {
      listing[e.first].insert(e.second);
      continue;
    }
    const std::string name = demangle_name(e.first, "rt", "");
    if (!name.empty()) listing[name].insert(demangle_type(e.second));
  }
  return fill(listing, allocator, topic_names_and_types);
}

// Recognizes a service by either of its two topics. "rq/addRequest" of type
// "pkg::srv::dds_::Add_Request_" and "rr/addReply" of type "pkg::srv::dds_::Add_Response_" both
// reduce to "/add" with "pkg/srv/Add", so they merge into one entry.
rcl_ret_t rcl_get_service_names_and_types(const rcl_node_t* node, rcl_allocator_t* allocator,
                                          rcl_names_and_types_t* service_names_and_types) {
  rcl_ret_t ret = check_query(node, allocator, service_names_and_types);
  if (ret != RCL_RET_OK) return ret;
  if (rmw_names_and_types_check_zero(service_names_and_types) != RMW_RET_OK) {
    return RCL_RET_INVALID_ARGUMENT;
  }
  std::vector<std::pair<std::string, std::string>> all;
  if (!collect(node, &all)) {
    RCL_SET_ERROR_MSG("cannot read the DDS discovery data");
    return RCL_RET_ERROR;
  }
  Listing listing;
  for (const auto& e : all) {
    std::string name = demangle_name(e.first, "rq", "Request");
    std::string type_suffix = "_Request";
    // The type suffix changes together with the topic prefix: reply topics end in "Reply", but
    // their types end in "_Response".
    if (name.empty()) {
      name = demangle_name(e.first, "rr", "Reply");
      type_suffix = "_Response";
    }
    if (name.empty()) continue;
    std::string type = demangle_type(e.second);
    // Runs after demangling, since the raw type still ends in an underscore and would not match.
    if (ends_with(type, type_suffix)) type.resize(type.size() - type_suffix.size());
    listing[name].insert(type);
  }
  return fill(listing, allocator, service_names_and_types);
}

// Fills two parallel arrays: entry i of `node_names` and entry i of `node_namespaces` describe the
// same node. Nothing is merged here, so nodes reported under the same name each keep an entry. On
// success the caller must finalize both arrays.
rcl_ret_t rcl_get_node_names(const rcl_node_t* node, rcl_allocator_t allocator,
                             rcutils_string_array_t* node_names,
                             rcutils_string_array_t* node_namespaces) {
  if (!rcl_node_is_valid(node)) {
    RCL_SET_ERROR_MSG("node is not valid");
    return RCL_RET_NODE_INVALID;
  }
  RCL_CHECK_ARGUMENT_FOR_NULL(node_names, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(node_namespaces, RCL_RET_INVALID_ARGUMENT);
  // Both arrays must arrive empty, because initializing them below replaces their pointers.
  if (node_names->size || node_names->data || node_namespaces->size || node_namespaces->data) {
    RCL_SET_ERROR_MSG("node name arrays must be zero-initialized");
    return RCL_RET_INVALID_ARGUMENT;
  }
  if (!rcutils_allocator_is_valid(&allocator)) {
    RCL_SET_ERROR_MSG("invalid allocator");
    return RCL_RET_INVALID_ARGUMENT;
  }
  std::vector<std::pair<std::string, std::string>> nodes;
  if (!node->impl->state->node_names(&nodes)) {
    RCL_SET_ERROR_MSG("cannot read the node announcements");
    return RCL_RET_ERROR;
  }
  if (rcutils_string_array_init(node_names, nodes.size(), &allocator) != RCUTILS_RET_OK) {
    return RCL_RET_BAD_ALLOC;
  }
  if (rcutils_string_array_init(node_namespaces, nodes.size(), &allocator) != RCUTILS_RET_OK) {
    // The first array already exists at this point and has to be released before giving up.
    const rcutils_ret_t ignored = rcutils_string_array_fini(node_names);
    (void)ignored;
    return RCL_RET_BAD_ALLOC;
  }
  for (size_t i = 0; i < nodes.size(); ++i) {
    node_names->data[i] = rcutils_strdup(nodes[i].first.c_str(), allocator);
    node_namespaces->data[i] = rcutils_strdup(nodes[i].second.c_str(), allocator);
    // Checked after both copies, so either failure ends in the same cleanup, which releases both
    // arrays with the strings copied so far.
    if (!node_names->data[i] || !node_namespaces->data[i]) {
      rcutils_ret_t ignored = rcutils_string_array_fini(node_names);
      ignored = rcutils_string_array_fini(node_namespaces);
      (void)ignored;
      RCL_SET_ERROR_MSG("out of memory for the node names");
      return RCL_RET_BAD_ALLOC;
    }
  }
  return RCL_RET_OK;
}

// The flag alone separates this from rcl_count_subscribers; name rules and errors are those of
// `count`.
rcl_ret_t rcl_count_publishers(const rcl_node_t* node, const char* topic_name, size_t* count_) {
  return count(node, topic_name, true, count_);
}

rcl_ret_t rcl_count_subscribers(const rcl_node_t* node, const char* topic_name, size_t* count_) {
  return count(node, topic_name, false, count_);
}

}  // extern "C"
