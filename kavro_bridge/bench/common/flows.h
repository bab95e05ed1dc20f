#pragma once

// Paced flows of messages interleaved by due time, as a simulator writes its topics on one
// stream: each flow sends `count` messages at `rate` per second from `start` after the first;
// `send(i)` sends one of flow i and false stops everything. Used alike by the stand-in's writer
// and by native publishers, so both keep the same schedule.

#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

namespace kavro_bench {

struct Flow {
  size_t count = 0;
  double rate = 1;
  std::chrono::nanoseconds start{0};  // of its first message, after the schedule's start
  size_t sent = 0;                    // written so far
};

template <typename Send>
void RunFlows(std::vector<Flow>* flows, Send send) {
  using Clock = std::chrono::steady_clock;
  const auto begin = Clock::now();
  std::vector<Clock::time_point> due;
  for (const Flow& f : *flows) due.push_back(begin + f.start);
  for (;;) {
    size_t next = flows->size();
    for (size_t i = 0; i < flows->size(); ++i) {
      if ((*flows)[i].sent < (*flows)[i].count && (next == flows->size() || due[i] < due[next])) {
        next = i;
      }
    }
    if (next == flows->size()) return;
    std::this_thread::sleep_until(due[next]);
    due[next] += std::chrono::nanoseconds(static_cast<int64_t>(1e9 / (*flows)[next].rate));
    if (!send(next)) return;
    ++(*flows)[next].sent;
  }
}

}  // namespace kavro_bench
