/*
 * Resolves a service type name at run time to the type support handles, structure sizes and
 * init/fini functions of its request and response, by opening the defining package's shared
 * libraries. The lookup splits the name, tries the cache, then collects symbols from three
 * libraries and stores a record only when all of them were found. A separate fixed table maps a
 * few bare service names to enumerators and opens no library.
 */
#include "srv_types/service_types.h"

#include <dlfcn.h>
#include <rosidl_typesupport_introspection_c/message_introspection.h>
#include <rosidl_typesupport_introspection_c/service_introspection.h>

namespace {

using ServiceHandleFunction = const rosidl_service_type_support_t* (*)();

}  // namespace

// A null `open` selects dlopen; any other function takes its place for every library loaded here.
ServiceTypes::ServiceTypes(type_loading::OpenFunction open) : open_(open ? open : &dlopen) {}

void ServiceTypes::unload_lib(void* handle) { type_loading::CloseLibrary(handle); }

void* ServiceTypes::getsym(void* handle, const std::string& symbol) {
  return type_loading::FindSymbol(handle, symbol);
}

// get calls this with `mutex` held, which guards `libraries` too.
void* ServiceTypes::load_lib(const std::string& base_name) {
  return type_loading::LoadLibrary(libraries, open_, base_name);
}

// Null at the first missing piece; no record is stored then, so a later call goes through the
// lookup again.
const ServiceType* ServiceTypes::get(const std::string& name) {
  type_loading::TypeName parts;
  if (!type_loading::SplitTypeName(name, type_loading::TypeKind::kService, &parts)) {
    return nullptr;
  }
  const std::string& package = parts.package;
  // Built from the split parts: package "std_srvs", folder "srv" and type "Trigger" give the key
  // "std_srvs/srv/Trigger" and, below, the symbol suffix "std_srvs__srv__Trigger".
  const std::string key = package + "/" + parts.folder + "/" + parts.type;
  // Held across the loading as well, so two threads asking for the same new type cannot both build
  // it; a slow load delays other callers.
  std::lock_guard<std::mutex> lock(mutex);
  auto found = types.find(key);
  if (found != types.end()) return &found->second;
  const std::string qualified = package + "__" + parts.folder + "__" + parts.type;

  void* typesupport = load_lib(package + "__rosidl_typesupport_c");
  if (typesupport == nullptr) return nullptr;
  auto type_support_function = reinterpret_cast<ServiceHandleFunction>(
      getsym(typesupport, "rosidl_typesupport_c__get_service_type_support_handle__" + qualified));
  if (type_support_function == nullptr) return nullptr;

  void* introspection_lib = load_lib(package + "__rosidl_typesupport_introspection_c");
  if (introspection_lib == nullptr) return nullptr;
  auto introspection_function = reinterpret_cast<ServiceHandleFunction>(
      getsym(introspection_lib,
             "rosidl_typesupport_introspection_c__get_service_type_support_handle__" + qualified));
  if (introspection_function == nullptr) return nullptr;

  void* generator = load_lib(package + "__rosidl_generator_c");
  if (generator == nullptr) return nullptr;
  auto request_init =
      reinterpret_cast<bool (*)(void*)>(getsym(generator, qualified + "_Request__init"));
  if (request_init == nullptr) return nullptr;
  auto request_fini =
      reinterpret_cast<void (*)(void*)>(getsym(generator, qualified + "_Request__fini"));
  if (request_fini == nullptr) return nullptr;
  auto response_init =
      reinterpret_cast<bool (*)(void*)>(getsym(generator, qualified + "_Response__init"));
  if (response_init == nullptr) return nullptr;
  auto response_fini =
      reinterpret_cast<void (*)(void*)>(getsym(generator, qualified + "_Response__fini"));
  if (response_fini == nullptr) return nullptr;

  const rosidl_service_type_support_t* type_support = type_support_function();
  const rosidl_service_type_support_t* introspection = introspection_function();
  // `data` is checked before the cast because the member tables, and so the structure sizes, are
  // read through it.
  if (type_support == nullptr || introspection == nullptr || introspection->data == nullptr) {
    return nullptr;
  }
  const auto* members =
      static_cast<const rosidl_typesupport_introspection_c__ServiceMembers*>(introspection->data);
  if (members->request_members_ == nullptr || members->response_members_ == nullptr) {
    return nullptr;
  }

  ServiceType record{type_support,
                     introspection,
                     members->request_members_->size_of_,
                     members->response_members_->size_of_,
                     request_init,
                     request_fini,
                     response_init,
                     response_fini};
  // The key is still absent, as the lock was held since the find, so this inserts and returns the
  // stored copy's address, not the local's.
  return &types.emplace(key, record).first->second;
}

ServiceTypeTable::ServiceTypeTable()
    : table{{"KavroEventCmdSrv", EVENT_CMD},
            {"KavroScenarioLoadSrv", SCENARIO_LOAD},
            {"KavroSimProcSrv", SIM_PROC},
            {"KavroTLInfoSrv", TL_INFO},
            {"KavroVehicleSpecSrv", VEHICLE_SPEC}} {}

// Matches the whole name exactly: "KavroSimProcSrv" is found, a package-qualified form is not.
bool ServiceTypeTable::HasType(const std::string& name) const { return table.count(name) != 0; }

ServiceTypeTable::ServiceTypes ServiceTypeTable::GetType(const std::string& name) const {
  auto found = table.find(name);
  return found == table.end() ? NO_TYPE : found->second;
}
