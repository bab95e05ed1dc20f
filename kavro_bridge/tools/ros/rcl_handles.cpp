/*
 * Wraps the set-up, waiting and release of rcl objects so that a command can leave at any point
 * and still clean up. A Session is started first, then the endpoints and the wait set are
 * initialised from it. A ready flag is raised only after the matching rcl call succeeded, and the
 * destructors release just what is flagged, so a half-finished start unwinds correctly. Failures
 * on the way up are returned as false with text in the caller's string; failures on the way down
 * can only be printed.
 */
#include "rcl_handles.h"

#include <cstdio>

#include "rcl/error_handling.h"

namespace kavro_ros {
namespace {

void report_release(const char* what, rcl_ret_t ret) {
  if (ret != RCL_RET_OK) {
    std::fprintf(stderr, "kavro_ros: cannot release the %s: %s\n", what, take_rcl_error().c_str());
  }
}

// The constant false lets a caller report and leave in one statement. `error` is written without a
// check, so it must not be null.
bool failed(const std::string& what, std::string* error) {
  *error = what + ": " + take_rcl_error();
  return false;
}

}  // namespace

// The text is copied before the reset because the reset clears rcl's stored error. Without the
// reset, a later failure could be reported with this old text.
std::string take_rcl_error() {
  std::string text = rcl_error_is_set() ? rcl_get_error_string().str : "no further detail";
  rcl_reset_error();
  return text;
}

// Releases in the reverse order of Start(): the node lives in the context and has to go first.
Session::~Session() {
  if (node_ready_) report_release("node", rcl_node_fini(&node_));
  if (context_ready_) {
    // rcl refuses to finalise a context that is still valid, so it is shut down first; one that is
    // already shut down skips this step.
    if (rcl_context_is_valid(&context_)) report_release("context", rcl_shutdown(&context_));
    report_release("context", rcl_context_fini(&context_));
  }
  if (options_ready_) report_release("init options", rcl_init_options_fini(&options_));
}

// Meant to be called once per Session. If a step fails, the earlier ones stay flagged and the
// destructor undoes them: when the node cannot be created, the context and the init options are
// still released.
bool Session::Start(const std::string& node_name, std::string* error) {
  if (rcl_init_options_init(&options_, rcl_get_default_allocator()) != RCL_RET_OK) {
    return failed("cannot prepare the rcl init options", error);
  }
  options_ready_ = true;
  // No arguments are passed, so ROS arguments such as remappings on the command line do not reach
  // rcl.
  if (rcl_init(0, nullptr, &options_, &context_) != RCL_RET_OK) {
    return failed("cannot initialise rcl", error);
  }
  context_ready_ = true;
  rcl_node_options_t node_options = rcl_node_get_default_options();
  if (rcl_node_init(&node_, node_name.c_str(), "/", &context_, &node_options) != RCL_RET_OK) {
    return failed("cannot create the node '" + node_name + "'", error);
  }
  node_ready_ = true;
  return true;
}

// Finalising needs the node, so the Session must outlive the publisher; declare it first. The same
// holds for the subscription, service and client.
Publisher::~Publisher() {
  if (ready_) report_release("publisher", rcl_publisher_fini(&handle_, session_.node()));
}

bool Publisher::Init(const rosidl_message_type_support_t* ts, const std::string& topic,
                     std::string* error) {
  rcl_publisher_options_t options = rcl_publisher_get_default_options();
  if (rcl_publisher_init(&handle_, session_.node(), ts, topic.c_str(), &options) != RCL_RET_OK) {
    return failed("cannot create a publisher on '" + topic + "'", error);
  }
  ready_ = true;
  return true;
}

Subscription::~Subscription() {
  if (ready_) report_release("subscription", rcl_subscription_fini(&handle_, session_.node()));
}

bool Subscription::Init(const rosidl_message_type_support_t* ts, const std::string& topic,
                        std::string* error) {
  rcl_subscription_options_t options = rcl_subscription_get_default_options();
  if (rcl_subscription_init(&handle_, session_.node(), ts, topic.c_str(), &options) != RCL_RET_OK) {
    return failed("cannot subscribe to '" + topic + "'", error);
  }
  ready_ = true;
  return true;
}

Service::~Service() {
  if (ready_) report_release("service", rcl_service_fini(&handle_, session_.node()));
}

bool Service::Init(const rosidl_service_type_support_t* ts, const std::string& name,
                   std::string* error) {
  rcl_service_options_t options = rcl_service_get_default_options();
  if (rcl_service_init(&handle_, session_.node(), ts, name.c_str(), &options) != RCL_RET_OK) {
    return failed("cannot create the service '" + name + "'", error);
  }
  ready_ = true;
  return true;
}

Client::~Client() {
  if (ready_) report_release("client", rcl_client_fini(&handle_, session_.node()));
}

bool Client::Init(const rosidl_service_type_support_t* ts, const std::string& name,
                  std::string* error, size_t reply_depth) {
  rcl_client_options_t options = rcl_client_get_default_options();
  // Only the history depth changes; the other default service settings stay. With reply_depth 50
  // the depth becomes 50.
  if (reply_depth > 0) options.qos.depth = reply_depth;
  if (rcl_client_init(&handle_, session_.node(), ts, name.c_str(), &options) != RCL_RET_OK) {
    return failed("cannot create a client of '" + name + "'", error);
  }
  ready_ = true;
  return true;
}

WaitSet::~WaitSet() {
  if (ready_) report_release("wait set", rcl_wait_set_fini(&handle_));
}

bool WaitSet::Init(Session& session, std::string* error) {
  // The counts are, in order, subscriptions, guard conditions, timers, clients, services and
  // events. Wait() relies on them: a second entity of one kind would not fit.
  if (rcl_wait_set_init(&handle_, 1, 0, 0, 1, 1, 0, session.context(),
                        rcl_get_default_allocator()) != RCL_RET_OK) {
    return failed("cannot create a wait set", error);
  }
  ready_ = true;
  return true;
}

// Timeout and failure both return false, and a timeout leaves `error` untouched, so the caller
// should pass an empty string and look at it afterwards.
bool WaitSet::Wait(const rcl_subscription_t* sub, const rcl_client_t* client,
                   const rcl_service_t* srv, int64_t timeout_ns, std::string* error) {
  // rcl_wait nulls the entries that are not ready, so the set has to be cleared and filled again
  // before each wait.
  if (rcl_wait_set_clear(&handle_) != RCL_RET_OK) return failed("cannot clear the wait set", error);
  rcl_ret_t ret = RCL_RET_OK;
  if (sub) ret = rcl_wait_set_add_subscription(&handle_, sub, nullptr);
  if (ret == RCL_RET_OK && client) ret = rcl_wait_set_add_client(&handle_, client, nullptr);
  if (ret == RCL_RET_OK && srv) ret = rcl_wait_set_add_service(&handle_, srv, nullptr);
  if (ret != RCL_RET_OK) return failed("cannot fill the wait set", error);
  // A negative timeout makes rcl block until something is ready, and 0 only polls. With all three
  // entities null, rcl reports an empty wait set, which ends up as a failure.
  ret = rcl_wait(&handle_, timeout_ns);
  if (ret == RCL_RET_TIMEOUT) return false;
  if (ret != RCL_RET_OK) return failed("waiting failed", error);
  // After a successful wait an entry that is still non-null is ready. Index 0 is enough because
  // each kind has one slot.
  return (sub && handle_.subscriptions[0]) || (client && handle_.clients[0]) ||
         (srv && handle_.services[0]);
}

}  // namespace kavro_ros
