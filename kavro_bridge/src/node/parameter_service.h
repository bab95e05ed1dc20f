#pragma once

#include <rcl/node.h>
#include <rcl/service.h>
#include <rcl/wait.h>
#include <rcutils/allocator.h>

#include <functional>
#include <string>

#include "node/parameters.h"
#include "node/worker.h"

// The node's parameter services, read-only: <node>/list_parameters, get_parameters,
// get_parameter_types, describe_parameters, set_parameters and set_parameters_atomically, as every
// ROS 2 node has them, so that `ros2 param list|get|describe|dump` show the bridge's parameters.
// Every set request is refused with kReadOnlyReason. Unknown names get a value and a type of
// PARAMETER_NOT_SET in their place (as rclpy answers), so a reply stays aligned with its request.

// One service of the six; the worker (worker.h) takes its requests and answers them.
struct ParameterServer {
  rcl_service_t service;
  std::string name;
  std::function<void(ParameterServer&)> serve;  // takes every waiting request and answers it
};

struct ParameterServiceKind {
  using Record = ParameterServer;
  static constexpr const char* kWhat = "Parameter service";
  static const std::string& name(const Record& record) { return record.name; }
  static rcl_ret_t init_wait_set(rcl_wait_set_t* set, size_t count, size_t guards,
                                 rcl_context_t* context, rcl_allocator_t allocator) {
    return rcl_wait_set_init(set, 0, guards, 0, 0, count, 0, context, allocator);
  }
  static rcl_ret_t add(rcl_wait_set_t* set, const Record& record, size_t* slot) {
    return rcl_wait_set_add_service(set, &record.service, slot);
  }
  static bool ready(const rcl_wait_set_t& set, size_t slot) {
    return set.services[slot] != nullptr;
  }
  static rcl_ret_t fini(Record* record, rcl_node_t* node) {
    return rcl_service_fini(&record->service, node);
  }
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

  // Creates the six services under the fully qualified name of `node` (initialised; it must
  // outlive Stop) and answers from `parameters` until Stop. Only when not started.
  void Start(rcl_node_t* node, Parameters parameters);
  // Lets the worker end without waiting for it.
  void RequestStop();
  // Ends the worker and finalises the services on `node`. Idempotent.
  void Stop(rcl_node_t* node);

  // Services that exist now (tests).
  size_t Size() { return worker_.Size(); }

 private:
  template <typename Srv>
  void Add(rcl_node_t* node, const std::string& node_name);

  Parameters parameters_;
  Worker<ParameterServiceKind> worker_;
};
