#include "link/service_call_pool.h"

#include <utility>

#include "console.h"

namespace pb = kavro_sim_msgs;
using Clock = std::chrono::steady_clock;

namespace {

// Safety net of the queue wait; it also ends on the event it is for.
constexpr std::chrono::milliseconds kQueueWait{1000};

std::chrono::system_clock::time_point DeadlineIn(std::chrono::milliseconds from_now) {
  return std::chrono::system_clock::now() + from_now;
}

}  // namespace

// One ServiceCall under way; its address is its completion tag.
struct ServiceCallPool::Call {
  std::string service;
  uint64_t id = 0;
  Clock::time_point deadline;
  std::shared_ptr<Link> link;
  grpc::ClientContext context;
  pb::ServiceMessage request;
  pb::ServiceMessage reply;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncResponseReader<pb::ServiceMessage>> reader;
};

ServiceCallPool::ServiceCallPool(CurrentLink& current, SafeQueue<Message>& requests,
                                 SafeQueue<Message>& replies, const LinkOptions& options)
    : current_(current), requests_(requests), replies_(replies), options_(options) {}

ServiceCallPool::~ServiceCallPool() { Stop(); }

void ServiceCallPool::Start() {
  completion_ = std::thread(&ServiceCallPool::Completions, this);
  intake_ = std::thread(&ServiceCallPool::Intake, this);
}

void ServiceCallPool::Wake() {
  { std::lock_guard<std::mutex> lock(calls_mutex_); }
  calls_cv_.notify_all();
  requests_.Wake();
}

void ServiceCallPool::Stop() {
  if (stopped_) return;
  stopped_ = true;
  Wake();
  if (intake_.joinable()) intake_.join();
  CancelCalls();  // none can start any more; those under way end with "cancelled"
  completions_.Shutdown();
  if (completion_.joinable()) completion_.join();  // drains the queue: every call has ended
  std::lock_guard<std::mutex> lock(calls_mutex_);
  waiting_calls_.clear();
}

void ServiceCallPool::Intake() {
  while (!current_.stopping) {
    {
      // Requests beyond what may wait stay in the request queue.
      std::unique_lock<std::mutex> lock(calls_mutex_);
      calls_cv_.wait(lock, [this] {
        return current_.stopping || waiting_calls_.size() < options_.max_waiting_requests;
      });
    }
    Message element;
    if (!requests_.TryPop(kQueueWait, &element, [this] { return current_.stopping.load(); })) {
      continue;
    }
    if (!element.IsValid()) continue;
    {
      std::lock_guard<std::mutex> lock(calls_mutex_);
      waiting_calls_.push_back({std::move(element), Clock::now()});
    }
    StartCalls();
  }
}

void ServiceCallPool::StartCalls() {
  std::shared_ptr<Link> link;
  {
    std::lock_guard<std::mutex> lock(current_.mutex);
    if (current_.stopping || !current_.link || current_.link->ended ||
        current_.status != CurrentLink::NODES_CREATED) {
      return;
    }
    link = current_.link;
  }
  std::lock_guard<std::mutex> lock(calls_mutex_);
  bool left = false;
  for (auto it = waiting_calls_.begin();
       it != waiting_calls_.end() && calls_.size() < options_.max_calls;) {
    size_t& of_service = calls_per_service_[it->request.name];
    if (of_service >= options_.max_calls_per_service) {
      ++it;  // this service is at its bound; later requests of other services may go
      continue;
    }
    auto call = std::make_unique<Call>();
    call->service = std::move(it->request.name);
    call->id = it->request.id;
    call->link = link;
    // The request's own deadline, where the node gave it one; else the bound counts from when
    // the request was taken, waiting for a slot included.
    call->deadline = it->request.deadline != Clock::time_point{}
                         ? it->request.deadline
                         : it->taken + options_.call_deadline;
    call->context.set_deadline(DeadlineIn(
        std::chrono::duration_cast<std::chrono::milliseconds>(call->deadline - Clock::now())));
    call->request.set_service_name(call->service);
    call->request.set_msg(it->request.data.data(), it->request.data.size());
    call->reader =
        link->stub->PrepareAsyncServiceCall(&call->context, call->request, &completions_);
    call->reader->StartCall();
    Call* tag = call.get();
    call->reader->Finish(&call->reply, &call->status, tag);
    ++of_service;
    calls_.emplace(tag, std::move(call));
    it = waiting_calls_.erase(it);
    left = true;
  }
  if (left) calls_cv_.notify_all();
}

void ServiceCallPool::CancelCalls() {
  std::lock_guard<std::mutex> lock(calls_mutex_);
  for (auto& entry : calls_) entry.second->context.TryCancel();
}

void ServiceCallPool::Completions() {
  void* tag = nullptr;
  bool ok = false;
  while (completions_.Next(&tag, &ok)) {
    std::unique_ptr<Call> call;
    {
      std::lock_guard<std::mutex> lock(calls_mutex_);
      auto it = calls_.find(static_cast<Call*>(tag));
      if (it == calls_.end()) continue;
      call = std::move(it->second);
      calls_.erase(it);
      if (--calls_per_service_[call->service] == 0) calls_per_service_.erase(call->service);
    }
    // Exactly one reply element per request, with its id; after a failed call its name is
    // empty (and its deadline set when the call's deadline ended it), and the node tells the
    // caller why the call failed.
    Message reply;
    reply.id = call->id;
    if (call->status.ok()) {
      reply.name = call->reply.service_name();
      reply.data.assign(call->reply.msg().begin(), call->reply.msg().end());
    } else if (call->status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
      // The node says that no reply came in time; gRPC's clock may see the deadline a little
      // before the node's does.
      reply.deadline = call->deadline;
    } else {
      console::PrintLine("Connection failed : " + call->status.error_message());
    }
    call.reset();
    replies_.Push(std::move(reply));
    StartCalls();  // a slot is free
  }
}
