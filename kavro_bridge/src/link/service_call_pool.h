#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "link/link.h"
#include "message.h"
#include "safe_queue.h"

// The ServiceCalls of the link: each request from the request queue becomes one asynchronous
// call on the current link, with the request's deadline (else the reply bound) as its deadline,
// many at once within the bounds (all services, one service); its reply element goes to the reply
// queue with the request's id. Two threads:
//  - the intake: request queue -> waiting requests. It waits on the request queue, and on
//    `calls_cv_` while as many requests wait as may; beyond that they stay in the queue.
//  - the completion thread: finished calls -> reply queue. It waits on the completion queue,
//    which Stop shuts down once no call can start any more.
// Waiting requests start when the link carries traffic (NODES_CREATED) and a slot is free:
// on the intake, on the completion thread, and on the supervisor's StartCalls.
//
// Threading: `calls_mutex_` guards the waiting requests, the calls under way and the counts per
// service; it is never held while CurrentLink::mutex is taken. A call keeps its link (and so
// its channel) alive until it completes.
class ServiceCallPool {
 public:
  // Everything given is borrowed and must outlive the pool.
  ServiceCallPool(CurrentLink& current, SafeQueue<Message>& requests, SafeQueue<Message>& replies,
                  const LinkOptions& options);
  ~ServiceCallPool();
  ServiceCallPool(const ServiceCallPool&) = delete;
  ServiceCallPool& operator=(const ServiceCallPool&) = delete;

  // Starts both threads. Called once.
  void Start();
  // Wakes the intake's waits to look at CurrentLink::stopping.
  void Wake();
  // After CurrentLink::stopping was set and the link dropped: joins the intake, cancels the
  // calls under way (they end with "cancelled"), drains the completion queue and joins its
  // thread, then forgets the waiting requests. Idempotent.
  void Stop();

  // Starts waiting requests while the link carries traffic and slots are free.
  void StartCalls();
  // Cancels every call under way; each still completes, with its reply element.
  void CancelCalls();

 private:
  struct Call;

  void Intake();
  void Completions();

  CurrentLink& current_;
  SafeQueue<Message>& requests_;
  SafeQueue<Message>& replies_;
  const LinkOptions& options_;

  std::mutex calls_mutex_;
  std::condition_variable calls_cv_;  // a waiting request left, or stop
  struct WaitingCall {
    Message request;
    std::chrono::steady_clock::time_point taken;  // the reply bound counts from here
  };
  std::deque<WaitingCall> waiting_calls_;         // taken from the request queue, not started yet
  std::map<Call*, std::unique_ptr<Call>> calls_;  // under way
  std::map<std::string, size_t> calls_per_service_;
  grpc::CompletionQueue completions_;
  bool stopped_ = false;  // Stop's alone

  std::thread intake_;
  std::thread completion_;
};
