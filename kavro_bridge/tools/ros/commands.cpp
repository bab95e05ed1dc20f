#include "commands.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "codec/message_buffer.h"
#include "codec/message_types.h"
#include "rcl/error_handling.h"
#include "rcl/graph.h"
#include "rcl/rcl.h"
#include "rcl_handles/handles.h"
#include "rcutils/types/string_array.h"
#include "rosidl_typesupport_introspection_c/service_introspection.h"
#include "srv_types/service_types.h"
#include "yaml_message.h"

namespace kavro_ros {
namespace {

using Clock = std::chrono::steady_clock;
using rcl_handles::TakeError;
using ServiceMembers = rosidl_typesupport_introspection_c__ServiceMembers;

// Longest time a wait blocks before the stop flag is looked at again.
constexpr std::chrono::milliseconds kPollSlice(100);
// Time given to both sides to match their endpoints after one side has seen the other: a reader
// drops volatile samples from a writer it has not matched yet.
constexpr std::chrono::milliseconds kSettle(300);
// Time a reliable writer is kept after its last sample so that the sample gets acknowledged.
constexpr std::chrono::milliseconds kLinger(200);

// This type is the one a signal handler may portably write. Nothing here sets it back to 0, so a
// stop holds for the rest of the process.
volatile std::sig_atomic_t g_stop = 0;

// Messages go to stderr so that stdout carries nothing but YAML. timed_out differs in its exit
// code, which lets a script tell a timeout from an error.
int fail(const std::string& what) {
  std::fprintf(stderr, "kavro_ros: %s\n", what.c_str());
  return kExitFailure;
}

int timed_out(const std::string& what) {
  std::fprintf(stderr, "kavro_ros: timed out %s\n", what.c_str());
  return kExitTimeout;
}

// Deadline of a command: none when the option was not given.
class Deadline {
 public:
  // A negative number of seconds means no deadline; zero means one that has passed at once.
  explicit Deadline(double seconds)
      : set_(seconds >= 0),
        at_(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                               // Capped at ~30 years so the conversion cannot overflow.
                               std::chrono::duration<double>(set_ ? std::min(seconds, 1e9) : 0))) {}
  bool passed() const { return set_ && Clock::now() >= at_; }
  // The next wait: at most one poll slice, never past the deadline.
  int64_t slice_ns() const {
    // With 30 ms left this gives 30 ms; with 5 s left, or without a deadline, 100 ms.
    auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(kPollSlice);
    if (set_) {
      slice =
          std::min(slice, std::chrono::duration_cast<std::chrono::nanoseconds>(at_ - Clock::now()));
    }
    // The deadline may pass between the caller's check and this one. The result must not go below
    // zero, since rcl takes a negative wait as one without a limit.
    return std::max<int64_t>(slice.count(), 0);
  }

 private:
  // Must stay declared before at_, whose initialiser reads it.
  bool set_;
  Clock::time_point at_;
};

// Sleeps `duration` in poll slices; false when a stop was requested meanwhile.
bool pause_for(Clock::duration duration) {
  // The end is fixed once, so sleeping a little too long in one slice does not lengthen the whole
  // pause. A zero duration returns true at once unless a stop was already requested.
  const auto end = Clock::now() + duration;
  while (!stop_requested()) {
    const auto now = Clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(end - now, kPollSlice));
  }
  return false;
}

// The process id keeps the names of commands running side by side on one machine apart.
std::string default_node_name(const Options& options) {
  return options.node_name.empty() ? "kavro_ros_" + std::to_string(::getpid()) : options.node_name;
}

void print_document(const std::string& yaml) {
  // The YAML text has no newline of its own, and the closing marker makes the output a stream of
  // several documents. The flush lets a reader on a pipe see each one immediately.
  std::fprintf(stdout, "%s\n---\n", yaml.c_str());
  std::fflush(stdout);
}

// Null with `error` set, either for a malformed name or for one without type support. The result
// comes out of the registry, which callers declare before their buffers and endpoint so that it is
// destroyed after them.
const MessageType* resolve_message(MessageTypes& registry, const std::string& type,
                                   std::string* error) {
  std::string name;
  if (!kavro_yaml::normalize_type_name(type, kavro_yaml::InterfaceKind::kMessage, &name, error)) {
    return nullptr;
  }
  const MessageType* found = registry.get(name);
  if (!found)
    *error = "unknown message type '" + type + "' (no type support found for " + name + ")";
  return found;
}

const ServiceType* resolve_service(ServiceTypes& registry, const std::string& type,
                                   std::string* error) {
  std::string name;
  if (!kavro_yaml::normalize_type_name(type, kavro_yaml::InterfaceKind::kService, &name, error)) {
    return nullptr;
  }
  const ServiceType* found = registry.get(name);
  if (!found)
    *error = "unknown service type '" + type + "' (no type support found for " + name + ")";
  return found;
}

// The cast is unchecked: `introspection` must be the C introspection handle of a service, whose
// data is this structure.
const ServiceMembers* service_members(const ServiceType* type) {
  return static_cast<const ServiceMembers*>(type->introspection->data);
}

// Parses `yaml` and fills `message` with it; the error names the failing field.
bool fill(const std::string& yaml, void* message, const kavro_yaml::MessageMembers* members,
          std::string* error) {
  // Empty YAML passes both steps and leaves the message as its init function made it. The prefixes
  // tell syntax errors from values that do not fit, as in "bad value: header.stamp.sec: -1 is out
  // of range for uint32".
  YAML::Node node;
  std::string why;
  if (!kavro_yaml::parse_yaml(yaml, &node, &why)) {
    *error = "bad YAML: " + why;
    return false;
  }
  if (!kavro_yaml::from_yaml(node, message, members, &why)) {
    *error = "bad value: " + why;
    return false;
  }
  return true;
}

// A wait set with room for the one subscription, client or service a command waits on.
std::unique_ptr<rcl_handles::WaitSet> make_wait_set(const rcl_handles::Node& node,
                                                    std::string* error) {
  rcl_handles::WaitSet::Capacity capacity;
  capacity.subscriptions = 1;
  capacity.clients = 1;
  capacity.services = 1;
  std::string reason;
  auto set =
      rcl_handles::WaitSet::Make(node.context(), capacity, rcl_get_default_allocator(), &reason);
  if (!set) *error = "cannot create a wait set: " + reason;
  return set;
}

// The message, request or response a command takes from its YAML argument.
struct Filled {
  // run_pub and run_call describe what they send, run_serve the response it gives to each request.
  uint64_t size;
  bool (*init)(void*);
  void (*fini)(void*);
  const kavro_yaml::MessageMembers* members;
  std::string what;  // "<type> message", "<type> request", ...
};

// What each command on one endpoint (echo, pub, call, serve) begins with, in this order, so that
// bad input is refused before rcl starts: the structure given as YAML (when the command takes one)
// filled in, the node, the command's endpoint (with `endpoint_options`, rcl's defaults when null)
// and, where the command waits, a wait set.
template <typename Endpoint>
struct Begun {
  // Members are destroyed from the last to the first, so the wait set and the endpoint go before
  // the node. `filled` stays null for echo, `waits` for pub.
  std::unique_ptr<MessageBuffer> filled;
  std::shared_ptr<rcl_handles::Node> node;
  std::unique_ptr<Endpoint> endpoint;
  std::unique_ptr<rcl_handles::WaitSet> waits;
};

// Begins a command with the endpoint on `name`; `refusal` says what rcl refused ("cannot
// subscribe to", ...). False with the command's error line when a step fails.
template <typename Endpoint>
bool begin_command(const Options& options, const typename Endpoint::TypeSupport* type,
                   const std::string& name, const char* refusal, const Filled* filled,
                   const std::string& yaml, bool wait, Begun<Endpoint>* begun, std::string* error,
                   const typename Endpoint::Options* endpoint_options = nullptr) {
  if (filled != nullptr) {
    begun->filled = std::make_unique<MessageBuffer>(filled->size, filled->init, filled->fini);
    if (!begun->filled->ok()) {
      *error = "cannot prepare a " + filled->what;
      return false;
    }
    if (!fill(yaml, begun->filled->data(), filled->members, error)) return false;
  }
  begun->node = rcl_handles::MakeNodeInOwnContext(default_node_name(options), "/", error);
  if (!begun->node) return false;
  std::string reason;
  begun->endpoint = Endpoint::Make(begun->node, type, name, &reason, endpoint_options);
  if (!begun->endpoint) {
    *error = std::string(refusal) + " '" + name + "': " + reason;
    return false;
  }
  if (wait) begun->waits = make_wait_set(*begun->node, error);
  return !wait || begun->waits != nullptr;
}

}  // namespace

// Does nothing but store to the flag, so a signal handler can call it.
void request_stop() { g_stop = 1; }
bool stop_requested() { return g_stop != 0; }

// Waits in short slices and prints every message taken, until the count is reached, the timeout
// passes or a stop is requested.
int run_echo(const std::string& topic, const std::string& type, const Options& options) {
  std::string error;
  MessageTypes registry;
  const MessageType* mt = resolve_message(registry, type, &error);
  if (!mt) return fail(error);
  const kavro_yaml::MessageMembers* members = kavro_yaml::message_members(mt->introspection);
  Begun<rcl_handles::Subscription> begun;
  if (!begin_command(options, mt->type_support, topic, "cannot subscribe to", nullptr, "", true,
                     &begun, &error)) {
    return fail(error);
  }
  rcl_handles::Subscription& sub = *begun.endpoint;
  kavro_yaml::EmitOptions emit;
  // `binary` takes precedence over `full`. With neither, a byte array of 128 elements is still
  // listed and one of 129 becomes "<129 bytes>"; with `full` alone both rules stay off and arrays
  // are listed whole.
  if (options.binary) {
    emit.binary_from = 1;
  } else if (!options.full) {
    emit.abbreviate_above = 128;
  }

  const Deadline deadline(options.timeout);
  long printed = 0;
  while (!stop_requested()) {
    if (deadline.passed()) {
      // Running out of time is a failure only when a number of messages was asked for; otherwise
      // the timeout just says how long to listen.
      if (options.count > 0) {
        return timed_out("after " + std::to_string(printed) + " of " +
                         std::to_string(options.count) + " messages on " + topic);
      }
      return kExitOk;
    }
    if (!begun.waits->WaitForOne(sub.get(), nullptr, nullptr, deadline.slice_ns(), &error)) {
      // False with an empty error means that the slice ended with nothing to take, so the loop
      // goes round to look at the stop flag and the deadline.
      if (!error.empty()) return fail("waiting failed: " + error);
      continue;
    }
    // Drain everything that is ready before waiting again.
    while (true) {
      // A fresh buffer for each take, so nothing from an earlier message can show up in the next
      // one.
      MessageBuffer message(mt->size, mt->init, mt->fini);
      if (!message.ok()) return fail("cannot prepare a " + type + " message");
      rmw_message_info_t info;
      const rcl_ret_t ret = rcl_take(sub.get(), message.data(), &info, nullptr);
      // This code only says that nothing is left to take, so it ends the draining rather than the
      // command.
      if (ret == RCL_RET_SUBSCRIPTION_TAKE_FAILED) break;
      if (ret != RCL_RET_OK)
        return fail("cannot take a message from " + topic + ": " + TakeError());
      print_document(kavro_yaml::to_yaml_string(message.data(), members, emit));
      // `printed` advances only when a count was given, which is also the only case that reads it.
      if (options.count > 0 && ++printed >= options.count) return kExitOk;
    }
  }
  return kExitOk;
}

// The message is built from the YAML once and the same buffer is published each time. Publishing
// starts only after a subscriber has appeared, since a volatile sample sent earlier would reach
// nobody.
int run_pub(const std::string& topic, const std::string& type, const std::string& yaml,
            const Options& options) {
  std::string error;
  MessageTypes registry;
  const MessageType* mt = resolve_message(registry, type, &error);
  if (!mt) return fail(error);
  const Filled filled{mt->size, mt->init, mt->fini, kavro_yaml::message_members(mt->introspection),
                      type + " message"};
  Begun<rcl_handles::Publisher> begun;
  if (!begin_command(options, mt->type_support, topic, "cannot create a publisher on", &filled,
                     yaml, false, &begun, &error)) {
    return fail(error);
  }
  rcl_handles::Publisher& pub = *begun.endpoint;
  MessageBuffer& message = *begun.filled;
  // The name after expansion and remapping, which is what the graph query needs. The string
  // belongs to the publisher and is valid as long as the publisher is.
  const char* resolved = rcl_publisher_get_topic_name(pub.get());

  const Deadline wait_deadline(options.wait_timeout);
  while (true) {
    if (stop_requested()) return kExitOk;
    size_t subscribers = 0;
    // Counting comes before the deadline check, so even a wait timeout of 0 looks once. A negative
    // one waits until a subscriber appears or a stop is requested.
    if (rcl_count_subscribers(begun.node->get(), resolved, &subscribers) != RCL_RET_OK) {
      return fail(std::string("cannot count the subscribers of ") + resolved + ": " + TakeError());
    }
    if (subscribers > 0) break;
    if (wait_deadline.passed()) {
      return timed_out(std::string("waiting for a subscriber on ") + resolved);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!pause_for(kSettle)) return kExitOk;

  // Without --rate one message (or --count messages back to back); with it, --count messages
  // or until stopped.
  const long count = options.count > 0 ? options.count : (options.rate > 0 ? 0 : 1);
  // A rate of 4 gives 250 ms. Without a rate the period is zero and the messages go out back to
  // back.
  const auto period = options.rate > 0 ? std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(1.0 / options.rate))
                                       : Clock::duration::zero();
  auto next = Clock::now();
  // Here a count of 0 means no limit: a rate without a count publishes until a stop, while neither
  // of them gives a count of 1.
  for (long sent = 0; count == 0 || sent < count; ++sent) {
    if (stop_requested()) return kExitOk;
    if (rcl_publish(pub.get(), message.data(), nullptr) != RCL_RET_OK) {
      return fail(std::string("cannot publish on ") + resolved + ": " + TakeError());
    }
    // The schedule advances from the planned time, not from now, so the time spent publishing does
    // not add up. At 10 messages per second, a publish that takes 30 ms is followed by a pause of
    // 70 ms. When the loop is late the pause is zero and it catches up.
    next += period;
    // No pause after the last message; only the linger below follows it.
    if (count == 0 || sent + 1 < count) {
      if (!pause_for(std::max(next - Clock::now(), Clock::duration::zero()))) return kExitOk;
    }
  }
  pause_for(kLinger);
  return kExitOk;
}

int run_call(const std::string& service, const std::string& type, const std::string& yaml,
             const Options& options) {
  std::string error;
  ServiceTypes registry;
  const ServiceType* st = resolve_service(registry, type, &error);
  if (!st) return fail(error);
  const ServiceMembers* sm = service_members(st);
  MessageBuffer response(st->response_size, st->response_init, st->response_fini);
  if (!response.ok()) return fail("cannot prepare a " + type + " request");
  const Filled filled{st->request_size, st->request_init, st->request_fini, sm->request_members_,
                      type + " request"};
  // Every reply of the service reaches every client's reader, each client picking its own: on
  // Fast DDS a reader holds the replies that come after a missing one until the server has sent
  // that one again (with twenty callers at once, one caller's first reply came 0.45-1 s late in
  // most runs), and with ROS 2's default history (keep last 10) the replies to other callers in
  // that time pushed this call's reply out (1 of 20 calls unanswered in 3-6 of 20 runs). So the
  // client keeps every reply until it has taken it.
  rcl_client_options_t client_options = rcl_client_get_default_options();
  client_options.qos.history = RMW_QOS_POLICY_HISTORY_KEEP_ALL;
  Begun<rcl_handles::Client> begun;
  if (!begin_command(options, st->type_support, service, "cannot create a client of", &filled, yaml,
                     true, &begun, &error, &client_options)) {
    return fail(error);
  }
  rcl_handles::Client& client = *begun.endpoint;
  MessageBuffer& request = *begun.filled;
  const char* resolved = rcl_client_get_service_name(client.get());

  const Deadline deadline(options.timeout >= 0 ? options.timeout : 10.0);
  while (true) {
    if (stop_requested()) return kExitOk;
    bool available = false;
    if (rcl_service_server_is_available(begun.node->get(), client.get(), &available) !=
        RCL_RET_OK) {
      return fail(std::string("cannot check the service ") + resolved + ": " + TakeError());
    }
    if (available) break;
    if (deadline.passed()) return timed_out(std::string("waiting for the service ") + resolved);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!pause_for(kSettle)) return kExitOk;

  int64_t sequence = 0;
  if (rcl_send_request(client.get(), request.data(), &sequence) != RCL_RET_OK) {
    return fail(std::string("cannot send the request to ") + resolved + ": " + TakeError());
  }
  while (!stop_requested()) {
    if (deadline.passed()) return timed_out(std::string("waiting for the reply of ") + resolved);
    if (!begun.waits->WaitForOne(nullptr, client.get(), nullptr, deadline.slice_ns(), &error)) {
      if (!error.empty()) return fail("waiting failed: " + error);
      continue;
    }
    rmw_request_id_t header;
    const rcl_ret_t ret = rcl_take_response(client.get(), &header, response.data());
    if (ret == RCL_RET_CLIENT_TAKE_FAILED) continue;
    if (ret != RCL_RET_OK) {
      return fail(std::string("cannot take the reply of ") + resolved + ": " + TakeError());
    }
    if (header.sequence_number != sequence) continue;  // a reply to an earlier client's request
    print_document(kavro_yaml::to_yaml_string(response.data(), sm->response_members_));
    return kExitOk;
  }
  return kExitOk;
}

// Answers every request with the one response built from the YAML at the start, and prints each
// request as it arrives.
int run_serve(const std::string& service, const std::string& type, const std::string& yaml,
              const Options& options) {
  std::string error;
  ServiceTypes registry;
  const ServiceType* st = resolve_service(registry, type, &error);
  if (!st) return fail(error);
  const ServiceMembers* sm = service_members(st);
  const Filled filled{st->response_size, st->response_init, st->response_fini,
                      sm->response_members_, type + " response"};
  Begun<rcl_handles::Service> begun;
  if (!begin_command(options, st->type_support, service, "cannot create the service", &filled, yaml,
                     true, &begun, &error)) {
    return fail(error);
  }
  rcl_handles::Service& server = *begun.endpoint;
  MessageBuffer& response = *begun.filled;
  const char* resolved = rcl_service_get_service_name(server.get());

  const Deadline deadline(options.timeout);
  long answered = 0;
  while (!stop_requested()) {
    if (deadline.passed()) {
      // As in run_echo, the timeout is an error only if a number of requests was promised.
      if (options.count > 0) {
        return timed_out("after " + std::to_string(answered) + " of " +
                         std::to_string(options.count) + " requests on " + resolved);
      }
      return kExitOk;
    }
    if (!begun.waits->WaitForOne(nullptr, nullptr, server.get(), deadline.slice_ns(), &error)) {
      if (!error.empty()) return fail("waiting failed: " + error);
      continue;
    }
    while (true) {
      // Starts from the init values for each request, so the printed document holds no leftovers
      // from the one before.
      MessageBuffer request(st->request_size, st->request_init, st->request_fini);
      if (!request.ok()) return fail("cannot prepare a " + type + " request");
      rmw_request_id_t header;
      const rcl_ret_t ret = rcl_take_request(server.get(), &header, request.data());
      if (ret == RCL_RET_SERVICE_TAKE_FAILED) break;
      if (ret != RCL_RET_OK) {
        return fail(std::string("cannot take a request on ") + resolved + ": " + TakeError());
      }
      print_document(kavro_yaml::to_yaml_string(request.data(), sm->request_members_));
      // The header filled in by the take goes back with the response; it identifies the client and
      // the request being answered.
      if (rcl_send_response(server.get(), &header, response.data()) != RCL_RET_OK) {
        return fail(std::string("cannot answer a request on ") + resolved + ": " + TakeError());
      }
      if (options.count > 0 && ++answered >= options.count) {
        // The service is destroyed on return, so the last response gets time to reach its client
        // first. Requests before the last need no pause because the service lives on.
        pause_for(kLinger);
        return kExitOk;
      }
    }
  }
  return kExitOk;
}

namespace {

// Owners of the graph query results.
struct NamesAndTypes {
  // Starting from the zero-initialised value makes the fini call valid even if the query never
  // ran, as when run_list returns after an earlier query failed.
  rcl_names_and_types_t value = rcl_get_zero_initialized_names_and_types();
  ~NamesAndTypes() {
    // A destructor cannot report the failure, so the error state is cleared instead of being left
    // for the next rcl call to trip over.
    if (rcl_names_and_types_fini(&value) != RCL_RET_OK) rcl_reset_error();
  }
};

struct StringArray {
  rcutils_string_array_t value = rcutils_get_zero_initialized_string_array();
  ~StringArray() {
    if (rcutils_string_array_fini(&value) != RCUTILS_RET_OK) rcutils_reset_error();
  }
};

void emit_names_and_types(YAML::Emitter& out, const char* title, const rcl_names_and_types_t& nt) {
  // The rows are copied into strings and sorted by name, because the graph query promises no order
  // and the listing should not change from run to run.
  std::vector<std::pair<std::string, std::vector<std::string>>> rows;
  for (size_t i = 0; i < nt.names.size; ++i) {
    std::vector<std::string> types;
    for (size_t k = 0; k < nt.types[i].size; ++k) types.emplace_back(nt.types[i].data[k]);
    rows.emplace_back(nt.names.data[i], std::move(types));
  }
  std::sort(rows.begin(), rows.end());
  out << YAML::Key << title << YAML::Value;
  if (rows.empty()) {
    // An empty section is written as {} so that it reads back as a map and not as null.
    out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
    return;
  }
  out << YAML::BeginMap;
  for (const auto& row : rows) {
    // Each name gets its types on one line, for example /chatter: [std_msgs/msg/String]. A name
    // may have several types when endpoints disagree.
    out << YAML::Key << row.first << YAML::Value << YAML::Flow << row.second;
  }
  out << YAML::EndMap;
}

}  // namespace

// Takes one snapshot of the graph after a pause for discovery and prints topics, services and
// nodes as a single YAML map.
int run_list(const Options& options) {
  std::string error;
  const auto node = rcl_handles::MakeNodeInOwnContext(default_node_name(options), "/", &error);
  if (!node) return fail(error);
  // The node must exist during the pause, since it is what discovers the others; querying straight
  // away would show an incomplete graph.
  if (!pause_for(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(options.discovery)))) {
    return kExitOk;
  }
  rcl_allocator_t allocator = rcl_get_default_allocator();
  // Declared after the node, so the results are released before it on every return path.
  NamesAndTypes topics;
  NamesAndTypes services;
  StringArray names;
  StringArray namespaces;
  // The `false` asks for demangled names, that is ROS topic names rather than those of the
  // middleware.
  if (rcl_get_topic_names_and_types(node->get(), &allocator, false, &topics.value) != RCL_RET_OK) {
    return fail("cannot list the topics: " + TakeError());
  }
  if (rcl_get_service_names_and_types(node->get(), &allocator, &services.value) != RCL_RET_OK) {
    return fail("cannot list the services: " + TakeError());
  }
  if (rcl_get_node_names(node->get(), allocator, &names.value, &namespaces.value) != RCL_RET_OK) {
    return fail("cannot list the nodes: " + TakeError());
  }
  // The command's own node is part of the graph too and is left out of the list below.
  const std::string self = rcl_node_get_fully_qualified_name(node->get());
  std::vector<std::string> nodes;
  // The two arrays run in parallel: entry i of each describes the same node.
  for (size_t i = 0; i < names.value.size && i < namespaces.value.size; ++i) {
    std::string ns = namespaces.value.data[i] ? namespaces.value.data[i] : "/";
    // Adds a slash only where one is missing: "/" and "talker" give "/talker", "/robot" and
    // "talker" give "/robot/talker". An empty namespace counts as the root.
    std::string full = (ns.empty() || ns.back() != '/' ? ns + "/" : ns) + names.value.data[i];
    if (full != self) nodes.push_back(full);
  }
  std::sort(nodes.begin(), nodes.end());

  YAML::Emitter out;
  out << YAML::BeginMap;
  emit_names_and_types(out, "topics", topics.value);
  emit_names_and_types(out, "services", services.value);
  out << YAML::Key << "nodes" << YAML::Value;
  // As with the maps above, an empty list is written out as [].
  if (nodes.empty()) {
    out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
  } else {
    out << YAML::BeginSeq;
    for (const auto& n : nodes) out << n;
    out << YAML::EndSeq;
  }
  out << YAML::EndMap;
  // Printed in one go after all the queries succeeded, so a failed listing leaves nothing on
  // stdout.
  std::fprintf(stdout, "%s\n", out.c_str());
  std::fflush(stdout);
  return kExitOk;
}

}  // namespace kavro_ros
