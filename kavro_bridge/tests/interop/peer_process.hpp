// Runs the interop peer as a child process: its stdout is read line by line with deadlines,
// and it is always ended by its PID (killed if it outlives its owner).
#ifndef KAVRO_TESTS_INTEROP_PEER_PROCESS_HPP_
#define KAVRO_TESTS_INTEROP_PEER_PROCESS_HPP_

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace interop {

class PeerProcess {
 public:
  PeerProcess() = default;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() { kill_now(); }

  // Starts `path args...`; false if the process could not be started.
  bool start(const std::string& path, const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    std::vector<std::string> all = {path};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
    return true;
  }

  // Reads lines until one equals `line`; false when the deadline passes or the output ends.
  bool wait_line(const std::string& line, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        const std::string got = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        lines_.push_back(got);
        if (got == line) return true;
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return false;
      pollfd p = {out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) {
        close(out_);
        out_ = -1;
        return false;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Waits for the exit status; kills the process and returns -1 when the deadline passes.
  int wait_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    const int code = kavro_test::EndChild(pid_, limit);
    pid_ = -1;
    return code;
  }

  const std::vector<std::string>& lines() const { return lines_; }

 private:
  void kill_now() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (out_ >= 0) {
      close(out_);
      out_ = -1;
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
};

}  // namespace interop

#endif  // KAVRO_TESTS_INTEROP_PEER_PROCESS_HPP_
