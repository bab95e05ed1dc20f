#pragma once

#include <rmw/qos_profiles.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bounded_fifo.h"
#include "codec/message_buffer.h"
#include "codec/message_types.h"
#include "console.h"
#include "flow_limits.h"
#include "node/ordered_decode_pool.h"
#include "rcl_handles/handles.h"

// The node's publishers: one per topic the simulator publishes, each with the message type its
// bytes are read as. Messages from the simulator enter through submit(), which only queues them
// in an OrderedDecodePool: its workers decode and publish, so the link's reader never waits for a
// decode (a camera frame takes milliseconds to inflate) and a slow topic never holds up another.
// Each topic's FIFO is bounded in messages and bytes (FlowLimits::to_ros); when a message does not
// fit, the topic's oldest ones are dropped, counted and reported here. The pool publishes each
// topic's messages in the order they came, also when it decodes them side by side.
//
// Threads: reserve(), add(), remove() and clear() run on the supervisor's thread (through the
// node), submit() and publish() on the link's reader (or a test), also while the supervisor adds or
// removes other topics; decode and rcl_publish on the pool's workers, rcl_publish of one topic on
// one worker at a time. `mutex` guards `entries` and `held`; the records stay at fixed addresses
// until remove() or clear(), which drop the queued messages and wait for the decodes under way
// before they finalise a publisher.
//
// A new publisher's topic is held until the publisher has matched every subscription the graph
// already knows on it, at most kMatchWait from its creation: messages that come meanwhile (or were
// held by the link while the endpoints were made) wait in the topic's queue, within its bounds,
// instead of being published into a DDS that has not matched the subscriber yet (volatile
// durability). The node, and with it the DDS participant, may be new too: its graph learns of the
// subscriptions already there within some milliseconds, so a topic whose graph shows none yet
// waits the whole bound. One thread (the watch thread below) looks over every held topic each
// kMatchPoll and releases it to the pool's workers; no worker waits for a match, so a thousand
// topics made at once hold up neither each other nor the topics already running. The graph is
// asked only about a topic whose publisher has matched some subscription, so a look costs a
// matched-status read per held topic.
//
// Nothing is decoded that no one receives: a message whose publisher has no matched subscription
// when a worker takes it (after that hold) is neither inflated nor published, only counted
// (drops::kUnsubscribed, one line per topic every kUnsubscribedReport). A transient-local
// publisher keeps its topic's newest such message, still compressed; the watch thread looks for
// a subscription on those topics every kMatchPoll and queues a replay when one appears, which
// the topic's worker decodes and publishes in its turn, once, unless a newer message was
// published meanwhile (DDS then holds that one for late subscriptions).
class Publishers {
 public:
  // Per topic; a camera that outruns the decoder loses its oldest frames.
  using Limits = QueueBounds;

  // `types` is borrowed and must outlive this object. `decoders_per_topic`: how many messages of
  // one topic are decoded at once (0: DecodersPerTopic's default). The workers start with the first
  // publisher.
  explicit Publishers(MessageTypes& types) : Publishers(types, FlowLimits().to_ros) {}
  Publishers(MessageTypes& types, Limits limits,
             std::size_t decoders_per_topic = FlowLimits().decoders_per_topic);
  // Stops the workers; clear() must have run first if publishers were created.
  ~Publishers();
  Publishers(const Publishers&) = delete;
  Publishers& operator=(const Publishers&) = delete;

  // Lists `topic` before its publisher is made: its messages queue (within its bounds) until
  // add() has made the publisher and it has matched. Nothing when the topic is listed already.
  void reserve(const std::string& topic);

  // Creates the publisher of `topic` on `node` (which it keeps alive) with `qos`, under the
  // ROS 2 name `ros_name` (empty: `topic`); a topic that already has one is skipped. Prints one
  // line when the type cannot be resolved or rcl refuses the publisher (a reserved topic then
  // goes, with its queued messages and a line). True when the topic has a publisher afterwards.
  bool add(const std::shared_ptr<rcl_handles::Node>& node, const std::string& topic,
           const std::string& type_name, const rmw_qos_profile_t& qos = rmw_qos_profile_default,
           const std::string& ros_name = "");

  // Hands over one message from the simulator for `topic` (the bridge byte format) and returns
  // at once. Dropped, with a rate-limited line, when the topic has no publisher; may drop the
  // topic's oldest queued messages (see above).
  void submit(const std::string& topic, std::string bytes);

  // The bytes of an earlier message of `topic` (at least kKeptBytes) once decoded or passed over
  // (unwatched), emptied with their storage kept, for the caller to receive the next message
  // into; empty when the topic keeps none. Each is handed out once: nothing decodes from it any
  // more.
  std::string spare_bytes(const std::string& topic);

  // What `topic` keeps for its next messages now: structures and byte strings (see Entry).
  struct Kept {
    std::size_t structures = 0, bytes = 0;
  };
  Kept kept(const std::string& topic);

  // The same for bytes the caller keeps: they are copied.
  void publish(const std::string& topic, const uint8_t* data, size_t size) {
    submit(topic, std::string(reinterpret_cast<const char*>(data), size));
  }

  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return entries.size();
  }

  // The name rcl gave the publisher of `topic` (expanded and remapped); empty when it has none.
  std::string resolved_name(const std::string& topic);

  // Drops every queued message, waits for the decodes under way, then finalises every
  // publisher. The workers stay for the next add.
  void clear();

  // The same for the publisher of `topic` alone (a line names the messages dropped and `why`);
  // the other topics go on meanwhile. False when the topic is not listed.
  bool remove(const std::string& topic, const char* why);

  // Messages of `topic` not decoded so far because no subscription matched (see above).
  std::uint64_t unwatched_messages(const std::string& topic) const {
    return unwatched.Total(topic);
  }

  // The most messages of one topic that were ever decoded at once.
  std::size_t peak_decodes() { return pool.peak_decodes(); }

  std::size_t workers_count() { return pool.workers_count(); }

  // Starts the workers; does nothing when they run. add() calls it.
  void start();
  // Ends the workers after the message each is handling; idempotent. Queued messages stay.
  void stop();

  // Waits until no message is queued or being handled, or `timeout` passes; true when idle.
  bool wait_idle(std::chrono::milliseconds timeout) { return pool.wait_idle(timeout); }

  // A topic whose messages stopped for this long gives back the memory kept for its next ones.
  static constexpr std::chrono::milliseconds kIdleAfter{2000};
  // While messages flow: when the allocator holds more freed memory than this (what queued frames
  // held during a burst, say; a 4K frame's passage frees about 90 MB), it goes back to the
  // system, looked at once every kFreeCheck at most, after a large message, when no message
  // waits for a worker.
  static constexpr std::size_t kFreeHeld = std::size_t{128} << 20;
  static constexpr std::chrono::milliseconds kFreeCheck{1000};

  // A second worker joins a topic only for a message of at least this size (a camera frame).
  static constexpr std::size_t kSideBySideBytes = OrderedDecodePool<int, int>::kSideBySideBytes;
  // A decoded message's bytes are kept for the next (spare_bytes) from this size on.
  static constexpr std::size_t kKeptBytes = kSideBySideBytes;
  // Kept per topic at most, of the structures and of the bytes: one to receive or decode the
  // next frame into while the one before it is still under way. A burst decoded side by side
  // takes new ones; they go when it is published.
  static constexpr std::size_t kKeptPerTopic = 2;

  static constexpr std::chrono::milliseconds kUnsubscribedReport{10000};

  // Bound of a new publisher's hold (see above), and how often the watch thread looks (also for
  // a subscription to a kept message).
  static constexpr std::chrono::milliseconds kMatchWait{1000};
  static constexpr std::chrono::milliseconds kMatchPoll{5};

 private:
  // One message after its decode: the structure to publish, or why there is none.
  struct Decoded {
    MessageBuffer message;
    std::string failure;     // empty when `message` is to be published
    bool unwatched = false;  // not decoded: no subscription matched
    bool replay = false;     // a replay of the kept message (see above), decoded in the sink
    std::string compressed;  // an unwatched message of a transient-local topic, as it came
  };

  struct Entry {
    std::unique_ptr<rcl_handles::Publisher> pub;    // null while reserved
    std::chrono::steady_clock::time_point created;  // of the publisher
    const MessageType* type = nullptr;
    std::string topic;
    // Structures of published messages, kept for the next ones (at most kKeptPerTopic):
    // a camera's frames are read into the pixel storage of the frames before them instead of
    // memory mapped, faulted in and unmapped each frame; and likewise the bytes of decoded
    // messages, which the link receives the next ones into (spare_bytes). Given back when the
    // topic goes idle (the pool's idle hook) or the node stops.
    std::mutex spare_mutex;
    std::vector<MessageBuffer> spare;
    std::vector<std::string> spare_bytes;
    bool transient_local = false;
    // Guarded by kept_mutex: the newest unwatched message of a transient-local topic (empty:
    // none), and the replays queued and not yet taken by a worker.
    std::mutex kept_mutex;
    std::string kept;
    std::size_t replays = 0;
  };
  using Pool = OrderedDecodePool<Entry, Decoded>;

  // True when the graph knows subscriptions on the publisher's topic and the publisher has
  // matched as many, or when rcl cannot tell (with a line).
  bool subscribers_matched(Entry* entry);
  // One look over the held topics (watch thread): releases those whose publisher has matched the
  // known subscriptions or whose bound has passed; true when others are still held.
  bool release_matched();
  // Decodes one message, or tells it is unwatched or a replay (the pool's decode function).
  Decoded decode(Entry& entry, std::string& bytes);
  // Reads `bytes` into a structure, a kept one when there is one.
  static Decoded read(Entry& entry, const std::string& bytes);
  // Keeps the bytes of a decoded message for spare_bytes, within the bound.
  static void keep_bytes(Entry& entry, std::string bytes);
  // False when rcl says the publisher has matched no subscription.
  static bool watched(Entry& entry);
  // Under the pool's order for `entry`: keeps an unwatched message, or publishes the kept one.
  void keep(Entry& entry, std::string compressed);
  void replay(Entry& entry);
  // The watch thread (see above), and one look over the kept messages: queues a replay for
  // each whose topic has a subscription now; true when others still wait for one.
  void watch();
  bool replay_watched();
  // Publishes one decoded message, or reports why it is dropped (the pool's sink); keeps its
  // structure for the next.
  void publish_decoded(Entry& entry, Decoded&& decoded);
  // Gives back the structures and bytes kept for `entry` (the pool's idle hook).
  static void release_spare(Entry& entry);
  // Gives the allocator's freed memory back to the system when it holds more than kFreeHeld.
  void trim_when_much_free();

  MessageTypes& types;
  const Limits limits;
  std::mutex mutex;
  // Topic name (exact match) -> its publisher; the pool borrows the records until remove() or
  // clear().
  std::unordered_map<std::string, std::unique_ptr<Entry>> entries;
  // The topics held until their publisher matches (see above), oldest first.
  std::vector<Entry*> held;
  // Held by the watch thread through one look over `held`, and by remove() and clear() while
  // they take records out of it (before `mutex`), so no record goes while the thread reads it.
  std::mutex sweep_mutex;
  // Set by stop() (under `wait_mutex`): the watch thread ends.
  std::mutex wait_mutex;
  bool stopping = false;
  // Losses, reported rate-limited per topic: messages that overflowed a topic's queue, and
  // messages that could not be read or published or had no publisher. Thread-safe themselves.
  console::DropReport overflow{drops::kToRos};
  console::DropReport dropped{"Message dropped on topic"};
  console::DropReport unwatched{drops::kUnsubscribed, kUnsubscribedReport};
  // The watch thread: runs from start() to stop(); waits on `watch_wake` (under `wait_mutex`)
  // until a topic is held or a message kept, then looks every kMatchPoll while any topic is held
  // or a kept message waits for a subscription.
  std::thread watcher;
  std::atomic<std::int64_t> next_free_check{0};  // steady clock, ns: trim_when_much_free
  std::condition_variable watch_wake;
  bool watch_new = false;  // under `wait_mutex`: a topic was held or a message kept
  Pool pool;               // last: its workers end before the members they use
};
