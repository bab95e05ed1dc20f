// Introspection handles of the fake package kavro_fake_pkg: member tables that
// carry only names and structure sizes (the registries read nothing else).
#include <rosidl_runtime_c/message_type_support_struct.h>
#include <rosidl_runtime_c/service_type_support_struct.h>
#include <rosidl_typesupport_introspection_c/message_introspection.h>
#include <rosidl_typesupport_introspection_c/service_introspection.h>

// Default visibility keeps the getters in the dynamic symbol table even when the build hides
// symbols by default, so dlsym can find them.
#define FAKE_EXPORT __attribute__((visibility("default")))
// Shared by the message and service handles, and different from the identifier in the
// rosidl_typesupport_c handles.
#define FAKE_ID "rosidl_typesupport_introspection_c"

// Builds a member table, a handle whose data points at it, and an exported getter for that handle.
// All are static objects, so the returned pointer holds only while the library stays loaded.
// FAKE_MESSAGE(srv, Complete_Request, 16) yields Complete_Request_members with namespace
// "kavro_fake_pkg__srv" and size 16. The folder is not part of the static names, so a name may be
// used once per file, even across msg and srv. Fields not listed are zero or null.
#define FAKE_MESSAGE(folder, name, size)                                                                       \
  static const rosidl_typesupport_introspection_c__MessageMembers name##_members = {                           \
      .message_namespace_ = "kavro_fake_pkg__" #folder,                                                        \
      .message_name_ = #name,                                                                                  \
      .member_count_ = 0,                                                                                      \
      .size_of_ = (size)};                                                                                     \
  static const rosidl_message_type_support_t name##_handle = {.typesupport_identifier = FAKE_ID,               \
                                                              .data = &name##_members};                        \
  FAKE_EXPORT const rosidl_message_type_support_t*                                                             \
      rosidl_typesupport_introspection_c__get_message_type_support_handle__kavro_fake_pkg__##folder##__##name( \
          void) {                                                                                              \
    return &name##_handle;                                                                                     \
  }

// Takes the addresses of the request and response tables, so both FAKE_MESSAGE(srv, ...) lines
// must come before it or the names are undeclared. Here data points at a ServiceMembers table, not
// a MessageMembers one.
#define FAKE_SERVICE(name)                                                                              \
  static const rosidl_typesupport_introspection_c__ServiceMembers name##_members = {                    \
      .service_namespace_ = "kavro_fake_pkg__srv",                                                      \
      .service_name_ = #name,                                                                           \
      .request_members_ = &name##_Request_members,                                                      \
      .response_members_ = &name##_Response_members};                                                   \
  static const rosidl_service_type_support_t name##_handle = {.typesupport_identifier = FAKE_ID,        \
                                                              .data = &name##_members};                 \
  FAKE_EXPORT const rosidl_service_type_support_t*                                                      \
      rosidl_typesupport_introspection_c__get_service_type_support_handle__kavro_fake_pkg__srv__##name( \
          void) {                                                                                       \
    return &name##_handle;                                                                              \
  }

// Each size is different, so a size identifies its table, and each leaves room for the 4-byte
// marker that the generated functions write. NoFini and Partial are complete here; their lookup
// fails only at the generator library.
FAKE_MESSAGE(msg, Whole, 24)
FAKE_MESSAGE(msg, NoFini, 8)
FAKE_MESSAGE(srv, Complete_Request, 16)
FAKE_MESSAGE(srv, Complete_Response, 40)
FAKE_SERVICE(Complete)
FAKE_MESSAGE(srv, Partial_Request, 12)
FAKE_MESSAGE(srv, Partial_Response, 20)
FAKE_SERVICE(Partial)
