/*
 * Plays a Scenario to clients over gRPC and records what they send. ConnectCall answers polls with
 * the endpoint lists, TopicCall sends the scripted messages while it reads incoming ones, and
 * ServiceCall answers from the actions or the scripted replies. The handlers run on gRPC threads
 * and share the SimServer through owner_: its log, its records and the outboxes through which
 * Broadcast reaches every open stream. Start must succeed before calls arrive, and Stop first
 * wakes waiting handlers, then shuts the server down, and frees the service last.
 */
#include "sim_server.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <thread>

#include "kavro_sim_msgs.grpc.pb.h"
#include "payload_codec.h"

namespace kavro_sim {

namespace pb = kavro_sim_msgs;

namespace {

// Hex prefix length in log lines.
constexpr size_t kHexBytes = 32;

// The result points into the list, so it is valid only while the list is unchanged. Null means
// that the topic is not listed.
const std::string* FindType(const std::vector<TopicEntry>& list, const std::string& topic) {
  for (const auto& e : list) {
    if (e.topic == topic) return &e.type;
  }
  return nullptr;
}

}  // namespace

// Holds a plain pointer to its owner, so no handler may outlive the SimServer. Stop sees to this
// by waiting for the server before it releases the service.
class SimServer::Service final : public pb::KavroBridgeService::Service {
 public:
  explicit Service(SimServer* owner) : owner_(owner) {}

  grpc::Status ConnectCall(grpc::ServerContext*, const pb::ConnectRequest* request,
                           pb::ConnectResponse* response) override {
    const Scenario& s = owner_->scenario_;
    // Polls are numbered from 1 across all clients, and the limits below are compared with this
    // number, not with a count per client.
    const int poll = ++owner_->polls_;
    // With lists_after_polls 2 and answer_polls 5, polls 1 and 2 get empty lists, 3 to 5 the full
    // ones, and 6 onwards empty ones again. Both limits count from the first poll.
    const bool answer =
        (s.answer_polls == 0 || poll <= s.answer_polls) && poll > s.lists_after_polls;
    if (answer) {
      for (const auto& e : s.publishers) {
        auto* t = response->add_publisher_info();
        t->set_topic(e.topic);
        t->set_type(e.type);
      }
      for (const auto& e : s.subscribers) {
        auto* t = response->add_subscriber_info();
        t->set_topic(e.topic);
        t->set_type(e.type);
      }
      for (const auto& e : s.services) {
        auto* t = response->add_service_info();
        t->set_service_name(e.name);
        t->set_type(e.type);
      }
    }
    owner_->Log("connect #" + std::to_string(poll) + " address=" + request->address() +
                " publishers=" + std::to_string(response->publisher_info_size()) +
                " subscribers=" + std::to_string(response->subscriber_info_size()) +
                " services=" + std::to_string(response->service_info_size()));
    return grpc::Status::OK;
  }

  // The handler thread reads and a second thread writes until the read side ends. The handler then
  // withdraws its outbox, sets done, wakes the writer and joins it, in that order, because the
  // writer and Broadcast both use locals of this function.
  grpc::Status TopicCall(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<pb::TopicMessage, pb::TopicMessage>* stream) override {
    const int id = ++owner_->streams_;
    owner_->Log("stream open #" + std::to_string(id));

    // The writer sends the scripted items; this thread reads. gRPC allows one
    // of each at a time on a stream.
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;  // guarded by mutex: the read side has ended
    std::vector<std::pair<std::string, std::vector<uint8_t>>> broadcast;  // guarded by mutex
    {
      // Registered before the writer starts, so a message broadcast in between waits in the vector
      // and is not lost.
      std::lock_guard<std::mutex> lock(owner_->outboxes_mutex_);
      owner_->outboxes_.push_back({&mutex, &cv, &broadcast});
    }
    // Changed by the writer alone and read here only after the join, so it needs no lock.
    uint64_t sent = 0;
    std::thread writer([&] {
      const auto start = std::chrono::steady_clock::now();
      const auto& items = owner_->scenario_.stream;
      // Messages still to send per item: -1 is without end and 0 is finished. Each stream has its
      // own counts and times, so every stream plays the script from the start.
      std::vector<int64_t> left;
      std::vector<std::chrono::steady_clock::time_point> due;
      for (const auto& item : items) {
        left.push_back(item.count == 0 ? -1 : item.count);
        due.push_back(start + std::chrono::milliseconds(item.delay_ms));
      }
      pb::TopicMessage out;
      // One message on the stream; false (after the read side has ended) when it failed.
      const auto write = [&](const std::string& topic, const std::vector<uint8_t>& bytes) {
        out.set_topic(topic);
        out.set_msg(bytes.data(), bytes.size());
        if (stream->Write(out)) {
          ++sent;
          return true;
        }
        owner_->Log("stream write failed #" + std::to_string(id));
        std::unique_lock<std::mutex> wait_lock(mutex);
        cv.wait(wait_lock, [&] { return done; });
        return false;
      };
      const bool ends = owner_->scenario_.end_after_ms > 0;
      const auto end_at = start + std::chrono::milliseconds(owner_->scenario_.end_after_ms);
      while (true) {
        size_t next = items.size();
        // Picks the unfinished item that is due first; on a tie the earlier one in the script
        // wins. If none is left, next stays at items.size(), which must not be used as an index.
        for (size_t i = 0; i < items.size(); ++i) {
          if (left[i] != 0 && (next == items.size() || due[i] < due[next])) next = i;
        }
        std::unique_lock<std::mutex> lock(mutex);
        const bool idle = next == items.size();
        const auto woken = [&] { return done || !broadcast.empty(); };
        if (idle && !ends) {
          cv.wait(lock, woken);
        } else {
          // The test for idle comes first so that due[next] is not read when there is no next
          // item. With an end at 500 ms and the next message due at 700 ms, the wait lasts until
          // 500 ms.
          const auto until = idle || (ends && end_at < due[next]) ? end_at : due[next];
          cv.wait_until(lock, until, woken);
        }
        if (done) return;
        if (!broadcast.empty()) {
          // Broadcast messages (an action's feedback and status) go first, in their order.
          const auto message = std::move(broadcast.front());
          broadcast.erase(broadcast.begin());
          // Released before writing, because Write can block on a slow client and Broadcast would
          // then wait for this mutex. The write lambda also locks it itself after a failure, which
          // would deadlock.
          lock.unlock();
          if (!write(message.first, message.second)) return;
          continue;
        }
        if (idle && !ends) continue;
        // Checked after the wait because the wake-up may have been for an item that is due before
        // the end. When both times have passed, the end wins and the item is not sent.
        if (ends && std::chrono::steady_clock::now() >= end_at) {
          // The simulator ends this stream: the read side sees it cancelled and returns.
          owner_->Log("stream ending #" + std::to_string(id));
          context->TryCancel();
          cv.wait(lock, [&] { return done; });
          return;
        }
        lock.unlock();
        if (!write(items[next].topic, items[next].bytes)) return;
        if (left[next] > 0) --left[next];
        // Counted from the previous due time and not from now, so the rate does not drift: at 10
        // Hz each step is 100,000,000 ns. After a delay, overdue messages go out one after another
        // until the item has caught up.
        due[next] += std::chrono::nanoseconds(static_cast<int64_t>(1e9 / items[next].rate_hz));
      }
    });

    pb::TopicMessage in;
    uint64_t received = 0;
    const int64_t read_at_most = owner_->scenario_.read_at_most;
    // The limit is tested before Read, so exactly read_at_most messages are taken. The negative
    // case is settled first, since -1 cast to uint64_t would be a huge limit.
    while (!context->IsCancelled() && (read_at_most < 0 || received < uint64_t(read_at_most)) &&
           stream->Read(&in)) {
      ++received;
      Record r{Record::kTopic, id, in.topic(),
               std::vector<uint8_t>(in.msg().begin(), in.msg().end())};
      std::string line = "recv topic=" + in.topic() + " bytes=" + std::to_string(in.msg().size()) +
                         " hex=" + ToHex(r.bytes.data(), r.bytes.size(), kHexBytes);
      // Only topics listed as subscribers have a known type; for others the log line has the hex
      // alone. The line is built before r is moved into Keep.
      if (const std::string* type = FindType(owner_->scenario_.subscribers, in.topic())) {
        const std::string yaml = owner_->codec_->DescribeMessage(*type, r.bytes);
        if (!yaml.empty()) line += " yaml=" + yaml;
      }
      owner_->Log(line);
      owner_->Keep(std::move(r));
    }
    if (read_at_most >= 0 && received >= uint64_t(read_at_most)) {
      // A simulator that stops taking messages: the stream stays open, unread, until the
      // bridge or the simulator ends it. The sync API has no cancel notification, so look.
      owner_->Log("stream reading stopped #" + std::to_string(id));
      while (!context->IsCancelled() && !owner_->stopping_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    {
      // Broadcast holds this mutex for as long as it uses the outboxes, so once the entry is gone
      // no other thread can touch the locals it points to. The address of the mutex identifies the
      // stream.
      std::lock_guard<std::mutex> lock(owner_->outboxes_mutex_);
      auto& outboxes = owner_->outboxes_;
      outboxes.erase(std::remove_if(outboxes.begin(), outboxes.end(),
                                    [&](const Outbox& o) { return o.mutex == &mutex; }),
                     outboxes.end());
    }
    {
      // Set under the mutex, so that the writer cannot test done, miss the notification and then
      // sleep on.
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    cv.notify_all();
    writer.join();
    owner_->Log("stream closed #" + std::to_string(id) + " received=" + std::to_string(received) +
                " sent=" + std::to_string(sent));
    return grpc::Status::OK;
  }

  // Services of the actions are tried first and win over a scripted reply of the same name. Every
  // call is logged and passed to Keep, even one that ends in an error.
  grpc::Status ServiceCall(grpc::ServerContext* context, const pb::ServiceMessage* request,
                           pb::ServiceMessage* response) override {
    Record r{Record::kService, 0, request->service_name(),
             std::vector<uint8_t>(request->msg().begin(), request->msg().end())};
    std::string line = "call service=" + request->service_name() +
                       " bytes=" + std::to_string(request->msg().size()) +
                       " hex=" + ToHex(r.bytes.data(), r.bytes.size(), kHexBytes);
    const ReplyItem* reply = nullptr;
    for (const auto& item : owner_->scenario_.replies) {
      if (item.name == request->service_name()) reply = &item;
    }
    // A reply given as raw bytes may have no type, and its request is then logged as hex only.
    if (reply && !reply->type.empty()) {
      const std::string yaml = owner_->codec_->DescribeRequest(reply->type, r.bytes);
      if (!yaml.empty()) line += " yaml=" + yaml;
    }
    owner_->Log(line);
    if (owner_->actions_.Serves(request->service_name())) {
      std::vector<uint8_t> answer;
      const grpc::Status status =
          owner_->actions_.Call(context, request->service_name(), r.bytes, &answer);
      // Moved only after Call has used the bytes. A call that waits for its goal is therefore
      // recorded when the wait ends, not when it arrives.
      owner_->Keep(std::move(r));
      if (!status.ok()) {
        owner_->Log("call failed service=" + request->service_name() + ": " +
                    status.error_message());
        return status;
      }
      response->set_service_name(request->service_name());
      response->set_msg(answer.data(), answer.size());
      return grpc::Status::OK;
    }
    // Kept before the delay, so WaitForRecords can see a slow or unscripted call while its reply
    // is still pending.
    owner_->Keep(std::move(r));

    if (!reply) {
      return grpc::Status(grpc::StatusCode::NOT_FOUND,
                          "no reply scripted for " + request->service_name());
    }
    // A slow reply; a caller that gives up ends the wait.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(reply->delay_ms);
    while (std::chrono::steady_clock::now() < until) {
      if (context->IsCancelled() || owner_->stopping_) {
        owner_->Log("call cancelled service=" + request->service_name());
        return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Comes after the wait, so a failing reply honours delay_ms too.
    if (reply->fail) return grpc::Status(grpc::StatusCode::ABORTED, reply->fail_message);
    response->set_service_name(reply->name);
    response->set_msg(reply->bytes.data(), reply->bytes.size());
    return grpc::Status::OK;
  }

 private:
  SimServer* owner_;
};

// The actions are taken from the member scenario_, because the parameter has been moved from.
// Members are initialised in the order of their declaration, so scenario_ must stay declared
// before actions_.
SimServer::SimServer(Scenario scenario, PayloadCodec* codec, std::ostream* log)
    : scenario_(std::move(scenario)),
      codec_(codec),
      log_(log),
      actions_(
          scenario_.actions, codec,
          [this](const std::string& topic, const std::vector<uint8_t>& bytes) {
            Broadcast(topic, bytes);
          },
          [this](const std::string& line) { Log(line); }) {}

SimServer::~SimServer() { Stop(); }

bool SimServer::Start(const std::string& address, int port, std::string* error,
                      std::ostream* announce, const ServerTls& tls) {
  // Held until the announcement is out, so that no record line can precede it.
  std::lock_guard<std::mutex> lock(log_mutex_);
  // The builder and the server keep only a plain pointer to the service, so it has to exist before
  // them and be freed after them.
  service_ = std::make_unique<Service>(this);
  grpc::ServerBuilder builder;
  int bound = 0;
  const std::string target = address + ":" + std::to_string(port);
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  std::string mode;
  // A certificate chain turns TLS on; a client CA on top of it makes client certificates
  // mandatory. Without a chain the other TLS settings are ignored.
  if (!tls.cert_chain.empty()) {
    grpc::SslServerCredentialsOptions options(
        tls.client_ca.empty() ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                              : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    options.pem_key_cert_pairs.push_back({tls.key, tls.cert_chain});
    options.pem_root_certs = tls.client_ca;
    credentials = grpc::SslServerCredentials(options);
    mode = tls.client_ca.empty() ? " with TLS" : " with TLS, client certificates required";
  }
  // With port 0 the system picks a free port, and bound receives the real one. It stays 0 when the
  // address cannot be bound, which is tested below.
  builder.AddListeningPort(target, credentials, &bound);
  builder.RegisterService(service_.get());
  // Images from the bridge can be large; the bridge's own limit is its business.
  builder.SetMaxReceiveMessageSize(256 * 1024 * 1024);
  server_ = builder.BuildAndStart();
  if (!server_ || bound == 0) {
    *error = "cannot listen on " + target;
    server_.reset();
    service_.reset();
    return false;
  }
  port_ = bound;
  // Still under log_mutex_, so a line logged from this thread during the call would deadlock;
  // other threads just wait until the announcement is out.
  actions_.Start();
  if (announce) {
    *announce << "kavro_sim listening on " << address << ":" << bound << mode << std::endl;
  }
  return true;
}

// Returns at once if the server is not running, so a second call or the destructor after a failed
// Start does nothing.
void SimServer::Stop() {
  if (!server_) return;
  // Set before the shutdown, so that delayed replies and streams that have stopped reading leave
  // their sleep loops by themselves instead of using up the deadline.
  stopping_ = true;
  actions_.Stop();  // ends the get_result calls that wait for their goals
  // Streams still open after the deadline are cancelled, which ends their reads.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
  server_->Wait();
  server_.reset();
  service_.reset();
}

// The lock covers the whole line, so lines from different threads do not mix, and endl flushes
// each one so that a reader of the log sees it at once.
void SimServer::Log(const std::string& line) {
  if (!log_) return;
  std::lock_guard<std::mutex> lock(log_mutex_);
  *log_ << line << std::endl;
}

// Queues a copy for each open stream; with none open the message is dropped. The locks are taken
// in the order outboxes_mutex_, then the mutex of the stream. TopicCall never holds both, so the
// two cannot deadlock.
void SimServer::Broadcast(const std::string& topic, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(outboxes_mutex_);
  for (const Outbox& outbox : outboxes_) {
    {
      std::lock_guard<std::mutex> box(*outbox.mutex);
      outbox.messages->emplace_back(topic, bytes);
    }
    // Notified while outboxes_mutex_ is still held, because the condition variable belongs to a
    // TopicCall that may return once its outbox is removed.
    outbox.cv->notify_all();
  }
}

// With keep_records_ off nothing is stored, which keeps memory from growing in a long run, but
// WaitForRecords gets no new records to count.
void SimServer::Keep(Record record) {
  if (!keep_records_) return;
  {
    std::lock_guard<std::mutex> lock(records_mutex_);
    records_.push_back(std::move(record));
  }
  records_cv_.notify_all();
}

// Returns a copy, so the caller can go through it without the lock while handlers add more.
std::vector<Record> SimServer::Records() {
  std::lock_guard<std::mutex> lock(records_mutex_);
  return records_;
}

// The count is compared with all records held, not with those added since the call, so it returns
// true at once if enough are there. False means that the time ran out.
bool SimServer::WaitForRecords(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(records_mutex_);
  return records_cv_.wait_for(lock, timeout, [&] { return records_.size() >= count; });
}

}  // namespace kavro_sim
