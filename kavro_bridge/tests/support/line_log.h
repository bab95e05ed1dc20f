#pragma once

// The lines of an output that a reader thread collects (a child's standard output), kept in
// order, with waits that take deadlines: for the first line that matches, for the Nth line that
// matches, for no new matching line by a deadline, and for the end of the output.
//
// Threading: one producer (Add, End) and any number of threads that read and wait.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kavro_test {

class LineLog {
 public:
  using Match = std::function<bool(const std::string& line)>;
  // Lines that contain `text`.
  static Match Containing(const std::string& text);

  // Producer: appends whole lines; End says no more come.
  void Add(std::vector<std::string> lines);
  void End();

  // The index of the first line at or after `from` that matches; -1 when `timeout` passed or
  // the output ended first.
  int WaitForLine(const Match& match, std::chrono::milliseconds timeout, size_t from = 0);
  // Whether `n` lines at or after `from` match within `timeout`.
  bool WaitForCount(const Match& match, size_t n, std::chrono::milliseconds timeout,
                    size_t from = 0);
  // Whether no line at or after `from` matches until `timeout` has passed; false as soon as one
  // does. Returns at once when the output has ended.
  bool NoLineFor(const Match& match, std::chrono::milliseconds timeout, size_t from = 0);
  // Whether the output ended within `timeout`.
  bool WaitForEnd(std::chrono::milliseconds timeout);

  size_t Count(const Match& match);
  size_t Size();
  std::vector<std::string> Lines();
  // Every line so far, each cut at `cut` characters (0: whole), one after the other.
  std::string Output(size_t cut = 0);

 private:
  std::mutex mutex_;
  std::condition_variable grown_;
  std::vector<std::string> lines_;  // guarded by mutex_
  bool ended_ = false;              // guarded by mutex_
};

}  // namespace kavro_test
