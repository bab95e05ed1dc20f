#pragma once

// Child processes of a test, always bounded in time and ended by their PID.
//  - WaitChild / EndChild: the bounded wait for a child that any test can use on a PID of its
//    own; EndChild kills (SIGKILL) and reaps a child that outlives its deadline.
//  - Process: a child with pipes on its standard input and output (standard error joins the
//    output), whose lines a reader thread collects into a LineLog. The child runs in a process
//    group of its own; the destructor kills it by its PID if it still runs.
//  - RunToEnd / RunUntil: a program run to its end within a limit, its exit code and output.
//
// Threading: a Process is driven by one thread; its line waits may be called from any.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/line_log.h"

namespace kavro_test {

// Waits up to `timeout` for the child `pid` to end and reaps it; false while it still runs.
// `status` (may be null) receives the waitpid status.
bool WaitChild(pid_t pid, std::chrono::milliseconds timeout, int* status = nullptr);
// WaitChild, then SIGKILL and reap when the child still runs: its exit code, or -1 when it had
// to be killed or ended by a signal.
int EndChild(pid_t pid, std::chrono::milliseconds timeout);

class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts argv[0] with the arguments; false (and `error`) when fork/exec failed.
  bool Start(const std::vector<std::string>& argv, std::string* error = nullptr);
  pid_t pid() const { return pid_; }

  // The output's lines, with their waits (LineLog).
  LineLog& lines() { return lines_; }
  // The waits most tests use, on lines containing `text`, or matching `match`.
  int WaitForLine(const std::string& text, std::chrono::milliseconds timeout, size_t from = 0) {
    return lines_.WaitForLine(LineLog::Containing(text), timeout, from);
  }
  int WaitForLine(const LineLog::Match& match, std::chrono::milliseconds timeout, size_t from = 0) {
    return lines_.WaitForLine(match, timeout, from);
  }
  std::vector<std::string> Lines() { return lines_.Lines(); }
  // Number of lines containing `text`.
  size_t Count(const std::string& text) { return lines_.Count(LineLog::Containing(text)); }
  // Everything read so far, one line after the other, long lines cut (for failure messages).
  std::string Output() { return lines_.Output(300); }

  bool Write(const std::string& text);
  void CloseInput();
  // Sends `signal` to the child by its PID.
  void Signal(int signal);
  // Waits for the child to end; false when it still runs after `timeout`. `status` receives
  // the waitpid status.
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
  LineLog lines_;
};

// What a program run to its end gave: its exit code (-1 when it was killed, ended by a signal
// or never started) and its output, every line whole.
struct RosResult {
  int code = -1;
  std::string output;
};

// Runs argv to its end within `limit`; a program still running then is killed, and its output
// ends with "(killed after the limit)".
RosResult RunToEnd(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// Runs argv again and again (each run within `each`) until it succeeds with an output that
// satisfies `done`, or `deadline` has passed: for what discovery shows only after a while. The
// last result.
RosResult RunUntil(const std::vector<std::string>& argv,
                   const std::function<bool(const std::string& output)>& done,
                   std::chrono::milliseconds deadline,
                   std::chrono::milliseconds each = std::chrono::seconds(30));

// The lines of `output`, each whole; and whether one of them is exactly `line`.
std::vector<std::string> OutputLines(const std::string& output);
bool HasLine(const std::string& output, const std::string& line);

}  // namespace kavro_test
