#include "node/publishers.h"

#include <rcl/error_handling.h>
#include <rcl/graph.h>

#include <algorithm>

#include "codec/message_buffer.h"
#include "codec/reader.h"
#include "string_helper.h"

namespace {

using console::PrintLine;
using rcl_handles::TakeError;

}  // namespace

Publishers::Publishers(MessageTypes& types, Limits limits) : types(types), limits(limits) {}

Publishers::~Publishers() { stop(); }

void Publishers::start() {
  std::lock_guard<std::mutex> life(lifecycle);
  if (!workers.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = false;
  }
  for (int k = 0; k < kWorkers; ++k) workers.emplace_back(&Publishers::work, this);
}

void Publishers::stop() {
  std::lock_guard<std::mutex> life(lifecycle);
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  work_ready.notify_all();
  interrupt.notify_all();
  for (std::thread& worker : workers) {
    if (worker.joinable()) worker.join();
  }
  workers.clear();
}

bool Publishers::add(const std::shared_ptr<rcl_handles::Node>& node, const std::string& topic,
                     const std::string& type_name, const rmw_qos_profile_t& qos,
                     const std::string& ros_name) {
  start();
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (entries.count(topic) != 0) return true;
  }
  // Resolving may load libraries, and creating the publisher talks to DDS: neither holds up
  // the messages of the other topics.
  const MessageType* type = types.get(type_name);
  if (type == nullptr) {
    PrintLine(string_helper::format("Publisher %s: cannot resolve the message type %s",
                                    topic.c_str(), type_name.c_str()));
    return false;
  }
  auto entry = std::make_unique<Entry>();
  entry->created = std::chrono::steady_clock::now();
  entry->type = type;
  entry->topic = topic;
  entry->queue.SetBounds(limits);
  rcl_publisher_options_t options = rcl_publisher_get_default_options();
  options.qos = qos;
  const std::string& name = ros_name.empty() ? topic : ros_name;
  std::string error;
  entry->pub = rcl_handles::Publisher::Make(node, type->type_support, name, &error, &options);
  if (!entry->pub) {
    PrintLine(string_helper::format("Publisher %s (%s): cannot be created: %s", topic.c_str(),
                                    type_name.c_str(), error.c_str()));
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex);
  entries.emplace(topic, std::move(entry));  // add runs on one thread: the topic is still new
  return true;
}

std::string Publishers::resolved_name(const std::string& topic) {
  std::lock_guard<std::mutex> lock(mutex);
  const auto found = entries.find(topic);
  if (found == entries.end()) return {};
  const char* name = rcl_publisher_get_topic_name(found->second->pub->get());
  if (name == nullptr) rcl_reset_error();
  return name == nullptr ? std::string() : std::string(name);
}

void Publishers::submit(const std::string& topic, std::string bytes) {
  uint64_t overflowed = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = entries.find(topic);
    if (found == entries.end()) {
      dropped.Note(topic, "no publisher for the topic");
      return;
    }
    Entry* entry = found->second.get();
    overflowed = entry->queue.Push(std::move(bytes));
    if (!entry->busy && !entry->ready) {  // else its worker, or its turn, comes anyway
      entry->ready = true;
      ready.push_back(entry);
      work_ready.notify_one();
    }
  }
  if (overflowed != 0) {
    overflow.Note(topic,
                  string_helper::format("%zu messages or %zu bytes queued at most", limits.messages,
                                        limits.bytes),
                  overflowed);
  }
}

void Publishers::work() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    work_ready.wait(lock, [this] { return stopping || !ready.empty(); });
    if (stopping) return;
    Entry* entry = ready.front();
    ready.pop_front();
    entry->ready = false;
    std::string bytes;
    entry->queue.Pop(&bytes);
    entry->busy = true;
    ++in_flight;
    if (!entry->matched) await_subscribers(lock, entry);

    lock.unlock();
    const std::string failure = decode_and_publish(entry, bytes);
    bytes = std::string();  // release a frame's memory before waiting again
    if (!failure.empty()) dropped.Note(entry->topic, failure);
    lock.lock();

    entry->busy = false;
    if (!entry->queue.Empty()) {
      // Behind the topics that waited meanwhile. No wake-up: this worker checks `ready` before
      // it waits again, and every entry already in it had its own; waking the other worker for
      // each message of a busy topic only made it find nothing.
      entry->ready = true;
      ready.push_back(entry);
    }
    if (--in_flight == 0) idle.notify_all();
  }
}

void Publishers::await_subscribers(std::unique_lock<std::mutex>& lock, Entry* entry) {
  entry->matched = true;  // once per publisher, whatever the outcome
  const std::uint64_t clears_then = clears;
  const auto deadline = entry->created + kMatchWait;
  // The rcl API (Humble's and this platform layer's) has no wake-up for a new match, so this
  // looks every kMatchPoll; stop() and clear() wake it at once.
  for (;;) {
    lock.unlock();
    const bool matched = subscribers_matched(entry);
    lock.lock();
    if (matched) return;
    const auto next = std::min(deadline, std::chrono::steady_clock::now() + kMatchPoll);
    if (interrupt.wait_until(lock, next, [&] { return stopping || clears != clears_then; })) {
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) return;
  }
}

bool Publishers::subscribers_matched(Entry* entry) {
  std::size_t matched = 0;
  std::size_t known = 0;
  if (rcl_publisher_get_subscription_count(entry->pub->get(), &matched) != RCL_RET_OK ||
      rcl_count_subscribers(entry->pub->node(), rcl_publisher_get_topic_name(entry->pub->get()),
                            &known) != RCL_RET_OK) {
    PrintLine(string_helper::format(
        "Publisher %s: cannot count its subscriptions, publishing without waiting for them: %s",
        entry->topic.c_str(), TakeError().c_str()));
    return true;
  }
  return known > 0 && matched >= known;
}

std::string Publishers::decode_and_publish(Entry* entry, const std::string& bytes) {
  MessageBuffer message(*entry->type);
  if (!message.ok()) return "no memory for the message structure";
  std::string reason;
  if (!Unserialize(message.data(), entry->type->introspection,
                   reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &reason)) {
    return reason;
  }
  if (rcl_publish(entry->pub->get(), message.data(), nullptr) != RCL_RET_OK) {
    return "rcl_publish failed: " + TakeError();
  }
  return {};
}

bool Publishers::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex);
  return idle.wait_for(lock, timeout, [this] {
    if (in_flight != 0 || !ready.empty()) return false;
    for (const auto& entry : entries) {
      if (!entry.second->queue.Empty()) return false;
    }
    return true;
  });
}

void Publishers::clear() {
  std::unique_lock<std::mutex> lock(mutex);
  ++clears;
  interrupt.notify_all();  // a worker waiting before a first message publishes it now
  ready.clear();
  for (auto& item : entries) {
    Entry* entry = item.second.get();
    entry->ready = false;
    const std::size_t gone = entry->queue.Clear();
    if (gone != 0) {
      PrintLine(string_helper::format("Topic %s: %zu queued messages dropped: the node stops",
                                      entry->topic.c_str(), gone));
    }
  }
  // A worker still decoding holds its entry and publishes on it: finalise nothing before it is
  // done. It finds nothing queued afterwards, and `ready` stays empty while the lock is held.
  idle.wait(lock, [this] { return in_flight == 0; });
  overflow.Flush();
  dropped.Flush();
  std::string error;
  for (auto& item : entries) {
    if (!item.second->pub->Fini(&error)) {
      PrintLine(string_helper::format("Publisher %s: finalising failed: %s", item.first.c_str(),
                                      error.c_str()));
    }
  }
  entries.clear();
}
