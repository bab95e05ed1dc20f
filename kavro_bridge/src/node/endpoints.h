#pragma once

#include <rcl/error_handling.h>
#include <rcl/node.h>
#include <rcl/service.h>
#include <rcl/subscription.h>
#include <rcl/wait.h>

#include <rmw/qos_profiles.h>

#include <set>
#include <string>

#include "srv_types/service_types.h"
#include "types/message_types.h"

// The node's subscriptions and service servers, and what the generic worker (worker.h) needs
// to know of each kind to wait on it. A record owns its rcl handle from a successful init to
// the worker's finalisation of it; it never owns its type record (the registries keep those).

struct Subscriber {
  rcl_subscription_t sub;
  const MessageType* type;
  std::string topic;
  std::string type_name;
  rmw_qos_profile_t qos = rmw_qos_profile_default;  // what `sub` was made with
  bool fixed_qos = false;  // overridden or tf_static: does not adapt to its publishers
  std::set<std::string> mismatches;  // QoS mismatches reported and still there
};

struct ServiceProvider {
  rcl_service_t service;
  const ServiceType* type;
  std::string name;
  std::string type_name;
};

struct SubscriptionKind {
  using Record = Subscriber;
  static constexpr const char* kWhat = "Subscription";
  static const std::string& name(const Record& record) { return record.topic; }
  static rcl_ret_t init_wait_set(rcl_wait_set_t* set, size_t count, size_t guards,
                                 rcl_context_t* context, rcl_allocator_t allocator) {
    return rcl_wait_set_init(set, count, guards, 0, 0, 0, 0, context, allocator);
  }
  static rcl_ret_t add(rcl_wait_set_t* set, const Record& record, size_t* slot) {
    return rcl_wait_set_add_subscription(set, &record.sub, slot);
  }
  static bool ready(const rcl_wait_set_t& set, size_t slot) {
    return set.subscriptions[slot] != nullptr;
  }
  static rcl_ret_t fini(Record* record, rcl_node_t* node) {
    return rcl_subscription_fini(&record->sub, node);
  }
};

struct ServiceKind {
  using Record = ServiceProvider;
  static constexpr const char* kWhat = "Service";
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
