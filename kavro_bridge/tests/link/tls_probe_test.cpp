// The handshake probe that explains a failed connection never holds up a stop: the link's
// Stop cuts a probe under way, however long its bound.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "link/grpc_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class NoRos : public RosSide {
 public:
  void Apply(const EndpointLists&) override {}
  void Stop() override {}
  void Publish(const std::string&, std::string) override {}
};

// Closes the first connection it accepts (the link's poll then fails as UNAVAILABLE) and holds
// every later one open without a word (the probe that follows then waits for an answer).
class CloseThenHoldListener {
 public:
  CloseThenHoldListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // shut down
        std::lock_guard<std::mutex> lock(mutex_);
        if (accepted_++ == 0) {
          close(c);
        } else {
          held_.push_back(c);
        }
        cv_.notify_all();
      }
    });
  }
  ~CloseThenHoldListener() {
    shutdown(fd_, SHUT_RDWR);  // ends the accept
    thread_.join();
    close(fd_);
    for (int c : held_) close(c);
  }
  int port() const { return port_; }
  bool WaitForConnections(int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return accepted_ >= count; });
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int accepted_ = 0;       // guarded by mutex_
  std::vector<int> held_;  // guarded by mutex_
};

TEST(HandshakeProbeTest, StopCutsAProbeUnderWay) {
  LinkOptions options;
  options.poll_deadline = 20s;  // the probe's bound too
  options.reconnect_pause = 20s;
  NoRos ros;
  SafeQueue<Message> topics, requests, replies;
  CloseThenHoldListener listener;
  // A plaintext link probes as well: whether the simulator speaks TLS.
  GRpcClient link(ros, "127.0.0.1:" + std::to_string(listener.port()), topics, requests, replies,
                  options);
  link.Run();
  // The link's connection, closed; then the probe's, held (gRPC's next attempt comes only after
  // its backoff of a second).
  ASSERT_TRUE(listener.WaitForConnections(2, 10s));
  const auto begin = Clock::now();
  link.Stop();
  EXPECT_LT(Clock::now() - begin, 2s);
}

}  // namespace
