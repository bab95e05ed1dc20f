#pragma once

#include <rcl/node.h>
#include <rcl/publisher.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "types/message_types.h"

// The node's publishers: one per topic the simulator publishes, each with the message type its
// bytes are read as. Messages from the simulator enter through publish().
//
// Threads: add() and clear() run on the supervisor's thread (through the node), publish() on
// the link's reader; `mutex` separates a publish under way from the teardown of its publisher.
class Publishers {
 public:
  // `types` is borrowed and must outlive this object.
  explicit Publishers(MessageTypes& types) : types(types) {}
  ~Publishers() = default;
  Publishers(const Publishers&) = delete;
  Publishers& operator=(const Publishers&) = delete;

  // Creates the publisher of `topic` on `node`; a topic that already has one is skipped. Prints
  // one line when the type cannot be resolved or rcl refuses the publisher.
  void add(rcl_node_t* node, const std::string& topic, const std::string& type_name);

  // Hands over one message from the simulator for `topic` (the link's reader calls this).
  void submit(const std::string& topic, std::string bytes) {
    publish(topic, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }

  // Reads `data` (the bridge byte format) as the topic's type and publishes it; dropped when the
  // topic has no publisher or the bytes cannot be read.
  void publish(const std::string& topic, const uint8_t* data, size_t size);

  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return entries.size();
  }

  // Finalises every publisher; `node` must be the node they were created on.
  void clear(rcl_node_t* node);

 private:
  struct Entry {
    rcl_publisher_t pub;
    const MessageType* type;
  };
  MessageTypes& types;
  std::mutex mutex;  // guards entries
  std::unordered_map<std::string, Entry> entries;
};
