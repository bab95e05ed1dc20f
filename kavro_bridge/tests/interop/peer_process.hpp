// Runs the interop peer as a child process (kavro_test::Process): its output is read line by
// line with deadlines, and it is always ended by its PID (killed if it outlives its owner or
// its deadline).
#ifndef KAVRO_TESTS_INTEROP_PEER_PROCESS_HPP_
#define KAVRO_TESTS_INTEROP_PEER_PROCESS_HPP_

#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/process.h"

namespace interop {

class PeerProcess {
 public:
  // Starts `path args...`; false if the process could not be started.
  bool start(const std::string& path, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), args.begin(), args.end());
    return process_.Start(argv);
  }

  // Waits for a line that equals `line`, after the one the last wait found; false when the
  // deadline passes or the output ends.
  bool wait_line(const std::string& line, std::chrono::milliseconds limit) {
    const int at =
        process_.WaitForLine([&](const std::string& l) { return l == line; }, limit, next_line_);
    if (at < 0) return false;
    next_line_ = static_cast<size_t>(at) + 1;
    return true;
  }

  // Waits for the exit status; kills the process and returns -1 when the deadline passes (or
  // it ended by a signal).
  int wait_exit(std::chrono::milliseconds limit) {
    int status = 0;
    if (!process_.WaitExit(limit, &status)) {
      process_.Kill();
      return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  kavro_test::Process process_;
  size_t next_line_ = 0;
};

}  // namespace interop

#endif  // KAVRO_TESTS_INTEROP_PEER_PROCESS_HPP_
