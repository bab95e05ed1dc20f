/*
 * Carries each rcl handle from init to fini. The Make factories build the owner around a zero
 * handle, call rcl's init and set `live_` only on success, so dropping a half-made owner finalises
 * nothing. Node, endpoint, guard condition and wait set destructors go through Fini, which `live_`
 * limits to one rcl call. A failing rcl call passes through Failed, which moves rcl's thread-local
 * error text to the caller, and destructors hand theirs to ReportRelease. Context has no `live_`
 * and relies on the handle's own state.
 */
#include "rcl_handles/handles.h"

#include <rcl/error_handling.h>
#include <rcl/init_options.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <utility>

namespace rcl_handles {
namespace {

void WriteToStderr(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Atomic because owners may be dropped on one thread while another swaps the reporter. The
// function must not throw: it runs inside destructors, where an exception ends the process.
std::atomic<ReleaseReporter> reporter{&WriteToStderr};

// A destructor's release: a failure is one line, and leaves no rcl error behind.
void ReportRelease(const std::string& what, bool released, const std::string& error) {
  if (!released) reporter.load()("rcl: cannot finalise the " + what + ": " + error);
}

// Returns false so that callers can write `call == RCL_RET_OK || Failed(error)`. The rcl error is
// reset even when `error` is null.
bool Failed(std::string* error) {
  const std::string text = TakeError();
  if (error != nullptr) *error = text;
  return false;
}

}  // namespace

std::string TakeError() {
  // Copied into a string first, since the reset below wipes rcl's buffer.
  std::string text = rcl_error_is_set() ? rcl_get_error_string().str : "no further detail";
  rcl_reset_error();
  return text;
}

rcl_ret_t SendResponse(const rcl_service_t* service, rmw_request_id_t* header, void* response,
                       std::chrono::steady_clock::time_point give_up) {
  // Between attempts when the middleware answers at once rather than after its own wait.
  constexpr std::chrono::milliseconds kPause(20);
  while (true) {
    const rcl_ret_t ret = rcl_send_response(service, header, response);
    // The deadline is tested after the attempt, so a `give_up` already past still gets one try.
    // The error is reset only when going round again, which leaves the last attempt's error set
    // for the caller. With 5 ms left, the loop still pauses 20 ms and tries once more, so it can
    // overrun by the pause plus one attempt.
    if (ret != RCL_RET_TIMEOUT || std::chrono::steady_clock::now() >= give_up) return ret;
    rcl_reset_error();
    std::this_thread::sleep_for(kPause);
  }
}

void SetReleaseReporter(ReleaseReporter given) {
  reporter.store(given != nullptr ? given : &WriteToStderr);
}

std::shared_ptr<Context> Context::Init(int argc, const char* const* argv, rcl_allocator_t allocator,
                                       std::string* error, rcl_ret_t* ret) {
  std::shared_ptr<Context> context(new Context());
  rcl_init_options_t options = rcl_get_zero_initialized_init_options();
  rcl_ret_t result = rcl_init_options_init(&options, allocator);
  if (result == RCL_RET_OK) {
    result = rcl_init(argc, argv, &options, &context->handle_);
    if (result != RCL_RET_OK) Failed(error);  // before the options' fini can overwrite it
    if (rcl_init_options_fini(&options) != RCL_RET_OK) rcl_reset_error();  // rcl_init copied them
  } else {
    Failed(error);
  }
  // The code of the step that failed; a failed fini of the options never changes it.
  if (ret != nullptr) *ret = result;
  if (result != RCL_RET_OK) {
    // A failed rcl_init leaves a context that still needs its fini.
    if (rcl_context_fini(&context->handle_) != RCL_RET_OK) rcl_reset_error();
    // The destructor still runs on this object, and finalising a zero context is a successful
    // no-op, so nothing is reported.
    context->handle_ = rcl_get_zero_initialized_context();
    return nullptr;
  }
  return context;
}

Context::~Context() {
  std::string error;
  bool released = true;
  // A context already shut down elsewhere is no longer valid and skips straight to its fini.
  if (rcl_context_is_valid(&handle_) && rcl_shutdown(&handle_) != RCL_RET_OK) {
    released = Failed(&error);
    error = "shutdown failed: " + error;
  }
  if (rcl_context_fini(&handle_) != RCL_RET_OK) {
    std::string fini_error;
    Failed(&fini_error);
    // Both failures end up in one line: "shutdown failed: A; B", or just "B" when only the fini
    // failed.
    error += (released ? "" : "; ") + fini_error;
    released = false;
  }
  ReportRelease("context", released, error);
}

std::shared_ptr<Node> Node::Make(ContextRef context, const std::string& name,
                                 const std::string& name_space, std::string* error,
                                 const rcl_node_options_t* options) {
  std::shared_ptr<Node> node(new Node(std::move(context)));
  const rcl_node_options_t defaults = rcl_node_get_default_options();
  // Reads the context from the node, because the parameter has been moved from.
  if (rcl_node_init(&node->handle_, name.c_str(), name_space.c_str(), node->context_.get(),
                    options != nullptr ? options : &defaults) != RCL_RET_OK) {
    Failed(error);
    return nullptr;
  }
  node->name_ = name;
  node->live_ = true;
  return node;
}

Node::~Node() {
  std::string error;
  // `error` is bound by reference, so ReportRelease sees what Fini wrote whatever order the
  // arguments are evaluated in.
  ReportRelease("node " + name_, Fini(&error), error);
}

bool Node::Fini(std::string* error) {
  if (!live_) return true;
  // Endpoints hold the node through shared_ptr: more than this caller's means some still exist.
  const long users = weak_from_this().use_count();
  if (users > 1) {
    if (error != nullptr) {
      *error = "still used by " + std::to_string(users - 1) + " other owner(s)";
    }
    return false;
  }
  // Cleared before the call, so a failed fini is not tried again and the destructor stays silent
  // about it.
  live_ = false;
  return rcl_node_fini(&handle_) == RCL_RET_OK || Failed(error);
}

std::shared_ptr<Node> MakeNodeInOwnContext(const std::string& name, const std::string& name_space,
                                           std::string* error) {
  std::string reason;
  std::shared_ptr<Context> context =
      Context::Init(0, nullptr, rcl_get_default_allocator(), &reason);
  if (context == nullptr) {
    if (error != nullptr) *error = "cannot initialise rcl: " + reason;
    return nullptr;
  }
  // The move leaves the node as the context's only owner: dropping the node finalises it first,
  // then shuts the context down.
  std::shared_ptr<Node> node = Node::Make(std::move(context), name, name_space, &reason);
  if (node == nullptr && error != nullptr) {
    *error = "cannot create the node '" + name + "': " + reason;
  }
  return node;
}

template <typename Traits>
std::unique_ptr<Endpoint<Traits>> Endpoint<Traits>::Make(std::shared_ptr<Node> node,
                                                         const TypeSupport* type,
                                                         const std::string& name,
                                                         std::string* error,
                                                         const Options* options) {
  std::unique_ptr<Endpoint> endpoint(new Endpoint(std::move(node), name));
  const Options defaults = Traits::defaults();
  // Declared after `endpoint`, so on failure it unlocks before the endpoint drops its node, which
  // may be the last reference to the mutex.
  std::unique_lock<std::mutex> lock = endpoint->LockNode();
  if (Traits::init(&endpoint->handle_, endpoint->node(), type, name.c_str(),
                   options != nullptr ? options : &defaults) != RCL_RET_OK) {
    Failed(error);
    return nullptr;
  }
  endpoint->live_ = true;
  return endpoint;
}

template <typename Traits>
Endpoint<Traits>::~Endpoint() {
  std::string error;
  ReportRelease(std::string(Traits::kWhat) + " " + name_, Fini(&error), error);
}

template <typename Traits>
bool Endpoint<Traits>::Fini(std::string* error) {
  if (!live_) return true;
  live_ = false;
  // Released on return, while `node_` still keeps the mutex alive.
  std::unique_lock<std::mutex> lock = LockNode();
  return Traits::fini(&handle_, node()) == RCL_RET_OK || Failed(error);
}

// These match the extern declarations in the header; a further endpoint kind needs a line in both
// places or it will not link.
template class Endpoint<PublisherTraits>;
template class Endpoint<SubscriptionTraits>;
template class Endpoint<ServiceTraits>;
template class Endpoint<ClientTraits>;

std::unique_ptr<GuardCondition> GuardCondition::Make(ContextRef context, std::string* error) {
  std::unique_ptr<GuardCondition> guard(new GuardCondition(std::move(context)));
  if (rcl_guard_condition_init(&guard->handle_, guard->context_.get(),
                               rcl_guard_condition_get_default_options()) != RCL_RET_OK) {
    Failed(error);
    return nullptr;
  }
  guard->live_ = true;
  return guard;
}

GuardCondition::~GuardCondition() {
  std::string error;
  ReportRelease("guard condition", Fini(&error), error);
}

bool GuardCondition::Fini(std::string* error) {
  if (!live_) return true;
  live_ = false;
  return rcl_guard_condition_fini(&handle_) == RCL_RET_OK || Failed(error);
}

std::unique_ptr<WaitSet> WaitSet::Make(ContextRef context, const Capacity& capacity,
                                       rcl_allocator_t allocator, std::string* error) {
  std::unique_ptr<WaitSet> set(new WaitSet(std::move(context)));
  // Six counts of the same type in rcl's order, which differs from a guess by kind: a swap would
  // compile unnoticed.
  if (rcl_wait_set_init(&set->handle_, capacity.subscriptions, capacity.guard_conditions,
                        capacity.timers, capacity.clients, capacity.services, capacity.events,
                        set->context_.get(), allocator) != RCL_RET_OK) {
    Failed(error);
    return nullptr;
  }
  set->live_ = true;
  return set;
}

WaitSet::~WaitSet() {
  std::string error;
  ReportRelease("wait set", Fini(&error), error);
}

bool WaitSet::Fini(std::string* error) {
  if (!live_) return true;
  live_ = false;
  return rcl_wait_set_fini(&handle_) == RCL_RET_OK || Failed(error);
}

bool WaitSet::WaitForOne(const rcl_subscription_t* subscription, const rcl_client_t* client,
                         const rcl_service_t* service, int64_t timeout_ns, std::string* error) {
  // rcl_wait overwrites the entries of the previous round, so each wait fills the set afresh.
  if (rcl_wait_set_clear(&handle_) != RCL_RET_OK) return Failed(error);
  rcl_ret_t ret = RCL_RET_OK;
  if (subscription != nullptr) ret = rcl_wait_set_add_subscription(&handle_, subscription, nullptr);
  if (ret == RCL_RET_OK && client != nullptr) {
    ret = rcl_wait_set_add_client(&handle_, client, nullptr);
  }
  if (ret == RCL_RET_OK && service != nullptr) {
    ret = rcl_wait_set_add_service(&handle_, service, nullptr);
  }
  if (ret != RCL_RET_OK) return Failed(error);
  ret = rcl_wait(&handle_, timeout_ns);
  if (ret == RCL_RET_TIMEOUT) return false;
  if (ret != RCL_RET_OK) return Failed(error);
  // rcl_wait nulls the entries that are not ready, and a lone entity sits at index 0. The argument
  // is tested first because an array of capacity 0 has no element to read.
  return (subscription != nullptr && handle_.subscriptions[0] != nullptr) ||
         (client != nullptr && handle_.clients[0] != nullptr) ||
         (service != nullptr && handle_.services[0] != nullptr);
}

}  // namespace rcl_handles
