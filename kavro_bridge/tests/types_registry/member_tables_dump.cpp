// Prints the introspection tables of every type of one interface package, as
// the package's libraries in one folder hold them, in a text form two builds
// can be compared by:
//
//   kavro_member_tables_dump <library folder> <interface folder> <package>
//
// The interface folder holds the package's .idl files in msg/, srv/, action/
// (an installation's share/<package>, or the platform layer's generated idl
// folder); every file names one message, service or action, whose derived
// types (a service's request and response, an action's eight messages and two
// services) are printed as well. Libraries are opened by path from the library
// folder; what they depend on is found as the loader finds it (the caller sets
// LD_LIBRARY_PATH for an installation whose libraries carry no run path).
//
// Per message: its namespace, name, size and members (name, type id, string
// bound, array shape and bound, offset, nested type, whether a default value
// pointer is set), then the value of every field after the table's
// init_function (the defaults the definitions give), then whether the
// rosidl_typesupport_c getter exists. Per service: its names and its request
// and response types. Per action: whether the action type support getter
// exists. Built once against each rosidl's headers, so each installation's
// tables are read with their own layout.
//
// Exit status: 0 printed; 2 bad arguments; 3 a library of the package is
// missing (one line names it).
#include <dlfcn.h>
#include <rosidl_runtime_c/message_initialization.h>
#include <rosidl_runtime_c/string.h>
#include <rosidl_runtime_c/u16string.h>
#include <rosidl_typesupport_introspection_c/field_types.h>
#include <rosidl_typesupport_introspection_c/message_introspection.h>
#include <rosidl_typesupport_introspection_c/service_introspection.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using Members = rosidl_typesupport_introspection_c__MessageMembers;
using Member = rosidl_typesupport_introspection_c__MessageMember;
using ServiceMembers = rosidl_typesupport_introspection_c__ServiceMembers;
using MessageGetter = const rosidl_message_type_support_t* (*)();
using ServiceGetter = const rosidl_service_type_support_t* (*)();

struct Libraries {
  void* introspection = nullptr;
  void* dispatch = nullptr;  // rosidl_typesupport_c
};

std::string TypeName(const char* message_namespace, const char* name) {
  std::string ns = message_namespace;
  for (size_t at = ns.find("__"); at != std::string::npos; at = ns.find("__"))
    ns.replace(at, 2, "/");
  return ns + "/" + name;
}

template <typename T>
std::string Number(const void* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  std::ostringstream out;
  if constexpr (std::is_floating_point_v<T>) {
    out.precision(17);
    out << value;
  } else if constexpr (sizeof(T) == 1) {
    out << static_cast<int>(value);
  } else {
    out << value;
  }
  return out.str();
}

void PrintValues(const Members& members, const uint8_t* base, const std::string& prefix);

void PrintValue(const Member& member, const void* at, const std::string& path) {
  std::string text;
  switch (member.type_id_) {
    case rosidl_typesupport_introspection_c__ROS_TYPE_FLOAT:
      text = Number<float>(at);
      break;
    case rosidl_typesupport_introspection_c__ROS_TYPE_DOUBLE:
      text = Number<double>(at);
      break;
    case rosidl_typesupport_introspection_c__ROS_TYPE_LONG_DOUBLE:
      text = "(long double)";
      break;
    case rosidl_typesupport_introspection_c__ROS_TYPE_CHAR:
    case rosidl_typesupport_introspection_c__ROS_TYPE_OCTET:
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT8:
      text = Number<uint8_t>(at);
      break;
    case rosidl_typesupport_introspection_c__ROS_TYPE_BOOLEAN:
      text = Number<bool>(at);
      break;
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT8:
      text = Number<int8_t>(at);
      break;
    case rosidl_typesupport_introspection_c__ROS_TYPE_WCHAR:
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT16:
      text = Number<uint16_t>(at);
      break;
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT16:
      text = Number<int16_t>(at);
      break;
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT32:
      text = Number<uint32_t>(at);
      break;
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT32:
      text = Number<int32_t>(at);
      break;
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT64:
      text = Number<uint64_t>(at);
      break;
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT64:
      text = Number<int64_t>(at);
      break;
    case rosidl_typesupport_introspection_c__ROS_TYPE_STRING: {
      const auto* s = static_cast<const rosidl_runtime_c__String*>(at);
      text = "\"" + std::string(s->data != nullptr ? s->data : "", s->size) + "\"";
      break;
    }
    case rosidl_typesupport_introspection_c__ROS_TYPE_WSTRING: {
      const auto* s = static_cast<const rosidl_runtime_c__U16String*>(at);
      text = "(wstring of " + std::to_string(s->size) + ")";
      break;
    }
    case rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE:
      PrintValues(*static_cast<const Members*>(member.members_->data),
                  static_cast<const uint8_t*>(at), path + ".");
      return;
    default:
      text = "(type id " + std::to_string(member.type_id_) + ")";
  }
  std::printf("  value %s = %s\n", path.c_str(), text.c_str());
}

void PrintValues(const Members& members, const uint8_t* base, const std::string& prefix) {
  for (uint32_t i = 0; i < members.member_count_; ++i) {
    const Member& member = members.members_[i];
    const void* at = base + member.offset_;
    const std::string path = prefix + member.name_;
    if (!member.is_array_) {
      PrintValue(member, at, path);
      continue;
    }
    const size_t count =
        member.size_function != nullptr ? member.size_function(at) : member.array_size_;
    std::printf("  value %s.size = %zu\n", path.c_str(), count);
    for (size_t k = 0; k < count && member.get_const_function != nullptr; ++k) {
      PrintValue(member, member.get_const_function(at, k), path + "[" + std::to_string(k) + "]");
    }
  }
}

void* Symbol(void* library, const std::string& name) {
  return library != nullptr ? dlsym(library, name.c_str()) : nullptr;
}

// One message type: its table, its default values, its dispatch getter.
bool PrintMessage(const Libraries& libs, const std::string& package, const std::string& kind,
                  const std::string& name) {
  const std::string qualified = package + "__" + kind + "__" + name;
  std::printf("type %s/%s/%s\n", package.c_str(), kind.c_str(), name.c_str());
  auto getter = reinterpret_cast<MessageGetter>(
      Symbol(libs.introspection,
             "rosidl_typesupport_introspection_c__get_message_type_support_handle__" + qualified));
  if (getter == nullptr || getter() == nullptr || getter()->data == nullptr) {
    std::printf("  no introspection getter\n");
    return true;
  }
  const auto& members = *static_cast<const Members*>(getter()->data);
  std::printf("  message %s size %zu members %u\n",
              TypeName(members.message_namespace_, members.message_name_).c_str(), members.size_of_,
              members.member_count_);
  for (uint32_t i = 0; i < members.member_count_; ++i) {
    const Member& m = members.members_[i];
    std::string nested = "-";
    if (m.type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE) {
      const auto* inner =
          m.members_ != nullptr ? static_cast<const Members*>(m.members_->data) : nullptr;
      nested =
          inner != nullptr ? TypeName(inner->message_namespace_, inner->message_name_) : "(unset)";
    }
    std::printf(
        "  member %s type %u string_bound %zu array %d array_size %zu upper_bound %d offset %u "
        "nested %s default %s\n",
        m.name_, m.type_id_, m.string_upper_bound_, m.is_array_ ? 1 : 0, m.array_size_,
        m.is_upper_bound_ ? 1 : 0, m.offset_, nested.c_str(),
        m.default_value_ != nullptr ? "set" : "none");
  }
  if (members.init_function != nullptr && members.fini_function != nullptr) {
    std::vector<uint8_t> storage(members.size_of_ + 16, 0);
    members.init_function(storage.data(), ROSIDL_RUNTIME_C_MSG_INIT_ALL);
    PrintValues(members, storage.data(), "");
    members.fini_function(storage.data());
  } else {
    std::printf("  no init_function\n");
  }
  std::printf("  typesupport_c %s\n",
              Symbol(libs.dispatch, "rosidl_typesupport_c__get_message_type_support_handle__" +
                                        qualified) != nullptr
                  ? "yes"
                  : "no");
  return true;
}

void PrintService(const Libraries& libs, const std::string& package, const std::string& kind,
                  const std::string& name) {
  const std::string qualified = package + "__" + kind + "__" + name;
  std::printf("type %s/%s/%s\n", package.c_str(), kind.c_str(), name.c_str());
  auto getter = reinterpret_cast<ServiceGetter>(
      Symbol(libs.introspection,
             "rosidl_typesupport_introspection_c__get_service_type_support_handle__" + qualified));
  if (getter == nullptr || getter() == nullptr || getter()->data == nullptr) {
    std::printf("  no introspection getter\n");
  } else {
    const auto& service = *static_cast<const ServiceMembers*>(getter()->data);
    std::printf("  service %s request %s response %s\n",
                TypeName(service.service_namespace_, service.service_name_).c_str(),
                TypeName(service.request_members_->message_namespace_,
                         service.request_members_->message_name_)
                    .c_str(),
                TypeName(service.response_members_->message_namespace_,
                         service.response_members_->message_name_)
                    .c_str());
  }
  std::printf("  typesupport_c %s\n",
              Symbol(libs.dispatch, "rosidl_typesupport_c__get_service_type_support_handle__" +
                                        qualified) != nullptr
                  ? "yes"
                  : "no");
  PrintMessage(libs, package, kind, name + "_Request");
  PrintMessage(libs, package, kind, name + "_Response");
}

void PrintAction(const Libraries& libs, const std::string& package, const std::string& name) {
  std::printf("type %s/action/%s\n", package.c_str(), name.c_str());
  std::printf("  typesupport_c %s\n",
              Symbol(libs.dispatch, "rosidl_typesupport_c__get_action_type_support_handle__" +
                                        package + "__action__" + name) != nullptr
                  ? "yes"
                  : "no");
  for (const char* part : {"Goal", "Result", "Feedback", "FeedbackMessage"}) {
    PrintMessage(libs, package, "action", name + "_" + part);
  }
  PrintService(libs, package, "action", name + "_SendGoal");
  PrintService(libs, package, "action", name + "_GetResult");
}

std::vector<std::string> IdlNames(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().extension() == ".idl") names.push_back(entry.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void* Open(const std::filesystem::path& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) std::printf("missing library %s: %s\n", path.c_str(), dlerror());
  return handle;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <library folder> <interface folder> <package>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path lib_dir = argv[1];
  const std::filesystem::path idl_dir = argv[2];
  const std::string package = argv[3];
  Libraries libs;
  libs.introspection =
      Open(lib_dir / ("lib" + package + "__rosidl_typesupport_introspection_c.so"));
  libs.dispatch = Open(lib_dir / ("lib" + package + "__rosidl_typesupport_c.so"));
  if (libs.introspection == nullptr || libs.dispatch == nullptr) {
    std::fflush(stdout);
    return 3;
  }
  std::printf("package %s\n", package.c_str());
  for (const auto& name : IdlNames(idl_dir / "msg")) PrintMessage(libs, package, "msg", name);
  for (const auto& name : IdlNames(idl_dir / "srv")) PrintService(libs, package, "srv", name);
  for (const auto& name : IdlNames(idl_dir / "action")) PrintAction(libs, package, name);
  std::fflush(stdout);
  return 0;
}
