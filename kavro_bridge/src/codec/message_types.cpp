/*
 * Turns a message type name into a cached record of handles and functions found in three shared
 * libraries of its package. A lookup splits and checks the name, then, under the registry's mutex,
 * returns the cached record or opens each library, finds its symbols and calls the two handle
 * functions. The free functions keep no state of their own; the registry passes them its library
 * map and open function. A record is cached only once every step has succeeded, while libraries
 * opened before a failure stay open for the next attempt.
 */
#include "codec/message_types.h"

#include <dlfcn.h>
#include <rosidl_typesupport_introspection_c/message_introspection.h>

#include <cstdio>

namespace type_loading {

bool IsSafePackageName(const std::string& package) {
  if (package.empty()) return false;
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_letter(package[0])) return false;
  for (char c : package) {
    if (!is_letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

// Once a slash is found both outputs are written, even if the result is then false, so callers
// must use them only on true.
bool SplitTypeName(const std::string& name, const std::string& kind, std::string* package,
                   std::string* type) {
  const auto slash = name.find('/');
  if (slash == std::string::npos) return false;
  *package = name.substr(0, slash);
  *type = name.substr(slash + 1);
  const std::string middle = kind + "/";
  // With kind "msg", "std_msgs/msg/String" is cut to "String", while "std_msgs/srv/String" keeps
  // "srv/String" and is refused below for its slash.
  if (type->compare(0, middle.size(), middle) == 0) type->erase(0, middle.size());
  // The type part becomes part of symbol names: held to the package part's rule, which also
  // refuses a further '/'.
  return IsSafePackageName(*package) && IsSafePackageName(*type);
}

void CloseLibrary(void* handle) {
  if (handle != nullptr && dlclose(handle) != 0) {
    std::printf("Failed to close a type support library: %s\n", dlerror());
    std::fflush(stdout);
  }
}

void* FindSymbol(void* handle, const std::string& symbol) { return dlsym(handle, symbol.c_str()); }

// Takes no lock: the caller must keep other threads away from `libraries` during the call.
void* LoadLibrary(LibraryMap& libraries, OpenFunction open, const std::string& base_name) {
  auto found = libraries.find(base_name);
  if (found != libraries.end()) return found->second.get();
  void* handle = open(("lib" + base_name + ".so").c_str(), RTLD_LAZY);
  if (handle == nullptr) return nullptr;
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
  // Must not lock `mutex` here: get() already holds it, and it is not recursive.
  return type_loading::LoadLibrary(libraries, open_, base_name);
}

const MessageType* MessageTypes::get(const std::string& name) {
  std::string package, type;
  if (!type_loading::SplitTypeName(name, "msg", &package, &type)) return nullptr;
  // Rebuilt from the parts, so that "std_msgs/String" and "std_msgs/msg/String" share one entry.
  const std::string key = package + "/" + type;
  std::lock_guard<std::mutex> lock(mutex);
  auto found = types.find(key);
  if (found != types.end()) return &found->second;
  // For "std_msgs/String" this is "std_msgs__msg__String", and the init symbol below becomes
  // "std_msgs__msg__String__init".
  const std::string qualified = package + "__msg__" + type;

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

  const rosidl_message_type_support_t* type_support = type_support_function();
  const rosidl_message_type_support_t* introspection = introspection_function();
  // The null test on `data` must come before the member table is read for the structure size.
  if (type_support == nullptr || introspection == nullptr || introspection->data == nullptr) {
    return nullptr;
  }
  const auto* members =
      static_cast<const rosidl_typesupport_introspection_c__MessageMembers*>(introspection->data);

  MessageType record{type_support, introspection, members->size_of_, init, fini};
  // The insertion always takes place, since the lock has been held since the failed find; the
  // returned address is that of the map's own copy, not of the local record.
  return &types.emplace(key, record).first->second;
}
