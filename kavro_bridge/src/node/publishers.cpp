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
    : types(types),
      limits(limits),
      pool(
          limits, DecodersPerTopic(decoders_per_topic),
          [this](Entry& entry, std::string& bytes) { return decode(entry, bytes); },
          [this](Entry& entry, Decoded&& decoded) { publish_decoded(entry, std::move(decoded)); },
          release_spare, kIdleAfter, CoresAllowed()) {}

Publishers::~Publishers() { stop(); }

void Publishers::start() {
  {
    std::lock_guard<std::mutex> lock(wait_mutex);
    stopping = false;
  }
  pool.start();
  if (!watcher.joinable()) watcher = std::thread(&Publishers::watch, this);
}

void Publishers::stop() {
  {
    std::lock_guard<std::mutex> lock(wait_mutex);
    stopping = true;
  }
  watch_wake.notify_all();
  if (watcher.joinable()) watcher.join();
  pool.stop();
}

void Publishers::reserve(const std::string& topic) {
  start();
  std::lock_guard<std::mutex> lock(mutex);
  if (entries.count(topic) != 0) return;
  auto entry = std::make_unique<Entry>();
  entry->topic = topic;
  Entry* record = entry.get();
  entries.emplace(topic, std::move(entry));
  pool.add(topic, record, true);  // released by the watch thread once made and matched
}

bool Publishers::add(const std::shared_ptr<rcl_handles::Node>& node, const std::string& topic,
                     const std::string& type_name, const rmw_qos_profile_t& qos,
                     const std::string& ros_name) {
  start();
  bool reserved = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = entries.find(topic);
    if (found != entries.end() && found->second->pub) return true;
    reserved = found != entries.end();
  }
  // Resolving may load libraries, and creating the publisher talks to DDS: neither holds up
  // the messages of the other topics.
  const MessageType* type = types.get(type_name);
  if (type == nullptr) {
    PrintLine(string_helper::format("Publisher %s: cannot resolve the message type %s",
                                    topic.c_str(), type_name.c_str()));
    if (reserved) remove(topic, "the topic has no publisher");
    return false;
  }
  const auto created = std::chrono::steady_clock::now();
  rcl_publisher_options_t options = rcl_publisher_get_default_options();
  options.qos = qos;
  const std::string& name = ros_name.empty() ? topic : ros_name;
  std::string error;
  std::unique_ptr<rcl_handles::Publisher> pub =
      rcl_handles::Publisher::Make(node, type->type_support, name, &error, &options);
  if (!pub) {
    PrintLine(string_helper::format("Publisher %s (%s): cannot be created: %s", topic.c_str(),
                                    type_name.c_str(), error.c_str()));
    if (reserved) remove(topic, "the topic has no publisher");
    return false;
  }
  {
    // add runs on one thread: a reserved topic is still reserved, a new one still new. The
    // record is filled in under `mutex` before it is listed in `held`, where the watch thread
    // finds it; until that thread releases the topic no worker reads it.
    std::lock_guard<std::mutex> lock(mutex);
    auto found = entries.find(topic);
    if (found == entries.end()) {
      found = entries.emplace(topic, std::make_unique<Entry>()).first;
      found->second->topic = topic;
      pool.add(topic, found->second.get(), true);
    }
    Entry* record = found->second.get();
    record->created = created;
    record->type = type;
    record->transient_local = qos.durability == RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL;
    record->pub = std::move(pub);
    held.push_back(record);
  }
  {
    std::lock_guard<std::mutex> lock(wait_mutex);
    watch_new = true;
  }
  watch_wake.notify_one();
  return true;
}

bool Publishers::remove(const std::string& topic, const char* why) {
  Entry* entry = nullptr;
  {
    std::lock_guard<std::mutex> sweeping(sweep_mutex);
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = entries.find(topic);
    if (found == entries.end()) return false;
    entry = found->second.get();
    held.erase(std::remove(held.begin(), held.end(), entry), held.end());
  }
  // Its decodes under way end first; the other topics go on.
  const std::size_t gone = pool.remove(topic);
  if (gone != 0) {
    PrintLine(string_helper::format("Topic %s: %zu queued messages dropped: %s", topic.c_str(),
                                    gone, why));
  }
  std::string error;
  std::lock_guard<std::mutex> lock(mutex);
  if (entry->pub && !entry->pub->Fini(&error)) {
    PrintLine(
        string_helper::format("Publisher %s: finalising failed: %s", topic.c_str(), error.c_str()));
  }
  entries.erase(topic);
  return true;
}

std::string Publishers::resolved_name(const std::string& topic) {
  std::lock_guard<std::mutex> lock(mutex);
  const auto found = entries.find(topic);
  if (found == entries.end() || !found->second->pub) return {};
  const char* name = rcl_publisher_get_topic_name(found->second->pub->get());
  if (name == nullptr) rcl_reset_error();
  return name == nullptr ? std::string() : std::string(name);
}

void Publishers::submit(const std::string& topic, std::string bytes) {
  const Pool::Submitted submitted = pool.submit(topic, std::move(bytes));
  if (!submitted.listed) {
    dropped.Note(topic, "no publisher for the topic");
  } else if (submitted.overflowed != 0) {
    overflow.Note(topic,
                  string_helper::format("%zu messages or %zu bytes queued at most", limits.messages,
                                        limits.bytes),
                  submitted.overflowed);
  }
}

bool Publishers::subscribers_matched(Entry* entry) {
  std::size_t matched = 0;
  std::size_t known = 0;
  const bool counted =
      rcl_publisher_get_subscription_count(entry->pub->get(), &matched) == RCL_RET_OK;
  // Without a matched subscription the answer is no whatever the graph knows: the graph query,
  // which reads every endpoint of the graph, is left out.
  if (counted && matched == 0) return false;
  if (!counted ||
      rcl_count_subscribers(entry->pub->node(), rcl_publisher_get_topic_name(entry->pub->get()),
                            &known) != RCL_RET_OK) {
    PrintLine(string_helper::format(
        "Publisher %s: cannot count its subscriptions, publishing without waiting for them: %s",
        entry->topic.c_str(), TakeError().c_str()));
    return true;
  }
  return known > 0 && matched >= known;
}

Publishers::Decoded Publishers::decode(Entry& entry, std::string& bytes) {
  Decoded decoded;
  if (bytes.empty()) {
    // No message of any type is empty in the bridge byte format: a replay, when one is queued.
    std::lock_guard<std::mutex> lock(entry.kept_mutex);
    if (entry.replays > 0) {
      --entry.replays;
      decoded.replay = true;
      return decoded;
    }
  }
  if (!watched(entry)) {
    decoded.unwatched = true;
    if (entry.transient_local) {
      decoded.compressed = std::move(bytes);
    } else {
      keep_bytes(entry, std::move(bytes));  // the next frame comes in them all the same
    }
    return decoded;
  }
  decoded = read(entry, bytes);
  if (bytes.capacity() >= kKeptBytes) trim_when_much_free();
  keep_bytes(entry, std::move(bytes));  // read, so nothing refers to them any more
  return decoded;
}

void Publishers::trim_when_much_free() {
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::int64_t due = next_free_check.load(std::memory_order_relaxed);
  if (now < due || !next_free_check.compare_exchange_strong(
                       due, now + std::chrono::nanoseconds(kFreeCheck).count())) {
    return;  // looked at lately, or another worker looks now
  }
  // Not while messages wait: they take memory again at once, and the trim holds the allocator.
  if (!pool.backlog() && mallinfo2().fordblks > kFreeHeld) malloc_trim(0);
}

void Publishers::keep_bytes(Entry& entry, std::string bytes) {
  if (bytes.capacity() < kKeptBytes) return;
  bytes.clear();
  std::lock_guard<std::mutex> lock(entry.spare_mutex);
  if (entry.spare_bytes.size() < kKeptPerTopic) entry.spare_bytes.push_back(std::move(bytes));
}

std::string Publishers::spare_bytes(const std::string& topic) {
  std::string bytes;
  // Never waits: while clear() finalises the publishers the link gets none.
  std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
  if (!lock.owns_lock()) return bytes;
  const auto found = entries.find(topic);
  if (found == entries.end()) return bytes;
  Entry& entry = *found->second;
  std::lock_guard<std::mutex> spare(entry.spare_mutex);
  if (!entry.spare_bytes.empty()) {
    bytes = std::move(entry.spare_bytes.back());
    entry.spare_bytes.pop_back();
  }
  return bytes;
}

Publishers::Decoded Publishers::read(Entry& entry, const std::string& bytes) {
  Decoded decoded;
  {
    std::lock_guard<std::mutex> lock(entry.spare_mutex);
    if (!entry.spare.empty()) {
      decoded.message = std::move(entry.spare.back());
      entry.spare.pop_back();
    }
  }
  if (!decoded.message.ok()) decoded.message = MessageBuffer(*entry.type);
  if (!decoded.message.ok()) {
    decoded.failure = "no memory for the message structure";
  } else if (!Unserialize(decoded.message.data(), entry.type->introspection,
                          reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                          &decoded.failure)) {
    if (decoded.failure.empty()) decoded.failure = "the bytes do not read as the type";
  }
  return decoded;
}

Publishers::Kept Publishers::kept(const std::string& topic) {
  std::lock_guard<std::mutex> lock(mutex);
  const auto found = entries.find(topic);
  if (found == entries.end()) return {};
  std::lock_guard<std::mutex> spare(found->second->spare_mutex);
  return {found->second->spare.size(), found->second->spare_bytes.size()};
}

bool Publishers::watched(Entry& entry) {
  std::size_t count = 0;
  if (rcl_publisher_get_subscription_count(entry.pub->get(), &count) != RCL_RET_OK) {
    rcl_reset_error();
    return true;  // cannot tell: published as before
  }
  return count > 0;
}

void Publishers::publish_decoded(Entry& entry, Decoded&& decoded) {
  if (decoded.replay) {
    replay(entry);
    return;
  }
  if (decoded.unwatched) {
    unwatched.Note(entry.topic, drops::kNoSubscription);
    if (entry.transient_local) keep(entry, std::move(decoded.compressed));
    return;
  }
  if (decoded.failure.empty() &&
      rcl_publish(entry.pub->get(), decoded.message.data(), nullptr) != RCL_RET_OK) {
    decoded.failure = "rcl_publish failed: " + TakeError();
  }
  if (!decoded.failure.empty()) {
    dropped.Note(entry.topic, decoded.failure);
    return;  // a structure a read gave up on is not read into again
  }
  if (entry.transient_local) {
    // DDS keeps this newer message for late subscriptions.
    std::lock_guard<std::mutex> lock(entry.kept_mutex);
    entry.kept = std::string();
  }
  std::lock_guard<std::mutex> lock(entry.spare_mutex);
  if (entry.spare.size() < kKeptPerTopic) entry.spare.push_back(std::move(decoded.message));
}

void Publishers::keep(Entry& entry, std::string compressed) {
  {
    std::lock_guard<std::mutex> lock(entry.kept_mutex);
    entry.kept = std::move(compressed);
  }
  {
    std::lock_guard<std::mutex> lock(wait_mutex);
    watch_new = true;
  }
  watch_wake.notify_one();
}

void Publishers::replay(Entry& entry) {
  std::string kept;
  {
    std::lock_guard<std::mutex> lock(entry.kept_mutex);
    kept.swap(entry.kept);
  }
  if (!kept.empty()) publish_decoded(entry, read(entry, kept));  // else published or replayed
}

void Publishers::watch() {
  std::unique_lock<std::mutex> lock(wait_mutex);
  bool waiting = false;  // topics are held, or kept messages wait for a subscription
  for (;;) {
    if (waiting) {
      watch_wake.wait_for(lock, kMatchPoll, [this] { return stopping; });
    } else {
      watch_wake.wait(lock, [this] { return stopping || watch_new; });
    }
    if (stopping) return;
    watch_new = false;
    lock.unlock();
    const bool holding = release_matched();
    waiting = replay_watched() || holding;
    lock.lock();
  }
}

bool Publishers::release_matched() {
  // remove() and clear() wait for this look before a record goes, so a topic removed and added
  // anew meanwhile is not released for its predecessor; add() does not wait for it.
  std::lock_guard<std::mutex> sweeping(sweep_mutex);
  std::vector<Entry*> looked;
  {
    std::lock_guard<std::mutex> lock(mutex);
    looked = held;
  }
  const auto now = std::chrono::steady_clock::now();
  std::vector<Entry*> due;
  for (Entry* entry : looked) {
    if (now >= entry->created + kMatchWait || subscribers_matched(entry)) due.push_back(entry);
  }
  std::lock_guard<std::mutex> lock(mutex);
  for (Entry* entry : due) pool.release(entry->topic);
  if (!due.empty()) {
    std::sort(due.begin(), due.end());
    held.erase(std::remove_if(
                   held.begin(), held.end(),
                   [&](Entry* entry) { return std::binary_search(due.begin(), due.end(), entry); }),
               held.end());
  }
  return !held.empty();
}

bool Publishers::replay_watched() {
  std::vector<std::string> due;
  bool waiting = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& [topic, entry] : entries) {
      if (!entry->transient_local) continue;
      std::lock_guard<std::mutex> kept(entry->kept_mutex);
      if (entry->kept.empty() || entry->replays > 0) continue;
      if (watched(*entry)) {
        ++entry->replays;
        due.push_back(topic);
      } else {
        waiting = true;
      }
    }
  }
  // Behind the messages queued before it, like any other; a topic cleared meanwhile takes none.
  for (const std::string& topic : due) pool.submit(topic, std::string());
  return waiting;
}

void Publishers::release_spare(Entry& entry) {
  std::vector<MessageBuffer> gone;
  std::vector<std::string> gone_bytes;
  {
    std::lock_guard<std::mutex> lock(entry.spare_mutex);
    gone.swap(entry.spare);
    gone_bytes.swap(entry.spare_bytes);
  }
  if (gone.empty() && gone_bytes.empty()) return;
  gone.clear();
  gone_bytes.clear();
  // What the allocator kept of the topic's frames (its own and those the link and DDS freed)
  // goes back to the system too; see main.cpp.
  malloc_trim(0);
}

void Publishers::clear() {
  {
    std::lock_guard<std::mutex> sweeping(sweep_mutex);
    std::lock_guard<std::mutex> lock(mutex);
    held.clear();
  }
  for (const auto& [topic, gone] : pool.clear()) {
    PrintLine(string_helper::format("Topic %s: %zu queued messages dropped: the node stops",
                                    topic.c_str(), gone));
  }
  overflow.Flush();
  dropped.Flush();
  unwatched.Flush();
  std::string error;
  std::lock_guard<std::mutex> lock(mutex);
  for (auto& item : entries) {
    if (item.second->pub && !item.second->pub->Fini(&error)) {
      PrintLine(string_helper::format("Publisher %s: finalising failed: %s", item.first.c_str(),
                                      error.c_str()));
    }
  }
  entries.clear();
  // Each worker's thread keeps the memory of the frames it freed for the next ones (the
  // allocator's per-thread arenas); with the node stopped, that goes back to the system.
  malloc_trim(0);
}
