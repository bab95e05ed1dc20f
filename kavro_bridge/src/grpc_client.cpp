#include "grpc_client.h"

#include <google/protobuf/util/message_differencer.h>

#include <utility>

namespace pb = kavro_sim_msgs;
using console::PrintLine;
using Clock = std::chrono::steady_clock;

namespace {

// Safety net of the queue waits; every wait also ends on the event it is for.
constexpr std::chrono::milliseconds kQueueWait{1000};

std::chrono::system_clock::time_point DeadlineIn(std::chrono::milliseconds from_now) {
  return std::chrono::system_clock::now() + from_now;
}

}  // namespace

// One link: channel, stub and stream, shared by the supervisor, both stream pumps and the
// service calls started on it (which keep the channel alive until they finish).
struct GRpcClient::Link {
  uint64_t number = 0;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::KavroBridgeService::Stub> stub;
  grpc::ClientContext stream_context;
  std::unique_ptr<grpc::ClientReaderWriter<pb::TopicMessage, pb::TopicMessage>> stream;
  // Set once when the link stops carrying traffic: the stream failed, or the supervisor drops it.
  std::atomic<bool> ended{false};
  // The stream ended on its own (a failed read), so its status is there for Finish.
  std::atomic<bool> ended_by_read{false};
};

// One ServiceCall under way; its address is its completion tag.
struct GRpcClient::Call {
  std::string service;
  uint64_t id = 0;
  std::shared_ptr<Link> link;
  grpc::ClientContext context;
  pb::ServiceMessage request;
  pb::ServiceMessage reply;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncResponseReader<pb::ServiceMessage>> reader;
};

GRpcClient::GRpcClient(RosSide& ros, const std::string& target, SafeQueue<Message>& topics,
                       SafeQueue<Message>& requests, SafeQueue<Message>& replies,
                       const Options& options)
    : ros_(ros),
      topics_(topics),
      requests_(requests),
      replies_(replies),
      target_(target),
      options_(options),
      held_(QueueBounds{options.held_messages, options.held_bytes}) {
  PrintLine("GRpcClient " + target);
}

GRpcClient::~GRpcClient() { Stop(); }

void GRpcClient::Run() {
  if (started_) return;
  started_ = true;
  completion_ = std::thread(&GRpcClient::CompletionLoop, this);
  intake_ = std::thread(&GRpcClient::ServiceIntake, this);
  writer_ = std::thread(&GRpcClient::WriterPump, this);
  reader_ = std::thread(&GRpcClient::ReaderPump, this);
  supervisor_ = std::thread(&GRpcClient::Supervise, this);
}

void GRpcClient::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_.exchange(true)) return;
    if (poll_context_) poll_context_->TryCancel();
    if (link_) EndLink(*link_, false);
  }
  cv_.notify_all();
  calls_cv_.notify_all();
  topics_.Wake();
  requests_.Wake();
  if (!started_) {
    completions_.Shutdown();  // nothing was ever queued on it
    return;
  }
  // The supervisor drops the link on its way out: it cancels the stream and the calls and
  // waits for both stream pumps to let go of it.
  supervisor_.join();
  writer_.join();
  reader_.join();
  intake_.join();
  CancelCalls();  // none can start any more; those under way end with "cancelled"
  completions_.Shutdown();
  completion_.join();  // drains the completion queue: every call has ended
  std::lock_guard<std::mutex> lock(calls_mutex_);
  waiting_calls_.clear();
}

// ---------------------------------------------------------------------------------------------
// Supervisor

void GRpcClient::Supervise() {
  pb::ConnectResponse response;
  while (!stopping_) {
    if (!link_) OpenLink();
    response.Clear();
    if (!Poll(response)) {
      if (stopping_) break;
      DropLink();
      Pause(options_.reconnect_pause, false);
      continue;
    }
    // The lists are applied as they are, whichever of them are empty, but only when they differ
    // from what this link last applied: a restart drops messages in flight and makes every peer
    // rediscover the node. An answer naming no endpoint at all (a simulator that is not ready)
    // leaves the node as it is.
    const bool changed =
        !applied_ || !google::protobuf::util::MessageDifferencer::Equals(response, applied_lists_);
    if (NamesEndpoints(response) && changed && Advance(CONNECTED)) {
      ApplyLists(response);
      applied_lists_ = response;
      applied_ = true;
      if (Advance(NODES_CREATED)) {
        DeliverHeld();
        StartCalls();
      }
    }
    const Clock::time_point polled = Clock::now();
    if (Pause(options_.poll_pause, true) && !stopping_) {
      // The stream broke under a working link: drop it now, build the next one when the poll
      // pause is over, as if the next poll had failed.
      DropLink();
      Pause(options_.poll_pause -
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - polled),
            false);
    }
  }
  DropLink();
}

void GRpcClient::OpenLink() {
  ros_.Stop();  // while there is no link the ROS 2 node does not exist
  PrintLine("Try Connect to " + target_);
  auto link = std::make_shared<Link>();
  link->number = ++links_opened_;
  grpc::ChannelArguments arguments;
  arguments.SetMaxReceiveMessageSize(kMaxReceiveBytes);
  link->channel = grpc::CreateCustomChannel(target_, grpc::InsecureChannelCredentials(), arguments);
  link->stub = pb::KavroBridgeService::NewStub(link->channel);
  // Opening the stream must not wait for the connection: a server that accepts and never
  // answers would hold the supervisor for gRPC's whole connect timeout (20 s). With the
  // metadata corked, the writer pump's first write opens the stream, and the poll that follows
  // at once finds out, within its deadline, whether the simulator is there.
  link->stream_context.set_initial_metadata_corked(true);
  link->stream = link->stub->TopicCall(&link->stream_context);
  applied_ = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    link_ = std::move(link);
    status_ = CONNECTED;
  }
  cv_.notify_all();
}

void GRpcClient::DropLink() {
  std::shared_ptr<Link> link;
  std::vector<HeldMessage> held;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!link_) return;
    link = link_;
    status_ = DISCONNECTED;
    EndLink(*link, false);
    cv_.wait(lock, [this] { return pumps_on_link_ == 0; });
    link_.reset();
    held = TakeHeld();
  }
  cv_.notify_all();
  DropHeld(held, drops::kHeldLinkEnded);
  CancelCalls();
  if (link->ended_by_read) {
    // The call has ended: Finish returns its status at once.
    const grpc::Status end = link->stream->Finish();
    PrintLine("Stream from the simulator ended: " +
              (end.error_message().empty() ? std::string("closed by the simulator")
                                           : end.error_message()) +
              "; reconnecting");
  }
}

void GRpcClient::EndLink(Link& link, bool by_read) {
  if (link.ended.exchange(true)) return;
  link.ended_by_read = by_read;
  // A read that failed on its own has the call's status already; cancelling then would not
  // change it, and otherwise the cancel is what frees a pump blocked in Read or Write.
  if (!by_read) link.stream_context.TryCancel();
  topics_.Wake();
}

bool GRpcClient::Poll(pb::ConnectResponse& response) {
  pb::ConnectRequest request;
  request.set_address("not implemented yet");
  grpc::ClientContext context;
  context.set_deadline(DeadlineIn(options_.poll_deadline));
  std::shared_ptr<Link> link;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    poll_context_ = &context;
    link = link_;
  }
  const grpc::Status result = link->stub->ConnectCall(&context, request, &response);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    poll_context_ = nullptr;
  }
  if (!result.ok()) {
    if (!stopping_) PrintLine("Connection failed : " + result.error_message());
    return false;
  }
  return true;
}

bool GRpcClient::NamesEndpoints(const pb::ConnectResponse& response) {
  return response.subscriber_info_size() > 0 || response.publisher_info_size() > 0 ||
         response.service_info_size() > 0;
}

void GRpcClient::ApplyLists(const pb::ConnectResponse& response) {
  EndpointLists lists;
  PrintLine("Create Nodes");
  for (const auto& entry : response.subscriber_info()) {
    PrintLine("[Add Subscriber] topic = " + entry.topic() + ", type = " + entry.type());
    lists.subscribers.push_back({entry.topic(), entry.type()});
  }
  for (const auto& entry : response.publisher_info()) {
    PrintLine("[Add Publisher] topic = " + entry.topic() + ", type = " + entry.type());
    lists.publishers.push_back({entry.topic(), entry.type()});
  }
  for (const auto& entry : response.service_info()) {
    PrintLine("[Add ServiceProvider] name = " + entry.service_name() + ", type = " + entry.type());
    lists.services.push_back({entry.service_name(), entry.type()});
  }
  ros_.Apply(lists);
}

bool GRpcClient::Pause(std::chrono::milliseconds pause, bool wake_on_broken_link) {
  if (pause <= std::chrono::milliseconds::zero()) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, pause,
                      [&] { return stopping_ || (wake_on_broken_link && link_ && link_->ended); });
}

bool GRpcClient::Advance(GRPC_STATUS to) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!link_ || link_->ended) return false;
    status_ = to;
  }
  // The writer pump waits for NODES_CREATED, and leaves the topic queue alone otherwise.
  cv_.notify_all();
  topics_.Wake();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Stream pumps

std::shared_ptr<GRpcClient::Link> GRpcClient::NextLink(uint64_t* served) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [&] { return stopping_ || (link_ && link_->number != *served); });
  if (stopping_) return nullptr;
  *served = link_->number;
  ++pumps_on_link_;
  return link_;
}

void GRpcClient::LeaveLink() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --pumps_on_link_;
  }
  cv_.notify_all();
}

void GRpcClient::WriterPump() {
  uint64_t served = 0;
  while (std::shared_ptr<Link> link = NextLink(&served)) {
    WriteLink(*link);
    LeaveLink();
  }
}

void GRpcClient::WriteLink(Link& link) {
  pb::TopicMessage message;
  // Every new stream starts with one empty message; its result tells nothing yet.
  link.stream->Write(message);
  Message element;
  while (!link.ended) {
    if (status_ != NODES_CREATED) {
      // Elements wait in the queue until the endpoints exist.
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [&] { return link.ended || status_ == NODES_CREATED; });
      continue;
    }
    const bool took = topics_.TryPop(kQueueWait, &element,
                                     [&] { return link.ended || status_ != NODES_CREATED; });
    if (!took || !element.IsValid()) continue;
    message.set_topic(element.name);
    message.set_msg(element.data.data(), element.data.size());
    if (!link.stream->Write(message)) {
      topics_.Clear();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        EndLink(link, false);
      }
      cv_.notify_all();
    }
  }
}

void GRpcClient::ReaderPump() {
  uint64_t served = 0;
  while (std::shared_ptr<Link> link = NextLink(&served)) {
    ReadLink(*link);
    LeaveLink();
  }
}

void GRpcClient::ReadLink(Link& link) {
  pb::TopicMessage message;
  while (link.stream->Read(&message)) {
    // The bytes move out of the protocol message: no copy on the way to the ROS side.
    std::string bytes;
    message.mutable_msg()->swap(bytes);
    Deliver(message.topic(), std::move(bytes));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    EndLink(link, true);
  }
  cv_.notify_all();
}

void GRpcClient::Deliver(std::string topic, std::string bytes) {
  std::vector<HeldMessage> gone;
  bool held = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_ != NODES_CREATED || delivering_held_ || !held_.Empty()) {
      // Before the endpoints exist (or while they are rebuilt) the message waits, within the
      // bounds; the oldest go first when they would be passed or have waited too long.
      held = true;
      const Clock::time_point now = Clock::now();
      held_.Push({std::move(topic), std::move(bytes), now}, &gone);
      while (!held_.Empty() && now - held_.Front().since > options_.hold_time) {
        held_.DropOldest(&gone);
      }
    }
  }
  DropHeld(gone, drops::kHeldTooLong);
  if (!held) ros_.Publish(topic, std::move(bytes));
}

void GRpcClient::DeliverHeld() {
  // Published outside the lock; meanwhile the reader keeps holding, so the order stays.
  std::unique_lock<std::mutex> lock(mutex_);
  delivering_held_ = true;
  while (!held_.Empty()) {
    std::vector<HeldMessage> batch = TakeHeld();
    lock.unlock();
    const Clock::time_point now = Clock::now();
    std::vector<HeldMessage> expired;
    for (HeldMessage& m : batch) {
      if (now - m.since > options_.hold_time) {
        expired.push_back(std::move(m));
        continue;
      }
      ros_.Publish(m.topic, std::move(m.bytes));
    }
    DropHeld(expired, drops::kHeldTooLong);
    lock.lock();
  }
  delivering_held_ = false;
}

std::vector<GRpcClient::HeldMessage> GRpcClient::TakeHeld() {
  std::vector<HeldMessage> taken;
  taken.reserve(held_.Size());
  HeldMessage m;
  while (held_.Pop(&m)) taken.push_back(std::move(m));
  return taken;
}

void GRpcClient::DropHeld(const std::vector<HeldMessage>& gone, const char* reason) {
  for (const HeldMessage& m : gone) held_drops_.Note(m.topic, reason);
}

// ---------------------------------------------------------------------------------------------
// Service calls

void GRpcClient::ServiceIntake() {
  while (!stopping_) {
    {
      // Requests beyond what may wait stay in the request queue.
      std::unique_lock<std::mutex> lock(calls_mutex_);
      calls_cv_.wait(lock, [this] {
        return stopping_ || waiting_calls_.size() < options_.max_waiting_requests;
      });
    }
    Message element;
    if (!requests_.TryPop(kQueueWait, &element, [this] { return stopping_.load(); })) continue;
    if (!element.IsValid()) continue;
    {
      std::lock_guard<std::mutex> lock(calls_mutex_);
      waiting_calls_.push_back({std::move(element), Clock::now()});
    }
    StartCalls();
  }
}

void GRpcClient::StartCalls() {
  std::shared_ptr<Link> link;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || !link_ || link_->ended || status_ != NODES_CREATED) return;
    link = link_;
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
    // The bound counts from when the request was taken, waiting for a slot included.
    call->context.set_deadline(DeadlineIn(std::chrono::duration_cast<std::chrono::milliseconds>(
        it->taken + options_.call_deadline - Clock::now())));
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

void GRpcClient::CancelCalls() {
  std::lock_guard<std::mutex> lock(calls_mutex_);
  for (auto& entry : calls_) entry.second->context.TryCancel();
}

void GRpcClient::CompletionLoop() {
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
    // empty and the node tells the caller the call failed.
    Message reply;
    reply.id = call->id;
    if (call->status.ok()) {
      reply.name = call->reply.service_name();
      reply.data.assign(call->reply.msg().begin(), call->reply.msg().end());
    } else {
      PrintLine("Connection failed : " + call->status.error_message());
    }
    call.reset();
    replies_.Push(std::move(reply));
    StartCalls();  // a slot is free
  }
}
