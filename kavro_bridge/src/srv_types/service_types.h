// Run-time resolution of ROS 2 service types, and the table of the
// simulator's own service type names.
#pragma once

#include <rosidl_runtime_c/service_type_support_struct.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "codec/message_types.h"

// Everything the bridge needs to serve one service type. The record owns
// nothing: its handles and functions point into libraries that the registry
// which handed it out keeps loaded.
struct ServiceType {
  const rosidl_service_type_support_t* type_support;   // for rcl service servers
  const rosidl_service_type_support_t* introspection;  // request/response tables, for the codec
  uint64_t request_size;                               // bytes of one request structure
  uint64_t response_size;                              // bytes of one response structure
  bool (*request_init)(void*);
  void (*request_fini)(void*);
  bool (*response_init)(void*);
  void (*response_fini)(void*);
};

// Resolves service type names in every spelling SplitTypeName takes ("package/Service",
// "package/srv/Service", "package/action/Type_SendGoal", "package/Type_GetResult"; one record
// for all spellings of a type) to ServiceType records, the service twin of
// MessageTypes: same loading, locking and lifetime rules. Its libraries are its
// own, opened and closed independently of any MessageTypes.
class ServiceTypes {
 public:
  // `open` defaults to dlopen.
  explicit ServiceTypes(type_loading::OpenFunction open = nullptr);
  ~ServiceTypes() = default;
  ServiceTypes(const ServiceTypes&) = delete;
  ServiceTypes& operator=(const ServiceTypes&) = delete;

  // The record for `name` (a spelling SplitTypeName takes), or null when the type cannot be
  // resolved. Failures are not remembered: a later call tries again.
  const ServiceType* get(const std::string& name);

  static void unload_lib(void* handle);
  static void* getsym(void* handle, const std::string& symbol);

 private:
  // Under `mutex`.
  void* load_lib(const std::string& base_name);

  type_loading::OpenFunction open_;
  type_loading::LibraryMap libraries;
  // "package/folder/Service" -> record. Node-based: records never move.
  std::unordered_map<std::string, ServiceType> types;
  std::mutex mutex;
};

// The simulator's own service type names (bare, without a package). Never
// written after construction; safe to read from any thread.
class ServiceTypeTable {
 public:
  enum ServiceTypes : int32_t {
    EVENT_CMD = 0,
    SCENARIO_LOAD = 1,
    SIM_PROC = 2,
    TL_INFO = 3,
    VEHICLE_SPEC = 4,
    NO_TYPE = 5,
  };

  ServiceTypeTable();

  // True for exactly the five names (whole string, case-sensitive).
  bool HasType(const std::string& name) const;
  // The name's value, or NO_TYPE for any other name.
  ServiceTypes GetType(const std::string& name) const;

 private:
  std::unordered_map<std::string, ServiceTypes> table;
};
