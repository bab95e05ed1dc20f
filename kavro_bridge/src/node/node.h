#pragma once

#include <rcl/node.h>
#include <rcutils/allocator.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "codec/message_types.h"
#include "console.h"
#include "flow_limits.h"
#include "message.h"
#include "node/endpoints.h"
#include "node/parameter_service.h"
#include "node/parameters.h"
#include "node/publishers.h"
#include "node/qos.h"
#include "node/qos_watch.h"
#include "node/service_calls.h"
#include "node/worker.h"
#include "rcl_handles/handles.h"
#include "ros_side.h"
#include "safe_queue.h"
#include "srv_types/service_types.h"

// The bridge's one ROS 2 node "kavro_bridge". It owns the publishers, subscriptions and
// service servers the simulator names, resolves their types at run time through its two
// registries, and serves them without executor or callbacks:
//  - a subscription worker takes messages and pushes them, encoded, onto the topic queue;
//  - a service worker takes requests and forwards each at once (ServiceCalls): requests go to
//    the request queue with an id, and a reply dispatcher answers each from the reply element
//    that carries its id. No request waits for another;
//  - messages from the simulator go to their topic's publisher (Publishers), which decodes and
//    publishes them on workers of its own.
// Both workers are one generic Worker over an rcl wait set; the subscription worker's tick is the
// watch of the graph (QosWatch), which adapts subscriptions to their publishers and reports QoS
// mismatches. Subscriptions ignore the node's own publications, so a topic the bridge both
// publishes and subscribes does not echo back.
//
// Nothing is dropped without a console line naming the topic or service and the reason
// (repeats counted, console::DropReport).
//
// Threads: the supervisor calls Start, Stop, Apply and the add_ and remove_ operations, one at a
// time; the reader pump calls Publish, also while Apply runs. Subscriptions and service servers
// are created and removed by tasks that the owning worker runs, so only that worker ever changes
// its entity list.
class Node : public RosSide {
 public:
  // The name the node is created with (before any remap).
  static constexpr char kName[] = "kavro_bridge";

  // The options the rcl node is made with: rcl's defaults without the /rosout publisher, which
  // Humble's rcl_node_init would make itself and ros_logging makes in every build.
  static rcl_node_options_t Options();

  // Makes no rcl call. `allocator`, `context` and the three queues are borrowed and must
  // outlive the node: the topic queue (toward the simulator), the request queue and the reply
  // queue, as the link takes them. `reply_bound`: how long a request waits for its reply;
  // `max_pending`: how many requests may wait for replies at once (both smaller in tests);
  // `to_ros`: the bounds of each publisher's queue; `decoders_per_topic`: how many of one
  // topic's messages are decoded at once.
  Node(rcutils_allocator_t* allocator, rcl_context_t* context, SafeQueue<Message>& topic_queue,
       SafeQueue<Message>& request_queue, SafeQueue<Message>& reply_queue,
       std::chrono::milliseconds reply_bound = kServiceReplyBound,
       size_t max_pending = ServiceCalls::kMaxPending,
       const QueueBounds& to_ros = FlowLimits().to_ros,
       size_t decoders_per_topic = FlowLimits().decoders_per_topic);
  ~Node() override;

  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The node's parameters: what its parameter services show (read-only) and what the
  // endpoints' QoS overrides are read from (node/qos.h). Borrowed, must outlive the node; set
  // before Start and left unchanged while the node runs. Without it there are none.
  void UseParameters(const Parameters& parameters);

  // Creates the rcl node and starts the workers, the reply dispatcher and the parameter
  // services. Only on a node that does not run.
  void Start();
  // Ends the workers and the dispatcher (requests still waiting for a reply are given up with a
  // line), then finalises every endpoint and the rcl node. Does nothing when not running.
  void Stop() override;

  // RosSide: the endpoints become those of `lists` (made in the order subscribers, publishers,
  // services). On a running node this is a difference: an endpoint whose name and type are
  // listed again stays as it is (its peers never see it go, its messages flow on); the others
  // are finalised (queued messages and pending requests with a line) and the new ones made. The
  // rcl node is made afresh only when there is none. The reader pump may publish meanwhile.
  void Apply(const EndpointLists& lists) override {
    Apply(lists, [] {});
  }
  // RosSide: the same; `accepting` runs once every listed publisher topic takes messages (the
  // new ones reserved, before any endpoint is made).
  void Apply(const EndpointLists& lists, const std::function<void()>& accepting) override;
  // RosSide: a message from the simulator in the bridge byte format, handed to its topic's
  // publisher; dropped, with a line, when the topic has no publisher or the bytes cannot be read.
  void Publish(const std::string& topic, std::string bytes) override;
  // RosSide: storage of the topic's decoded messages, for the next (Publishers::spare_bytes).
  std::string SpareBytes(const std::string& topic) override {
    return publishers.spare_bytes(topic);
  }

  // Queue the creation of a subscription / service server; it exists from the worker's next pass.
  // A name that already has an endpoint of that kind is skipped; with another type than that
  // endpoint's, with a line naming both and the one kept (add_publisher likewise).
  void add_subscriber(const std::string& topic, const std::string& type);
  void add_service_provider(const std::string& name, const std::string& type);
  // Creates the publisher at once; a topic that already has one is skipped.
  void add_publisher(const std::string& topic, const std::string& type);

  // Finalise the endpoint of that name (a subscription or server at the worker's next pass);
  // what it still holds is dropped, with a line for queued messages and pending requests that
  // ends with `why`.
  void remove_subscriber(const std::string& topic);
  void remove_publisher(const std::string& topic, const std::string& why);
  void remove_service_provider(const std::string& name, const std::string& why);

  // Encoded messages reserve this much before the encoding is written.
  static constexpr size_t kEncodeReserve = 4096;

 private:
  friend class NodeInspector;  // tests read the endpoint tables and worker state

  // Takes one message of `record` and queues it toward the simulator (subscription worker); true
  // when one was taken (more may wait).
  bool take_message(Subscriber& record);

  // The name the endpoint of the simulator's `name` has on ROS 2 (node/names.h).
  std::string ros_name(const std::string& name) const;
  // The endpoint of the simulator's `topic`: its name as rcl resolves it on this node (expanded
  // and remapped), the name the QoS override parameters use.
  std::string full_topic_name(const std::string& simulator_topic);
  // The rcl node of `node`, or a zero-initialised one when it could not be made, on which every
  // rcl call fails with rcl's own reason (the failure was reported when it was made).
  rcl_node_t* node_handle() { return node ? node->get() : &unmade; }

  rcutils_allocator_t* allocator;
  rcl_context_t* context;
  // Made by Start, finalised by Stop after every endpoint; null while stopped or when it could
  // not be made. Written by the supervisor while the workers are stopped.
  std::shared_ptr<rcl_handles::Node> node;
  rcl_node_t unmade{};  // zero, as rcl's zero-initialised node; no rcl call
  std::atomic<bool> running{false};
  SafeQueue<Message>& topic_queue;
  const Parameters* parameters;  // never null
  bool relative_names = false;   // parameter relative_names, read by UseParameters
  // The type each name was added with since Start and not removed, per kind: a second type for
  // a name is one line. The supervisor's alone (Apply, the add_ and remove_ operations, Stop).
  struct Listed {
    std::map<std::string, std::string> subscribers, publishers, services;
  } listed;
  console::DropReport topic_drops{"Topic"};  // messages taken from ROS 2 and dropped
  ServiceTypes service_types;
  MessageTypes message_types;
  Publishers publishers;  // uses message_types
  ServiceCalls calls;     // its pending requests point into `services`' records
  QosWatch watch;         // the subscription worker's tick
  Worker<SubscriptionKind> subscriptions;
  Worker<ServiceKind> services;
  ParameterService parameter_service;
};
