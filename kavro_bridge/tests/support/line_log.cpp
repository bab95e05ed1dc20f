/*
 * Keeps a growing list of lines that one thread fills while others block on it. Add and End change
 * the state under the mutex, then wake every waiter, which resumes its scan where it stopped. Once
 * End has run, waits no longer block and answer from the lines stored.
 */
#include "support/line_log.h"

#include <utility>

namespace kavro_test {

LineLog::Match LineLog::Containing(const std::string& text) {
  return [text](const std::string& line) { return line.find(text) != std::string::npos; };
}

void LineLog::Add(std::vector<std::string> lines) {
  if (lines.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& line : lines) lines_.push_back(std::move(line));
  }
  grown_.notify_all();
}

void LineLog::End() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
  }
  grown_.notify_all();
}

int LineLog::WaitForLine(const Match& match, std::chrono::milliseconds timeout, size_t from) {
  std::unique_lock<std::mutex> lock(mutex_);
  size_t next = from;
  int found = -1;
  // The predicate runs with mutex_ held, so match must not call back into this log. With next kept
  // outside it, a wake tests new lines alone; ended_ is read after the scan, so lines added just
  // before End are still found.
  grown_.wait_for(lock, timeout, [&] {
    for (; next < lines_.size(); ++next) {
      if (match(lines_[next])) {
        found = static_cast<int>(next);
        return true;
      }
    }
    return ended_;
  });
  return found;
}

bool LineLog::WaitForCount(const Match& match, size_t n, std::chrono::milliseconds timeout,
                           size_t from) {
  std::unique_lock<std::mutex> lock(mutex_);
  size_t next = from, count = 0;
  // The end of the output also stops the wait, so the count is checked again: n = 3 with two
  // matches gives false.
  return grown_.wait_for(lock, timeout, [&] {
    for (; next < lines_.size() && count < n; ++next) count += match(lines_[next]);
    return count >= n || ended_;
  }) && count >= n;
}

bool LineLog::NoLineFor(const Match& match, std::chrono::milliseconds timeout, size_t from) {
  return WaitForLine(match, timeout, from) < 0;
}

bool LineLog::WaitForEnd(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return grown_.wait_for(lock, timeout, [&] { return ended_; });
}

size_t LineLog::Count(const Match& match) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& line : lines_) n += match(line);
  return n;
}

size_t LineLog::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_.size();
}

std::vector<std::string> LineLog::Lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::string LineLog::Output(size_t cut) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  for (const auto& line : lines_) {
    // With cut 300, a line of 301 characters becomes its first 300 and three dots.
    out += (cut != 0 && line.size() > cut ? line.substr(0, cut) + "..." : line) + "\n";
  }
  return out;
}

}  // namespace kavro_test
