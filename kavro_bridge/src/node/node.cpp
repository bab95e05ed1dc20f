#include "node/node.h"

#include <rcl/error_handling.h>
#include <rcl/rcl.h>

#include <memory>
#include <utility>

#include "codec/message_buffer.h"
#include "codec/serializer.h"
#include "node/names.h"
#include "node/ros_logging.h"
#include "string_helper.h"

namespace {

constexpr const char* kNodeName = Node::kName;

// The parameters of a node that was given none.
const Parameters& no_parameters() {
  // A function-local static lives until the process ends, so the pointer the constructor keeps to
  // it stays valid and `parameters` is never null.
  static const Parameters none;
  return none;
}

void print_lines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) console::PrintLine(line);
}

// Whether `name` may be added with `type`: not listed before since the node started. A name
// listed before with another type is one line naming both and the one kept; the same type
// again is skipped without one.
bool first_listing(const std::map<std::string, std::string>& listed, const char* kind,
                   const std::string& name, const std::string& type) {
  const auto found = listed.find(name);
  if (found == listed.end()) return true;
  if (found->second != type) {
    console::PrintLine(string_helper::format("%s %s: listed as %s and as %s; %s is kept", kind,
                                             name.c_str(), found->second.c_str(), type.c_str(),
                                             found->second.c_str()));
  }
  return false;
}

// Only these four policies count; a difference in deadline, lifespan or liveliness is not seen.
// The result merely decides whether a QoS line is printed, so an endpoint with the default profile
// stays quiet.
bool same_profile(const rmw_qos_profile_t& a, const rmw_qos_profile_t& b) {
  return a.reliability == b.reliability && a.durability == b.durability && a.history == b.history &&
         a.depth == b.depth;
}

}  // namespace

constexpr size_t Node::kEncodeReserve;

Node::Node(rcutils_allocator_t* allocator, rcl_context_t* context, SafeQueue<Message>& topic_queue,
           SafeQueue<Message>& request_queue, SafeQueue<Message>& reply_queue,
           std::chrono::milliseconds reply_bound, size_t max_pending, const QueueBounds& to_ros,
           size_t decoders_per_topic)
    : allocator(allocator),
      context(context),
      topic_queue(topic_queue),
      parameters(&no_parameters()),
      publishers(message_types, to_ros, decoders_per_topic),
      calls(request_queue, reply_queue, reply_bound, max_pending),
      watch([this](Subscriber& record) { return take_message(record); }),
      subscriptions(context, allocator,
                    [this](Subscriber& record) { return take_message(record); }),
      services(context, allocator,
               [this](ServiceProvider& record) { return calls.TakeRequest(record); }),
      parameter_service(context, allocator) {
  subscriptions.SetTick(QosWatch::kCheckPeriod,
                        [this](const std::vector<Subscriber*>& records) { watch.Check(records); });
}

void Node::UseParameters(const Parameters& given) {
  parameters = &given;
  // The flag is read once, here. It becomes true only for a parameter that exists, holds a bool
  // and is true; an integer 1 or the string "true" leaves it false. QoS overrides, in contrast,
  // are read through the pointer whenever an endpoint is made.
  const ParameterValue* value = given.Find("relative_names");
  relative_names =
      value != nullptr && std::holds_alternative<bool>(*value) && std::get<bool>(*value);
}

std::string Node::ros_name(const std::string& name) const {
  return names::RosName(name, relative_names);
}

// A virtual call in a destructor runs this class's own version. After an explicit Stop it returns
// at once.
Node::~Node() { Stop(); }

rcl_node_options_t Node::Options() {
  rcl_node_options_t options = rcl_node_get_default_options();
  options.enable_rosout = false;
  return options;
}

void Node::Start() {
  if (running.exchange(true)) return;  // a running node keeps its workers
  // On failure the workers still start; every endpoint created later fails and is reported.
  std::string error;
  const rcl_node_options_t options = Options();
  node = rcl_handles::Node::Make(context, kNodeName, "", &error, &options);
  if (!node) {
    console::PrintLine(
        string_helper::format("Cannot create the ROS 2 node %s: %s", kNodeName, error.c_str()));
  } else {
    ros_logging::InitRosout(node->get());
    parameter_service.Start(node, *parameters);
  }
  watch.Start(node);
  calls.Start();
  subscriptions.Start();
  services.Start();
}

void Node::add_subscriber(const std::string& topic, const std::string& type_name) {
  if (!first_listing(listed.subscribers, "Subscriber", topic, type_name)) return;
  if (subscriptions.Has(topic)) return;
  const MessageType* type = message_types.get(type_name);
  if (type == nullptr) {
    console::PrintLine(string_helper::format("Subscriber %s: cannot resolve the message type %s",
                                             topic.c_str(), type_name.c_str()));
    return;
  }
  listed.subscribers.emplace(topic, type_name);
  subscriptions.Post(topic, [this, topic, type, type_name]() -> std::unique_ptr<Subscriber> {
    std::unique_ptr<Subscriber> record(
        new Subscriber{nullptr, type, topic, type_name, rmw_qos_profile_default, false, {}});
    std::vector<std::string> problems;
    const std::string full_name = full_topic_name(topic);
    const qos::Choice choice =
        qos::Choose(qos::Side::kSubscription, full_name, *parameters, &problems);
    print_lines(problems);
    record->qos = choice.profile;
    record->fixed_qos = choice.fixed;
    std::vector<rmw_qos_profile_t> offered;
    if (!choice.fixed && watch.Offered(full_name, &offered)) record->qos = qos::AdaptTo(offered);
    const rcl_subscription_options_t options = SubscriptionOptions(record->qos);
    std::string error;
    record->sub = rcl_handles::Subscription::Make(node, type->type_support, ros_name(topic), &error,
                                                  &options);
    if (!record->sub) {
      console::PrintLine(string_helper::format("Subscriber %s (%s): cannot be created: %s",
                                               topic.c_str(), type_name.c_str(), error.c_str()));
      return nullptr;
    }
    if (!same_profile(record->qos, rmw_qos_profile_default)) {
      console::PrintLine(string_helper::format("Subscription %s: QoS %s", topic.c_str(),
                                               qos::Describe(record->qos).c_str()));
    }
    return record;
  });
}

void Node::add_service_provider(const std::string& name, const std::string& type_name) {
  if (!first_listing(listed.services, "Service", name, type_name)) return;
  if (services.Has(name)) return;
  const ServiceType* type = service_types.get(type_name);
  if (type == nullptr) {
    console::PrintLine(string_helper::format("Service %s: cannot resolve the service type %s",
                                             name.c_str(), type_name.c_str()));
    return;
  }
  listed.services.emplace(name, type_name);
  services.Post(name, [this, name, type, type_name]() -> std::unique_ptr<ServiceProvider> {
    std::unique_ptr<ServiceProvider> record(new ServiceProvider{nullptr, type, name, type_name});
    rcl_service_options_t options = rcl_service_get_default_options();
    // Room for every request the calls can hold: with the default history (10), a burst of
    // more callers at once lost its oldest requests in DDS before the worker took them.
    options.qos.depth = ServiceCalls::kMaxPending;
    std::string error;
    record->service =
        rcl_handles::Service::Make(node, type->type_support, ros_name(name), &error, &options);
    if (!record->service) {
      console::PrintLine(string_helper::format("Service %s (%s): cannot be created: %s",
                                               name.c_str(), type_name.c_str(), error.c_str()));
      return nullptr;
    }
    const char* resolved = rcl_service_get_service_name(record->service->get());
    std::vector<std::string> problems;
    record->reply_bound =
        ServiceCalls::ReplyBound(resolved != nullptr ? resolved : ros_name(name), *parameters,
                                 calls.default_reply_bound(), &problems);
    print_lines(problems);
    if (record->reply_bound != calls.default_reply_bound()) {
      console::PrintLine(
          string_helper::format("Service %s: replies awaited up to %lld ms", name.c_str(),
                                static_cast<long long>(record->reply_bound.count())));
    }
    return record;
  });
}

void Node::add_publisher(const std::string& topic, const std::string& type_name) {
  if (!first_listing(listed.publishers, "Publisher", topic, type_name)) return;
  std::vector<std::string> problems;
  const qos::Choice choice =
      qos::Choose(qos::Side::kPublisher, full_topic_name(topic), *parameters, &problems);
  print_lines(problems);
  if (!publishers.add(node, topic, type_name, choice.profile, ros_name(topic))) return;
  listed.publishers.emplace(topic, type_name);
  if (!same_profile(choice.profile, rmw_qos_profile_default)) {
    console::PrintLine(string_helper::format("Publisher %s: QoS %s", topic.c_str(),
                                             qos::Describe(choice.profile).c_str()));
  }
  std::string name = publishers.resolved_name(topic);
  if (name.empty()) name = full_topic_name(topic);
  watch.AddPublished(topic, name, choice.profile);
}

std::string Node::full_topic_name(const std::string& simulator_topic) {
  const std::string topic = ros_name(simulator_topic);
  char* resolved = nullptr;
  // The two false arguments mean a topic rather than a service, and remapping as well as
  // expansion. With namespace "/car1", "camera/image" becomes "/car1/camera/image" before any
  // remap. The string comes from `allocator` and has to go back to it.
  if (rcl_node_resolve_name(node_handle(), topic.c_str(), *allocator, false, false, &resolved) ==
      RCL_RET_OK) {
    std::string name = resolved;
    allocator->deallocate(resolved, allocator->state);
    return name;
  }
  rcl_reset_error();  // rcl_*_init reports an unusable name; the plain expansion serves here
  if (!topic.empty() && topic[0] == '/') return topic;
  const char* ns = rcl_node_get_namespace(node_handle());
  const std::string prefix = ns == nullptr ? "/" : ns;
  // The slash is added only where the namespace lacks one: "/car1" and "image" give "/car1/image",
  // while "/" and "image" give "/image".
  return prefix + (prefix.empty() || prefix.back() != '/' ? "/" : "") + topic;
}

void Node::Apply(const EndpointLists& lists, const std::function<void()>& accepting) {
  // The rcl node is made afresh only when there is none: the first lists after Start (or Stop),
  // or a node that could not be made. Otherwise the endpoints whose name and type stay are left
  // as they are, and only the others are finalised or made.
  if (!running || !node) {
    Stop();
    Start();
  }
  // The name's first type in each list; a later one for the same name is the "listed as" line of
  // the add_ operation below.
  const auto first_types = [](const std::vector<Endpoint>& list) {
    std::map<std::string, std::string> types;
    for (const Endpoint& entry : list) types.emplace(entry.name, entry.type);
    return types;
  };
  const auto changed = [](const std::map<std::string, std::string>& wanted, const std::string& name,
                          const std::string& type) {
    const auto found = wanted.find(name);
    return found == wanted.end() || found->second != type;
  };
  // Removed and changed endpoints go first, so that a name listed with another type is made anew
  // right after its old endpoint went. An endpoint whose creation failed is made again.
  const Listed before = listed;
  const auto subscribers = first_types(lists.subscribers);
  const std::set<std::string> subscribed = subscriptions.Listed();
  for (const auto& [name, type] : before.subscribers) {
    if (changed(subscribers, name, type) || subscribed.count(name) == 0) remove_subscriber(name);
  }
  const auto published = first_types(lists.publishers);
  for (const auto& [name, type] : before.publishers) {
    if (!changed(published, name, type)) continue;
    remove_publisher(name, published.count(name) != 0 ? "the topic is listed with another type"
                                                      : "the topic left the simulator's lists");
  }
  const auto served = first_types(lists.services);
  const std::set<std::string> serving = services.Listed();
  for (const auto& [name, type] : before.services) {
    if (!changed(served, name, type) && serving.count(name) != 0) continue;
    remove_service_provider(name, served.count(name) != 0
                                      ? "the service is listed with another type"
                                      : "the service left the simulator's lists");
  }
  // The new topics take messages at once; each goes out once its publisher is made and matched,
  // so a thousand topics' traffic need not wait for the last one's publisher.
  for (const auto& [name, type] : published) {
    if (listed.publishers.count(name) == 0) publishers.reserve(name);
  }
  accepting();
  for (const Endpoint& entry : lists.subscribers) add_subscriber(entry.name, entry.type);
  for (const Endpoint& entry : lists.publishers) add_publisher(entry.name, entry.type);
  for (const Endpoint& entry : lists.services) add_service_provider(entry.name, entry.type);
}

void Node::remove_subscriber(const std::string& topic) {
  listed.subscribers.erase(topic);
  subscriptions.Remove(topic);
}

void Node::remove_publisher(const std::string& topic, const std::string& why) {
  listed.publishers.erase(topic);
  watch.RemovePublished(topic);
  publishers.remove(topic, why.c_str());
}

void Node::remove_service_provider(const std::string& name, const std::string& why) {
  listed.services.erase(name);
  services.Remove(name, [this, why](ServiceProvider& record) {
    calls.Retire(record, (why + "; request not answered").c_str());
  });
}

void Node::Publish(const std::string& topic, std::string bytes) {
  publishers.submit(topic, std::move(bytes));
}

bool Node::take_message(Subscriber& record) {
  const MessageType* type = record.type;
  MessageBuffer message(*type);
  if (!message.ok()) {
    // The message stays in rcl; the subscription is ready again on the next pass.
    topic_drops.Note(record.topic, "no memory for a message structure");
    return false;
  }
  rmw_message_info_t info = rmw_get_zero_initialized_message_info();
  const rcl_ret_t ret = rcl_take(record.sub->get(), message.data(), &info, nullptr);
  if (ret == RCL_RET_SUBSCRIPTION_TAKE_FAILED) {
    rcl_reset_error();
    return false;  // nothing more waiting
  }
  if (ret != RCL_RET_OK) {
    topic_drops.Note(record.topic, "message cannot be taken: " + rcl_handles::TakeError());
    return false;
  }
  // The history of a transient-local publisher, again for a re-made subscription.
  if (record.forwarded.Repeated(info)) return true;
  record.forwarded.Note(info);
  std::vector<uint8_t> bytes;
  bytes.reserve(kEncodeReserve);
  std::string why;
  if (!Serialize(message.data(), type->introspection, bytes, &why)) {
    topic_drops.Note(record.topic, "message of " + record.type_name + " cannot be encoded (" + why +
                                       "); dropped");
    return true;
  }
  // The encoded bytes move into the element: an image is not copied once more on its way.
  Message element;
  element.name = record.topic;
  element.data = std::move(bytes);
  topic_queue.Push(std::move(element));
  return true;
}

void Node::Stop() {
  if (!running.exchange(false)) return;
  subscriptions.RequestStop();
  services.RequestStop();
  parameter_service.RequestStop();
  calls.Stop();  // before the servers go: the dispatcher answers through them
  subscriptions.Stop();
  publishers.clear();
  watch.Stop();  // the subscription worker has ended
  services.Stop();
  parameter_service.Stop();
  // Every endpoint is finalised by now, so the node is the last owner of its handle.
  if (node) {
    ros_logging::FiniRosout(node->get());
    std::string error;
    if (!node->Fini(&error)) {
      console::PrintLine(string_helper::format("The ROS 2 node %s cannot be finalised: %s",
                                               kNodeName, error.c_str()));
    }
    node.reset();
  }
  topic_drops.Flush();
  listed = Listed();
}
