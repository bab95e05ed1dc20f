#pragma once

#include <rcl/node.h>
#include <rcl/publisher.h>
#include <rcl/service.h>
#include <rcl/subscription.h>
#include <rcl/wait.h>
#include <rcutils/allocator.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "message.h"
#include "node/publishers.h"
#include "ros_side.h"
#include "safe_queue.h"
#include "srv_types/service_types.h"
#include "types/message_types.h"

// The bridge's one ROS 2 node "kavro_bridge". It owns the publishers, subscriptions and
// service servers the simulator names, resolves their types at run time through its two
// registries, and runs two workers on rcl wait sets (no executor, no callbacks):
//  - the subscription worker takes messages and pushes them, encoded, onto the topic queue;
//  - the service worker takes requests, pushes them onto the request queue and answers each
//    from the reply queue, one request at a time.
//
// Threads: the supervisor calls Start, Stop and the add_ operations, one at a time; the reader
// pump calls publish. Subscriptions and service servers are created by tasks that the owning
// worker runs at the start of its next pass, so only that worker ever changes its endpoint list.
class Node : public RosSide {
 public:
  // The rcl handle comes first: a wait set reports the handle's address, which is the record's.
  struct Subscriber {
    rcl_subscription_t sub;
    const MessageType* type;
    std::string topic;
  };
  struct ServiceProvider {
    rcl_service_t service;
    const ServiceType* type;
    std::string name;
  };

  // Makes no rcl call. `allocator`, `context` and `queues` (topic, request, reply) are borrowed
  // and must outlive the node.
  Node(rcutils_allocator_t* allocator, rcl_context_t* context,
       std::vector<SafeQueue<Message>*>& queues);
  ~Node() override;

  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Creates the rcl node and starts both workers. Only on a node that does not run.
  void Start();
  // Ends both workers (a request waiting for its reply gives up within one reply poll),
  // then finalises every endpoint, both wait sets and the rcl node. Does nothing when not running.
  void Stop() override;

  // RosSide: restarts the node with the endpoints of `lists`, in the order subscribers,
  // publishers, services.
  void Apply(const EndpointLists& lists) override;
  // RosSide: a message from the simulator, handed to its topic's publisher.
  void Publish(const std::string& topic, std::string bytes) override;

  // Queue the creation of a subscription / service server; it exists from the worker's next pass.
  // A name that already has an endpoint of that kind is skipped.
  void add_subscriber(const std::string& topic, const std::string& type);
  void add_service_provider(const std::string& name, const std::string& type);
  // Creates the publisher at once; a topic that already has one is skipped.
  void add_publisher(const std::string& topic, const std::string& type);

  // Publishes one message given in the bridge byte format; dropped when the topic has no
  // publisher or the bytes cannot be read.
  void publish(const std::string& topic, const std::vector<uint8_t>& data);

  // How long a request waits for its reply element before it gives up, in reply-queue polls of
  // kReplyPoll each. Read by the request task; set it only while the node does not run.
  void set_reply_wait_polls(int polls) { reply_wait_polls = polls > 0 ? polls : 1; }

  static constexpr std::chrono::milliseconds kIdlePause{100};
  static constexpr int64_t kWaitTimeoutNs = 100000000;  // one rcl_wait: 100 ms
  static constexpr size_t kEncodeReserve = 4096;
  static constexpr std::chrono::milliseconds kReplyPoll{1000};
  // 30 empty polls (about 30 s) leave room for slow simulator calls such as a scenario load.
  // A request whose call takes longer gets no response; its reply, when it comes, is dropped
  // and never taken for a later request. Polls that drop such stale replies do not count.
  static constexpr int kDefaultReplyWaitPolls = 30;

 private:
  friend class NodeInspector;  // tests read the endpoint tables and worker handles

  using Task = std::function<void()>;

  void execute_subscribers();
  void execute_service_servers();
  void handle_message(Subscriber* record);
  void handle_service(ServiceProvider* record);

  // Pops the reply element of the request just queued; false when the wait ended without it
  // (Stop or the bound). Stale elements owed to earlier requests are dropped first.
  bool wait_for_reply(const std::string& service, Message* reply);

  rcutils_allocator_t* allocator;
  rcl_context_t* context;
  rcl_node_t node;
  rcl_wait_set_t sub_wait_set;
  std::mutex sub_mutex;  // guards sub_tasks and every change of subscribers
  std::queue<Task> sub_tasks;
  rcl_wait_set_t srv_wait_set;
  std::mutex srv_mutex;  // guards srv_tasks and every change of service_providers
  std::queue<Task> srv_tasks;
  std::atomic<bool> running;
  std::thread sub_thread;
  std::thread srv_thread;
  // Changed only by the owning worker (under its mutex) while running, and by Stop after the join.
  std::vector<std::unique_ptr<Subscriber>> subscribers;
  std::vector<std::unique_ptr<ServiceProvider>> service_providers;
  ServiceTypes service_types;
  MessageTypes message_types;
  Publishers publishers;  // uses message_types
  std::vector<SafeQueue<Message>*>& queues;

  // Reply elements still owed to requests that gave up waiting: the service pump pushes exactly
  // one element per request, so that many elements are dropped before a later request's reply.
  // Used only by request tasks, which run one at a time and are each joined before the next
  // starts (and the service worker is joined by Stop before the next Start), so no lock is needed.
  uint64_t owed_replies = 0;
  int reply_wait_polls = kDefaultReplyWaitPolls;
};
