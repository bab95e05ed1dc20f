#pragma once

// A plain rcl peer for the node's tests and benchmark: its own context and node, and a publisher,
// a subscription and a client that wait on rcl wait sets with deadlines, all owned through the
// bridge's rcl handle owners. Types are resolved through the same registries the bridge uses.

#include <rcl/error_handling.h>
#include <rcl/graph.h>
#include <rcl/rcl.h>
#include <rmw/qos_profiles.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec/message_buffer.h"
#include "codec/message_types.h"
#include "rcl_handles/handles.h"
#include "srv_types/service_types.h"

namespace node_test {

using Clock = std::chrono::steady_clock;

// An rcl context for the life of the object.
class Context {
 public:
  Context()
      : owner_(rcl_handles::Context::Init(0, nullptr, rcl_get_default_allocator(), &error_)) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool ok() const { return owner_ != nullptr; }
  const std::string& error() const { return error_; }
  rcl_context_t* get() { return owner_ ? owner_->get() : nullptr; }

 private:
  std::string error_;
  std::shared_ptr<rcl_handles::Context> owner_;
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

// A node in a context the caller keeps (borrowed: it must outlive the peer and its endpoints).
class Peer {
 public:
  Peer(rcl_context_t* context, const char* name)
      : node_(rcl_handles::Node::Make(context, name, "", &error_)) {}
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool ok() const { return node_ != nullptr; }
  const std::string& error() const { return error_; }
  rcl_node_t* node() { return node_ ? node_->get() : nullptr; }
  const std::shared_ptr<rcl_handles::Node>& handle() const { return node_; }

 private:
  std::string error_;
  std::shared_ptr<rcl_handles::Node> node_;
};

// Waits on `set` for its one entity until `deadline`, retaking with `take` until it succeeds.
template <typename Take, typename Add>
bool take_until(rcl_wait_set_t* set, Clock::time_point deadline, Take take, Add add) {
  while (true) {
    if (take()) return true;
    rcl_reset_error();
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    if (rcl_wait_set_clear(set) != RCL_RET_OK || add() != RCL_RET_OK) {
      rcl_reset_error();
      return false;
    }
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    if (rcl_wait(set, ns) != RCL_RET_OK) rcl_reset_error();
  }
}

// A wait set with room for one subscription or one client.
inline std::unique_ptr<rcl_handles::WaitSet> one_entity_set(rcl_context_t* context,
                                                            bool subscription) {
  rcl_handles::WaitSet::Capacity capacity;
  (subscription ? capacity.subscriptions : capacity.clients) = 1;
  std::string error;
  return rcl_handles::WaitSet::Make(context, capacity, rcl_get_default_allocator(), &error);
}

class PeerPublisher {
 public:
  PeerPublisher(Peer& peer, const std::string& topic, const MessageType* type,
                const rmw_qos_profile_t& qos = rmw_qos_profile_default) {
    rcl_publisher_options_t options = rcl_publisher_get_default_options();
    options.qos = qos;
    std::string error;
    pub_ = rcl_handles::Publisher::Make(peer.handle(), type->type_support, topic, &error, &options);
  }

  bool ok() const { return pub_ != nullptr; }
  rcl_publisher_t* get() { return pub_->get(); }
  bool publish(const void* message) {
    if (rcl_publish(pub_->get(), message, nullptr) == RCL_RET_OK) return true;
    rcl_reset_error();
    return false;
  }

 private:
  std::unique_ptr<rcl_handles::Publisher> pub_;
};

class PeerSubscription {
 public:
  PeerSubscription(Peer& peer, rcl_context_t* context, const std::string& topic,
                   const MessageType* type,
                   const rmw_qos_profile_t& qos = rmw_qos_profile_default) {
    rcl_subscription_options_t options = rcl_subscription_get_default_options();
    options.qos = qos;
    std::string error;
    sub_ =
        rcl_handles::Subscription::Make(peer.handle(), type->type_support, topic, &error, &options);
    wait_set_ = one_entity_set(context, true);
  }

  bool ok() const { return sub_ && wait_set_; }
  rcl_subscription_t* get() { return sub_->get(); }

  // Takes one message into `message` (prepared by init), waiting until `deadline`.
  bool take(void* message, Clock::time_point deadline) {
    return take_until(
        wait_set_->get(), deadline,
        [&] { return rcl_take(sub_->get(), message, nullptr, nullptr) == RCL_RET_OK; },
        [&] { return rcl_wait_set_add_subscription(wait_set_->get(), sub_->get(), nullptr); });
  }

 private:
  std::unique_ptr<rcl_handles::Subscription> sub_;
  std::unique_ptr<rcl_handles::WaitSet> wait_set_;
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
    std::string error;
    client_ =
        rcl_handles::Client::Make(peer.handle(), type->type_support, service, &error, &options);
    wait_set_ = one_entity_set(context, false);
  }

  bool ok() const { return client_ && wait_set_; }

  // Whether the graph shows a server for the service now.
  bool available() {
    bool available = false;
    if (rcl_service_server_is_available(peer_.node(), client_->get(), &available) != RCL_RET_OK) {
      rcl_reset_error();
    }
    return available;
  }

  // Polls the graph until a server for the service is seen (discovery), or the deadline.
  bool wait_for_server(Clock::time_point deadline) {
    while (Clock::now() < deadline) {
      if (available()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Sends a request; returns its sequence number, or -1.
  int64_t send(const void* request) {
    int64_t sequence = -1;
    if (rcl_send_request(client_->get(), request, &sequence) != RCL_RET_OK) {
      rcl_reset_error();
      return -1;
    }
    return sequence;
  }

  // Takes one response, waiting until `deadline`; `sequence` receives the request it answers.
  bool take(void* response, int64_t* sequence, Clock::time_point deadline) {
    return take_until(
        wait_set_->get(), deadline,
        [&] {
          rmw_request_id_t header{};
          if (rcl_take_response(client_->get(), &header, response) != RCL_RET_OK) return false;
          *sequence = header.sequence_number;
          return true;
        },
        [&] { return rcl_wait_set_add_client(wait_set_->get(), client_->get(), nullptr); });
  }

 private:
  Peer& peer_;
  std::unique_ptr<rcl_handles::Client> client_;
  std::unique_ptr<rcl_handles::WaitSet> wait_set_;
};

// A topic or service name of this process. Other runs of these tests on the same machine (another
// build of the suite may share the DDS domain) then never see this run's endpoints.
inline std::string scoped(const std::string& name) {
  static const std::string prefix = "/run" + std::to_string(getpid());
  return prefix + name;
}

// Encoded bytes as the link hands them to the node (Node::Publish).
inline std::string wire(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

inline Clock::time_point deadline_in(int ms) {
  return Clock::now() + std::chrono::milliseconds(ms);
}

}  // namespace node_test
