#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

// Console lines for traffic the bridge drops. The first drop of a kind (the same name and
// reason) is printed at once; repeats are counted and summarised as "<line> (N more since)" at
// most once per interval, when the next repeat comes or at Flush. Thread-safe.
class DropLog {
 public:
  using Sink = std::function<void(const std::string&)>;

  // `sink` receives complete lines (default: one flushed line on standard output).
  explicit DropLog(std::chrono::milliseconds interval = std::chrono::seconds(5), Sink sink = {});
  ~DropLog() { Flush(); }
  DropLog(const DropLog&) = delete;
  DropLog& operator=(const DropLog&) = delete;

  // One dropped message or request: "<what> <name>: <reason>", e.g. ("Topic", "/scan",
  // "cannot be encoded").
  void Report(const std::string& what, const std::string& name, const std::string& reason);

  // Prints the counts of repeats not yet printed.
  void Flush();

 private:
  struct Entry {
    std::chrono::steady_clock::time_point printed;
    uint64_t unprinted = 0;
  };
  const std::chrono::milliseconds interval_;
  const Sink sink_;
  std::mutex mutex_;  // guards entries_; lines are written outside it
  std::map<std::string, Entry> entries_;
};
