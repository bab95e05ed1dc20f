// Run-time resolution of ROS 2 message types from their generated libraries.
#pragma once

#include <rosidl_runtime_c/message_type_support_struct.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

// Everything the bridge needs to handle messages of one type. The record owns
// nothing: its handles and functions point into libraries that the registry
// which handed it out keeps loaded.
struct MessageType {
  const rosidl_message_type_support_t* type_support;   // for rcl publishers/subscriptions
  const rosidl_message_type_support_t* introspection;  // member tables, for the codec
  uint64_t size;                                       // bytes of one message structure
  bool (*init)(void*);
  void (*fini)(void*);
};

namespace type_loading {

// The loader function the registries open libraries with (dlopen's signature).
// Tests pass a wrapper that records each file name.
using OpenFunction = void* (*)(const char* file, int flags);

// A package name becomes part of a library file name, so only a letter
// followed by letters, digits and underscores is accepted before any load.
bool IsSafePackageName(const std::string& package);

// What the generated libraries of a package are asked for.
enum class TypeKind { kMessage, kService };

// A type name as the generated symbols spell it: "<package>__<folder>__<type>".
struct TypeName {
  std::string package;
  std::string folder;  // "msg", "srv" or "action": where the package's generator put the type
  std::string type;    // "String", "Fibonacci_SendGoal", "Fibonacci_FeedbackMessage"
};

// Splits a type name of `kind` in any ROS 2 spelling, "package/Type" or "package/folder/Type",
// into its parts. The folder follows from the type's suffix, as rosidl names the types it
// derives (user types carry no '_'): for a message "_Goal", "_Result", "_Feedback",
// "_FeedbackMessage" and "_SendGoal_"/"_GetResult_" + "Request"/"Response"/"Event" are in
// "action", "_Request", "_Response" and "_Event" in "srv", any other in "msg"; for a service
// "_SendGoal" and "_GetResult" are in "action", any other in "srv". A written folder must be that
// one. False, before anything is loaded, for any other form (another folder, a missing part) and
// for a package or type part that is not a letter followed by letters, digits and underscores.
bool SplitTypeName(const std::string& name, TypeKind kind, TypeName* parts);

// dlclose, printing one line when it fails; null is ignored.
void CloseLibrary(void* handle);
// dlsym.
void* FindSymbol(void* handle, const std::string& symbol);

struct LibraryCloser {
  void operator()(void* handle) const { CloseLibrary(handle); }
};
// Library base name ("std_msgs__rosidl_generator_c") -> open handle; only
// successful loads, each closed when the map is destroyed.
using LibraryMap = std::unordered_map<std::string, std::unique_ptr<void, LibraryCloser>>;

// The handle for "lib<base_name>.so", opened by bare file name (RTLD_LAZY) on
// first use and entered in `libraries`; null when it cannot be opened.
void* LoadLibrary(LibraryMap& libraries, OpenFunction open, const std::string& base_name);

}  // namespace type_loading

// Resolves message type names in every spelling SplitTypeName takes ("package/Type",
// "package/msg/Type", "package/action/Type_Feedback", ...) to MessageType records (one record
// for all spellings of a type) by loading the package's rosidl_typesupport_c,
// rosidl_typesupport_introspection_c and rosidl_generator_c libraries by bare file name.
//
// Thread safety: get() may be called from any thread; one mutex is held for
// the whole call. Records never move and never change, so callers read them
// without the lock. The destructor closes the libraries: it must run only
// when no get() is in progress and no record is still used.
class MessageTypes {
 public:
  // `open` defaults to dlopen.
  explicit MessageTypes(type_loading::OpenFunction open = nullptr);
  ~MessageTypes() = default;
  MessageTypes(const MessageTypes&) = delete;
  MessageTypes& operator=(const MessageTypes&) = delete;

  // The record for `name` (a spelling SplitTypeName takes), or null when the type cannot be
  // resolved. Failures are not remembered: a later call
  // tries again.
  const MessageType* get(const std::string& name);

  static void unload_lib(void* handle);
  static void* getsym(void* handle, const std::string& symbol);

 private:
  // Under `mutex`.
  void* load_lib(const std::string& base_name);

  type_loading::OpenFunction open_;
  type_loading::LibraryMap libraries;  // closed when the registry is destroyed
  // "package/folder/Type" -> record. Node-based: records never move.
  std::unordered_map<std::string, MessageType> types;
  std::mutex mutex;
};
