// One rcl context and node, owned for a test or benchmark, plus a bounded wait for one entity.
#ifndef KAVRO_TESTS_INTEROP_RCL_SESSION_HPP_
#define KAVRO_TESTS_INTEROP_RCL_SESSION_HPP_

#include <cstdint>
#include <cstdio>

#include "rcl/error_handling.h"
#include "rcl/graph.h"
#include "rcl/rcl.h"

namespace interop {

class RclSession {
 public:
  explicit RclSession(const char* node_name) {
    options_ = rcl_get_zero_initialized_init_options();
    context_ = rcl_get_zero_initialized_context();
    node_ = rcl_get_zero_initialized_node();
    if (rcl_init_options_init(&options_, rcl_get_default_allocator()) != RCL_RET_OK) return;
    if (rcl_init(0, nullptr, &options_, &context_) != RCL_RET_OK) return;
    const rcl_node_options_t node_options = rcl_node_get_default_options();
    ok_ = rcl_node_init(&node_, node_name, "", &context_, &node_options) == RCL_RET_OK;
  }
  ~RclSession() {
    if (rcl_node_is_valid(&node_) && rcl_node_fini(&node_) != RCL_RET_OK) {
      std::fprintf(stderr, "rcl session: node fini failed\n");
    }
    // Teardown goes on past a failed step so that every handle gets its release.
    rcl_ret_t rc = RCL_RET_OK;
    if (rcl_context_is_valid(&context_)) rc |= rcl_shutdown(&context_);
    rc |= rcl_context_fini(&context_);
    rc |= rcl_init_options_fini(&options_);
    if (rc != RCL_RET_OK) std::fprintf(stderr, "rcl session: teardown reported an error\n");
  }
  RclSession(const RclSession&) = delete;
  RclSession& operator=(const RclSession&) = delete;

  bool ok() const { return ok_; }
  rcl_node_t* node() { return &node_; }
  rcl_context_t* context() { return &context_; }

  // Waits up to `timeout_ns` until the subscription, client or service (exactly one non-null)
  // has something to take.
  bool wait_for(const rcl_subscription_t* sub, const rcl_client_t* client,
                const rcl_service_t* service, int64_t timeout_ns) {
    rcl_wait_set_t ws = rcl_get_zero_initialized_wait_set();
    if (rcl_wait_set_init(&ws, sub ? 1 : 0, 0, 0, client ? 1 : 0, service ? 1 : 0, 0, &context_,
                          rcl_get_default_allocator()) != RCL_RET_OK) {
      return false;
    }
    bool added = true;
    if (sub) added = rcl_wait_set_add_subscription(&ws, sub, nullptr) == RCL_RET_OK;
    if (client) added = rcl_wait_set_add_client(&ws, client, nullptr) == RCL_RET_OK;
    if (service) added = rcl_wait_set_add_service(&ws, service, nullptr) == RCL_RET_OK;
    const bool ready = added && rcl_wait(&ws, timeout_ns) == RCL_RET_OK;
    return rcl_wait_set_fini(&ws) == RCL_RET_OK && ready;
  }

 private:
  rcl_init_options_t options_;
  rcl_context_t context_;
  rcl_node_t node_;
  bool ok_ = false;
};

}  // namespace interop

#endif  // KAVRO_TESTS_INTEROP_RCL_SESSION_HPP_
