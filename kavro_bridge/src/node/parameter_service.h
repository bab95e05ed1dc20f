#pragma once

#include <rcl/wait.h>
#include <rcutils/allocator.h>

#include <functional>
#include <memory>
#include <string>

#include "node/parameters.h"
#include "node/worker.h"
#include "rcl_handles/handles.h"

// The node's parameter services, read-only: <node>/list_parameters, get_parameters,
// get_parameter_types, describe_parameters, set_parameters and set_parameters_atomically, as every
// ROS 2 node has them, so that `ros2 param list|get|describe|dump` show the bridge's parameters.
// Every set request is refused with kReadOnlyReason. Unknown names get a value and a type of
// PARAMETER_NOT_SET in their place (as rclpy answers), so a reply stays aligned with its request.

// One service of the six; the worker (worker.h) takes its requests and answers them.
struct ParameterServer {
  std::unique_ptr<rcl_handles::Service> service;
  std::string name;
  std::function<void(ParameterServer&)> serve;  // takes every waiting request and answers it
};

struct ParameterServiceKind {
  using Record = ParameterServer;
  static constexpr const char* kWhat = "Parameter service";
  static const std::string& name(const Record& record) { return record.name; }
  static rcl_handles::WaitSet::Capacity capacity(size_t count, size_t guards) {
    rcl_handles::WaitSet::Capacity capacity;
    capacity.services = count;
    capacity.guard_conditions = guards;
    return capacity;
  }
  static rcl_ret_t add(rcl_wait_set_t* set, const Record& record, size_t* slot) {
    return rcl_wait_set_add_service(set, record.service->get(), slot);
  }
  static bool ready(const rcl_wait_set_t& set, size_t slot) {
    return set.services[slot] != nullptr;
  }
  static bool fini(Record* record, std::string* error) { return record->service->Fini(error); }
};

// Threads: Start, RequestStop and Stop come from the node's owner, one at a time; the services
// are created, served and (by Stop, after the thread has ended) finalised on the worker's terms.
// `parameters_` is written by Start before the worker starts and only read by the worker after.
class ParameterService {
 public:
  static constexpr const char* kReadOnlyReason =
      "parameters of kavro_bridge are read-only; pass them with -p or --params-file at start";

  // `context` and `allocator` are borrowed and must outlive the service.
  ParameterService(rcl_context_t* context, rcutils_allocator_t* allocator);

  // Creates the six services under the fully qualified name of `node` (each keeps it alive) and
  // answers from `parameters` until Stop. Only when not started.
  void Start(const std::shared_ptr<rcl_handles::Node>& node, Parameters parameters);
  // Lets the worker end without waiting for it.
  void RequestStop();
  // Ends the worker and finalises the services. Idempotent.
  void Stop();

  // Services that exist now (tests).
  size_t Size() { return worker_.Size(); }

 private:
  template <typename Srv>
  void Add(const std::shared_ptr<rcl_handles::Node>& node, const std::string& node_name);

  Parameters parameters_;
  Worker<ParameterServiceKind> worker_;
};
