/*
 * Rate-limits repeated drop lines by keeping a count and last print time per full line of text,
 * updating them under the mutex and calling the sink only after releasing it.
 */
#include "drop_log.h"

#include <cstdio>
#include <vector>

namespace {

void PrintLine(const std::string& line) {
  // The newline is joined first so a single call writes the whole line.
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string WithCount(const std::string& line, uint64_t count) {
  return line + " (" + std::to_string(count) + " more since)";
}

}  // namespace

DropLog::DropLog(std::chrono::milliseconds interval, Sink sink)
    : interval_(interval), sink_(sink ? std::move(sink) : Sink(PrintLine)) {}

void DropLog::Report(const std::string& what, const std::string& name, const std::string& reason) {
  const std::string line = what + " " + name + ": " + reason;
  const auto now = std::chrono::steady_clock::now();
  std::string out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = entries_.find(line);
    if (found == entries_.end()) {
      entries_.emplace(line, Entry{now, 0});
      out = line;
    } else {
      Entry& entry = found->second;
      // Counted before the interval check, so the summary includes this repeat: with 5 s, drops at
      // 0, 1, 2 and 6 s print the line, then "(3 more since)".
      ++entry.unprinted;
      if (now - entry.printed < interval_) return;
      out = WithCount(line, entry.unprinted);
      entry.printed = now;
      entry.unprinted = 0;
    }
  }
  sink_(out);
}

void DropLog::Flush() {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : entries_) {
      if (entry.second.unprinted == 0) continue;
      lines.push_back(WithCount(entry.first, entry.second.unprinted));
      entry.second.unprinted = 0;
      // Restarts the interval, so a repeat soon after a flush is only counted.
      entry.second.printed = std::chrono::steady_clock::now();
    }
  }
  for (const std::string& line : lines) sink_(line);
}
