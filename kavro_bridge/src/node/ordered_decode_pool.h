#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bounded_fifo.h"
#include "flow_limits.h"

// Decodes the messages of many topics on a few workers and hands each to a sink in the order it
// came on its topic. Knows nothing of ROS: the caller gives a decode function (bytes to a
// `Decoded`), a publish sink, and for each topic a record of its own (`Topic`, borrowed).
//
// Each topic has a FIFO of its own (BoundedFifo); when a message does not fit, the topic's oldest
// ones are dropped and counted, and submit() says how many. Up to `decoders_per_topic` workers
// decode one topic's messages side by side (a camera's frames inflated on several cores), and
// each message is published in the order it came: a message decoded before its predecessors
// waits, decoded, in its topic's reorder list, and whoever publishes the predecessor publishes it
// next, so no worker ever waits for another. There is one worker more than a topic may use, so
// another topic always finds one while a camera keeps the others busy; and up to `most_workers`,
// one per listed topic and one more, so that several cameras are decoded on as many cores as
// they need (eight 1080p cameras at 30/s take about four). Topics with work wait
// their turn in a round-robin list. A worker takes a topic's messages in runs (kRunMessages,
// within kRunBytes), so a burst of small messages costs one hand-over per run; a second worker
// joins a topic only for a message of at least kSideBySideBytes.
//
// Until a topic's first message has been published, its messages are decoded and published by
// one worker at a time: a decode function may do one-time work before the first message without
// another worker racing past it. The sink is called for one topic by one worker at a time, in
// order. A topic may be listed held: its messages queue (within its bounds) and no worker takes
// them until release(), so a topic that is not ready yet holds up no worker and no other topic.
//
// The worker that went idle last is woken first, so at a low rate one worker does the work and
// the others' memory (what their threads' allocator kept of earlier messages) is not touched.
// A topic that has had nothing queued or under way for `idle_after` is handed to the idle hook
// once (the caller returns memory it kept for the topic's messages); the hook runs on a worker,
// without the pool's lock, while no decode or publish of that topic runs.
//
// Threads: add(), remove(), clear(), start() and stop() on one controlling thread; submit() and
// release() on any; the decode function, the sink and the idle hook on the workers, outside
// `mutex_`. `mutex_` guards the topics' queues, order counters and reorder lists, the ready list
// and the counters.
template <typename Topic, typename Decoded>
class OrderedDecodePool {
 public:
  // Decodes `bytes` (which it may move from) of `topic`; runs without the pool's lock.
  using Decode = std::function<Decoded(Topic& topic, std::string& bytes)>;
  // Publishes one decoded message of `topic`; runs without the pool's lock.
  using Publish = std::function<void(Topic& topic, Decoded&& decoded)>;
  // Called once for a topic that went idle (see above); may be empty.
  using Idle = std::function<void(Topic& topic)>;

  static constexpr std::size_t kRunMessages = 64;
  static constexpr std::size_t kRunBytes = std::size_t{256} << 10;
  static constexpr std::size_t kSideBySideBytes = std::size_t{64} << 10;

  // `bounds` apply to each topic's FIFO. The workers start with start() (add() calls it);
  // `most_workers` (at least decoders_per_topic + 1) bounds how many the topics add.
  OrderedDecodePool(QueueBounds bounds, std::size_t decoders_per_topic, Decode decode,
                    Publish publish, Idle idle = {},
                    std::chrono::milliseconds idle_after = std::chrono::milliseconds(2000),
                    std::size_t most_workers = 0)
      : bounds_(bounds),
        decoders_per_topic_(std::max<std::size_t>(decoders_per_topic, 1)),
        most_workers_(std::max(most_workers, decoders_per_topic_ + 1)),
        decode_(std::move(decode)),
        publish_(std::move(publish)),
        idle_hook_(std::move(idle)),
        idle_after_(idle_after) {}
  // Ends the workers; clear() must have run first if the topics' records are gone.
  ~OrderedDecodePool() { stop(); }
  OrderedDecodePool(const OrderedDecodePool&) = delete;
  OrderedDecodePool& operator=(const OrderedDecodePool&) = delete;

  // The workers running now.
  std::size_t workers_count() {
    std::lock_guard<std::mutex> life(lifecycle_);
    return workers_.size();
  }

  // Lists `topic` (borrowed until clear() or remove()) under `name`, `held` until release() when
  // asked; false when the name is listed already. Starts the workers, or adds one for the topic
  // (see above).
  bool add(const std::string& name, Topic* topic, bool held = false) {
    bool added;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto entry = std::make_unique<Entry>();
      entry->name = name;
      entry->topic = topic;
      entry->held = held;
      entry->queue.SetBounds(bounds_);
      added = entries_.emplace(name, std::move(entry)).second;
    }
    start();
    return added;
  }

  // Lets the workers take the messages of the held topic `name`; nothing when it is not listed.
  void release(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(name);
    if (found == entries_.end()) return;
    Entry* entry = found->second.get();
    entry->held = false;
    if (!entry->ready && MayTake(entry)) {
      entry->ready = true;
      ready_.push_back(entry);
      WakeWorker();
    }
  }

  // Unlists the topic `name` alone: drops its queued messages and waits for its decodes, publishes
  // and idle hook under way, so its record is free afterwards; the other topics go on meanwhile.
  // Returns how many queued messages went; 0 also when the name is not listed.
  std::size_t remove(const std::string& name) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto found = entries_.find(name);
    if (found == entries_.end()) return 0;
    Entry* entry = found->second.get();
    entry->held = true;  // no worker takes it up again
    if (entry->ready) {
      ready_.erase(std::find(ready_.begin(), ready_.end(), entry));
      entry->ready = false;
    }
    const std::size_t count = entry->queue.Clear();
    ++removing_;
    idle_.wait(lock, [&] { return entry->decoding == 0 && !entry->publishing && !entry->idling; });
    --removing_;
    quiet_.erase(std::remove_if(quiet_.begin(), quiet_.end(),
                                [&](const Quiet& quiet) { return quiet.entry == entry; }),
                 quiet_.end());
    entries_.erase(found);
    return count;
  }

  struct Submitted {
    bool listed = false;         // the name has a topic; otherwise the bytes were dropped
    std::size_t overflowed = 0;  // the topic's oldest messages this push dropped
  };

  // Queues `bytes` on the topic `name` and returns at once.
  Submitted submit(const std::string& name, std::string bytes) {
    Submitted result;
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = entries_.find(name);
    if (found == entries_.end()) return result;
    result.listed = true;
    Entry* entry = found->second.get();
    result.overflowed = entry->queue.Push(std::move(bytes));
    entry->kept = true;
    if (!entry->ready && MayTake(entry)) {  // else its turn, or a worker that finishes, comes
      entry->ready = true;
      ready_.push_back(entry);
      WakeWorker();
    }
    return result;
  }

  // Unlists every topic: drops the queued messages and waits for the decodes under way, so the
  // records are free afterwards. Returns, per topic that had any, how many queued messages went.
  // The workers stay.
  std::vector<std::pair<std::string, std::size_t>> clear() {
    std::vector<std::pair<std::string, std::size_t>> gone;
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.clear();
    for (auto& item : entries_) {
      Entry* entry = item.second.get();
      entry->ready = false;
      const std::size_t count = entry->queue.Clear();
      if (count != 0) gone.emplace_back(entry->name, count);
    }
    // A worker still decoding holds its entry: unlist nothing before it is done. It finds
    // nothing queued afterwards, and `ready_` stays empty while the lock is held.
    idle_.wait(lock, [this] { return in_flight_ == 0 && idling_ == 0; });
    quiet_.clear();
    entries_.clear();
    return gone;
  }

  // Waits until no message is queued or being handled, or `timeout` passes; true when idle.
  bool wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] {
      if (in_flight_ != 0 || !ready_.empty()) return false;
      for (const auto& entry : entries_) {
        if (!entry.second->queue.Empty()) return false;
      }
      return true;
    });
  }

  std::size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
  }

  // Whether any topic has messages queued that no worker has taken yet.
  bool backlog() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !ready_.empty();
  }

  // The most messages of one topic that were ever decoded at once.
  std::size_t peak_decodes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_decoding_;
  }

  // Workers waiting for work.
  std::size_t waiting_workers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.size();
  }

  // Messages dropped by the bounds of `name`'s FIFO so far.
  std::uint64_t overflowed(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(name);
    return found == entries_.end() ? 0 : found->second->queue.Dropped();
  }

  // Starts the workers, as many as the listed topics ask for (see above); when they run, adds
  // those the topics listed since ask for. The workers stay until stop().
  void start() {
    std::lock_guard<std::mutex> life(lifecycle_);
    std::size_t wanted;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (workers_.empty()) stopping_ = false;
      wanted = std::clamp(entries_.size() + 1, decoders_per_topic_ + 1, most_workers_);
    }
    while (workers_.size() < wanted) workers_.emplace_back([this] { Work(); });
  }

  // Ends the workers after the message each is handling; idempotent. Queued messages stay.
  void stop() {
    std::lock_guard<std::mutex> life(lifecycle_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      for (Waiting* worker : waiting_) {
        worker->woken = true;
        worker->wake.notify_one();
      }
      waiting_.clear();
    }
    for (std::thread& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
    workers_.clear();
  }

 private:
  using Clock = std::chrono::steady_clock;

  struct Entry {
    std::string name;
    Topic* topic = nullptr;
    BoundedFifo<std::string> queue;
    std::uint64_t taken = 0;      // messages workers took so far; the next one's place in order
    std::uint64_t published = 0;  // messages whose turn to be published has passed
    // Decoded before their predecessors, by place in order; each waits for `published` to
    // reach it.
    std::map<std::uint64_t, Decoded> reorder;
    std::size_t decoding = 0;       // workers decoding its messages
    bool publishing = false;        // a worker publishes its messages
    bool idling = false;            // the idle hook runs for it
    bool held = false;              // listed held (add), or being removed: no worker takes it
    bool ready = false;             // listed in `ready_`
    bool kept = false;              // had messages since the idle hook last ran for it
    Clock::time_point last_active;  // when a worker last ended work on it
  };

  // A worker waiting for work.
  struct Waiting {
    std::condition_variable wake;
    bool woken = false;  // taken off `waiting_`
  };

  // Under `mutex_`: wakes the worker that went idle last, if any waits.
  void WakeWorker() {
    if (waiting_.empty()) return;  // every worker is busy and looks at `ready_` before it waits
    Waiting* worker = waiting_.back();
    waiting_.pop_back();
    worker->woken = true;
    worker->wake.notify_one();
  }

  // Under `mutex_`: whether a worker may take messages of `entry` now.
  bool MayTake(const Entry* entry) const {
    if (entry->queue.Empty() || entry->idling || entry->held) return false;
    if (entry->decoding == 0) return true;
    // Another worker joins only for a large message, whose decode outweighs handing it over,
    // and only once the first message is out (see above).
    return entry->published > 0 && entry->decoding < decoders_per_topic_ &&
           QueueBytes(entry->queue.Front()) >= kSideBySideBytes;
  }

  // Under `mutex_`: moves the next run of `entry`'s messages into `run` (at least one; at most
  // kRunMessages, and more than one only within kRunBytes), counted in `taken`.
  void TakeRun(Entry* entry, std::vector<std::string>* run) {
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

  // Under `mutex_`: a topic whose idle time has passed, or null; and when the next one's will
  // (max: none). `quiet_` lists each end of a topic's work in time order; a record that a later
  // one of its topic superseded, or whose topic has work again, is passed over.
  Entry* IdleEntry(Clock::time_point now, Clock::time_point* next) {
    *next = Clock::time_point::max();
    while (!quiet_.empty()) {
      const Quiet front = quiet_.front();
      Entry* entry = front.entry;
      if (front.since != entry->last_active || !entry->kept || entry->decoding != 0 ||
          entry->publishing || !entry->queue.Empty() || !entry->reorder.empty()) {
        quiet_.pop_front();  // another end of its work follows, or it has had its turn
        continue;
      }
      const Clock::time_point due = front.since + idle_after_;
      if (due > now) {
        *next = due;
        return nullptr;
      }
      quiet_.pop_front();
      return entry;
    }
    return nullptr;
  }

  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    std::vector<std::string> taken;
    std::vector<Decoded> run;
    Waiting self;
    for (;;) {
      // Before more work, so that a topic's idle time passes also while others keep every
      // worker busy (and `quiet_` stays short).
      Clock::time_point next = Clock::time_point::max();
      if (Entry* entry = stopping_ ? nullptr : IdleEntry(Clock::now(), &next)) {
        RunIdleHook(lock, entry);
        continue;
      }
      if (!stopping_ && ready_.empty()) {
        self.woken = false;
        waiting_.push_back(&self);
        // One waiting worker watches the time of the next idle topic: the worker that finished
        // a topic's work last comes here when no other watches, so none is missed.
        if (!watching_ && next != Clock::time_point::max()) {
          watching_ = true;
          self.wake.wait_until(lock, next, [&] { return self.woken || stopping_; });
          watching_ = false;
          if (!self.woken && !stopping_) {
            waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &self));
          }
        } else {
          self.wake.wait(lock, [&] { return self.woken || stopping_; });
        }
        // Listed no more: WakeWorker() took it off, stop() cleared the list, or it timed out.
        continue;
      }
      if (stopping_) return;
      Entry* entry = ready_.front();
      ready_.pop_front();
      entry->ready = false;
      const std::uint64_t first = entry->taken;
      TakeRun(entry, &taken);
      ++entry->decoding;
      peak_decoding_ = std::max(peak_decoding_, entry->decoding);
      in_flight_ += taken.size();
      if (MayTake(entry)) {
        // Behind the topics that waited meanwhile, for a free worker.
        entry->ready = true;
        ready_.push_back(entry);
        WakeWorker();
      }

      lock.unlock();
      for (std::string& bytes : taken) {
        run.push_back(decode_(*entry->topic, bytes));
        bytes = std::string();  // release a frame's memory as soon as it is decoded
      }
      taken.clear();
      lock.lock();

      --entry->decoding;
      PublishInOrder(lock, entry, first, &run);
      if (removing_ != 0) idle_.notify_all();  // remove() may wait for this topic
      if (idle_hook_) {
        entry->last_active = Clock::now();
        quiet_.push_back({entry, entry->last_active});
      }
      if (!entry->ready && MayTake(entry)) {
        // No wake-up: this worker checks `ready_` before it waits again, and every entry
        // already in it had its own; waking another worker for each message of a busy topic
        // only made it find nothing.
        entry->ready = true;
        ready_.push_back(entry);
      }
    }
  }

  // Hands `entry` to the idle hook with `lock` released; meanwhile no worker takes its messages,
  // and clear() waits for it.
  void RunIdleHook(std::unique_lock<std::mutex>& lock, Entry* entry) {
    entry->kept = false;
    entry->idling = true;
    ++idling_;
    lock.unlock();
    idle_hook_(*entry->topic);
    lock.lock();
    entry->idling = false;
    --idling_;
    if (!entry->ready && MayTake(entry)) {
      entry->ready = true;
      ready_.push_back(entry);
    }
    idle_.notify_all();
  }

  // Publishes the decoded `run` (whose first message has place `first` in the topic's order)
  // and the messages after it that wait in the reorder list, in order; or lists the run there
  // when an earlier one is still decoding. Empties `run`. Takes and releases `lock`, which is
  // held on entry and on return.
  void PublishInOrder(std::unique_lock<std::mutex>& lock, Entry* entry, std::uint64_t first,
                      std::vector<Decoded>* run) {
    if (first != entry->published) {
      // An earlier run is still decoding; whoever finishes it publishes this one after it.
      for (std::size_t k = 0; k < run->size(); ++k) {
        entry->reorder.emplace(first + k, std::move((*run)[k]));
      }
      run->clear();
      return;
    }
    entry->publishing = true;
    while (!run->empty()) {
      // Only this worker publishes on the topic until `published` moves on: every later run
      // that finishes meanwhile goes to the reorder list.
      lock.unlock();
      for (Decoded& decoded : *run) {
        publish_(*entry->topic, std::move(decoded));
        decoded = Decoded();  // release the message before the next one goes out
      }
      const std::size_t count = run->size();
      run->clear();
      lock.lock();
      entry->published += count;
      in_flight_ -= count;
      if (in_flight_ == 0) idle_.notify_all();
      // The messages decoded meanwhile that come next, as one run.
      for (auto next = entry->reorder.find(entry->published + run->size());
           next != entry->reorder.end();
           next = entry->reorder.find(entry->published + run->size())) {
        run->push_back(std::move(next->second));
        entry->reorder.erase(next);
      }
    }
    entry->publishing = false;
  }

  const QueueBounds bounds_;
  const std::size_t decoders_per_topic_;
  const std::size_t most_workers_;
  const Decode decode_;
  const Publish publish_;
  const Idle idle_hook_;
  const std::chrono::milliseconds idle_after_;

  std::mutex mutex_;
  std::vector<Waiting*> waiting_;  // the idle workers, the last to go idle at the back
  // in_flight_ fell to 0, an idle hook ended, or (while remove() waits) a run of work ended
  std::condition_variable idle_;
  // Name (exact match) -> entry; entries stay at fixed addresses while workers hold them.
  std::unordered_map<std::string, std::unique_ptr<Entry>> entries_;
  std::deque<Entry*> ready_;  // topics with queued messages and no worker on them
  // Ends of a topic's work, oldest first, for the idle hook (see IdleEntry).
  struct Quiet {
    Entry* entry;
    Clock::time_point since;
  };
  std::deque<Quiet> quiet_;
  std::size_t in_flight_ = 0;      // messages taken by workers and not published yet
  std::size_t idling_ = 0;         // idle hooks running
  std::size_t removing_ = 0;       // remove() calls waiting for their topic's work to end
  std::size_t peak_decoding_ = 0;  // the most `decoding` of one entry ever reached
  bool watching_ = false;          // a waiting worker waits for the next idle topic's time
  bool stopping_ = false;
  // Held through the whole of start() and stop(), so that a start never meets a stop's joins.
  std::mutex lifecycle_;
  std::vector<std::thread> workers_;  // changed only under `lifecycle_`
};
