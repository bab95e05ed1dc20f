#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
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
#include <vector>

#include "bounded_fifo.h"
#include "console.h"
#include "flow_limits.h"
#include "kavro_sim_msgs.grpc.pb.h"
#include "message.h"
#include "ros_side.h"
#include "safe_queue.h"

// Timings and bounds of the link; the defaults are the bridge's, tests shorten them.
struct LinkOptions {
  std::chrono::milliseconds poll_pause{1000};                   // between polls of a working link
  std::chrono::milliseconds reconnect_pause{2000};              // after a failed poll
  std::chrono::milliseconds poll_deadline{5000};                // of one ConnectCall
  std::chrono::milliseconds call_deadline{kServiceReplyBound};  // of one ServiceCall
  size_t max_calls = FlowLimits().calls;  // ServiceCalls under way at once, all services
  size_t max_calls_per_service = FlowLimits().calls_per_service;  // ... and for one service
  // Taken from the request queue, waiting for a slot.
  size_t max_waiting_requests = FlowLimits().waiting_requests;
  // Messages the simulator sends before the endpoints exist: held up to these bounds.
  size_t held_messages = FlowLimits().held.messages;
  size_t held_bytes = FlowLimits().held.bytes;
  std::chrono::milliseconds hold_time = FlowLimits().hold_time;

  // The default timings with the link's part of `limits`.
  static LinkOptions From(const FlowLimits& limits) {
    LinkOptions options;
    options.max_calls = limits.calls;
    options.max_calls_per_service = limits.calls_per_service;
    options.max_waiting_requests = limits.waiting_requests;
    options.held_messages = limits.held.messages;
    options.held_bytes = limits.held.bytes;
    options.hold_time = limits.hold_time;
    return options;
  }
};

// The bridge's side of the link to the simulator. It reaches the ROS side only through
// RosSide and the three queues.
//
// A supervisor thread builds a link (channel, stub, TopicCall stream), polls the simulator's
// endpoint lists once a second, has the ROS side rebuilt when the lists change (an answer with
// all three empty changes nothing), and builds a new link after every failure. Four more threads
// carry the traffic; like the supervisor they live as long as the client and serve one link
// after the other:
//  - the writer pump: topic queue -> stream;
//  - the reader pump: stream -> RosSide::Publish (messages that come before the endpoints exist
//    are held, within bounds, and delivered once they do);
//  - the service intake: request queue -> ServiceCall, each call asynchronous with the reply
//    bound as its deadline, many at once within bounds;
//  - the completion thread: finished ServiceCalls -> reply queue, each reply carrying its
//    request's id.
// Every wait is on a condition variable, the queues or gRPC; a stop wakes all of them.
//
// Threading: the supervisor alone creates and releases links, and releases one only after both
// stream pumps have let go of it; service calls keep their link's channel alive themselves.
// `mutex_` guards the current link, the pump count, the poll context and the held messages;
// `calls_mutex_` guards the service calls. Neither is held while the other is taken, nor while
// RosSide is called.
class GRpcClient {
 public:
  enum GRPC_STATUS : int32_t { DISCONNECTED = 0, CONNECTED = 1, NODES_CREATED = 2 };

  // Largest message the bridge takes from the simulator, on the stream and as a ServiceCall
  // reply. It bounds what one message can cost in memory (gRPC holds the whole message, and the
  // parsed copy lives beside it until it is handed on). 64 MiB holds a 4K rgb8 frame raw
  // (3840 x 2160 x 3 = 24.9 MB) and even a 4K frame of 16-bit RGB (49.8 MB); natural frames
  // compress only about 1.5:1, so the image's compression cannot be counted on to keep it small.
  static constexpr int kMaxReceiveBytes = 64 * 1024 * 1024;

  using Options = LinkOptions;

  // Prints "GRpcClient <target>"; starts nothing. Everything given is borrowed and must outlive
  // the client.
  GRpcClient(RosSide& ros, const std::string& target, SafeQueue<Message>& topics,
             SafeQueue<Message>& requests, SafeQueue<Message>& replies,
             const Options& options = Options());
  ~GRpcClient();
  GRpcClient(const GRpcClient&) = delete;
  GRpcClient& operator=(const GRpcClient&) = delete;

  // Starts the threads. Called once.
  void Run();
  // Wakes every thread, cancels whatever is under way (poll, stream, calls), joins the threads
  // and drops the link; returns within a few milliseconds of gRPC's cancel. Idempotent.
  void Stop();

  GRPC_STATUS GetGrpcStatus() const { return status_.load(); }
  // Links built so far.
  uint64_t LinksOpened() const { return links_opened_.load(); }

  // True when any of the three lists holds an entry.
  static bool NamesEndpoints(const kavro_sim_msgs::ConnectResponse& response);

 private:
  struct Link;
  struct Call;
  struct HeldMessage {
    std::string topic;
    std::string bytes;
    std::chrono::steady_clock::time_point since;
    friend size_t QueueBytes(const HeldMessage& m) { return m.bytes.size(); }
  };

  // Supervisor.
  void Supervise();
  void OpenLink();
  void DropLink();
  bool Poll(kavro_sim_msgs::ConnectResponse& response);
  void ApplyLists(const kavro_sim_msgs::ConnectResponse& response);
  // Waits up to `pause`; true when it ended early because the client stops or the link broke.
  bool Pause(std::chrono::milliseconds pause, bool wake_on_broken_link);
  // Moves the status to `to` unless the link has ended meanwhile; false in that case.
  bool Advance(GRPC_STATUS to);
  // Ends the current link's use by the pumps (idempotent); `by_read` when the stream ended.
  void EndLink(Link& link, bool by_read);

  // Stream pumps. Each waits for a link it has not served yet and serves it until it ends.
  std::shared_ptr<Link> NextLink(uint64_t* served);
  void LeaveLink();
  void WriterPump();
  void WriteLink(Link& link);
  void ReaderPump();
  void ReadLink(Link& link);
  void Deliver(std::string topic, std::string bytes);
  // Publishes the held messages still within the hold time, in order.
  void DeliverHeld();
  // Under mutex_: takes the held messages out for DropHeld after the lock is released.
  std::vector<HeldMessage> TakeHeld();
  void DropHeld(const std::vector<HeldMessage>& gone, const char* reason);

  // Service calls.
  void ServiceIntake();
  void CompletionLoop();
  // Starts waiting requests while the link carries traffic and slots are free.
  void StartCalls();
  void CancelCalls();

  RosSide& ros_;
  SafeQueue<Message>& topics_;
  SafeQueue<Message>& requests_;
  SafeQueue<Message>& replies_;
  const std::string target_;
  const Options options_;

  std::atomic<GRPC_STATUS> status_{DISCONNECTED};
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> links_opened_{0};
  bool started_ = false;

  std::mutex mutex_;
  std::condition_variable cv_;                   // link changes, status changes, pump count, stop
  std::shared_ptr<Link> link_;                   // the current link, null while there is none
  int pumps_on_link_ = 0;                        // stream pumps serving link_
  grpc::ClientContext* poll_context_ = nullptr;  // the poll under way, for Stop to cancel
  BoundedFifo<HeldMessage> held_;
  bool delivering_held_ = false;  // the supervisor publishes a batch of held messages

  // The lists last applied on the current link (supervisor only).
  kavro_sim_msgs::ConnectResponse applied_lists_;
  bool applied_ = false;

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

  console::DropReport held_drops_{drops::kHeld};

  std::thread supervisor_;
  std::thread writer_;
  std::thread reader_;
  std::thread intake_;
  std::thread completion_;
};
