// The DDS type record of a ROS 2 message type: its introspection members, its DDS type name and
// its RIHS01 hash, made once per process and type.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal.hpp"
#include "rcl/error_handling.h"
#include "rosidl_typesupport_introspection_c/identifier.h"
#include "rosidl_typesupport_introspection_c/service_introspection.h"
#include "type_hash.hpp"

namespace kavro_rcl {

namespace {

const char* const kIntrospectionId = "rosidl_typesupport_introspection_c";

std::string dds_type_name(const char* ns, const char* name) {
  std::string out;
  for (const char* p = ns; *p; ++p) {
    if (p[0] == '_' && p[1] == '_') {
      out += "::";
      ++p;
    } else {
      out += *p;
    }
  }
  return out + "::dds_::" + name + "_";
}

std::mutex g_types_mutex;
std::map<const void*, std::unique_ptr<TypeInfo>> g_types;

const TypeInfo* type_info_for(const rosidl_typesupport_introspection_c__MessageMembers* m) {
  std::lock_guard<std::mutex> lock(g_types_mutex);
  auto& slot = g_types[m];
  if (!slot) {
    slot.reset(new TypeInfo);
    slot->members = m;
    slot->dds_type_name = dds_type_name(m->message_namespace_, m->message_name_);
    // Stays empty for tables that cannot be described: the endpoints then go without a hash.
    std::string ignored;
    message_type_hash(m, &slot->type_hash, &ignored);
  }
  return slot.get();
}

// The introspection tables behind a message or service type support handle, looked up through
// the handle's own function when it is another type support's. Null, with the rcl error set
// (`what` names the handle kind in it), when there is no handle or no tables.
template <typename TypeSupport, typename Members, typename Lookup>
const Members* introspection_members(const TypeSupport* ts, Lookup lookup, const char* what) {
  if (!ts) {
    RCL_SET_ERROR_MSG("type support is NULL");
    return nullptr;
  }
  const TypeSupport* h = ts;
  if (!ts->typesupport_identifier || std::strcmp(ts->typesupport_identifier, kIntrospectionId)) {
    h = ts->func ? lookup(ts, kIntrospectionId) : nullptr;
    if (!h) {
      rcutils_reset_error();  // replaces the lookup's own message
      RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("%s has no rosidl_typesupport_introspection_c handle",
                                           what);
      return nullptr;
    }
  }
  const auto* members = static_cast<const Members*>(h->data);
  if (!members) {
    RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("%s has no introspection tables", what);
  }
  return members;
}

}  // namespace

const TypeInfo* message_type_info(const rosidl_message_type_support_t* ts) {
  const auto* m = introspection_members<rosidl_message_type_support_t,
                                        rosidl_typesupport_introspection_c__MessageMembers>(
      ts, get_message_typesupport_handle, "type support");
  return m ? type_info_for(m) : nullptr;
}

bool service_type_info(const rosidl_service_type_support_t* ts, const TypeInfo** request,
                       const TypeInfo** response) {
  const auto* s = introspection_members<rosidl_service_type_support_t,
                                        rosidl_typesupport_introspection_c__ServiceMembers>(
      ts, get_service_typesupport_handle, "service type support");
  if (!s) return false;
  if (!s->request_members_ || !s->response_members_) {
    RCL_SET_ERROR_MSG("service type support has no introspection tables");
    return false;
  }
  *request = type_info_for(s->request_members_);
  *response = type_info_for(s->response_members_);
  return true;
}

}  // namespace kavro_rcl
