#pragma once

#include <rcl/guard_condition.h>
#include <rcl/wait.h>
#include <rcutils/allocator.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "console.h"
#include "rcl_handles/handles.h"

// One worker thread serving the node's rcl entities of one kind (`Kind`: SubscriptionKind or
// ServiceKind, endpoints.h) over an rcl wait set: it runs the creation tasks posted to it, waits
// on its entities and hands every ready one to `on_ready`, which takes one item (a message, a
// request) of it. The ready ones are served in turns, one item each, until none has more or
// kTurnsPerPass turns have passed, so a flooding topic delays another by one item per turn, not
// by a whole batch; and a pass ends after kPassBudget when some entity was not ready at its
// wait, so a message that comes meanwhile waits for the rest of that pass at most. The entities are
// created and finalised on this object's terms only: creation and removal by tasks the worker
// thread runs in the order they were queued (so a name removed and made anew with another type
// is one change between two waits), finalisation of the rest by Stop after the thread has ended. A
// guard condition in the wait set wakes the worker when a task is posted or a stop requested, so
// the wait needs no short timeout.
//
// Threading: `mutex_` guards `tasks_`, `running_` and every change of `records_`; the worker
// thread alone changes `records_` while it runs and reads it without the lock. The wait set is
// the worker thread's alone. Start and Stop come from one thread (the node's owner). The guard
// condition is made by Start before the thread starts and finalised by Stop after it has ended,
// both under `mutex_`; it is triggered under `mutex_` (Post, RequestStop), and the worker thread
// reads `guard_` without the lock while it runs.
template <typename Kind>
class Worker {
 public:
  using Record = typename Kind::Record;
  // Makes the record of a task's entity, or null when it cannot be created (it reports why).
  using Create = std::function<std::unique_ptr<Record>()>;

  // Takes one item of a ready entity; true when it took one (more may wait), false when nothing
  // was left or taking failed.
  using OnReady = std::function<bool(Record&)>;

  // `context` and `allocator` are borrowed and must outlive the worker.
  Worker(rcl_context_t* context, rcutils_allocator_t* allocator, OnReady on_ready)
      : context_(context), allocator_(allocator), on_ready_(std::move(on_ready)) {}
  ~Worker() { Stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs `tick` on the worker thread every `period` while it runs, between two waits, whether or
  // not there are entities: it may replace a record's rcl entity in place (the wait set is
  // filled afresh after it), never add or remove records. Before Start only.
  void SetTick(std::chrono::milliseconds period,
               std::function<void(const std::vector<Record*>&)> tick) {
    tick_period_ = period;
    tick_ = std::move(tick);
  }

  void Start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return;
    running_ = true;
    next_tick_ = std::chrono::steady_clock::now() + tick_period_;
    wait_set_.reset();
    std::string error;
    guard_ = rcl_handles::GuardCondition::Make(context_, &error);
    if (!guard_) {
      Say("wake-up: cannot be initialised: " + error +
          "; new entities and stops are noticed within " +
          std::to_string(kPollTimeoutNs / 1000000) + " ms");
    }
    thread_ = std::thread(&Worker::Run, this);
  }

  // Ends the thread (at once: the wait is woken), then finalises every entity, the wait set and
  // the guard condition. Idempotent; queued creation tasks stay for the next Start.
  void Stop() {
    RequestStop();
    if (!thread_.joinable()) return;  // never started, or already stopped: nothing to release
    thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    std::string error;
    for (const auto& record : records_) {
      if (!Kind::fini(record.get(), &error)) {
        Say(Kind::name(*record) + ": cannot be finalised: " + error);
      }
    }
    records_.clear();
    if (wait_set_ && !wait_set_->Fini(&error)) Say("wait set: cannot be finalised: " + error);
    wait_set_.reset();
    if (guard_ && !guard_->Fini(&error)) Say("wake-up: cannot be finalised: " + error);
    guard_.reset();
  }

  // Lets the thread end at once without waiting for it (Stop joins).
  void RequestStop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = false;
      WakeLocked();
    }
    wake_.notify_all();
  }

  // Whether an entity of that name exists (queued tasks not counted).
  bool Has(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& record : records_) {
      if (Kind::name(*record) == name) return true;
    }
    return false;
  }

  size_t Size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_.size();
  }

  // Queues the creation of the entity `name`; the worker runs it at its next pass (at once when
  // idle). A task whose name has an entity by then is skipped.
  void Post(const std::string& name, Create create) { Queue(Task{name, std::move(create), {}}); }

  // Queues the removal of the entity `name`, in order with the creations: at its next pass the
  // worker hands the record to `retire` (which lets go of whatever refers to it), then finalises
  // and drops it. Nothing happens when the name has no entity by then.
  void Remove(const std::string& name, std::function<void(Record&)> retire = {}) {
    Queue(Task{name, nullptr, retire ? std::move(retire) : [](Record&) {}});
  }

  // The names that have an entity or a queued creation, but for those whose removal is queued
  // after it.
  std::set<std::string> Listed() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<std::string> names;
    for (const auto& record : records_) names.insert(Kind::name(*record));
    for (const Task& task : tasks_) {
      if (task.create) {
        names.insert(task.name);
      } else {
        names.erase(task.name);
      }
    }
    return names;
  }

  bool running() {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
  }

  // Longest rcl_wait. Posts and stops wake the wait, so this only bounds the cost of a wake-up
  // that failed (its failure is printed).
  static constexpr int64_t kWaitTimeoutNs = 5000000000;
  // Longest rcl_wait when the guard condition could not be made: posts and stops are then
  // noticed by polling.
  static constexpr int64_t kPollTimeoutNs = 100000000;
  // Turns of one pass: at most this many items of one entity between two waits.
  static constexpr int kTurnsPerPass = 64;
  // How long a pass goes on while some entity was not ready at its wait.
  static constexpr std::chrono::microseconds kPassBudget{500};
  // Pause before a failed wait set initialisation or rcl_wait is tried again.
  static constexpr std::chrono::milliseconds kRetryPause{100};

 private:
  // A creation (`create` set) or a removal (`retire` set).
  struct Task {
    std::string name;
    Create create;
    std::function<void(Record&)> retire;
  };

  void Queue(Task task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
      WakeLocked();
    }
    wake_.notify_all();
  }

  static void Say(const std::string& text) {
    console::PrintLine(std::string(Kind::kWhat) + " " + text);
  }

  // A wait set failure, with rcl's reason: the first of a run of them is printed, the rest until
  // the set works again are not (the worker retries every kRetryPause).
  void WaitSetFailed(const std::string& what, const std::string& error) {
    if (!wait_set_failing_) Say("wait set: " + what + ": " + error);
    wait_set_failing_ = true;
  }

  // Wakes the worker's rcl_wait (a trigger with no wait in progress wakes the next one). Called
  // with `mutex_` held, which keeps the guard condition alive meanwhile.
  void WakeLocked() {
    if (!guard_ || rcl_trigger_guard_condition(guard_->get()) == RCL_RET_OK) return;
    Say("wake-up: cannot be triggered: " + rcl_handles::TakeError() + "; noticed within " +
        std::to_string(kWaitTimeoutNs / 1000000) + " ms");
  }

  // Runs the queued tasks; then the number of entities. Called with `mutex_` held.
  size_t RunTasksLocked() {
    while (!tasks_.empty()) {
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      auto found = std::find_if(records_.begin(), records_.end(), [&](const auto& record) {
        return Kind::name(*record) == task.name;
      });
      if (!task.create) {
        if (found == records_.end()) continue;
        task.retire(**found);
        std::string error;
        if (!Kind::fini(found->get(), &error)) Say(task.name + ": cannot be finalised: " + error);
        records_.erase(found);  // the wait set is filled afresh before the next wait
        continue;
      }
      if (found != records_.end()) continue;
      std::unique_ptr<Record> record = task.create();
      if (record) records_.push_back(std::move(record));
    }
    return records_.size();
  }

  // Waits `pause` or until Stop; false when stopping.
  bool Pause(std::chrono::milliseconds pause) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !wake_.wait_for(lock, pause, [this] { return !running_; });
  }

  // Runs the tick when it is due (worker thread, without the lock).
  void TickIfDue() {
    if (!tick_ || std::chrono::steady_clock::now() < next_tick_) return;
    std::vector<Record*> records;
    for (const auto& record : records_) records.push_back(record.get());
    tick_(records);
    next_tick_ = std::chrono::steady_clock::now() + tick_period_;
  }

  // The longest wait that still lets the tick run on time.
  int64_t WaitTimeout(int64_t longest) const {
    if (!tick_) return longest;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          next_tick_ - std::chrono::steady_clock::now())
                          .count();
    return std::max<int64_t>(0, std::min<int64_t>(longest, left));
  }

  void Run() {
    size_t sized_for = 0;        // entities the wait set was last initialised for
    std::vector<Record*> slots;  // the record in each wait-set slot
    std::vector<Record*> ready;  // the ready records that may have more to take this pass
    while (true) {
      size_t count = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // With nothing to wait on, sleep until a task comes, the tick is due or the worker stops.
        const auto woken = [this] { return !running_ || !tasks_.empty() || !records_.empty(); };
        if (tick_) {
          wake_.wait_until(lock, next_tick_, woken);
        } else {
          wake_.wait(lock, woken);
        }
        if (!running_) break;
        count = RunTasksLocked();
      }
      TickIfDue();
      if (count == 0) continue;
      if (count != sized_for) {
        std::string error;
        if (wait_set_ && !wait_set_->Fini(&error)) {
          Say("wait set: cannot be finalised: " + error);  // what it held is lost
        }
        wait_set_.reset();
        sized_for = 0;
        wait_set_ = rcl_handles::WaitSet::Make(context_, Kind::capacity(count, guard_ ? 1 : 0),
                                               *allocator_, &error);
        if (!wait_set_) {
          // Retried after a pause; no set is kept from the failed init.
          WaitSetFailed("cannot be initialised", error);
          if (!Pause(kRetryPause)) break;
          continue;
        }
        sized_for = count;
      } else if (rcl_wait_set_clear(wait_set_->get()) != RCL_RET_OK) {
        WaitSetFailed("cannot be cleared", rcl_handles::TakeError());
        sized_for = 0;  // rebuilt on the next pass
        if (!Pause(kRetryPause)) break;
        continue;
      }
      slots.assign(count, nullptr);
      bool all_added = true;
      for (const auto& record : records_) {
        size_t slot = 0;
        if (Kind::add(wait_set_->get(), *record, &slot) != RCL_RET_OK || slot >= count) {
          // It is not served.
          WaitSetFailed(Kind::name(*record) + " cannot be added", rcl_handles::TakeError());
          all_added = false;
          continue;
        }
        slots[slot] = record.get();
      }
      bool woken_by_guard = guard_ != nullptr;
      if (guard_ && rcl_wait_set_add_guard_condition(wait_set_->get(), guard_->get(), nullptr) !=
                        RCL_RET_OK) {
        WaitSetFailed("wake-up cannot be added", rcl_handles::TakeError());
        all_added = false;
        woken_by_guard = false;
      }
      const rcl_ret_t ret =
          rcl_wait(wait_set_->get(), WaitTimeout(woken_by_guard ? kWaitTimeoutNs : kPollTimeoutNs));
      if (all_added && (ret == RCL_RET_OK || ret == RCL_RET_TIMEOUT)) wait_set_failing_ = false;
      if (ret == RCL_RET_TIMEOUT) continue;
      if (ret != RCL_RET_OK) {
        WaitSetFailed("wait failed", rcl_handles::TakeError());
        if (!Pause(kRetryPause)) break;
        continue;
      }
      ready.clear();
      for (size_t slot = 0; slot < count; ++slot) {
        if (slots[slot] != nullptr && Kind::ready(*wait_set_->get(), slot)) {
          ready.push_back(slots[slot]);
        }
      }
      // An entity that was not ready at the wait may be by now: while one is left out, the pass
      // ends after kPassBudget, so a fresh wait finds it.
      const bool all_ready = ready.size() == count;
      const auto pass_end = std::chrono::steady_clock::now() + kPassBudget;
      for (int turn = 0; turn < kTurnsPerPass && !ready.empty(); ++turn) {
        size_t kept = 0;
        for (Record* record : ready) {
          if (on_ready_(*record)) ready[kept++] = record;
        }
        ready.resize(kept);
        if (!all_ready && std::chrono::steady_clock::now() >= pass_end) break;
      }
    }
  }

  rcl_context_t* const context_;
  rcutils_allocator_t* const allocator_;
  const OnReady on_ready_;

  std::mutex mutex_;
  std::condition_variable wake_;  // a task was posted, or the worker is stopping
  bool running_ = false;
  std::deque<Task> tasks_;
  std::vector<std::unique_ptr<Record>> records_;
  std::unique_ptr<rcl_handles::WaitSet> wait_set_;      // the worker thread's while it runs
  std::unique_ptr<rcl_handles::GuardCondition> guard_;  // null: not made, waits poll
  bool wait_set_failing_ = false;                       // the worker thread's alone
  // Set before Start; `next_tick_` is the worker thread's while it runs.
  std::chrono::milliseconds tick_period_{0};
  std::function<void(const std::vector<Record*>&)> tick_;
  std::chrono::steady_clock::time_point next_tick_;
  std::thread thread_;
};

template <typename Kind>
constexpr int64_t Worker<Kind>::kWaitTimeoutNs;
template <typename Kind>
constexpr int64_t Worker<Kind>::kPollTimeoutNs;
template <typename Kind>
constexpr int Worker<Kind>::kTurnsPerPass;
template <typename Kind>
constexpr std::chrono::microseconds Worker<Kind>::kPassBudget;
template <typename Kind>
constexpr std::chrono::milliseconds Worker<Kind>::kRetryPause;
