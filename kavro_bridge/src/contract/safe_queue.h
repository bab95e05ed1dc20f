#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bounded_fifo.h"
#include "flow_limits.h"
#include "message.h"

// The lane of an element in a queue split by name (SetLanes): a message's topic or service name.
// Element types without an overload all share one lane.
template <typename T>
std::string QueueLane(const T&) {
  return {};
}
inline const std::string& QueueLane(const Message& m) { return m.name; }

// FIFO shared by producer and consumer threads, built on BoundedFifo. Unbounded unless
// SetBounds gives it a bound in elements and/or bytes, or SetLanes splits it into one bounded
// FIFO per name, served in turn. A Push that would pass a bound drops the oldest elements (never
// the one pushed) and hands each dropped element to the drop callback. The mutex is held only to
// append, remove or wait; never while an element is produced or consumed, nor while the drop
// callback runs.
template <typename T>
class SafeQueue {
 public:
  using DropCallback = std::function<void(const T& dropped)>;

  SafeQueue() = default;
  ~SafeQueue() { Clear(); }

  SafeQueue(const SafeQueue&) = delete;
  SafeQueue& operator=(const SafeQueue&) = delete;

  // One FIFO for every element; 0 means no bound. `on_drop` runs on the producer's thread,
  // outside the lock. Set it before the queue is shared.
  void SetBounds(size_t max_elements, size_t max_bytes, DropCallback on_drop = nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    Configure(false, {max_elements, max_bytes}, 0, std::move(on_drop));
  }

  // One FIFO per name (QueueLane), each within `lane`, served in turn: a pop takes the oldest
  // element of the next name that holds any, so a name that floods delays another by at most
  // one element per turn and its overflow drops only its own oldest elements. All lanes together
  // hold at most `total_bytes` (0: no bound); past it the lane holding the most bytes loses its
  // oldest. Set it before the queue is shared.
  void SetLanes(QueueBounds lane, size_t total_bytes, DropCallback on_drop = nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    Configure(true, lane, total_bytes, std::move(on_drop));
  }

  // Takes the element by value (the caller's copy, or its move) and moves it in, so a payload
  // is copied at most once on its way through the queue; wakes the consumer after the lock is
  // released.
  void Push(T element) {
    std::vector<T> dropped;
    DropCallback on_drop;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::string key = per_lane_ ? std::string(QueueLane(element)) : std::string();
      auto it = lanes_.find(key);
      if (it == lanes_.end()) {
        it = lanes_.emplace(key, Lane{key, BoundedFifo<T>(lane_bounds_), false}).first;
      }
      Lane* lane = &it->second;
      const size_t size_before = lane->fifo.Size();
      const size_t bytes_before = lane->fifo.Bytes();
      dropped_ += lane->fifo.Push(std::move(element), &dropped);
      size_ = size_ - size_before + lane->fifo.Size();
      bytes_ = bytes_ - bytes_before + lane->fifo.Bytes();
      if (!lane->queued) {
        lane->queued = true;
        turn_.push_back(lane);
      }
      while (total_bytes_ > 0 && bytes_ > total_bytes_ && DropFromLargestLane(lane, &dropped)) {
      }
      if (!dropped.empty()) on_drop = on_drop_;
    }
    condition_.notify_one();
    if (on_drop) {
      for (const T& d : dropped) on_drop(d);
    }
  }

  // Waits up to `timeout` (monotonic) for an element and moves it out; returns a
  // default-constructed element when none came.
  T TryPop(std::chrono::milliseconds timeout) {
    T front;
    TryPop(timeout, &front);
    return front;
  }

  // The same wait, telling "nothing came" apart from an element whose value equals the default
  // one: true when an element was moved into *out.
  bool TryPop(std::chrono::milliseconds timeout, T* out) {
    return TryPop(timeout, out, [] { return false; });
  }

  // The same wait, which also ends (false) as soon as `give_up()` holds. `give_up` is checked
  // under the queue's lock at the start and after every wake-up; whoever makes it true must
  // then call Wake(), so that the check cannot miss it.
  bool TryPop(std::chrono::milliseconds timeout, T* out, const std::function<bool()>& give_up) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!condition_.wait_for(lock, timeout, [&] { return size_ > 0 || give_up(); }) || size_ == 0 ||
        give_up()) {
      return false;
    }
    Lane* lane = turn_.front();
    turn_.pop_front();
    bytes_ -= QueueBytes(lane->fifo.Front());
    lane->fifo.Pop(out);
    --size_;
    if (lane->fifo.Empty()) {
      Retire(lane);
    } else {
      turn_.push_back(lane);  // behind the lanes that waited meanwhile
    }
    return true;
  }

  // Wakes every waiting TryPop to check its give-up condition again.
  void Wake() {
    { std::lock_guard<std::mutex> lock(mutex_); }
    condition_.notify_all();
  }

  // Drops every element; wakes nobody. Not counted as drops.
  void Clear() {
    Lanes gone;
    std::lock_guard<std::mutex> lock(mutex_);
    gone.swap(lanes_);
    turn_.clear();
    size_ = 0;
    bytes_ = 0;
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return size_;
  }
  size_t Bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }
  // Elements dropped by the bounds so far.
  size_t Dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
  }

 private:
  struct Lane {
    std::string key;
    BoundedFifo<T> fifo;
    bool queued;  // listed in turn_
  };
  // Lanes stay at their addresses until erased (unordered_map never moves its elements).
  using Lanes = std::unordered_map<std::string, Lane>;

  // Under mutex_: `lane` has just become empty and is no longer in turn_. Names come and go, so
  // an idle lane of a split queue keeps nothing.
  void Retire(Lane* lane) {
    lane->queued = false;
    if (per_lane_) lanes_.erase(lanes_.find(lane->key));
  }

  // Under mutex_.
  void Configure(bool per_lane, QueueBounds lane, size_t total_bytes, DropCallback on_drop) {
    per_lane_ = per_lane;
    lane_bounds_ = lane;
    total_bytes_ = total_bytes;
    on_drop_ = std::move(on_drop);
    for (auto& entry : lanes_) entry.second.fifo.SetBounds(lane);
  }

  // Under mutex_: drops the oldest element of the lane holding the most bytes, unless that is
  // `pushed`'s newest and only element; false when nothing was dropped.
  bool DropFromLargestLane(Lane* pushed, std::vector<T>* dropped) {
    auto largest = turn_.end();
    for (auto t = turn_.begin(); t != turn_.end(); ++t) {
      if (largest == turn_.end() || (*t)->fifo.Bytes() > (*largest)->fifo.Bytes()) {
        largest = t;
      }
    }
    if (largest == turn_.end()) return false;
    Lane* lane = *largest;
    if (lane == pushed && lane->fifo.Size() == 1) return false;
    const size_t bytes_before = lane->fifo.Bytes();
    lane->fifo.DropOldest(dropped);
    bytes_ -= bytes_before - lane->fifo.Bytes();
    --size_;
    ++dropped_;
    if (lane->fifo.Empty()) {
      turn_.erase(largest);
      Retire(lane);
    }
    return true;
  }

  mutable std::mutex mutex_;
  std::condition_variable condition_;
  Lanes lanes_;
  std::deque<Lane*> turn_;  // the lanes holding elements, in the order they are served
  size_t size_ = 0;         // elements in all lanes
  size_t bytes_ = 0;        // bytes in all lanes
  bool per_lane_ = false;
  QueueBounds lane_bounds_;
  size_t total_bytes_ = 0;
  size_t dropped_ = 0;
  DropCallback on_drop_;
};
