#include "node/node.h"

#include <rcl/error_handling.h>
#include <rcl/rcl.h>

#include <memory>
#include <utility>

#include "node/ros_logging.h"
#include "string_helper.h"
#include "types/message_buffer.h"
#include "types/serializer.h"

namespace {

constexpr const char* kNodeName = "kavro_bridge";
// Messages taken from one ready subscription in one go; more wait for the next (immediate) pass.
constexpr int kMaxTakesPerPass = 64;

// The rcl error text of the failure just seen; clears it so that the next failure on this
// thread does not overwrite a stale message.
std::string take_rcl_error() {
  std::string text = rcl_get_error_string().str;
  rcl_reset_error();
  return text;
}

}  // namespace

constexpr size_t Node::kEncodeReserve;

Node::Node(rcutils_allocator_t* allocator, rcl_context_t* context,
           std::vector<SafeQueue<Message>*>& queues, std::chrono::milliseconds reply_bound,
           size_t max_pending)
    : allocator(allocator),
      context(context),
      queues(queues),
      publishers(message_types),
      calls(*queues[kRequestQueue], *queues[kReplyQueue], reply_bound, max_pending),
      subscriptions(context, allocator, [this](Subscriber& record) { take_messages(record); }),
      services(context, allocator, [this](ServiceProvider& record) { calls.TakeRequests(record); }),
      parameter_service(context, allocator) {}

Node::~Node() { Stop(); }

void Node::Start() {
  if (running.exchange(true)) return;  // a running node keeps its workers
  node = rcl_get_zero_initialized_node();
  // On failure the workers still start; every endpoint created later fails and is reported.
  rcl_node_options_t options = rcl_node_get_default_options();
  if (rcl_node_init(&node, kNodeName, "", context, &options) != RCL_RET_OK) {
    console::PrintLine(string_helper::format("Cannot create the ROS 2 node %s: %s", kNodeName,
                                             take_rcl_error().c_str()));
  } else {
    ros_logging::InitRosout(&node);
    parameter_service.Start(&node, parameters_);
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
        new Subscriber{rcl_get_zero_initialized_subscription(), type, topic, type_name});
    rcl_subscription_options_t options = rcl_subscription_get_default_options();
    // What the bridge publishes itself comes from the simulator: never send it back there.
    options.rmw_subscription_options.ignore_local_publications = true;
    if (rcl_subscription_init(&record->sub, &node, type->type_support, topic.c_str(), &options) !=
        RCL_RET_OK) {
      console::PrintLine(string_helper::format("Subscriber %s (%s): cannot be created: %s",
                                               topic.c_str(), type_name.c_str(),
                                               take_rcl_error().c_str()));
      return nullptr;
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
    std::unique_ptr<ServiceProvider> record(
        new ServiceProvider{rcl_get_zero_initialized_service(), type, name, type_name});
    rcl_service_options_t options = rcl_service_get_default_options();
    // Room for every request the calls can hold: with the default history (10), a burst of
    // more callers at once lost its oldest requests in DDS before the worker took them.
    options.qos.depth = ServiceCalls::kMaxPending;
    if (rcl_service_init(&record->service, &node, type->type_support, name.c_str(), &options) !=
        RCL_RET_OK) {
      console::PrintLine(string_helper::format("Service %s (%s): cannot be created: %s",
                                               name.c_str(), type_name.c_str(),
                                               take_rcl_error().c_str()));
      return nullptr;
    }
    return record;
  });
}

void Node::add_publisher(const std::string& topic, const std::string& type_name) {
  publishers.add(&node, topic, type_name);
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

void Node::take_messages(Subscriber& record) {
  const MessageType* type = record.type;
  for (int taken = 0; taken < kMaxTakesPerPass; ++taken) {
    MessageBuffer message(*type);
    if (!message.ok()) {
      // The message stays in rcl; the subscription is ready again on the next pass.
      topic_drops.Note(record.topic, "no memory for a message structure");
      return;
    }
    rmw_message_info_t info;
    const rcl_ret_t ret = rcl_take(&record.sub, message.data(), &info, nullptr);
    if (ret == RCL_RET_SUBSCRIPTION_TAKE_FAILED) {
      rcl_reset_error();
      return;  // nothing more waiting
    }
    if (ret != RCL_RET_OK) {
      topic_drops.Note(record.topic, "message cannot be taken: " + take_rcl_error());
      return;
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(kEncodeReserve);
    if (!Serialize(message.data(), type->introspection, bytes)) {
      topic_drops.Note(record.topic,
                       "message of " + record.type_name +
                           " cannot be encoded (a member of a kind the bridge does not carry); "
                           "dropped");
      continue;
    }
    // The encoded bytes move into the element: an image is not copied once more on its way.
    Message element;
    element.name = record.topic;
    element.data = std::move(bytes);
    queues[kTopicQueue]->Push(std::move(element));
  }
}

void Node::Stop() {
  if (!running.exchange(false)) return;
  subscriptions.RequestStop();
  services.RequestStop();
  parameter_service.RequestStop();
  calls.Stop();  // before the servers go: the dispatcher answers through them
  subscriptions.Stop(&node);
  publishers.clear(&node);
  services.Stop(&node);
  parameter_service.Stop(&node);
  if (rcl_node_is_valid_except_context(&node)) {
    ros_logging::FiniRosout(&node);
  } else {
    rcl_reset_error();  // the node was never made: no publisher to release
  }
  if (rcl_node_fini(&node) != RCL_RET_OK) {
    console::PrintLine(string_helper::format("The ROS 2 node %s cannot be finalised: %s", kNodeName,
                                             take_rcl_error().c_str()));
  }
  topic_drops.Flush();
}
