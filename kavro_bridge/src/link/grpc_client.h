#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "kavro_sim_msgs.grpc.pb.h"
#include "link/handshake_probe.h"
#include "link/link.h"
#include "link/service_call_pool.h"
#include "link/stream_pumps.h"
#include "link/tls_files.h"
#include "message.h"
#include "ros_side.h"
#include "safe_queue.h"

// The bridge's side of the link to the simulator. It reaches the ROS side only through
// RosSide and the three queues.
//
// A supervisor thread builds a link (channel, stub, TopicCall stream), polls the simulator's
// endpoint lists once a second, has the ROS side changed when the lists change (an answer with
// all three empty changes nothing), and builds a new link after every failure; when a poll
// found no connection, the handshake probe says why. It waits on CurrentLink::changed (pauses,
// a broken link, the pumps letting go of a link), in the poll and in the probe.
// Four more threads carry the traffic; like the supervisor they live as long as the client and
// serve one link after the other:
//  - the writer and reader pumps of the stream (StreamPumps), the reader holding the messages
//    that come before the endpoints exist;
//  - the intake and the completion thread of the service calls (ServiceCallPool).
// Every wait is on a condition variable, the queues, gRPC or the probe's socket; a stop wakes
// all of them.
//
// Threading: the supervisor alone creates and releases links, and releases one only after both
// stream pumps have let go of it; service calls keep their link's channel alive themselves.
// CurrentLink::mutex guards the current link, the pump count and the poll context; the pumps'
// held messages, the pool's calls and the handshake probe have a mutex each. None is held while
// another is taken, nor while RosSide is called.
class GRpcClient {
 public:
  using GRPC_STATUS = CurrentLink::GRPC_STATUS;

  // Largest message the bridge takes from the simulator, on the stream and as a ServiceCall
  // reply. It bounds what one message can cost in memory (gRPC holds the whole message, and the
  // parsed copy lives beside it until it is handed on). 64 MiB holds a 4K rgb8 frame raw
  // (3840 x 2160 x 3 = 24.9 MB) and even a 4K frame of 16-bit RGB (49.8 MB); natural frames
  // compress only about 1.5:1, so the image's compression cannot be counted on to keep it small.
  static constexpr int kMaxReceiveBytes = 64 * 1024 * 1024;

  using Options = LinkOptions;

  // Prints "GRpcClient <target>" (and, with `tls` on, what the link is verified with); starts
  // nothing. Everything given by reference is borrowed and must outlive the client. Links are
  // plaintext unless `tls` is on; they are never plaintext when it is.
  GRpcClient(RosSide& ros, const std::string& target, SafeQueue<Message>& topics,
             SafeQueue<Message>& requests, SafeQueue<Message>& replies,
             const Options& options = Options(), const LinkTls& tls = LinkTls());
  ~GRpcClient();
  GRpcClient(const GRpcClient&) = delete;
  GRpcClient& operator=(const GRpcClient&) = delete;

  // Starts the threads. Called once.
  void Run();
  // Wakes every thread, cancels whatever is under way (poll, stream, calls), joins the threads
  // and drops the link; returns within a few milliseconds of gRPC's cancel. Idempotent.
  void Stop();

  GRPC_STATUS GetGrpcStatus() const { return current_.status.load(); }
  // Links built so far.
  uint64_t LinksOpened() const { return links_opened_.load(); }

  // True when any of the three lists holds an entry.
  static bool NamesEndpoints(const kavro_sim_msgs::ConnectResponse& response);

 private:
  void Supervise();
  void OpenLink();
  void DropLink();
  bool Poll(kavro_sim_msgs::ConnectResponse& response);
  // The words of a failed poll's line: gRPC's, or the handshake probe's where it finds more.
  std::string FailureText(const grpc::Status& status);
  // Prints the lists and has the ROS side apply them; `accepting` runs once it takes messages.
  void ApplyLists(const kavro_sim_msgs::ConnectResponse& response,
                  const std::function<void()>& accepting);
  // Waits up to `pause`; true when it ended early because the client stops or the link broke.
  bool Pause(std::chrono::milliseconds pause, bool wake_on_broken_link);
  // Moves the status to `to` unless the link has ended meanwhile; false in that case.
  bool Advance(GRPC_STATUS to);

  RosSide& ros_;
  const std::string target_;
  const Options options_;
  const LinkTls tls_;

  std::atomic<uint64_t> links_opened_{0};
  bool started_ = false;

  CurrentLink current_;
  grpc::ClientContext* poll_context_ = nullptr;  // the poll under way, for Stop to cancel
  HandshakeProbe probe_;                         // after a failed poll; Stop cuts it

  // The lists last applied on the current link (supervisor only).
  kavro_sim_msgs::ConnectResponse applied_lists_;
  bool applied_ = false;

  StreamPumps pumps_;
  ServiceCallPool calls_;
  std::thread supervisor_;
};
