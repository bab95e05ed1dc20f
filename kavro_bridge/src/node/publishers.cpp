#include "node/publishers.h"

#include <malloc.h>
#include <rcl/error_handling.h>
#include <rcl/graph.h>

#include <algorithm>

#include "codec/reader.h"
#include "string_helper.h"

namespace {

using console::PrintLine;
using rcl_handles::TakeError;

}  // namespace

Publishers::Publishers(MessageTypes& types, Limits limits, std::size_t decoders_per_topic)
    : types(types), limits(limits), decoders_per_topic(DecodersPerTopic(decoders_per_topic)) {}

Publishers::~Publishers() { stop(); }

void Publishers::start() {
  std::lock_guard<std::mutex> life(lifecycle);
  if (!workers.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = false;
  }
  for (std::size_t k = 0; k < workers_count(); ++k) workers.emplace_back(&Publishers::work, this);
}

void Publishers::stop() {
  std::lock_guard<std::mutex> life(lifecycle);
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
    for (Waiting* worker : waiting) {
      worker->woken = true;
      worker->wake.notify_one();
    }
    waiting.clear();
  }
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
    if (!entry->ready && may_take(entry)) {  // else its turn, or a worker that finishes, comes
      entry->ready = true;
      ready.push_back(entry);
      wake_worker();
    }
  }
  if (overflowed != 0) {
    overflow.Note(topic,
                  string_helper::format("%zu messages or %zu bytes queued at most", limits.messages,
                                        limits.bytes),
                  overflowed);
  }
}

void Publishers::wake_worker() {
  if (waiting.empty()) return;  // every worker is busy and looks at `ready` before it waits
  Waiting* worker = waiting.back();
  waiting.pop_back();
  worker->woken = true;
  worker->wake.notify_one();
}

bool Publishers::may_take(const Entry* entry) const {
  if (entry->queue.Empty()) return false;
  if (entry->decoding == 0) return true;
  // Another worker joins only for a large message, whose decode outweighs handing it over, and
  // only once the first message is out (it may wait for the subscriptions, see above).
  return entry->published > 0 && entry->decoding < decoders_per_topic &&
         QueueBytes(entry->queue.Front()) >= kSideBySideBytes;
}

void Publishers::take_run(Entry* entry, std::vector<std::string>* run) {
  std::size_t bytes = 0;
  std::string message;
  do {
    bytes += QueueBytes(entry->queue.Front());
    entry->queue.Pop(&message);
    run->push_back(std::move(message));
  } while (!entry->queue.Empty() && run->size() < kRunMessages &&
           bytes + QueueBytes(entry->queue.Front()) <= kRunBytes);
  entry->taken += run->size();
}

void Publishers::work() {
  std::unique_lock<std::mutex> lock(mutex);
  std::vector<std::string> taken;
  std::vector<Decoded> run;
  Waiting self;
  for (;;) {
    while (!stopping && ready.empty()) {
      self.woken = false;
      waiting.push_back(&self);
      self.wake.wait(lock, [&] { return self.woken || stopping; });
      // Listed no more: wake_worker() took it off, or stop() cleared the list.
    }
    if (stopping) return;
    Entry* entry = ready.front();
    ready.pop_front();
    entry->ready = false;
    const std::uint64_t first = entry->taken;
    take_run(entry, &taken);
    ++entry->decoding;
    peak_decoding = std::max(peak_decoding, entry->decoding);
    in_flight += taken.size();
    if (may_take(entry)) {
      // Behind the topics that waited meanwhile, for a free worker.
      entry->ready = true;
      ready.push_back(entry);
      wake_worker();
    }
    if (!entry->matched) await_subscribers(lock, entry);

    lock.unlock();
    for (std::string& bytes : taken) {
      run.push_back(decode(entry, bytes));
      bytes = std::string();  // release a frame's memory as soon as it is decoded
    }
    taken.clear();
    lock.lock();

    --entry->decoding;
    publish_in_order(lock, entry, first, &run);
    if (!entry->ready && may_take(entry)) {
      // No wake-up: this worker checks `ready` before it waits again, and every entry already
      // in it had its own; waking another worker for each message of a busy topic only made it
      // find nothing.
      entry->ready = true;
      ready.push_back(entry);
    }
  }
}

void Publishers::publish_in_order(std::unique_lock<std::mutex>& lock, Entry* entry,
                                  std::uint64_t first, std::vector<Decoded>* run) {
  if (first != entry->published) {
    // An earlier run is still decoding; whoever finishes it publishes this one after it.
    for (std::size_t k = 0; k < run->size(); ++k) {
      entry->reorder.emplace(first + k, std::move((*run)[k]));
    }
    run->clear();
    return;
  }
  while (!run->empty()) {
    // Only this worker publishes on the topic until `published` moves on: every later run that
    // finishes meanwhile goes to the reorder list.
    lock.unlock();
    for (Decoded& decoded : *run) {
      const std::string failure = publish_decoded(entry, decoded);
      if (!failure.empty()) dropped.Note(entry->topic, failure);
      decoded = Decoded();  // release the frame before the next one goes out
    }
    const std::size_t count = run->size();
    run->clear();
    lock.lock();
    entry->published += count;
    in_flight -= count;
    if (in_flight == 0) idle.notify_all();
    // The messages decoded meanwhile that come next, as one run.
    for (auto next = entry->reorder.find(entry->published + run->size());
         next != entry->reorder.end(); next = entry->reorder.find(entry->published + run->size())) {
      run->push_back(std::move(next->second));
      entry->reorder.erase(next);
    }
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

Publishers::Decoded Publishers::decode(Entry* entry, const std::string& bytes) {
  Decoded decoded{MessageBuffer(*entry->type), {}};
  if (!decoded.message.ok()) {
    decoded.failure = "no memory for the message structure";
  } else if (!Unserialize(decoded.message.data(), entry->type->introspection,
                          reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                          &decoded.failure)) {
    if (decoded.failure.empty()) decoded.failure = "the bytes do not read as the type";
  }
  return decoded;
}

std::string Publishers::publish_decoded(Entry* entry, Decoded& decoded) {
  if (!decoded.failure.empty()) return decoded.failure;
  if (rcl_publish(entry->pub->get(), decoded.message.data(), nullptr) != RCL_RET_OK) {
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
  lock.unlock();
  // Each worker's thread keeps the memory of the frames it freed for the next ones (the
  // allocator's per-thread arenas); with the node stopped, that goes back to the system.
  malloc_trim(0);
}
