#pragma once

#include <functional>
#include <string>
#include <vector>

// One endpoint the simulator names: a topic or service name and its ROS 2 type ("pkg/Type").
struct Endpoint {
  std::string name;
  std::string type;
};

// The simulator's three lists, each in the order the simulator gives it.
struct EndpointLists {
  std::vector<Endpoint> subscribers;  // topics the simulator wants to receive from ROS 2
  std::vector<Endpoint> publishers;   // topics the simulator publishes on ROS 2
  std::vector<Endpoint> services;     // services the simulator answers
};

// What the simulator link needs of the ROS 2 side; the link knows nothing else of it and
// never sees rcl. Traffic toward the simulator and service requests do not pass through here:
// they travel on the queues (message.h, safe_queue.h).
class RosSide {
 public:
  virtual ~RosSide() = default;
  // Makes the endpoints those of `lists`: after Stop (or at first) all of them; otherwise only
  // the ones added, removed or changed, while Publish goes on for the others. Supervisor thread.
  virtual void Apply(const EndpointLists& lists) = 0;
  // The same, calling `accepting` (once, on this thread) as soon as Publish may be called for
  // every listed topic, which may be before their publishers exist: messages for a topic then
  // wait, within its bounds, until its publisher is made and has matched. By default: Apply,
  // then `accepting`.
  virtual void Apply(const EndpointLists& lists, const std::function<void()>& accepting) {
    Apply(lists);
    accepting();
  }
  // Removes every endpoint; nothing flows until the next Apply. Supervisor thread.
  virtual void Stop() = 0;
  // One message from the simulator for `topic`, in the bridge byte format. Takes the bytes
  // over and returns without waiting for them to be decoded or published. Reader pump.
  virtual void Publish(const std::string& topic, std::string bytes) = 0;
  // The bytes of an earlier large message of `topic` that the ROS side is done with, emptied,
  // their storage kept for the next message (empty when it keeps none), so that a camera's
  // frames arrive in memory already faulted in. Reader pump.
  virtual std::string SpareBytes(const std::string& topic) {
    (void)topic;
    return {};
  }
};
