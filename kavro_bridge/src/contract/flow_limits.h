#pragma once

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <thread>

// Bounds of one FIFO: at most `messages` elements and `bytes` bytes; 0 means no bound.
struct QueueBounds {
  std::size_t messages = 0;
  std::size_t bytes = 0;
};

// Every bound of the traffic between ROS 2 and the simulator, in one table. BridgeRun makes it
// and hands each part to the class that enforces it; the defaults below are the bridge's.
//
// Every topic has a FIFO of its own in each direction, so a topic that floods drops only its
// own oldest messages, never another topic's. The count bounds let a burst of small messages
// (ten thousand of about a hundred bytes) pass without a loss; the byte bounds keep memory in
// check when large messages come faster than they leave.
struct FlowLimits {
  // Toward ROS 2, per topic: messages from the simulator waiting to be decoded and published.
  // About fourteen 1080p camera frames of natural content (4.6 MB each compressed), half a
  // second at 30 frames/s, so that a stall of the decoder or of DDS loses no frame.
  QueueBounds to_ros{32768, std::size_t{64} << 20};
  // ... and how many of one topic's messages are decoded at once (a camera's frames inflated
  // side by side, published in the order they came); 0: one per core, at least two, at most
  // four (DecodersPerTopic). Each holds a frame's compressed and inflated bytes while it decodes.
  std::size_t decoders_per_topic = 0;
  // Toward the simulator, per topic: messages taken from ROS 2 waiting for the stream.
  QueueBounds to_simulator{16384, std::size_t{64} << 20};
  // ... and all topics toward the simulator together; past it the topic holding the most bytes
  // loses its oldest. 64 MiB holds any one message the link would take the other way, and ten
  // 1080p rgb8 frames.
  std::size_t to_simulator_total_bytes = std::size_t{64} << 20;
  // Messages the simulator sends before the endpoints exist (all topics together), and how long
  // each may wait for them. A thousand topics at 10 Hz send 10,000 a second, and making their
  // endpoints takes some tens of milliseconds: 256 lost most of them.
  QueueBounds held{16384, std::size_t{64} << 20};
  std::chrono::milliseconds hold_time{5000};
  // Service requests: waiting for their replies at once in the node (each a few dozen bytes
  // there, and a call in the link); ServiceCalls under way at once, all services and one
  // service; taken by the link and waiting for a free call.
  std::size_t pending_requests = 1024;
  std::size_t calls = 32;
  std::size_t calls_per_service = 16;
  std::size_t waiting_requests = 256;
};

// The cores this process may run on: its CPU affinity, as taskset or a container's cpuset sets
// it (at least one).
inline std::size_t CoresAllowed() {
  cpu_set_t cpus;
  const int count = sched_getaffinity(0, sizeof cpus, &cpus) == 0
                        ? CPU_COUNT(&cpus)
                        : static_cast<int>(std::thread::hardware_concurrency());
  return static_cast<std::size_t>(std::max(count, 1));
}

// FlowLimits::decoders_per_topic as it applies: `asked`, or for 0 one per core allowed, within
// [2, 4].
inline std::size_t DecodersPerTopic(std::size_t asked) {
  if (asked != 0) return asked;
  return std::clamp<std::size_t>(CoresAllowed(), 2, 4);
}

// The console's words for the messages a bound drops (console::DropReport: what, then reason),
// the same for every FIFO of a direction; operators and tests look for them.
namespace drops {
// Toward the simulator.
constexpr char kToSimulator[] = "Topic queue full, dropped the oldest message of";
constexpr char kSimulatorSlower[] = "the simulator takes messages slower than ROS 2 publishes them";
// Toward ROS 2, once the endpoints exist ...
constexpr char kToRos[] = "Topic queue full (decoding slower than arrival), dropped the oldest of";
// ... not decoded, for no subscription matched the topic's publisher (a camera no one watches
// costs nothing); reported at a low rate, as this is how an unwatched topic runs.
constexpr char kUnsubscribed[] = "Message from the simulator not decoded, topic";
constexpr char kNoSubscription[] = "no subscription matched";
// ... and before they do.
constexpr char kHeld[] = "Message from the simulator dropped, topic";
constexpr char kHeldTooLong[] = "held too long or too much before the endpoints existed";
constexpr char kHeldLinkEnded[] = "the link ended before the endpoints existed";
}  // namespace drops
