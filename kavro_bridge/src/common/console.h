#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

// The bridge's console: every line is written whole by one stdio call and flushed, so lines of
// different threads never mix and none waits in a buffer.
namespace console {

// How a line is logged (below); stdout shows every line alike.
enum class Level { kInfo, kWarn };

void PrintLine(const std::string& line, Level level = Level::kInfo);

// From this call on, every line also goes to ROS 2 logging (rcutils_log) under `logger`, so that
// /rosout carries it where rcl provides it; "" ends that. Before the first call, lines go to
// stdout only. Thread-safe.
void LogTo(const std::string& logger);

// Losses counted per name (a topic or a service) and reason, reported rate-limited: the first
// loss of a name for a reason at once, then at most one line per name, reason and period with the
// count since the last line.
// Counts still unreported are printed by Flush() and by the destructor. Thread-safe.
//
// A line reads "<what> <name>: <reason> (<n> dropped, <total> in all)".
class DropReport {
 public:
  // `what` names the kind of loss, e.g. "Topic queue full, dropped the oldest message of".
  explicit DropReport(std::string what,
                      std::chrono::milliseconds period = std::chrono::milliseconds(1000));
  ~DropReport();
  DropReport(const DropReport&) = delete;
  DropReport& operator=(const DropReport&) = delete;

  // Distinct (name, reason) pairs kept; losses of further pairs are counted under kOtherNames.
  static constexpr size_t kMaxEntries = 1024;
  static constexpr const char* kOtherNames = "(further names)";

  // Counts `count` losses of `name` for `reason`; prints when the name's period has passed.
  void Note(const std::string& name, const std::string& reason, uint64_t count = 1);
  // Prints every count not yet reported.
  void Flush();
  // All losses counted so far for `name` (every name when empty).
  uint64_t Total(const std::string& name = "") const;

 private:
  struct Entry {
    uint64_t unreported = 0;
    uint64_t total = 0;
    std::string reason;
    std::chrono::steady_clock::time_point last_line;
  };
  void Report(const std::string& name, Entry& entry);  // called under mutex_

  const std::string what_;
  const std::chrono::milliseconds period_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Entry> entries_;  // by name and reason
};

}  // namespace console
