#include "node/node.h"

#include <rcl/error_handling.h>
#include <rcl/rcl.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <system_error>
#include <utility>

#include "srv_types/service_codec.h"
#include "string_helper.h"
#include "types/reader.h"
#include "types/serializer.h"

namespace {

constexpr const char* kNodeName = "kavro_bridge";

// One complete, flushed line on standard output.
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The rcl error text of the failure just seen; clears it so that the next failure on this
// thread does not overwrite a stale message.
std::string take_rcl_error() {
  std::string text = rcl_get_error_string().str;
  rcl_reset_error();
  return text;
}

// For rcl calls whose failure changes nothing for the caller.
void ignore(rcl_ret_t ret) {
  if (ret != RCL_RET_OK) {
    rcl_reset_error();
  }
}

}  // namespace

constexpr std::chrono::milliseconds Node::kIdlePause;
constexpr int64_t Node::kWaitTimeoutNs;
constexpr size_t Node::kEncodeReserve;
constexpr std::chrono::milliseconds Node::kReplyPoll;
constexpr int Node::kDefaultReplyWaitPolls;

Node::Node(rcutils_allocator_t* allocator, rcl_context_t* context,
           std::vector<SafeQueue<Message>*>& queues)
    : allocator(allocator),
      context(context),
      node(),
      sub_wait_set(),
      srv_wait_set(),
      running(false),
      publishers(message_types),
      queues(queues) {}

Node::~Node() { Stop(); }

void Node::Start() {
  if (running) return;  // a running node keeps its workers
  running = true;
  node = rcl_get_zero_initialized_node();
  sub_wait_set = rcl_get_zero_initialized_wait_set();
  srv_wait_set = rcl_get_zero_initialized_wait_set();
  // On failure the workers still start; every endpoint created later fails and is reported.
  rcl_node_options_t options = rcl_node_get_default_options();
  if (rcl_node_init(&node, kNodeName, "", context, &options) != RCL_RET_OK) {
    say(string_helper::format("Cannot create the ROS 2 node %s: %s", kNodeName,
                              take_rcl_error().c_str()));
  }
  sub_thread = std::thread(&Node::execute_subscribers, this);
  srv_thread = std::thread(&Node::execute_service_servers, this);
}

void Node::add_subscriber(const std::string& topic, const std::string& type_name) {
  {
    std::lock_guard<std::mutex> lock(sub_mutex);
    for (const auto& record : subscribers) {
      if (record->topic == topic) return;
    }
  }
  const MessageType* type = message_types.get(type_name);
  if (type == nullptr) {
    say(string_helper::format("Subscriber %s: cannot resolve the message type %s", topic.c_str(),
                              type_name.c_str()));
    return;
  }
  std::lock_guard<std::mutex> lock(sub_mutex);
  sub_tasks.push([this, topic, type, type_name] {
    // Two add_subscriber calls before the worker's pass queue two tasks for one topic.
    for (const auto& record : subscribers) {
      if (record->topic == topic) return;
    }
    std::unique_ptr<Subscriber> record(
        new Subscriber{rcl_get_zero_initialized_subscription(), type, topic});
    rcl_subscription_options_t options = rcl_subscription_get_default_options();
    if (rcl_subscription_init(&record->sub, &node, type->type_support, topic.c_str(), &options) !=
        RCL_RET_OK) {
      say(string_helper::format("Subscriber %s (%s): cannot be created: %s", topic.c_str(),
                                type_name.c_str(), take_rcl_error().c_str()));
      return;
    }
    subscribers.push_back(std::move(record));
    auto it = std::prev(subscribers.end());
    assert((void*)it->get() == (void*)&it->get()->sub);
    (void)it;
  });
}

void Node::add_service_provider(const std::string& name, const std::string& type_name) {
  {
    std::lock_guard<std::mutex> lock(srv_mutex);
    for (const auto& record : service_providers) {
      if (record->name == name) return;
    }
  }
  const ServiceType* type = service_types.get(type_name);
  if (type == nullptr) {
    say(string_helper::format("Service %s: cannot resolve the service type %s", name.c_str(),
                              type_name.c_str()));
    return;
  }
  std::lock_guard<std::mutex> lock(srv_mutex);
  srv_tasks.push([this, name, type, type_name] {
    for (const auto& record : service_providers) {
      if (record->name == name) return;
    }
    std::unique_ptr<ServiceProvider> record(
        new ServiceProvider{rcl_get_zero_initialized_service(), type, name});
    rcl_service_options_t options = rcl_service_get_default_options();
    if (rcl_service_init(&record->service, &node, type->type_support, name.c_str(), &options) !=
        RCL_RET_OK) {
      say(string_helper::format("Service %s (%s): cannot be created: %s", name.c_str(),
                                type_name.c_str(), take_rcl_error().c_str()));
      return;
    }
    service_providers.push_back(std::move(record));
    auto it = std::prev(service_providers.end());
    assert((void*)it->get() == (void*)&it->get()->service);
    (void)it;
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

void Node::execute_subscribers() {
  size_t sized_for = 0;
  bool init_failure_reported = false;
  while (running) {
    size_t count = 0;
    {
      std::lock_guard<std::mutex> lock(sub_mutex);
      while (!sub_tasks.empty()) {
        Task task = sub_tasks.front();
        task();
        sub_tasks.pop();
      }
      count = subscribers.size();
    }
    if (count == 0) {
      std::this_thread::sleep_for(kIdlePause);
      continue;
    }
    if (count != sized_for) {
      ignore(rcl_wait_set_fini(&sub_wait_set));
      if (rcl_wait_set_init(&sub_wait_set, count, 0, 0, 0, 0, 0, context, *allocator) !=
          RCL_RET_OK) {
        // A set whose init failed has no entry array: never read it; retry on the next pass.
        std::string error = take_rcl_error();
        if (!init_failure_reported) {
          say("Subscription wait set cannot be initialised: " + error);
          init_failure_reported = true;
        }
        sized_for = 0;
        std::this_thread::sleep_for(kIdlePause);
        continue;
      }
      init_failure_reported = false;
      sized_for = count;
    } else if (rcl_wait_set_clear(&sub_wait_set) != RCL_RET_OK) {
      say("Subscription wait set cannot be cleared: " + take_rcl_error() +
          "; subscriptions are not served until the node restarts");
      break;
    }
    // Only this thread changes subscribers while the node runs: reading it unlocked is safe.
    for (const auto& record : subscribers) {
      ignore(rcl_wait_set_add_subscription(&sub_wait_set, &record->sub, nullptr));
    }
    rcl_ret_t ret = rcl_wait(&sub_wait_set, kWaitTimeoutNs);
    if (ret == RCL_RET_TIMEOUT) continue;
    if (ret != RCL_RET_OK) rcl_reset_error();
    for (size_t i = 0; i < sized_for; ++i) {
      const rcl_subscription_t* ready = sub_wait_set.subscriptions[i];
      if (ready != nullptr) {
        // The handle is the first field of its record.
        handle_message(reinterpret_cast<Subscriber*>(const_cast<rcl_subscription_t*>(ready)));
      }
    }
  }
}

void Node::execute_service_servers() {
  size_t sized_for = 0;
  bool init_failure_reported = false;
  while (running) {
    size_t count = 0;
    {
      std::lock_guard<std::mutex> lock(srv_mutex);
      while (!srv_tasks.empty()) {
        Task task = srv_tasks.front();
        task();
        srv_tasks.pop();
      }
      count = service_providers.size();
    }
    if (count == 0) {
      std::this_thread::sleep_for(kIdlePause);
      continue;
    }
    if (count != sized_for) {
      ignore(rcl_wait_set_fini(&srv_wait_set));
      if (rcl_wait_set_init(&srv_wait_set, 0, 0, 0, 0, count, 0, context, *allocator) !=
          RCL_RET_OK) {
        std::string error = take_rcl_error();
        if (!init_failure_reported) {
          say("Service wait set cannot be initialised: " + error);
          init_failure_reported = true;
        }
        sized_for = 0;
        std::this_thread::sleep_for(kIdlePause);
        continue;
      }
      init_failure_reported = false;
      sized_for = count;
    } else if (rcl_wait_set_clear(&srv_wait_set) != RCL_RET_OK) {
      say("Service wait set cannot be cleared: " + take_rcl_error() +
          "; services are not served until the node restarts");
      break;
    }
    for (const auto& record : service_providers) {
      ignore(rcl_wait_set_add_service(&srv_wait_set, &record->service, nullptr));
    }
    rcl_ret_t ret = rcl_wait(&srv_wait_set, kWaitTimeoutNs);
    if (ret == RCL_RET_TIMEOUT) continue;
    if (ret != RCL_RET_OK) rcl_reset_error();
    for (size_t i = 0; i < sized_for; ++i) {
      const rcl_service_t* ready = srv_wait_set.services[i];
      if (ready == nullptr) continue;
      auto* record = reinterpret_cast<ServiceProvider*>(const_cast<rcl_service_t*>(ready));
      // One request task at a time, joined before the next entry: this keeps at most one request
      // outstanding, which is what pairs requests and replies by order on the queues.
      std::thread task;
      try {
        task = std::thread(&Node::handle_service, this, record);
      } catch (const std::system_error&) {
        continue;  // the request stays in rcl; the service is ready again next pass
      }
      task.join();
    }
  }
}

void Node::handle_message(Subscriber* record) {
  const MessageType* type = record->type;
  void* message = std::malloc(type->size);
  if (message == nullptr) return;
  if (!type->init(message)) {
    std::free(message);
    return;
  }
  rmw_message_info_t info;
  if (rcl_take(&record->sub, message, &info, nullptr) == RCL_RET_OK) {
    std::vector<uint8_t> bytes;
    bytes.reserve(kEncodeReserve);
    Serialize(message, type->introspection, bytes);
    // The encoded bytes move into the element: an image is not copied once more on its way.
    Message element;
    element.name = record->topic;
    element.data = std::move(bytes);
    queues[kTopicQueue]->Push(std::move(element));
  } else {
    rcl_reset_error();
  }
  type->fini(message);
  std::free(message);
}

void Node::handle_service(ServiceProvider* record) {
  const ServiceType* type = record->type;
  void* request = std::malloc(type->request_size);
  if (request == nullptr) return;
  if (!type->request_init(request)) {
    std::free(request);
    return;
  }
  rmw_request_id_t request_id{};
  if (rcl_take_request(&record->service, &request_id, request) == RCL_RET_OK) {
    std::vector<uint8_t> bytes;
    SerializeRequest(request, type->introspection, bytes);
    Message element;
    element.name = record->name;
    element.data = std::move(bytes);
    queues[kRequestQueue]->Push(std::move(element));
    Message reply;
    if (wait_for_reply(record->name, &reply)) {
      void* response = std::malloc(type->response_size);
      if (response != nullptr && type->response_init(response)) {
        // A reply the reader rejects is still answered, with whatever the reading left.
        UnserializeResponse(response, type->introspection, reply.data);
        ignore(rcl_send_response(&record->service, &request_id, response));
        type->response_fini(response);
      } else {
        say("Service " + record->name + ": cannot prepare the response; request not answered");
      }
      std::free(response);
    }
  } else {
    rcl_reset_error();
  }
  type->request_fini(request);
  std::free(request);
}

bool Node::wait_for_reply(const std::string& service, Message* reply) {
  SafeQueue<Message>* queue = queues[kReplyQueue];
  int empty_polls = 0;
  while (running && empty_polls < reply_wait_polls) {
    Message element;
    // A failed simulator call yields an element with an empty name; it is still the reply
    // element of its request, so the pop must tell it apart from "nothing came".
    const bool took = queue->TryPop(kReplyPoll, &element);
    if (!took) {
      ++empty_polls;
      continue;
    }
    if (owed_replies > 0) {
      --owed_replies;  // the late reply of a request that gave up earlier
      continue;
    }
    if (!element.IsValid()) {
      say("Service " + service + ": the simulator call failed; request not answered");
      return false;
    }
    *reply = std::move(element);
    return true;
  }
  ++owed_replies;
  say("Service " + service +
      (running ? ": no reply from the simulator in time; request not answered"
               : ": node stopped while waiting for the reply; request not answered"));
  return false;
}

void Node::Stop() {
  if (!running.exchange(false)) return;
  if (sub_thread.joinable()) sub_thread.join();
  if (srv_thread.joinable()) srv_thread.join();
  {
    std::lock_guard<std::mutex> lock(sub_mutex);
    for (const auto& record : subscribers) {
      ignore(rcl_subscription_fini(&record->sub, &node));
    }
    subscribers.clear();
  }
  publishers.clear(&node);
  {
    std::lock_guard<std::mutex> lock(srv_mutex);
    for (const auto& record : service_providers) {
      ignore(rcl_service_fini(&record->service, &node));
    }
    service_providers.clear();
  }
  ignore(rcl_wait_set_fini(&sub_wait_set));
  ignore(rcl_wait_set_fini(&srv_wait_set));
  ignore(rcl_node_fini(&node));
}
