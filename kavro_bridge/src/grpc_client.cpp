#include "grpc_client.h"

#include <google/protobuf/util/message_differencer.h>

#include <chrono>
#include <cstdio>

#include "string_helper.h"

namespace pb = kavro_sim_msgs;

namespace {

// Pauses of the supervisor and the pumps, in milliseconds.
constexpr int32_t kPollPause = 1000;
constexpr int32_t kReconnectPause = 2000;
constexpr int32_t kIdlePause = 200;
constexpr std::chrono::milliseconds kQueueWait{1000};

// One complete, flushed console line, written by one stdio call so that lines
// of different threads never mix.
void PrintLine(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

GRpcClient::GRpcClient(RosSide& ros, const std::string& target,
                       std::vector<SafeQueue<Message>*>& queues)
    : ros(ros), queues(queues), target(target), status(DISCONNECTED), running(false) {
  PrintLine("GRpcClient " + target);
}

GRpcClient::~GRpcClient() { Stop(); }

void GRpcClient::Run() {
  running = true;
  supervisor_thread = std::make_shared<std::thread>(&GRpcClient::Connect, this);
}

void GRpcClient::Stop() {
  running = false;
  StopConnectThread();
  // DISCONNECTED first, so that the reader freed by the cancel takes it for
  // the end it is rather than for a broken stream.
  SetGrpcStatus(DISCONNECTED);
  CancelStream();
  Disconnect();
}

void GRpcClient::SetGrpcStatus(GRPC_STATUS value) {
  if (status.load() != value) status.store(value);
}

bool GRpcClient::AdvanceStatus(GRPC_STATUS to) {
  GRPC_STATUS current = status.load();
  while (current != DISCONNECTED) {
    if (status.compare_exchange_weak(current, to)) return true;
  }
  return false;
}

void GRpcClient::Connect() {
  pb::ConnectResponse response;
  SetGrpcStatus(DISCONNECTED);
  while (running) {
    if (status.load() == DISCONNECTED) {
      ros.Stop();
      // A link that a pump found broken still has its stream and pumps.
      CancelStream();
      Disconnect();
      PrintLine("Try Connect to " + target);
      grpc::ChannelArguments arguments;
      arguments.SetMaxReceiveMessageSize(kMaxReceiveBytes);
      channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), arguments);
      stub = pb::KavroBridgeService::NewStub(channel);
      stream_context = std::make_shared<grpc::ClientContext>();
      stream = stub->TopicCall(stream_context.get());
      applied = false;
      SetGrpcStatus(CONNECTED);
      CreateWorkingThreads();
      if (!running) break;
      // The poll follows at once, in this same pass: a reader pump that finds
      // the new stream dead already cannot make the supervisor rebuild without
      // pausing.
    }

    response.Clear();
    if (GetNodeInfo(response)) {
      // Rebuild only for a full answer that differs from what this link last
      // applied: a restart drops messages in flight and makes every peer
      // rediscover the node.
      if (IsNodeInfoUpdated(response) && IsNodeInfoChanged(response) && AdvanceStatus(CONNECTED)) {
        CreateNodes(response);
        applied_lists = response;
        applied = true;
        AdvanceStatus(NODES_CREATED);
      }
      common_sleep(kPollPause);
    } else {
      SetGrpcStatus(DISCONNECTED);
      CancelStream();
      Disconnect();
      common_sleep(kReconnectPause);
    }
  }
}

bool GRpcClient::GetNodeInfo(pb::ConnectResponse& response) {
  pb::ConnectRequest request;
  request.set_address("not implemented yet");
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + client_connection_timeout);
  const grpc::Status result = stub->ConnectCall(&context, request, &response);
  if (!result.ok()) {
    PrintLine("Connection failed : " + result.error_message());
    return false;
  }
  return true;
}

bool GRpcClient::IsNodeInfoUpdated(const pb::ConnectResponse& response) {
  return response.subscriber_info_size() > 0 && response.publisher_info_size() > 0 &&
         response.service_info_size() > 0;
}

bool GRpcClient::IsNodeInfoChanged(const pb::ConnectResponse& response) const {
  return !applied || !google::protobuf::util::MessageDifferencer::Equals(response, applied_lists);
}

void GRpcClient::CreateNodes(const pb::ConnectResponse& response) {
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
  ros.Apply(lists);
}

void GRpcClient::CancelStream() {
  if (stream_context) stream_context->TryCancel();
}

void GRpcClient::CancelServiceCall() {
  std::lock_guard<std::mutex> lock(service_mutex);
  if (service_context) service_context->TryCancel();
}

void GRpcClient::Disconnect() {
  SetGrpcStatus(DISCONNECTED);
  CancelServiceCall();
  StopWorkingThreads();
  stub.reset();
  channel.reset();
  stream.reset();
  stream_context.reset();
}

void GRpcClient::StopConnectThread() {
  if (supervisor_thread && supervisor_thread->joinable()) {
    supervisor_thread->join();
  }
  supervisor_thread.reset();
}

void GRpcClient::CreateWorkingThreads() {
  pump_threads.push_back(std::make_shared<std::thread>(&GRpcClient::Subscribe, this));
  pump_threads.push_back(std::make_shared<std::thread>(&GRpcClient::Publish, this));
  pump_threads.push_back(std::make_shared<std::thread>(&GRpcClient::DoService, this));
}

void GRpcClient::StopWorkingThreads() {
  for (auto& thread : pump_threads) {
    if (thread && thread->joinable()) thread->join();
    thread.reset();
  }
  pump_threads.clear();
}

void GRpcClient::Subscribe() {
  pb::TopicMessage message;
  // Every new stream starts with one empty message; its result tells nothing yet.
  stream->Write(message);
  SafeQueue<Message>& topics = *queues[kTopicQueue];
  while (IsConnected()) {
    if (status.load() == CONNECTED) {
      common_sleep(kIdlePause);
      continue;
    }
    Message element = topics.TryPop(kQueueWait);
    if (!element.IsValid()) continue;
    message.set_topic(element.name);
    message.set_msg(element.data.data(), element.data.size());
    if (!stream->Write(message)) {
      SetGrpcStatus(DISCONNECTED);
      topics.Clear();
    }
  }
}

void GRpcClient::Publish() {
  pb::TopicMessage message;
  while (IsConnected()) {
    if (!stream->Read(&message)) {
      // gRPC never revives a stream whose read failed: have the supervisor
      // build a new link at its next pass rather than lose every later message.
      GRPC_STATUS current = status.load();
      while (current != DISCONNECTED && !status.compare_exchange_weak(current, DISCONNECTED)) {
      }
      if (current != DISCONNECTED) {
        // The read failed on its own (not by our cancel): the call has ended and Finish gives
        // its status at once (the writer only leaves Write with an error from here on).
        const grpc::Status end = stream->Finish();
        PrintLine("Stream from the simulator ended: " + end.error_message() + "; reconnecting");
      }
      break;
    }
    if (status.load() == CONNECTED) {
      common_sleep(kIdlePause);
      continue;
    }
    // The bytes move out of the protocol message: no copy on the way to the ROS side.
    std::string bytes;
    message.mutable_msg()->swap(bytes);
    ros.Publish(message.topic(), std::move(bytes));
  }
}

void GRpcClient::DoService() {
  SafeQueue<Message>& requests = *queues[kRequestQueue];
  SafeQueue<Message>& replies = *queues[kReplyQueue];
  while (IsConnected()) {
    if (status.load() == CONNECTED) {
      common_sleep(kIdlePause);
      continue;
    }
    Message element = requests.TryPop(kQueueWait);
    if (!element.IsValid()) continue;
    pb::ServiceMessage request;
    request.set_service_name(element.name);
    request.set_msg(element.data.data(), element.data.size());
    pb::ServiceMessage reply;
    grpc::ClientContext context;
    {
      // Registered so that Disconnect can cancel the call; a link dropped
      // before this point cancels it at once.
      std::lock_guard<std::mutex> lock(service_mutex);
      service_context = &context;
      if (!IsConnected()) context.TryCancel();
    }
    const grpc::Status result = stub->ServiceCall(&context, request, &reply);
    {
      std::lock_guard<std::mutex> lock(service_mutex);
      service_context = nullptr;
    }
    if (!result.ok()) PrintLine("Connection failed : " + result.error_message());
    replies.Push(Message(reply.service_name(),
                         std::vector<uint8_t>(reply.msg().begin(), reply.msg().end())));
  }
}
