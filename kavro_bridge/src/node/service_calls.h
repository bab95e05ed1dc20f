#pragma once

#include <rmw/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "console.h"
#include "flow_limits.h"
#include "message.h"
#include "node/endpoints.h"
#include "node/parameters.h"
#include "safe_queue.h"

// The requests the node's service servers forward to the simulator, and their answers.
//
// Every request taken from rcl gets a distinct id, is remembered as pending (id -> server,
// rmw request header, deadline) and goes onto the request queue at once; the link calls the
// simulator for each and pushes the reply element with the same id onto the reply queue. A
// dispatcher thread of this object pops the reply queue, matches each element to its pending
// request by id and sends the response. No request waits for another: any number may be with
// the simulator at once, up to kMaxPending.
//
// Each request waits for its reply as long as its server's `reply_bound` (ReplyBound: the
// parameter service_timeout.<service>, else kActionResultBound for an action's get_result, whose
// reply comes when the goal ends, else kServiceReplyBound); the link's call for it ends at the
// same deadline. A request gets NO response (and a console line naming the service and the
// reason) when its deadline passed without a reply (also when the link's call ended for it),
// the simulator call failed, the reply names another service, its bytes do not read as the
// response type or hold bytes after the response, or the response cannot be sent. A reply for a
// request already given up is dropped and counted.
//
// Threading: Forward and Retire run on the service worker; the dispatcher thread handles replies
// and deadlines; Start and Stop come from the node's owner. `mutex_` guards `pending_`,
// `next_id_`, `answering_` and `running_`. The server records of pending requests must stay alive
// until Stop returns.
class ServiceCalls {
 public:
  // Requests pending at once. Each holds a few dozen bytes here and a call in the link; the
  // bound keeps a flood of ROS 2 clients (with a mute simulator, each stays 30 s) from growing
  // memory and the link's work without limit. Beyond it a request is dropped with a line.
  static constexpr size_t kMaxPending = FlowLimits().pending_requests;
  // The reply bound of an action's `_action/get_result`: its reply comes when the goal ends, so
  // a goal of several minutes is served.
  static constexpr std::chrono::minutes kActionResultBound{15};
  // Longest bound a parameter may set.
  static constexpr std::chrono::hours kLongestReplyBound{24};

  // The reply bound of the service whose fully qualified name is `service`: the parameter
  // "service_timeout.<service>" (seconds, above 0 and at most a day; otherwise one line in
  // `problems` and the parameter is not used), else kActionResultBound for a name ending in
  // "/_action/get_result", else `default_bound`.
  static std::chrono::milliseconds ReplyBound(const std::string& service,
                                              const Parameters& parameters,
                                              std::chrono::milliseconds default_bound,
                                              std::vector<std::string>* problems);

  struct Counts {
    uint64_t answered = 0;
    uint64_t given_up = 0;      // no reply in time, or the node stopped first
    uint64_t late_replies = 0;  // replies for requests given up (or never known), dropped
  };

  // The queues are borrowed and must outlive this object. `reply_bound`: the bound of a service
  // without its own (ReplyBound's default). `max_pending` is kMaxPending but in tests of the
  // bound.
  ServiceCalls(SafeQueue<Message>& requests, SafeQueue<Message>& replies,
               std::chrono::milliseconds reply_bound = kServiceReplyBound,
               size_t max_pending = kMaxPending)
      : requests_(requests),
        replies_(replies),
        reply_bound_(reply_bound),
        max_pending_(max_pending) {}
  ~ServiceCalls() { Stop(); }
  ServiceCalls(const ServiceCalls&) = delete;
  ServiceCalls& operator=(const ServiceCalls&) = delete;

  // Starts the dispatcher.
  void Start();
  // Ends the dispatcher; every request still pending is given up with a line, and requests
  // forwarded from now on are dropped with one. Idempotent.
  void Stop();

  // Takes one request waiting on `server` and forwards it (service worker); true when one was
  // taken (more may wait).
  bool TakeRequest(ServiceProvider& server);

  // Before `server` is finalised (service worker, which alone forwards for it): its pending
  // requests are given up with a line, and once this returns the dispatcher is not answering
  // through it. A reply that comes for one of them later is dropped and counted.
  void Retire(const ServiceProvider& server, const char* why);

  // The bound of a service without its own.
  std::chrono::milliseconds default_reply_bound() const { return reply_bound_; }

  Counts counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
  }

 private:
  struct Pending {
    ServiceProvider* server;
    rmw_request_id_t header;
    std::chrono::steady_clock::time_point deadline;
  };
  using Deadline = std::pair<std::chrono::steady_clock::time_point, uint64_t>;  // and the id

  // Clears `answering_` when the dispatcher is done with a reply, whichever way it went.
  class Answered {
   public:
    explicit Answered(ServiceCalls* calls) : calls_(calls) {}
    ~Answered();
    Answered(const Answered&) = delete;
    Answered& operator=(const Answered&) = delete;

   private:
    ServiceCalls* calls_;
  };

  void Forward(ServiceProvider& server, const rmw_request_id_t& header, std::vector<uint8_t> bytes);
  void Dispatch();
  void Answer(const Pending& request, const Message& reply);
  // Gives up every pending request whose deadline has passed; the time to the next deadline.
  std::chrono::milliseconds ExpireOverdue();
  // The line of a request given up at its deadline.
  static std::string OverdueReason(const ServiceProvider& server);
  // Under `mutex_`: removes `entry` from both indexes.
  void Forget(std::map<uint64_t, Pending>::iterator entry);

  SafeQueue<Message>& requests_;
  SafeQueue<Message>& replies_;
  console::DropReport drops_{"Service"};  // "Service <name>: <reason> (<counts>)"
  const std::chrono::milliseconds reply_bound_;
  const size_t max_pending_;

  std::mutex mutex_;
  std::condition_variable answered_;            // `answering_` was cleared
  const ServiceProvider* answering_ = nullptr;  // the server the dispatcher answers through
  bool running_ = false;
  uint64_t next_id_ = 1;                 // 0 is never a request's id (topic messages carry 0)
  std::map<uint64_t, Pending> pending_;  // by id
  std::set<Deadline> deadlines_;         // the same requests, by deadline
  Counts counts_;
  // Set by Stop (then the reply queue is woken), read by the dispatcher's wait.
  std::atomic<bool> stop_dispatch_{false};
  std::thread dispatcher_;
};
