#pragma once

// A wait for a state that announces itself by no event (a counter, a server's record): the
// condition is looked at every `every` until it holds or the deadline passes. Where an event
// exists (a line, a queue, a condition variable), wait on that instead.

#include <chrono>
#include <functional>
#include <thread>

namespace kavro_test {

// True as soon as `done()` holds; false once `timeout` has passed without it.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace kavro_test
