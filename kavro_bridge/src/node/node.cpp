#include "node/node.h"

#include <rcl/error_handling.h>
#include <rcl/graph.h>
#include <rcl/rcl.h>

#include <cstdio>
#include <memory>
#include <utility>

#include "codec/message_buffer.h"
#include "codec/serializer.h"
#include "node/names.h"
#include "node/ros_logging.h"
#include "string_helper.h"

namespace {

constexpr const char* kNodeName = Node::kName;
// Messages the old subscription may still hold when its QoS changes, taken before it goes.
constexpr int kMaxTakesPerPass = 64;

// The parameters of a node that was given none.
const Parameters& no_parameters() {
  static const Parameters none;
  return none;
}

void print_lines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) console::PrintLine(line);
}

bool same_profile(const rmw_qos_profile_t& a, const rmw_qos_profile_t& b) {
  return a.reliability == b.reliability && a.durability == b.durability && a.history == b.history &&
         a.depth == b.depth;
}

}  // namespace

constexpr size_t Node::kEncodeReserve;
constexpr std::chrono::milliseconds Node::kQosCheckPeriod;

Node::Node(rcutils_allocator_t* allocator, rcl_context_t* context,
           std::vector<SafeQueue<Message>*>& queues, std::chrono::milliseconds reply_bound,
           size_t max_pending, const QueueBounds& to_ros, size_t decoders_per_topic)
    : allocator(allocator),
      context(context),
      queues(queues),
      parameters(&no_parameters()),
      publishers(message_types, to_ros, decoders_per_topic),
      calls(*queues[kRequestQueue], *queues[kReplyQueue], reply_bound, max_pending),
      subscriptions(context, allocator,
                    [this](Subscriber& record) { return take_message(record); }),
      services(context, allocator,
               [this](ServiceProvider& record) { return calls.TakeRequest(record); }),
      parameter_service(context, allocator) {
  subscriptions.SetTick(kQosCheckPeriod,
                        [this](const std::vector<Subscriber*>& records) { check_qos(records); });
}

void Node::UseParameters(const Parameters& given) {
  parameters = &given;
  const ParameterValue* value = given.Find("relative_names");
  relative_names =
      value != nullptr && std::holds_alternative<bool>(*value) && std::get<bool>(*value);
}

std::string Node::ros_name(const std::string& name) const {
  return names::RosName(name, relative_names);
}

Node::~Node() { Stop(); }

void Node::Start() {
  if (running.exchange(true)) return;  // a running node keeps its workers
  // On failure the workers still start; every endpoint created later fails and is reported.
  std::string error;
  node = rcl_handles::Node::Make(context, kNodeName, "", &error);
  if (!node) {
    console::PrintLine(
        string_helper::format("Cannot create the ROS 2 node %s: %s", kNodeName, error.c_str()));
  } else {
    ros_logging::InitRosout(node->get());
    parameter_service.Start(node, *parameters);
  }
  calls.Start();
  subscriptions.Start();
  services.Start();
}

void Node::add_subscriber(const std::string& topic, const std::string& type_name) {
  if (subscriptions.Has(topic)) return;
  const MessageType* type = message_types.get(type_name);
  if (type == nullptr) {
    console::PrintLine(string_helper::format("Subscriber %s: cannot resolve the message type %s",
                                             topic.c_str(), type_name.c_str()));
    return;
  }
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
    std::vector<Peer> found;
    if (!choice.fixed && peers(full_name, true, &found)) {
      std::vector<rmw_qos_profile_t> offered;
      for (const Peer& peer : found) offered.push_back(peer.qos);
      record->qos = qos::AdaptTo(offered);
    }
    rcl_subscription_options_t options = rcl_subscription_get_default_options();
    options.qos = record->qos;
    // What the bridge publishes itself comes from the simulator: never send it back there.
    options.rmw_subscription_options.ignore_local_publications = true;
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
  if (services.Has(name)) return;
  const ServiceType* type = service_types.get(type_name);
  if (type == nullptr) {
    console::PrintLine(string_helper::format("Service %s: cannot resolve the service type %s",
                                             name.c_str(), type_name.c_str()));
    return;
  }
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
  std::vector<std::string> problems;
  const qos::Choice choice =
      qos::Choose(qos::Side::kPublisher, full_topic_name(topic), *parameters, &problems);
  print_lines(problems);
  if (!publishers.add(node, topic, type_name, choice.profile, ros_name(topic))) return;
  if (!same_profile(choice.profile, rmw_qos_profile_default)) {
    console::PrintLine(string_helper::format("Publisher %s: QoS %s", topic.c_str(),
                                             qos::Describe(choice.profile).c_str()));
  }
  Published entry{publishers.resolved_name(topic), choice.profile};
  if (entry.name.empty()) entry.name = full_topic_name(topic);
  std::lock_guard<std::mutex> lock(published_mutex);
  published.emplace(topic, std::move(entry));
}

std::string Node::full_topic_name(const std::string& simulator_topic) {
  const std::string topic = ros_name(simulator_topic);
  char* resolved = nullptr;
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
  return prefix + (prefix.empty() || prefix.back() != '/' ? "/" : "") + topic;
}

bool Node::peers(const std::string& topic, bool publishers_side, std::vector<Peer>* out) {
  rcutils_allocator_t allocator = rcutils_get_default_allocator();
  rcl_topic_endpoint_info_array_t infos = rcl_get_zero_initialized_topic_endpoint_info_array();
  const rcl_ret_t ret = publishers_side
                            ? rcl_get_publishers_info_by_topic(node_handle(), &allocator,
                                                               topic.c_str(), false, &infos)
                            : rcl_get_subscriptions_info_by_topic(node_handle(), &allocator,
                                                                  topic.c_str(), false, &infos);
  if (ret != RCL_RET_OK) {
    const std::string error = rcl_handles::TakeError();
    if (!graph_query_failing) {
      console::PrintLine(string_helper::format(
          "Topic %s: cannot read the QoS of its %s, QoS left as it is: %s", topic.c_str(),
          publishers_side ? "publishers" : "subscriptions", error.c_str()));
    }
    graph_query_failing = true;
    return false;
  }
  graph_query_failing = false;
  const char* own_name_c = rcl_node_get_name(node_handle());
  const char* own_ns_c = rcl_node_get_namespace(node_handle());
  const std::string own_name = own_name_c ? own_name_c : "";
  const std::string own_ns = own_ns_c ? own_ns_c : "";
  for (size_t i = 0; i < infos.size; ++i) {
    const rmw_topic_endpoint_info_t& info = infos.info_array[i];
    const std::string name = info.node_name ? info.node_name : "";
    const std::string ns = info.node_namespace ? info.node_namespace : "";
    if (name == own_name && ns == own_ns) continue;  // the node's own endpoints
    Peer peer;
    char hex[3];
    for (size_t b = 0; b < 16; ++b) {
      std::snprintf(hex, sizeof(hex), "%02x", info.endpoint_gid[b]);
      peer.id += hex;
    }
    peer.node = ns + (ns.empty() || ns.back() != '/' ? "/" : "") + name;
    peer.qos = info.qos_profile;
    out->push_back(std::move(peer));
  }
  if (rcl_topic_endpoint_info_array_fini(&infos, &allocator) != RMW_RET_OK) {
    rcl_reset_error();  // the copies are made; only memory of this query is at stake
  }
  return true;
}

void Node::check_qos(const std::vector<Subscriber*>& records) {
  for (Subscriber* record : records) {
    const char* name = rcl_subscription_get_topic_name(record->sub->get());
    if (name == nullptr) {
      rcl_reset_error();
      continue;
    }
    std::vector<Peer> found;
    if (!peers(name, true, &found)) continue;
    if (!record->fixed_qos) {
      std::vector<rmw_qos_profile_t> offered;
      for (const Peer& peer : found) offered.push_back(peer.qos);
      const rmw_qos_profile_t wanted = qos::AdaptTo(offered);
      if (!qos::SameAdaptedPolicies(wanted, record->qos)) {
        remake_subscription(*record, wanted);
      }
      continue;
    }
    std::map<std::string, std::string> mismatches;
    for (const Peer& peer : found) {
      for (const std::string& policy : qos::Incompatibilities(peer.qos, record->qos)) {
        mismatches.emplace(peer.id + "|" + policy, "the publisher of " + peer.node +
                                                       " cannot serve the bridge's subscription (" +
                                                       policy + ")");
      }
    }
    report_mismatches(name, std::move(mismatches), &record->mismatches);
  }

  std::map<std::string, Published> offered_by_topic;
  {
    std::lock_guard<std::mutex> lock(published_mutex);
    offered_by_topic = published;
  }
  for (const auto& item : offered_by_topic) {
    const std::string& name = item.second.name;
    std::vector<Peer> found;
    if (!peers(name, false, &found)) continue;
    std::map<std::string, std::string> mismatches;
    for (const Peer& peer : found) {
      for (const std::string& policy : qos::Incompatibilities(item.second.qos, peer.qos)) {
        mismatches.emplace(peer.id + "|" + policy,
                           "the subscription of " + peer.node +
                               " cannot be served by the bridge's publisher (" + policy + ")");
      }
    }
    report_mismatches(name, std::move(mismatches), &publisher_mismatches[item.first]);
  }
}

void Node::report_mismatches(const std::string& topic, std::map<std::string, std::string> found,
                             std::set<std::string>* reported) {
  std::set<std::string> now;
  for (const auto& item : found) {
    now.insert(item.first);
    if (reported->count(item.first) == 0) {
      console::PrintLine(
          string_helper::format("QoS mismatch on %s: %s", topic.c_str(), item.second.c_str()));
    }
  }
  *reported = std::move(now);
}

void Node::remake_subscription(Subscriber& record, const rmw_qos_profile_t& qos) {
  rcl_subscription_options_t options = rcl_subscription_get_default_options();
  options.rmw_subscription_options.ignore_local_publications = true;
  options.qos = qos;
  std::string error;
  std::unique_ptr<rcl_handles::Subscription> fresh = rcl_handles::Subscription::Make(
      node, record.type->type_support, record.topic, &error, &options);
  if (!fresh) {
    console::PrintLine(string_helper::format(
        "Subscription %s: cannot be re-made with QoS %s, keeps %s: %s", record.topic.c_str(),
        qos::Describe(qos).c_str(), qos::Describe(record.qos).c_str(), error.c_str()));
    return;
  }
  // The new subscription exists before the old one goes, so that no message falls between the
  // two; what the old one still holds goes on to the simulator first.
  for (int k = 0; k < kMaxTakesPerPass && take_message(record); ++k) {
  }
  if (!record.sub->Fini(&error)) {
    console::PrintLine(string_helper::format("Subscription %s: cannot be finalised: %s",
                                             record.topic.c_str(), error.c_str()));
  }
  record.sub = std::move(fresh);
  record.qos = qos;
  console::PrintLine(string_helper::format("Subscription %s: QoS now %s, to match its publishers",
                                           record.topic.c_str(), qos::Describe(qos).c_str()));
}

void Node::Apply(const EndpointLists& lists) {
  Stop();
  Start();
  for (const Endpoint& entry : lists.subscribers) add_subscriber(entry.name, entry.type);
  for (const Endpoint& entry : lists.publishers) add_publisher(entry.name, entry.type);
  for (const Endpoint& entry : lists.services) add_service_provider(entry.name, entry.type);
}

void Node::Publish(const std::string& topic, std::string bytes) {
  publishers.submit(topic, std::move(bytes));
}

void Node::publish(const std::string& topic, const std::vector<uint8_t>& data) {
  publishers.publish(topic, data.data(), data.size());
}

bool Node::take_message(Subscriber& record) {
  const MessageType* type = record.type;
  MessageBuffer message(*type);
  if (!message.ok()) {
    // The message stays in rcl; the subscription is ready again on the next pass.
    topic_drops.Note(record.topic, "no memory for a message structure");
    return false;
  }
  rmw_message_info_t info;
  const rcl_ret_t ret = rcl_take(record.sub->get(), message.data(), &info, nullptr);
  if (ret == RCL_RET_SUBSCRIPTION_TAKE_FAILED) {
    rcl_reset_error();
    return false;  // nothing more waiting
  }
  if (ret != RCL_RET_OK) {
    topic_drops.Note(record.topic, "message cannot be taken: " + rcl_handles::TakeError());
    return false;
  }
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
  queues[kTopicQueue]->Push(std::move(element));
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
  {
    std::lock_guard<std::mutex> lock(published_mutex);
    published.clear();
  }
  publisher_mismatches.clear();  // the worker has ended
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
}
