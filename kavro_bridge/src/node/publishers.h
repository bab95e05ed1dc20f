#pragma once

#include <rmw/qos_profiles.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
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
#include "rcl_handles/handles.h"

// The node's publishers: one per topic the simulator publishes, each with the message type its
// bytes are read as. Messages from the simulator enter through submit(), which only queues them:
// the workers of this object decode and publish, so the link's reader never waits for a decode
// (a camera frame takes milliseconds to inflate) and a slow topic never holds up another.
//
// Each topic has a FIFO of its own (BoundedFifo), bounded in messages and bytes
// (FlowLimits::to_ros); when a message does not fit, the topic's oldest ones are dropped and
// counted, as a camera drops frames. Up to `decoders_per_topic` workers decode one topic's
// messages side by side (a camera's frames inflated on several cores), and each message is
// published in the order it came: a message decoded before its predecessors waits, decoded, in
// its topic's reorder list, and whoever publishes the predecessor publishes it next, so no worker
// ever waits for another. There is one worker more than a topic may use, so another topic always
// finds one while a camera keeps the others busy. Topics with work wait their turn in a
// round-robin list.
//
// Threads: add() and clear() run on the supervisor's thread (through the node), submit() and
// publish() on the link's reader (or a test), the workers on their own. `mutex` guards the
// entries, their queues and reorder lists, the ready list and the counters; decoding and
// rcl_publish run outside it, and rcl_publish of one topic on one worker at a time. clear()
// drops the queued messages and waits for the decodes under way before it finalises any
// publisher.
//
// A publisher's first message waits, at most kMatchWait, until the publisher has matched every
// subscription the graph already knows on its topic: messages held while the endpoints were
// being created are published right after the publisher exists, and a DDS that has not matched
// the subscriber yet drops them (volatile durability). The node, and with it the DDS
// participant, may be new too: its graph learns of the subscriptions already there within some
// milliseconds, so a topic whose graph shows none yet waits the whole bound. The bound counts
// from the publisher's creation, so every topic's first message goes out within kMatchWait of
// it, however many topics wait. The wait runs on the topic's worker, so no other topic waits
// behind it, and stop() and clear() cut it short. Until that first message is published, a
// topic is decoded by one worker at a time.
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

  // Creates the publisher of `topic` on `node` (which it keeps alive) with `qos`, under the
  // ROS 2 name `ros_name` (empty: `topic`); a topic that already has one is skipped. Prints one
  // line when the type cannot be resolved or rcl refuses the publisher. True when the topic has
  // a publisher afterwards.
  bool add(const std::shared_ptr<rcl_handles::Node>& node, const std::string& topic,
           const std::string& type_name, const rmw_qos_profile_t& qos = rmw_qos_profile_default,
           const std::string& ros_name = "");

  // Hands over one message from the simulator for `topic` (the bridge byte format) and returns
  // at once. Dropped, with a rate-limited line, when the topic has no publisher; may drop the
  // topic's oldest queued messages (see above).
  void submit(const std::string& topic, std::string bytes);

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

  // The most messages of one topic that were ever decoded at once.
  std::size_t peak_decodes() {
    std::lock_guard<std::mutex> lock(mutex);
    return peak_decoding;
  }

  std::size_t workers_count() const { return decoders_per_topic + 1; }

  // Starts the workers; does nothing when they run. add() calls it.
  void start();
  // Ends the workers after the message each is handling; idempotent. Queued messages stay.
  void stop();

  // Waits until no message is queued or being handled, or `timeout` passes; true when idle.
  bool wait_idle(std::chrono::milliseconds timeout);

  // A worker takes a topic's messages in runs: up to kRunMessages at once, within kRunBytes, so a
  // burst of small messages costs one hand-over per run, not per message. A second worker joins
  // a topic only for a message of at least kSideBySideBytes (a camera frame).
  static constexpr std::size_t kRunMessages = 64;
  static constexpr std::size_t kRunBytes = std::size_t{256} << 10;
  static constexpr std::size_t kSideBySideBytes = std::size_t{64} << 10;

  // Bound of the wait before a publisher's first message (see above), and how often it looks.
  static constexpr std::chrono::milliseconds kMatchWait{1000};
  static constexpr std::chrono::milliseconds kMatchPoll{5};

 private:
  // One message after its decode: the structure to publish, or why there is none.
  struct Decoded {
    MessageBuffer message;
    std::string failure;  // empty when `message` is to be published
  };

  struct Entry {
    std::unique_ptr<rcl_handles::Publisher> pub;
    std::chrono::steady_clock::time_point created;  // of the publisher
    const MessageType* type;
    std::string topic;
    BoundedFifo<std::string> queue;
    std::uint64_t taken = 0;      // messages workers took so far; the next one's place in order
    std::uint64_t published = 0;  // messages whose turn to be published has passed
    // Decoded before their predecessors, by place in order; each waits for `published` to
    // reach it.
    std::map<std::uint64_t, Decoded> reorder;
    std::size_t decoding = 0;  // workers decoding its messages
    bool ready = false;        // listed in `ready`
    bool matched = false;      // its first message waited for the known subscriptions already
  };

  // Under `mutex`: wakes the worker that went idle last, if any waits.
  void wake_worker();
  // Under `mutex`: whether a worker may take messages of `entry` now.
  bool may_take(const Entry* entry) const;
  // Under `mutex`: moves the next run of `entry`'s messages into `run` (at least one; at most
  // kRunMessages, and more than one only within kRunBytes), counted in `taken`.
  void take_run(Entry* entry, std::vector<std::string>* run);
  void work();
  // Publishes the decoded `run` (whose first message has place `first` in the topic's order) and
  // the messages after it that wait in the reorder list, in order; or lists the run there when
  // an earlier one is still decoding. Empties `run`. Takes and releases `lock`, which is held on
  // entry and on return.
  void publish_in_order(std::unique_lock<std::mutex>& lock, Entry* entry, std::uint64_t first,
                        std::vector<Decoded>* run);
  // Before the first message of `entry` (held by the calling worker, `lock` held): waits until
  // the publisher has matched the subscriptions the graph knows on its topic, at most until
  // kMatchWait after its creation, or until stop() or clear().
  void await_subscribers(std::unique_lock<std::mutex>& lock, Entry* entry);
  // True when the graph knows subscriptions on the publisher's topic and the publisher has
  // matched as many, or when rcl cannot tell (with a line).
  bool subscribers_matched(Entry* entry);
  // Decodes one message; runs without the lock.
  Decoded decode(Entry* entry, const std::string& bytes);
  // Publishes one decoded message; runs without the lock. Returns the cause of a failure, empty
  // on success.
  std::string publish_decoded(Entry* entry, Decoded& decoded);

  MessageTypes& types;
  const Limits limits;
  const std::size_t decoders_per_topic;
  std::mutex mutex;
  // A worker waiting for work. The one that went idle last is woken first, so at a low rate
  // one worker does the work and the others' memory (the frames their threads' allocator keeps
  // for the next) is not touched; the rest join when messages come faster.
  struct Waiting {
    std::condition_variable wake;
    bool woken = false;  // taken off `waiting`
  };
  std::vector<Waiting*> waiting;      // the idle workers, the last to go idle at the back
  std::condition_variable idle;       // in_flight fell to 0
  std::condition_variable interrupt;  // stopping, or a clear() began: first-message waits end
  std::uint64_t clears = 0;           // clear() calls begun
  // Topic name (exact match) -> entry; entries stay at fixed addresses while workers hold them.
  std::unordered_map<std::string, std::unique_ptr<Entry>> entries;
  std::deque<Entry*> ready;       // topics with queued messages and no worker on them
  std::size_t in_flight = 0;      // messages taken by workers and not published (or dropped) yet
  std::size_t peak_decoding = 0;  // the most `decoding` of one entry ever reached
  bool stopping = false;
  // Losses, reported rate-limited per topic: messages that overflowed a topic's queue, and
  // messages that could not be read or published or had no publisher. Thread-safe themselves.
  console::DropReport overflow{drops::kToRos};
  console::DropReport dropped{"Message dropped on topic"};
  // Held through the whole of start() and stop(), so that a start never meets a stop's joins.
  std::mutex lifecycle;
  std::vector<std::thread> workers;  // changed only under `lifecycle`
};
