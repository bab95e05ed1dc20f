#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "message.h"

// Bytes an element holds, for a queue's byte bound; element types without an overload count 0.
template <typename T>
size_t QueueBytes(const T&) {
  return 0;
}
inline size_t QueueBytes(const Message& m) { return m.name.size() + m.data.size(); }

// FIFO shared by one producer and one consumer thread. Unbounded unless SetBounds gives it a
// bound in elements and/or bytes; a Push that would pass a bound drops the oldest elements (never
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

  // 0 means no bound. `on_drop` runs on the producer's thread, outside the lock. Set it before
  // the queue is shared.
  void SetBounds(size_t max_elements, size_t max_bytes, DropCallback on_drop = nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    max_elements_ = max_elements;
    max_bytes_ = max_bytes;
    on_drop_ = std::move(on_drop);
  }

  // Takes the element by value (the caller's copy, or its move) and moves it in, so a payload
  // is copied at most once on its way through the queue; wakes the consumer after the lock is
  // released.
  void Push(T element) {
    std::vector<T> dropped;
    DropCallback on_drop;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      bytes_ += QueueBytes(element);
      queue_.push_back(std::move(element));
      while (queue_.size() > 1 && ((max_elements_ > 0 && queue_.size() > max_elements_) ||
                                   (max_bytes_ > 0 && bytes_ > max_bytes_))) {
        bytes_ -= QueueBytes(queue_.front());
        dropped.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      dropped_ += dropped.size();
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
    if (!condition_.wait_for(lock, timeout, [&] { return !queue_.empty() || give_up(); }) ||
        queue_.empty() || give_up()) {
      return false;
    }
    bytes_ -= QueueBytes(queue_.front());
    *out = std::move(queue_.front());
    queue_.pop_front();
    return true;
  }

  // Wakes every waiting TryPop to check its give-up condition again.
  void Wake() {
    { std::lock_guard<std::mutex> lock(mutex_); }
    condition_.notify_all();
  }

  // Drops every element; wakes nobody. Not counted as drops.
  void Clear() {
    std::deque<T> gone;
    std::lock_guard<std::mutex> lock(mutex_);
    gone.swap(queue_);
    bytes_ = 0;
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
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
  mutable std::mutex mutex_;
  std::deque<T> queue_;
  std::condition_variable condition_;
  size_t bytes_ = 0;
  size_t max_elements_ = 0;
  size_t max_bytes_ = 0;
  size_t dropped_ = 0;
  DropCallback on_drop_;
};

// Index of each queue in the vector shared by the node and the link.
enum QueueIndex : int {
  kTopicQueue = 0,    // node subscriptions -> writer pump
  kRequestQueue = 1,  // node request task -> service pump
  kReplyQueue = 2,    // service pump -> node request task
};
