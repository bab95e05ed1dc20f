#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// One unit of traffic between the ROS 2 side and the simulator side: a topic
// or service name and a payload in the bridge byte format. The default value
// (empty name) is the "nothing" value a timed-out TryPop returns.
//
// `id` pairs a service reply with its request: the node gives every request a distinct id and
// the link returns it on the reply element of that request. Topic messages leave it 0.
// How long a service request may wait for the simulator's reply, unless the node's parameters
// give its service another bound: the node gives up on the request after it, and the link's
// call for it carries the request's `deadline`.
constexpr std::chrono::seconds kServiceReplyBound{30};

struct Message {
  std::string name;
  std::vector<uint8_t> data;
  uint64_t id = 0;
  // A request's: when the node gives up on it; the link's call ends then too. A failed reply's:
  // that deadline, when the call ended because it passed. Zero elsewhere.
  std::chrono::steady_clock::time_point deadline{};

  Message() = default;
  Message(std::string name, const std::vector<uint8_t>& data) : name(std::move(name)), data(data) {}
  Message(const Message&) = default;
  Message(Message&&) noexcept = default;
  Message& operator=(const Message&) = default;
  Message& operator=(Message&&) noexcept = default;

  bool IsValid() const { return !name.empty(); }
};
