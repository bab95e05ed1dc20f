#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <queue>
#include <utility>

#include "message.h"

// Unbounded FIFO shared by exactly one producer and one consumer thread.
// The mutex is held only to append, remove or wait; never while an element is
// produced or consumed.
template <typename T>
class SafeQueue {
 public:
  SafeQueue() = default;
  ~SafeQueue() { Clear(); }

  SafeQueue(const SafeQueue&) = delete;
  SafeQueue& operator=(const SafeQueue&) = delete;

  // Takes the element by value (the caller's copy, or its move) and moves it
  // in, so a payload is copied at most once on its way through the queue;
  // wakes the consumer after the lock is released.
  void Push(T element) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push(std::move(element));
    }
    condition_.notify_one();
  }

  // Waits up to `timeout` (monotonic) for an element and moves it out; returns
  // a default-constructed element when none came.
  T TryPop(std::chrono::milliseconds timeout) {
    T front;
    TryPop(timeout, &front);
    return front;
  }

  // The same wait, telling "nothing came" apart from an element whose value
  // equals the default one: true when an element was moved into *out.
  bool TryPop(std::chrono::milliseconds timeout, T* out) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!condition_.wait_for(lock, timeout, [this] { return !queue_.empty(); })) {
      return false;
    }
    *out = std::move(queue_.front());
    queue_.pop();
    return true;
  }

  // Drops every element; wakes nobody.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::queue<T, std::deque<T>>().swap(queue_);
  }

 private:
  std::mutex mutex_;
  std::queue<T, std::deque<T>> queue_;
  std::condition_variable condition_;
};

// Index of each queue in the vector shared by the node and the link.
enum QueueIndex : int {
  kTopicQueue = 0,    // node subscriptions -> writer pump
  kRequestQueue = 1,  // node request task -> service pump
  kReplyQueue = 2,    // service pump -> node request task
};
