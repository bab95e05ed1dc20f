#pragma once

// This process's standard output, read while the test runs: the console lines of code under
// test in this process are events a test waits for, with deadlines, in a LineLog. Stop (or the
// destructor) gives standard output back and copies what was captured to it, for the test's
// log. Only one capture exists at a time.
//
// Threading: a reader thread fills the log; any thread may wait on it.

#include <chrono>
#include <string>
#include <thread>

#include "support/line_log.h"

namespace kavro_test {

class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture() { Stop(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  LineLog& lines() { return lines_; }
  // Whether a line containing `part` is, or within `timeout` comes, out.
  bool WaitFor(const std::string& part, std::chrono::milliseconds timeout) {
    return lines_.WaitForLine(LineLog::Containing(part), timeout) >= 0;
  }
  // Lines so far that contain `part`.
  size_t Count(const std::string& part) { return lines_.Count(LineLog::Containing(part)); }
  // Every line so far, for a failure message.
  std::string Text() { return lines_.Output(); }

  // Restores standard output once; the lines stay readable.
  void Stop();

 private:
  void Drain();

  int saved_ = -1;
  int read_end_ = -1;
  std::thread reader_;
  LineLog lines_;
};

}  // namespace kavro_test
