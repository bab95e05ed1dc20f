#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "action_server.h"
#include "scenario.h"

namespace grpc {
class Server;
}

namespace kavro_sim {

class PayloadCodec;

// TLS of the server, as PEM text: its certificate chain and key, and the CAs whose client
// certificates it requires (none: it asks for none). Empty `cert_chain`: plaintext.
struct ServerTls {
  std::string cert_chain;
  std::string key;
  std::string client_ca;
};

// One thing the stand-in received: a stream message or a service request.
struct Record {
  enum Kind { kTopic, kService };
  Kind kind;
  int stream;  // number of the stream it came on (topics), 0 for services
  std::string name;
  std::vector<uint8_t> bytes;
};

// A real gRPC server of KavroBridgeService driven by a scenario. Every received
// message is kept (for in-process tests) and written as one line to `log`.
class SimServer {
 public:
  // `codec` and `log` are borrowed and must outlive the server; `log` may be null.
  SimServer(Scenario scenario, PayloadCodec* codec, std::ostream* log);
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  // Listens on address:port (port 0 picks a free one), with `tls` when its certificate is
  // given, and, when `announce` is given, writes "kavro_sim listening on ADDRESS:PORT" there
  // (followed by " with TLS" and ", client certificates required" as they apply) before any
  // record line. False with `error` set when the port cannot be bound.
  bool Start(const std::string& address, int port, std::string* error,
             std::ostream* announce = nullptr, const ServerTls& tls = ServerTls());
  // Ends open streams and calls within about a second and stops listening. Idempotent.
  void Stop();
  int port() const { return port_; }
  // Tests read the records back; the executable only logs them.
  void set_keep_records(bool keep) { keep_records_ = keep; }

  std::vector<Record> Records();
  // Waits until at least `count` records exist; false when `timeout` passed first.
  bool WaitForRecords(size_t count, std::chrono::milliseconds timeout);
  int polls() const { return polls_.load(); }
  int streams_opened() const { return streams_.load(); }

  class Service;

 private:
  friend class Service;
  void Log(const std::string& line);
  void Keep(Record record);
  // Writes one message on every open stream, beside the scripted items.
  void Broadcast(const std::string& topic, const std::vector<uint8_t>& bytes);

  // One open stream's queue of broadcast messages; its writer waits on `cv` under `mutex`.
  struct Outbox {
    std::mutex* mutex;
    std::condition_variable* cv;
    std::vector<std::pair<std::string, std::vector<uint8_t>>>* messages;
  };

  Scenario scenario_;
  PayloadCodec* codec_;
  std::ostream* log_;
  std::mutex log_mutex_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::atomic<int> polls_{0};
  std::atomic<int> streams_{0};
  std::atomic<bool> stopping_{false};
  // Guards records_; records_cv_ wakes WaitForRecords.
  std::mutex records_mutex_;
  std::condition_variable records_cv_;
  std::vector<Record> records_;
  bool keep_records_ = true;
  std::mutex outboxes_mutex_;  // guards outboxes_
  std::vector<Outbox> outboxes_;
  ActionServer actions_;  // after scenario_, whose actions it serves
};

}  // namespace kavro_sim
