/*
 * Writes lines to stdout and, once a logger is named, to rcutils logging, and condenses repeated
 * losses into periodic warnings. DropReport prints while holding its own mutex, and PrintLine then
 * takes logger_mutex, so the locks nest in that order only.
 */
#include "console.h"

#include <rcutils/logging.h>

#include <cstdio>
#include <tuple>
#include <utility>

namespace console {

namespace {

std::mutex logger_mutex;
std::string logger_name;  // guarded by logger_mutex; empty: lines are not logged

}  // namespace

void LogTo(const std::string& logger) {
  std::lock_guard<std::mutex> lock(logger_mutex);
  logger_name = logger;
}

void PrintLine(const std::string& line, Level level) {
  const std::string text = line + "\n";
  // One fwrite holds stdout's lock for the whole line.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  std::string logger;
  {
    // Copies the name so that rcutils_log runs without the lock and a concurrent LogTo cannot
    // change the string in use.
    std::lock_guard<std::mutex> lock(logger_mutex);
    logger = logger_name;
  }
  if (logger.empty()) return;
  static const rcutils_log_location_t location = {"console::PrintLine", __FILE__, __LINE__};
  rcutils_log(&location,
              level == Level::kWarn ? RCUTILS_LOG_SEVERITY_WARN : RCUTILS_LOG_SEVERITY_INFO,
              logger.c_str(), "%s", line.c_str());
}

DropReport::DropReport(std::string what, std::chrono::milliseconds period)
    : what_(std::move(what)), period_(period) {}

DropReport::~DropReport() { Flush(); }

void DropReport::Note(const std::string& name, const std::string& reason, uint64_t count) {
  if (count == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find({name, reason});
  bool first = false;
  if (it == entries_.end()) {
    // Names come from peers (a simulator may send any topic name): past the bound, new names
    // share one entry, so the report never grows without limit.
    std::pair<std::string, std::string> key{name, reason};
    // The shared entry comes on top of the bound, so the map holds at most kMaxEntries + 1.
    if (entries_.size() >= kMaxEntries) key = {kOtherNames, ""};
    std::tie(it, first) = entries_.try_emplace(std::move(key));
  }
  Entry& entry = it->second;
  entry.unreported += count;
  entry.total += count;
  entry.reason = reason;
  // With a period of 1000 ms, a loss at 0 ms prints at once, losses at 300 and 600 ms are only
  // counted, and one at 1000 ms prints "3 dropped, 4 in all". No timer runs: held counts wait for
  // the next Note or Flush.
  if (first || std::chrono::steady_clock::now() - entry.last_line >= period_) {
    Report(it->first.first, entry);
  }
}

void DropReport::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [key, entry] : entries_) {
    if (entry.unreported > 0) Report(key.first, entry);
  }
}

uint64_t DropReport::Total(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t total = 0;
  for (const auto& [key, entry] : entries_) {
    // Losses moved to the shared entry count under kOtherNames, not under their own name.
    if (name.empty() || key.first == name) total += entry.total;
  }
  return total;
}

void DropReport::Report(const std::string& name, Entry& entry) {
  PrintLine(what_ + " " + name + ": " + entry.reason + " (" + std::to_string(entry.unreported) +
                " dropped, " + std::to_string(entry.total) + " in all)",
            Level::kWarn);
  entry.unreported = 0;
  entry.last_line = std::chrono::steady_clock::now();
}

}  // namespace console
