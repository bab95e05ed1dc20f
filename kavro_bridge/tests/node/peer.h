#pragma once

// A plain rcl peer for the node's tests and benchmark: its own context and node, and small RAII
// wrappers for a publisher, a subscription and a client that wait on rcl wait sets with
// deadlines. Types are resolved through the same registries the bridge uses.

#include <rcl/client.h>
#include <rcl/error_handling.h>
#include <rcl/graph.h>
#include <rcl/init.h>
#include <rcl/init_options.h>
#include <rcl/node.h>
#include <rcl/publisher.h>
#include <rcl/rcl.h>
#include <rcl/subscription.h>
#include <rcl/wait.h>
#include <rmw/qos_profiles.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "srv_types/service_types.h"
#include "types/message_buffer.h"
#include "types/message_types.h"

namespace node_test {

using Clock = std::chrono::steady_clock;

inline std::string rcl_error() {
  std::string text = rcl_get_error_string().str;
  rcl_reset_error();
  return text;
}

// An rcl context for the life of the object.
class Context {
 public:
  Context() {
    rcl_init_options_t options = rcl_get_zero_initialized_init_options();
    ok_ = rcl_init_options_init(&options, rcl_get_default_allocator()) == RCL_RET_OK &&
          rcl_init(0, nullptr, &options, &context_) == RCL_RET_OK;
    if (!ok_) error_ = rcl_error();
    if (rcl_init_options_fini(&options) != RCL_RET_OK) rcl_reset_error();
  }
  ~Context() {
    if (ok_ && rcl_shutdown(&context_) != RCL_RET_OK) rcl_reset_error();
    if (rcl_context_fini(&context_) != RCL_RET_OK) rcl_reset_error();
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  rcl_context_t* get() { return &context_; }

 private:
  rcl_context_t context_ = rcl_get_zero_initialized_context();
  bool ok_ = false;
  std::string error_;
};

// One message structure of a resolved type, owned by the codec library's MessageBuffer.
class MessageBlock : public MessageBuffer {
 public:
  explicit MessageBlock(const MessageType* type) : MessageBuffer(*type) {}
  void* get() { return data(); }
};

// A request or response structure of a resolved service type.
class ServiceBlock : public MessageBuffer {
 public:
  ServiceBlock(const ServiceType* type, bool request)
      : MessageBuffer(request ? type->request_size : type->response_size,
                      request ? type->request_init : type->response_init,
                      request ? type->request_fini : type->response_fini) {}
  void* get() { return data(); }
};

class Peer {
 public:
  Peer(rcl_context_t* context, const char* name) {
    rcl_node_options_t options = rcl_node_get_default_options();
    ok_ = rcl_node_init(&node_, name, "", context, &options) == RCL_RET_OK;
    if (!ok_) error_ = rcl_error();
  }
  ~Peer() {
    if (rcl_node_fini(&node_) != RCL_RET_OK) rcl_reset_error();
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  rcl_node_t* node() { return &node_; }

 private:
  rcl_node_t node_ = rcl_get_zero_initialized_node();
  bool ok_ = false;
  std::string error_;
};

class PeerPublisher {
 public:
  PeerPublisher(Peer& peer, const std::string& topic, const MessageType* type,
                const rmw_qos_profile_t& qos = rmw_qos_profile_default)
      : peer_(peer) {
    rcl_publisher_options_t options = rcl_publisher_get_default_options();
    options.qos = qos;
    ok_ = rcl_publisher_init(&pub_, peer.node(), type->type_support, topic.c_str(), &options) ==
          RCL_RET_OK;
    if (!ok_) rcl_reset_error();
  }
  ~PeerPublisher() {
    if (rcl_publisher_fini(&pub_, peer_.node()) != RCL_RET_OK) rcl_reset_error();
  }
  PeerPublisher(const PeerPublisher&) = delete;
  PeerPublisher& operator=(const PeerPublisher&) = delete;

  bool ok() const { return ok_; }
  bool publish(const void* message) {
    if (rcl_publish(&pub_, message, nullptr) == RCL_RET_OK) return true;
    rcl_reset_error();
    return false;
  }

 private:
  Peer& peer_;
  rcl_publisher_t pub_ = rcl_get_zero_initialized_publisher();
  bool ok_ = false;
};

class PeerSubscription {
 public:
  PeerSubscription(Peer& peer, rcl_context_t* context, const std::string& topic,
                   const MessageType* type, const rmw_qos_profile_t& qos = rmw_qos_profile_default)
      : peer_(peer) {
    rcl_subscription_options_t options = rcl_subscription_get_default_options();
    options.qos = qos;
    ok_ = rcl_subscription_init(&sub_, peer.node(), type->type_support, topic.c_str(), &options) ==
              RCL_RET_OK &&
          rcl_wait_set_init(&wait_set_, 1, 0, 0, 0, 0, 0, context, rcl_get_default_allocator()) ==
              RCL_RET_OK;
    if (!ok_) rcl_reset_error();
  }
  ~PeerSubscription() {
    if (rcl_wait_set_fini(&wait_set_) != RCL_RET_OK) rcl_reset_error();
    if (rcl_subscription_fini(&sub_, peer_.node()) != RCL_RET_OK) rcl_reset_error();
  }
  PeerSubscription(const PeerSubscription&) = delete;
  PeerSubscription& operator=(const PeerSubscription&) = delete;

  bool ok() const { return ok_; }
  rcl_subscription_t* get() { return &sub_; }

  // Takes one message into `message` (prepared by init), waiting until `deadline`.
  bool take(void* message, Clock::time_point deadline) {
    while (true) {
      if (rcl_take(&sub_, message, nullptr, nullptr) == RCL_RET_OK) return true;
      rcl_reset_error();
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      if (rcl_wait_set_clear(&wait_set_) != RCL_RET_OK ||
          rcl_wait_set_add_subscription(&wait_set_, &sub_, nullptr) != RCL_RET_OK) {
        rcl_reset_error();
        return false;
      }
      int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      if (rcl_wait(&wait_set_, ns) != RCL_RET_OK) rcl_reset_error();
    }
  }

 private:
  Peer& peer_;
  rcl_subscription_t sub_ = rcl_get_zero_initialized_subscription();
  rcl_wait_set_t wait_set_ = rcl_get_zero_initialized_wait_set();
  bool ok_ = false;
};

class PeerClient {
 public:
  // `reply_depth`: history of the reply reader when not 0. Every client of a service sees every
  // reply, so many clients answered together need more than the default.
  PeerClient(Peer& peer, rcl_context_t* context, const std::string& service,
             const ServiceType* type, size_t reply_depth = 0)
      : peer_(peer) {
    rcl_client_options_t options = rcl_client_get_default_options();
    if (reply_depth != 0) options.qos.depth = reply_depth;
    ok_ = rcl_client_init(&client_, peer.node(), type->type_support, service.c_str(), &options) ==
              RCL_RET_OK &&
          rcl_wait_set_init(&wait_set_, 0, 0, 0, 1, 0, 0, context, rcl_get_default_allocator()) ==
              RCL_RET_OK;
    if (!ok_) rcl_reset_error();
  }
  ~PeerClient() {
    if (rcl_wait_set_fini(&wait_set_) != RCL_RET_OK) rcl_reset_error();
    if (rcl_client_fini(&client_, peer_.node()) != RCL_RET_OK) rcl_reset_error();
  }
  PeerClient(const PeerClient&) = delete;
  PeerClient& operator=(const PeerClient&) = delete;

  bool ok() const { return ok_; }

  // Polls the graph until a server for the service is seen (discovery), or the deadline.
  bool wait_for_server(Clock::time_point deadline) {
    while (Clock::now() < deadline) {
      bool available = false;
      if (rcl_service_server_is_available(peer_.node(), &client_, &available) != RCL_RET_OK) {
        rcl_reset_error();
      }
      if (available) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Sends a request; returns its sequence number, or -1.
  int64_t send(const void* request) {
    int64_t sequence = -1;
    if (rcl_send_request(&client_, request, &sequence) != RCL_RET_OK) {
      rcl_reset_error();
      return -1;
    }
    return sequence;
  }

  // Takes one response, waiting until `deadline`; `sequence` receives the request it answers.
  bool take(void* response, int64_t* sequence, Clock::time_point deadline) {
    while (true) {
      rmw_request_id_t header{};
      if (rcl_take_response(&client_, &header, response) == RCL_RET_OK) {
        *sequence = header.sequence_number;
        return true;
      }
      rcl_reset_error();
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      if (rcl_wait_set_clear(&wait_set_) != RCL_RET_OK ||
          rcl_wait_set_add_client(&wait_set_, &client_, nullptr) != RCL_RET_OK) {
        rcl_reset_error();
        return false;
      }
      int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      if (rcl_wait(&wait_set_, ns) != RCL_RET_OK) rcl_reset_error();
    }
  }

 private:
  Peer& peer_;
  rcl_client_t client_ = rcl_get_zero_initialized_client();
  rcl_wait_set_t wait_set_ = rcl_get_zero_initialized_wait_set();
  bool ok_ = false;
};

// A topic or service name of this process. Other runs of these tests on the same machine (another
// build of the suite may share the DDS domain) then never see this run's endpoints.
inline std::string scoped(const std::string& name) {
  static const std::string prefix = "/run" + std::to_string(getpid());
  return prefix + name;
}

inline Clock::time_point deadline_in(int ms) {
  return Clock::now() + std::chrono::milliseconds(ms);
}

}  // namespace node_test
