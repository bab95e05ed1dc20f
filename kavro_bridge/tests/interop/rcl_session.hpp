// One rcl context and node, owned for a test or benchmark, plus a bounded wait for one entity.
#ifndef KAVRO_TESTS_INTEROP_RCL_SESSION_HPP_
#define KAVRO_TESTS_INTEROP_RCL_SESSION_HPP_

#include <cstdint>
#include <memory>
#include <string>

#include "rcl/graph.h"
#include "rcl/rcl.h"
#include "rcl_handles/handles.h"

namespace interop {

class RclSession {
 public:
  explicit RclSession(const char* node_name)
      : node_(rcl_handles::MakeNodeInOwnContext(node_name, "", &error_)) {}
  RclSession(const RclSession&) = delete;
  RclSession& operator=(const RclSession&) = delete;

  bool ok() const { return node_ != nullptr; }
  const std::string& error() const { return error_; }
  rcl_node_t* node() { return node_ ? node_->get() : nullptr; }
  rcl_context_t* context() { return node_ ? node_->context().get() : nullptr; }
  const std::shared_ptr<rcl_handles::Node>& handle() const { return node_; }

  // Waits up to `timeout_ns` until the subscription, client or service (exactly one non-null)
  // has something to take.
  bool wait_for(const rcl_subscription_t* sub, const rcl_client_t* client,
                const rcl_service_t* service, int64_t timeout_ns) {
    rcl_handles::WaitSet::Capacity capacity;
    capacity.subscriptions = sub ? 1 : 0;
    capacity.clients = client ? 1 : 0;
    capacity.services = service ? 1 : 0;
    std::string error;
    auto set =
        rcl_handles::WaitSet::Make(node_->context(), capacity, rcl_get_default_allocator(), &error);
    return set && set->WaitForOne(sub, client, service, timeout_ns, &error) && set->Fini(&error);
  }

 private:
  std::string error_;
  std::shared_ptr<rcl_handles::Node> node_;
};

}  // namespace interop

#endif  // KAVRO_TESTS_INTEROP_RCL_SESSION_HPP_
