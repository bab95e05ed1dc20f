#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavro_e2e {

// A child process with pipes on its standard input and output (standard error
// joins the output). Lines are collected by a reader thread; waits take
// deadlines. The destructor kills the child by its PID if it still runs.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts argv[0] with the arguments; false (and `error`) when fork/exec failed.
  bool Start(const std::vector<std::string>& argv, std::string* error = nullptr);
  pid_t pid() const { return pid_; }

  // Waits for a line containing `text` at or after line `from`; returns its
  // index or -1 when `timeout` passed or the output ended first.
  int WaitForLine(const std::string& text, std::chrono::milliseconds timeout, size_t from = 0);
  // Waits for a line matching `match`, as above.
  int WaitForLine(const std::function<bool(const std::string&)>& match,
                  std::chrono::milliseconds timeout, size_t from = 0);
  std::vector<std::string> Lines();
  // Number of lines containing `text`.
  size_t Count(const std::string& text);
  // Everything read so far, one line after the other (for failure messages).
  std::string Output();

  bool Write(const std::string& text);
  void CloseInput();
  // Sends `signal` to the child by its PID.
  void Signal(int signal);
  // Waits for the child to end; false when it still runs after `timeout`.
  // `status` receives the waitpid status.
  bool WaitExit(std::chrono::milliseconds timeout, int* status = nullptr);
  bool Running();
  // Kills the child (SIGKILL) and reaps it; nothing when it has ended.
  void Kill();

 private:
  void ReadLoop(int fd);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int exit_status_ = 0;
  int stdin_fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mutex_
  bool eof_ = false;                // guarded by mutex_
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound to 0, then closed).
int FreeLoopbackPort();

}  // namespace kavro_e2e
