/*
 * Turns a ROS 2 type name into a record of the handles and functions needed to work with that
 * message type. A name is first split and checked as pure string work; only then are three
 * libraries of its package opened and asked for symbols built from the parts. Open handles and
 * finished records are kept in two maps, both used under the registry's mutex. A record is stored
 * only after every lookup has succeeded, and its pointers stay valid only while the library map
 * keeps those handles open.
 */
#include "codec/message_types.h"

#include <dlfcn.h>
#include <rosidl_typesupport_introspection_c/message_introspection.h>

#include <cstdio>

namespace type_loading {

// The explicit ASCII ranges keep the result independent of the locale. Since '/' and '.' are
// refused, a name that passes cannot add a path to the library file name.
bool IsSafePackageName(const std::string& package) {
  if (package.empty()) return false;
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_letter(package[0])) return false;
  for (char c : package) {
    if (!is_letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

namespace {

// The comparison is strict, so a text that is nothing but the suffix does not match: "_Goal" alone
// is not a derived type.
bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() > suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The folder of a type derived from an action or a service, by its suffix; null for any other.
const char* DerivedFolder(const std::string& type, TypeKind kind) {
  if (kind == TypeKind::kService) {
    for (const char* suffix : {"_SendGoal", "_GetResult"}) {
      if (EndsWith(type, suffix)) return "action";
    }
    return nullptr;
  }
  // Must run before the "_Request" loop below: "Fibonacci_SendGoal_Request" ends with "_Request"
  // too and would otherwise land in "srv" instead of "action".
  for (const char* service : {"_SendGoal_", "_GetResult_"}) {
    for (const char* part : {"Request", "Response", "Event"}) {
      if (EndsWith(type, std::string(service) + part)) return "action";
    }
  }
  for (const char* suffix : {"_Goal", "_Result", "_Feedback", "_FeedbackMessage"}) {
    if (EndsWith(type, suffix)) return "action";
  }
  for (const char* suffix : {"_Request", "_Response", "_Event"}) {
    if (EndsWith(type, suffix)) return "srv";
  }
  return nullptr;
}

}  // namespace

// Fills `parts` as it goes, so after a false return they may hold unchecked text and must not be
// used.
bool SplitTypeName(const std::string& name, TypeKind kind, TypeName* parts) {
  const auto slash = name.find('/');
  if (slash == std::string::npos) return false;
  parts->package = name.substr(0, slash);
  parts->type = name.substr(slash + 1);
  std::string written;
  const auto second = parts->type.find('/');
  if (second != std::string::npos) {
    written = parts->type.substr(0, second);
    parts->type.erase(0, second + 1);
  }
  const char* derived = DerivedFolder(parts->type, kind);
  parts->folder = derived != nullptr ? derived : kind == TypeKind::kService ? "srv" : "msg";
  // A written folder is only compared, never adopted: "std_msgs/srv/String" asked for as a message
  // derives "msg" and is refused.
  if (!written.empty() && written != parts->folder) return false;
  // Both parts become parts of file and symbol names: a letter followed by letters, digits and
  // underscores, which also refuses a further '/'.
  return IsSafePackageName(parts->package) && IsSafePackageName(parts->type);
}

void CloseLibrary(void* handle) {
  if (handle != nullptr && dlclose(handle) != 0) {
    std::printf("Failed to close a type support library: %s\n", dlerror());
    std::fflush(stdout);
  }
}

void* FindSymbol(void* handle, const std::string& symbol) { return dlsym(handle, symbol.c_str()); }

void* LoadLibrary(LibraryMap& libraries, OpenFunction open, const std::string& base_name) {
  auto found = libraries.find(base_name);
  if (found != libraries.end()) return found->second.get();
  void* handle = open(("lib" + base_name + ".so").c_str(), RTLD_LAZY);
  if (handle == nullptr) return nullptr;
  // The map entry owns the handle from here on; callers get a borrowed pointer and must not close
  // it.
  libraries.emplace(base_name, std::unique_ptr<void, LibraryCloser>(handle));
  return handle;
}

}  // namespace type_loading

namespace {

using MessageHandleFunction = const rosidl_message_type_support_t* (*)();

}  // namespace

MessageTypes::MessageTypes(type_loading::OpenFunction open) : open_(open ? open : &dlopen) {}

void MessageTypes::unload_lib(void* handle) { type_loading::CloseLibrary(handle); }

void* MessageTypes::getsym(void* handle, const std::string& symbol) {
  return type_loading::FindSymbol(handle, symbol);
}

void* MessageTypes::load_lib(const std::string& base_name) {
  return type_loading::LoadLibrary(libraries, open_, base_name);
}

const MessageType* MessageTypes::get(const std::string& name) {
  type_loading::TypeName parts;
  if (!type_loading::SplitTypeName(name, type_loading::TypeKind::kMessage, &parts)) {
    return nullptr;
  }
  const std::string& package = parts.package;
  // Built from the derived folder, so "std_msgs/String" and "std_msgs/msg/String" share the key
  // "std_msgs/msg/String" and thus one record.
  const std::string key = package + "/" + parts.folder + "/" + parts.type;
  std::lock_guard<std::mutex> lock(mutex);
  auto found = types.find(key);
  if (found != types.end()) return &found->second;
  const std::string qualified = package + "__" + parts.folder + "__" + parts.type;

  // Libraries opened before a later step fails stay in the map, so another attempt reuses their
  // handles.
  void* typesupport = load_lib(package + "__rosidl_typesupport_c");
  if (typesupport == nullptr) return nullptr;
  auto type_support_function = reinterpret_cast<MessageHandleFunction>(
      getsym(typesupport, "rosidl_typesupport_c__get_message_type_support_handle__" + qualified));
  if (type_support_function == nullptr) return nullptr;

  void* introspection_lib = load_lib(package + "__rosidl_typesupport_introspection_c");
  if (introspection_lib == nullptr) return nullptr;
  auto introspection_function = reinterpret_cast<MessageHandleFunction>(
      getsym(introspection_lib,
             "rosidl_typesupport_introspection_c__get_message_type_support_handle__" + qualified));
  if (introspection_function == nullptr) return nullptr;

  void* generator = load_lib(package + "__rosidl_generator_c");
  if (generator == nullptr) return nullptr;
  auto init = reinterpret_cast<bool (*)(void*)>(getsym(generator, qualified + "__init"));
  if (init == nullptr) return nullptr;
  auto fini = reinterpret_cast<void (*)(void*)>(getsym(generator, qualified + "__fini"));
  if (fini == nullptr) return nullptr;

  // Called only once all four symbols are found, so a partly resolved type never gets this far.
  const rosidl_message_type_support_t* type_support = type_support_function();
  const rosidl_message_type_support_t* introspection = introspection_function();
  if (type_support == nullptr || introspection == nullptr || introspection->data == nullptr) {
    return nullptr;
  }
  const auto* members =
      static_cast<const rosidl_typesupport_introspection_c__MessageMembers*>(introspection->data);

  // The size comes from the introspection tables, while init and fini come from the generator
  // library; all three must describe the same structure.
  MessageType record{type_support, introspection, members->size_of_, init, fini};
  // The lock has been held since the lookup missed, so the key is still absent and this always
  // inserts.
  return &types.emplace(key, record).first->second;
}
