#pragma once

// Standard output of this process, read while the test runs: the bridge's console lines are
// events a test can wait for (with a deadline). Output goes back to the terminal at the end.

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace node_test {

class StdoutLines {
 public:
  StdoutLines() {
    std::fflush(stdout);
    int fds[2];
    if (pipe(fds) != 0) return;
    saved_ = dup(STDOUT_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    read_end_ = fds[0];
    reader_ = std::thread([this] { Drain(); });
  }
  ~StdoutLines() { Stop(); }
  StdoutLines(const StdoutLines&) = delete;
  StdoutLines& operator=(const StdoutLines&) = delete;

  // Everything written so far.
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

  // Waits until the output holds `part` `times` times, or `timeout` passes.
  bool WaitFor(const std::string& part, std::chrono::milliseconds timeout, int times = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return grown_.wait_for(lock, timeout, [&] { return Count(text_, part) >= times; });
  }

  static int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  // Restores standard output; the text stays readable.
  void Stop() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);  // closes the pipe's last write end: the reader sees its end
    close(saved_);
    saved_ = -1;
    reader_.join();
    close(read_end_);
    std::fputs(text().c_str(), stdout);  // what the test printed, for its log
    std::fflush(stdout);
  }

 private:
  void Drain() {
    char buffer[4096];
    while (true) {
      ssize_t n = read(read_end_, buffer, sizeof buffer);
      if (n <= 0) return;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        text_.append(buffer, static_cast<size_t>(n));
      }
      grown_.notify_all();
    }
  }

  int saved_ = -1;
  int read_end_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable grown_;
  std::string text_;
};

}  // namespace node_test
