#pragma once

#include <rcl/subscription.h>
#include <rmw/qos_profiles.h>

#include <chrono>
#include <memory>
#include <string>

#include "codec/message_types.h"
#include "message.h"
#include "node/forwarded.h"
#include "rcl_handles/handles.h"
#include "srv_types/service_types.h"

// The node's subscriptions and service servers, and what the generic worker (worker.h) needs
// to know of each kind to wait on it. A record owns its rcl handle (rcl_handles), which the
// worker finalises when it stops; it never owns its type record (the registries keep those).

struct Subscriber {
  std::unique_ptr<rcl_handles::Subscription> sub;
  const MessageType* type;
  std::string topic;
  std::string type_name;
  rmw_qos_profile_t qos = rmw_qos_profile_default;  // what `sub` was made with
  bool fixed_qos = false;  // overridden or tf_static: does not adapt to its publishers
  ForwardedLog forwarded;  // what it forwarded, so that a re-made one does not again
};

// The options of every subscription of the node, with `qos`.
inline rcl_subscription_options_t SubscriptionOptions(const rmw_qos_profile_t& qos) {
  rcl_subscription_options_t options = rcl_subscription_get_default_options();
  options.qos = qos;
  // What the bridge publishes itself comes from the simulator: never send it back there.
  options.rmw_subscription_options.ignore_local_publications = true;
  return options;
}

struct ServiceProvider {
  std::unique_ptr<rcl_handles::Service> service;
  const ServiceType* type;
  std::string name;
  std::string type_name;
  // How long its requests wait for the simulator's reply (ServiceCalls::ReplyBound).
  std::chrono::milliseconds reply_bound{kServiceReplyBound};
};

struct SubscriptionKind {
  using Record = Subscriber;
  static constexpr const char* kWhat = "Subscription";
  static const std::string& name(const Record& record) { return record.topic; }
  static rcl_handles::WaitSet::Capacity capacity(size_t count, size_t guards) {
    rcl_handles::WaitSet::Capacity capacity;
    capacity.subscriptions = count;
    capacity.guard_conditions = guards;
    return capacity;
  }
  static rcl_ret_t add(rcl_wait_set_t* set, const Record& record, size_t* slot) {
    return rcl_wait_set_add_subscription(set, record.sub->get(), slot);
  }
  static bool ready(const rcl_wait_set_t& set, size_t slot) {
    return set.subscriptions[slot] != nullptr;
  }
  static bool fini(Record* record, std::string* error) { return record->sub->Fini(error); }
};

struct ServiceKind {
  using Record = ServiceProvider;
  static constexpr const char* kWhat = "Service";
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
