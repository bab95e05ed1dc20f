#pragma once

// Owners of rcl handles, in the manner of rclcpp: each is made by a factory that returns the
// owner, or null with rcl's reason in `error` (the bare rcl text, reset; callers say what they
// were doing), and finalises its handle once, in its destructor or earlier by Fini. A failed
// release in a destructor is reported once through the release reporter (SetReleaseReporter),
// the rcl error is reset, and nothing throws.
//
// Lifetime: a node keeps its context alive, and an endpoint its node (shared ownership), so a
// handle is always finalised before what it was made on, whatever order the owners are dropped
// in. A context given as a bare rcl_context_t* is borrowed instead and must outlive its users.
//
// Threading: an owner is no more thread-safe than the rcl handle it holds (rcl's headers say
// which calls may overlap). Making and dropping owners of one node from several threads is safe
// as far as the shared counts go; the rcl calls themselves follow rcl's rules. The reporter may
// be called from any thread that drops an owner.

#include <rcl/client.h>
#include <rcl/context.h>
#include <rcl/guard_condition.h>
#include <rcl/init.h>
#include <rcl/node.h>
#include <rcl/publisher.h>
#include <rcl/service.h>
#include <rcl/subscription.h>
#include <rcl/wait.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace rcl_handles {

// The rcl error text of the failure just seen, and resets it, so that the next failure on this
// thread does not find a stale message. "no further detail" when rcl set none.
std::string TakeError();

// Receives one line per release that failed in a destructor. Process-wide; the default writes
// the line to stderr. Null restores the default. The bridge points it at its console.
using ReleaseReporter = void (*)(const std::string& line);
void SetReleaseReporter(ReleaseReporter reporter);

// One rcl context, from rcl_init to rcl_shutdown and rcl_context_fini.
class Context : public std::enable_shared_from_this<Context> {
 public:
  // rcl_init with the whole argument vector (rcl takes the ROS 2 arguments among them). On
  // failure: null, rcl's reason in `error` and rcl's return code in `ret` (when given).
  static std::shared_ptr<Context> Init(int argc, const char* const* argv, rcl_allocator_t allocator,
                                       std::string* error, rcl_ret_t* ret = nullptr);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  rcl_context_t* get() { return &handle_; }

 private:
  Context() = default;
  rcl_context_t handle_ = rcl_get_zero_initialized_context();
};

// The context a node, guard condition or wait set is made in: an owner, kept alive by it, or a
// bare handle, borrowed.
class ContextRef {
 public:
  ContextRef(std::shared_ptr<Context> owner)  // NOLINT: implicit, as a shared_ptr converts
      : owner_(std::move(owner)), handle_(owner_ ? owner_->get() : nullptr) {}
  ContextRef(rcl_context_t* borrowed) : handle_(borrowed) {}  // NOLINT: likewise
  rcl_context_t* get() const { return handle_; }

 private:
  std::shared_ptr<Context> owner_;
  rcl_context_t* handle_;
};

// One rcl node. Fini refuses while endpoints made on it still exist.
class Node : public std::enable_shared_from_this<Node> {
 public:
  // `options` null: rcl's defaults.
  static std::shared_ptr<Node> Make(ContextRef context, const std::string& name,
                                    const std::string& name_space, std::string* error,
                                    const rcl_node_options_t* options = nullptr);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Finalises the node now; false, with the reason, when that failed or endpoints made on it
  // still hold it (it is then kept, and finalised when the last of them goes). Idempotent.
  bool Fini(std::string* error);
  rcl_node_t* get() { return &handle_; }
  const std::string& name() const { return name_; }
  // The context the node was made in, for the wait sets and guard conditions that serve it.
  const ContextRef& context() const { return context_; }
  // Held by every Endpoint around its rcl init and fini. rcl does not let endpoints of one node
  // be made or finalised at the same time (Jazzy's rcl registers each endpoint's types in a
  // per-node cache that is not locked), while a node may serve several threads that each make
  // their own endpoints.
  std::mutex& endpoint_mutex() { return endpoint_mutex_; }

 private:
  explicit Node(ContextRef context) : context_(std::move(context)) {}
  ContextRef context_;
  std::mutex endpoint_mutex_;
  rcl_node_t handle_ = rcl_get_zero_initialized_node();
  std::string name_;
  bool live_ = false;
};

// A node in a context of its own, made with no arguments (the environment selects the domain):
// what a peer or tool that is one node needs. On failure null, with the step that failed and
// rcl's reason in `error`.
std::shared_ptr<Node> MakeNodeInOwnContext(const std::string& name, const std::string& name_space,
                                           std::string* error);

// What the four endpoint owners share: the node they keep, their name, and Fini.
template <typename Traits>
class Endpoint {
 public:
  using Handle = typename Traits::Handle;
  using Options = typename Traits::Options;
  using TypeSupport = typename Traits::TypeSupport;

  // rcl_<kind>_init on `node` (null: fails with rcl's reason); `options` null: rcl's defaults.
  static std::unique_ptr<Endpoint> Make(std::shared_ptr<Node> node, const TypeSupport* type,
                                        const std::string& name, std::string* error,
                                        const Options* options = nullptr);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Finalises the endpoint now; false, with the reason, when that failed (the handle is given
  // up either way: rcl leaves a failed fini's handle unusable). Idempotent.
  bool Fini(std::string* error);
  Handle* get() { return &handle_; }
  const Handle* get() const { return &handle_; }
  rcl_node_t* node() { return node_ ? node_->get() : nullptr; }
  // The name as given to Make (rcl's get_*_name gives it resolved).
  const std::string& name() const { return name_; }

 private:
  // The node's endpoint mutex, held (nothing to hold without a node).
  std::unique_lock<std::mutex> LockNode() {
    return node_ ? std::unique_lock<std::mutex>(node_->endpoint_mutex())
                 : std::unique_lock<std::mutex>();
  }
  Endpoint(std::shared_ptr<Node> node, std::string name)
      : node_(std::move(node)), name_(std::move(name)) {}
  std::shared_ptr<Node> node_;
  std::string name_;
  Handle handle_ = Traits::zero();
  bool live_ = false;
};

struct PublisherTraits {
  using Handle = rcl_publisher_t;
  using Options = rcl_publisher_options_t;
  using TypeSupport = rosidl_message_type_support_t;
  static constexpr const char* kWhat = "publisher";
  static Handle zero() { return rcl_get_zero_initialized_publisher(); }
  static Options defaults() { return rcl_publisher_get_default_options(); }
  static rcl_ret_t init(Handle* h, rcl_node_t* n, const TypeSupport* t, const char* name,
                        const Options* o) {
    return rcl_publisher_init(h, n, t, name, o);
  }
  static rcl_ret_t fini(Handle* h, rcl_node_t* n) { return rcl_publisher_fini(h, n); }
};

struct SubscriptionTraits {
  using Handle = rcl_subscription_t;
  using Options = rcl_subscription_options_t;
  using TypeSupport = rosidl_message_type_support_t;
  static constexpr const char* kWhat = "subscription";
  static Handle zero() { return rcl_get_zero_initialized_subscription(); }
  static Options defaults() { return rcl_subscription_get_default_options(); }
  static rcl_ret_t init(Handle* h, rcl_node_t* n, const TypeSupport* t, const char* name,
                        const Options* o) {
    return rcl_subscription_init(h, n, t, name, o);
  }
  static rcl_ret_t fini(Handle* h, rcl_node_t* n) { return rcl_subscription_fini(h, n); }
};

struct ServiceTraits {
  using Handle = rcl_service_t;
  using Options = rcl_service_options_t;
  using TypeSupport = rosidl_service_type_support_t;
  static constexpr const char* kWhat = "service";
  static Handle zero() { return rcl_get_zero_initialized_service(); }
  static Options defaults() { return rcl_service_get_default_options(); }
  static rcl_ret_t init(Handle* h, rcl_node_t* n, const TypeSupport* t, const char* name,
                        const Options* o) {
    return rcl_service_init(h, n, t, name, o);
  }
  static rcl_ret_t fini(Handle* h, rcl_node_t* n) { return rcl_service_fini(h, n); }
};

struct ClientTraits {
  using Handle = rcl_client_t;
  using Options = rcl_client_options_t;
  using TypeSupport = rosidl_service_type_support_t;
  static constexpr const char* kWhat = "client";
  static Handle zero() { return rcl_get_zero_initialized_client(); }
  static Options defaults() { return rcl_client_get_default_options(); }
  static rcl_ret_t init(Handle* h, rcl_node_t* n, const TypeSupport* t, const char* name,
                        const Options* o) {
    return rcl_client_init(h, n, t, name, o);
  }
  static rcl_ret_t fini(Handle* h, rcl_node_t* n) { return rcl_client_fini(h, n); }
};

using Publisher = Endpoint<PublisherTraits>;
using Subscription = Endpoint<SubscriptionTraits>;
using Service = Endpoint<ServiceTraits>;
using Client = Endpoint<ClientTraits>;

extern template class Endpoint<PublisherTraits>;
extern template class Endpoint<SubscriptionTraits>;
extern template class Endpoint<ServiceTraits>;
extern template class Endpoint<ClientTraits>;

// rcl_send_response, sent again while the middleware answers RCL_RET_TIMEOUT ("a response reader
// is not ready yet") until `give_up`. On Fast DDS a server learns of a caller's response reader
// on its own, after it has the request: each attempt waits up to the writer's blocking time
// (100 ms) for that reader, and a reply given up then never reaches the caller, which waits for
// ever (one `ros2 param get` of twenty at once in 1 run of 3; answered once the reader was there,
// about 0.5 s after the request, in 5 runs of 6). The caller sets one `give_up` for replies
// that come together, so that readers which never come cost that time once, not once each.
// RCL_RET_OK, or the last attempt's code with rcl's error set.
rcl_ret_t SendResponse(const rcl_service_t* service, rmw_request_id_t* header, void* response,
                       std::chrono::steady_clock::time_point give_up);

// One rcl guard condition.
class GuardCondition {
 public:
  static std::unique_ptr<GuardCondition> Make(ContextRef context, std::string* error);
  ~GuardCondition();
  GuardCondition(const GuardCondition&) = delete;
  GuardCondition& operator=(const GuardCondition&) = delete;

  bool Fini(std::string* error);  // as Endpoint::Fini
  rcl_guard_condition_t* get() { return &handle_; }

 private:
  explicit GuardCondition(ContextRef context) : context_(std::move(context)) {}
  ContextRef context_;
  rcl_guard_condition_t handle_ = rcl_get_zero_initialized_guard_condition();
  bool live_ = false;
};

// One rcl wait set of fixed capacity.
class WaitSet {
 public:
  struct Capacity {
    size_t subscriptions = 0;
    size_t guard_conditions = 0;
    size_t timers = 0;
    size_t clients = 0;
    size_t services = 0;
    size_t events = 0;
  };
  static std::unique_ptr<WaitSet> Make(ContextRef context, const Capacity& capacity,
                                       rcl_allocator_t allocator, std::string* error);
  ~WaitSet();
  WaitSet(const WaitSet&) = delete;
  WaitSet& operator=(const WaitSet&) = delete;

  bool Fini(std::string* error);  // as Endpoint::Fini
  rcl_wait_set_t* get() { return &handle_; }

  // Clears the set, adds the one entity given (the others null; the set must have room for it)
  // and waits up to `timeout_ns`: true when it is ready, false on timeout or failure (then with
  // the reason in `error`, which is left as it was on a timeout).
  bool WaitForOne(const rcl_subscription_t* subscription, const rcl_client_t* client,
                  const rcl_service_t* service, int64_t timeout_ns, std::string* error);

 private:
  explicit WaitSet(ContextRef context) : context_(std::move(context)) {}
  ContextRef context_;
  rcl_wait_set_t handle_ = rcl_get_zero_initialized_wait_set();
  bool live_ = false;
};

}  // namespace rcl_handles
