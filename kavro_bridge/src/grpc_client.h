#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kavro_sim_msgs.grpc.pb.h"
#include "message.h"
#include "ros_side.h"
#include "safe_queue.h"

// The bridge's side of the link to the simulator. One supervisor thread
// (Connect) builds a link (channel, stub, TopicCall stream), polls the
// simulator's endpoint lists once a second, rebuilds the node's endpoints when
// the lists change, and reconnects after every failure. Each link runs three
// pumps: Subscribe (topic queue -> stream), Publish (stream -> Node::publish)
// and DoService (request queue -> ServiceCall -> reply queue).
//
// Threading: the supervisor alone creates and releases the channel, stub,
// stream context and stream, and only while no pump runs. `status` is written
// by the supervisor, by Stop (via Disconnect), and by the writer and reader
// pumps (only to DISCONNECTED); `running` by Run and Stop.
class GRpcClient {
 public:
  enum GRPC_STATUS : int32_t { DISCONNECTED = 0, CONNECTED = 1, NODES_CREATED = 2 };

  // Deadline of one ConnectCall poll.
  static constexpr std::chrono::seconds client_connection_timeout{5};
  // Largest message the bridge takes from the simulator, on the stream and as a ServiceCall
  // reply. It bounds what one message can cost in memory (gRPC holds the whole message, and the
  // parsed copy lives beside it until it is handed on). 64 MiB holds a 4K rgb8 frame raw
  // (3840 x 2160 x 3 = 24.9 MB) and even a 4K frame of 16-bit RGB (49.8 MB); natural frames
  // compress only about 1.5:1, so the image's compression cannot be counted on to keep it small.
  static constexpr int kMaxReceiveBytes = 64 * 1024 * 1024;

  // Prints "GRpcClient <target>"; starts nothing. `ros` and `queues` are borrowed.
  GRpcClient(RosSide& ros, const std::string& target, std::vector<SafeQueue<Message>*>& queues);
  ~GRpcClient();
  GRpcClient(const GRpcClient&) = delete;
  GRpcClient& operator=(const GRpcClient&) = delete;

  // Starts the supervisor thread. Called once.
  void Run();
  // Ends the supervisor and the pumps and drops the link. Idempotent; does not stop the node.
  void Stop();

  bool IsRunning() const { return running.load(); }
  bool IsConnected() const { return status.load() != DISCONNECTED; }
  GRPC_STATUS GetGrpcStatus() const { return status.load(); }
  void SetGrpcStatus(GRPC_STATUS value);

  // True when all three lists hold at least one entry.
  static bool IsNodeInfoUpdated(const kavro_sim_msgs::ConnectResponse& response);

 private:
  void Connect();
  bool GetNodeInfo(kavro_sim_msgs::ConnectResponse& response);
  // True when `response` differs from the lists last applied on this link.
  bool IsNodeInfoChanged(const kavro_sim_msgs::ConnectResponse& response) const;
  void CreateNodes(const kavro_sim_msgs::ConnectResponse& response);
  void Disconnect();
  void StopConnectThread();
  void CreateWorkingThreads();
  void StopWorkingThreads();
  // Moves the status to `to` unless it is DISCONNECTED (a pump may have
  // dropped the link while the supervisor was polling); false in that case.
  bool AdvanceStatus(GRPC_STATUS to);
  void CancelStream();
  void CancelServiceCall();

  void Subscribe();
  void Publish();
  void DoService();

  std::unique_ptr<kavro_sim_msgs::KavroBridgeService::Stub> stub;
  std::shared_ptr<grpc::Channel> channel;
  std::shared_ptr<grpc::ClientContext> stream_context;
  std::unique_ptr<
      grpc::ClientReaderWriter<kavro_sim_msgs::TopicMessage, kavro_sim_msgs::TopicMessage>>
      stream;
  std::vector<std::shared_ptr<std::thread>> pump_threads;
  std::shared_ptr<std::thread> supervisor_thread;
  RosSide& ros;
  std::vector<SafeQueue<Message>*>& queues;
  const std::string target;
  std::atomic<GRPC_STATUS> status;
  std::atomic<bool> running;

  // The lists last applied to the node on the current link; `applied` is
  // false on a new link until its first full answer. Supervisor thread only.
  kavro_sim_msgs::ConnectResponse applied_lists;
  bool applied = false;

  // The context of the ServiceCall under way, so that dropping the link or
  // stopping can cancel it. Guarded by service_mutex.
  std::mutex service_mutex;
  grpc::ClientContext* service_context = nullptr;
};
