#include "link/grpc_client.h"

#include <google/protobuf/util/message_differencer.h>
#include <grpc/support/log.h>

#include <cstdio>
#include <mutex>
#include <string_view>
#include <utility>

#include "console.h"

namespace pb = kavro_sim_msgs;
using console::PrintLine;
using Clock = std::chrono::steady_clock;

namespace {

std::chrono::system_clock::time_point DeadlineIn(std::chrono::milliseconds from_now) {
  return std::chrono::system_clock::now() + from_now;
}

// gRPC logs each failed TLS handshake of a channel as an error line of its own on standard
// error; the bridge's "Connection failed : " line says the same with the reason, so those are
// left out. Every other line gRPC logs goes to standard error as before, with its severity,
// source file and line.
void LogWithoutHandshakeFailures(gpr_log_func_args* args) {
  const std::string_view file = args->file ? args->file : "";
  const std::string_view message = args->message ? args->message : "";
  const std::string_view tsi = "ssl_transport_security.cc";
  const bool handshake_failure = args->severity == GPR_LOG_SEVERITY_ERROR &&
                                 file.size() >= tsi.size() &&
                                 file.substr(file.size() - tsi.size()) == tsi &&
                                 (message.rfind("Handshake failed", 0) == 0 ||
                                  message.rfind("No match found for server name", 0) == 0);
  if (handshake_failure) return;
  const std::string_view base = file.substr(file.rfind('/') + 1);
  std::fprintf(stderr, "%s %.*s:%d] %.*s\n", gpr_log_severity_string(args->severity),
               static_cast<int>(base.size()), base.data(), args->line,
               static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
}

// Plaintext, or TLS with the CA, the bridge's own certificate and the name to verify; never a
// plaintext channel when `tls` is on.
std::shared_ptr<grpc::ChannelCredentials> Credentials(const LinkTls& tls,
                                                      grpc::ChannelArguments* arguments) {
  if (!tls.on()) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = tls.ca.pem;
  options.pem_cert_chain = tls.cert.pem;
  options.pem_private_key = tls.key.pem;
  if (!tls.server_name.empty()) arguments->SetSslTargetNameOverride(tls.server_name);
  return grpc::SslCredentials(options);
}

}  // namespace

GRpcClient::GRpcClient(RosSide& ros, const std::string& target, SafeQueue<Message>& topics,
                       SafeQueue<Message>& requests, SafeQueue<Message>& replies,
                       const Options& options, const LinkTls& tls)
    : ros_(ros),
      target_(target),
      options_(options),
      tls_(tls),
      pumps_(current_, ros, topics, options_),
      calls_(current_, requests, replies, options_) {
  PrintLine("GRpcClient " + target);
  if (tls_.on()) {
    static std::once_flag log_filter;
    std::call_once(log_filter, [] { gpr_set_log_function(&LogWithoutHandshakeFailures); });
    PrintLine(
        "TLS link: CA file " + tls_.ca.path + ", verifying " +
        (tls_.server_name.empty() ? "the address" : "the name " + tls_.server_name) +
        (tls_.cert.given() ? ", client certificate " + tls_.cert.path : ", no client certificate"));
  }
}

GRpcClient::~GRpcClient() { Stop(); }

void GRpcClient::Run() {
  if (started_) return;
  started_ = true;
  calls_.Start();
  pumps_.Start();
  supervisor_ = std::thread(&GRpcClient::Supervise, this);
}

void GRpcClient::Stop() {
  {
    std::lock_guard<std::mutex> lock(current_.mutex);
    if (current_.stopping.exchange(true)) return;
    if (poll_context_) poll_context_->TryCancel();
    if (current_.link) pumps_.EndLink(*current_.link, false);
  }
  probe_.Cut();  // for good: a probe that starts after this returns at once
  current_.changed.notify_all();
  calls_.Wake();
  pumps_.Wake();
  // The supervisor drops the link on its way out: it cancels the stream and the calls and
  // waits for both stream pumps to let go of it.
  if (supervisor_.joinable()) supervisor_.join();
  pumps_.Join();
  calls_.Stop();
}

void GRpcClient::Supervise() {
  pb::ConnectResponse response;
  while (!current_.stopping) {
    if (!current_.link) OpenLink();
    response.Clear();
    if (!Poll(response)) {
      if (current_.stopping) break;
      DropLink();
      Pause(options_.reconnect_pause, false);
      continue;
    }
    // The lists are applied as they are, whichever of them are empty, but only when they differ
    // from what this link last applied. An answer naming no endpoint at all (a simulator that is
    // not ready) leaves the node as it is. The first lists of a link make the endpoints while
    // traffic waits (held messages, the topic queue); later ones change only the endpoints that
    // changed, and the others carry traffic meanwhile.
    const bool changed =
        !applied_ || !google::protobuf::util::MessageDifferencer::Equals(response, applied_lists_);
    if (NamesEndpoints(response) && changed && applied_) {
      ApplyLists(response, [] {});
      applied_lists_ = response;
    } else if (NamesEndpoints(response) && changed && Advance(CurrentLink::CONNECTED)) {
      // Traffic flows from the moment the ROS side takes messages for the listed topics, while
      // it still makes their endpoints.
      ApplyLists(response, [this] {
        if (Advance(CurrentLink::NODES_CREATED)) {
          pumps_.DeliverHeld();
          calls_.StartCalls();
        }
      });
      applied_lists_ = response;
      applied_ = true;
    }
    const Clock::time_point polled = Clock::now();
    if (Pause(options_.poll_pause, true) && !current_.stopping) {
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
  const auto credentials = Credentials(tls_, &arguments);
  link->channel = grpc::CreateCustomChannel(target_, credentials, arguments);
  link->stub = pb::KavroBridgeService::NewStub(link->channel);
  // Opening the stream must not wait for the connection: a server that accepts and never
  // answers would hold the supervisor for gRPC's whole connect timeout (20 s). With the
  // metadata corked, the writer pump's first write opens the stream, and the poll that follows
  // at once finds out, within its deadline, whether the simulator is there.
  link->stream_context.set_initial_metadata_corked(true);
  link->stream = link->stub->TopicCall(&link->stream_context);
  applied_ = false;
  {
    std::lock_guard<std::mutex> lock(current_.mutex);
    current_.link = std::move(link);
    current_.status = CurrentLink::CONNECTED;
  }
  current_.changed.notify_all();
}

void GRpcClient::DropLink() {
  std::shared_ptr<Link> link;
  {
    std::unique_lock<std::mutex> lock(current_.mutex);
    if (!current_.link) return;
    link = current_.link;
    current_.status = CurrentLink::DISCONNECTED;
    pumps_.EndLink(*link, false);
    current_.changed.wait(lock, [this] { return current_.pumps == 0; });
    current_.link.reset();
  }
  current_.changed.notify_all();
  pumps_.DropHeld(drops::kHeldLinkEnded);
  calls_.CancelCalls();
  if (link->ended_by_read) {
    // The call has ended: Finish returns its status at once.
    const grpc::Status end = link->stream->Finish();
    PrintLine("Stream from the simulator ended: " +
              (end.error_message().empty() ? std::string("closed by the simulator")
                                           : end.error_message()) +
              "; reconnecting");
  }
}

bool GRpcClient::Poll(pb::ConnectResponse& response) {
  pb::ConnectRequest request;
  request.set_address("not implemented yet");
  grpc::ClientContext context;
  context.set_deadline(DeadlineIn(options_.poll_deadline));
  std::shared_ptr<Link> link;
  {
    std::lock_guard<std::mutex> lock(current_.mutex);
    if (current_.stopping) return false;
    poll_context_ = &context;
    link = current_.link;
  }
  const grpc::Status result = link->stub->ConnectCall(&context, request, &response);
  {
    std::lock_guard<std::mutex> lock(current_.mutex);
    poll_context_ = nullptr;
  }
  if (!result.ok()) {
    // A stop cuts the probe short: what it leaves unsaid is not printed.
    const std::string text = current_.stopping ? "" : FailureText(result);
    if (!current_.stopping) PrintLine("Connection failed : " + text);
    return false;
  }
  return true;
}

std::string GRpcClient::FailureText(const grpc::Status& status) {
  // UNAVAILABLE: no connection was made, the handshake among the possible reasons.
  if (status.error_code() == grpc::StatusCode::UNAVAILABLE) {
    std::string finding = probe_.Explain(target_, tls_, options_.poll_deadline);
    if (!finding.empty()) return finding;
  }
  return status.error_message();
}

bool GRpcClient::NamesEndpoints(const pb::ConnectResponse& response) {
  return response.subscriber_info_size() > 0 || response.publisher_info_size() > 0 ||
         response.service_info_size() > 0;
}

void GRpcClient::ApplyLists(const pb::ConnectResponse& response,
                            const std::function<void()>& accepting) {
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
  ros_.Apply(lists, accepting);
}

bool GRpcClient::Pause(std::chrono::milliseconds pause, bool wake_on_broken_link) {
  if (pause <= std::chrono::milliseconds::zero()) return false;
  std::unique_lock<std::mutex> lock(current_.mutex);
  return current_.changed.wait_for(lock, pause, [&] {
    return current_.stopping || (wake_on_broken_link && current_.link && current_.link->ended);
  });
}

bool GRpcClient::Advance(GRPC_STATUS to) {
  {
    std::lock_guard<std::mutex> lock(current_.mutex);
    if (!current_.link || current_.link->ended) return false;
    current_.status = to;
  }
  // The writer pump waits for NODES_CREATED, and leaves the topic queue alone otherwise.
  current_.changed.notify_all();
  pumps_.Wake();
  return true;
}
