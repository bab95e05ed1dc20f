/*
 * Starts children by fork and exec and gathers their output through a pipe into a LineLog, on a
 * reader thread that lives until the pipe's end. A child's exit and the end of its output are
 * separate events, so a caller that wants the last lines waits for both. A child can be reaped
 * just once: reaped_ and exit_status_ keep the result, and later calls answer from them. RunToEnd
 * builds on Process, and RunUntil repeats RunToEnd.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kavro_test {

namespace {

using Clock = std::chrono::steady_clock;

// Blocks until `pid` has ended or `deadline` passed: on a pidfd where the kernel has them, else
// by looking every 5 ms.
void AwaitEnd(pid_t pid, Clock::time_point deadline) {
#ifdef SYS_pidfd_open
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      // The cast above drops the fraction, so 4.7 ms left polls for 5 ms instead of waking early.
      // A timeout or an interrupting signal goes round the loop, which works out the time left
      // again.
      const int ready = poll(&p, 1, static_cast<int>(left) + 1);
      if (ready != 0 && !(ready < 0 && errno == EINTR)) break;
    }
    close(fd);
    return;
  }
#endif
  while (Clock::now() < deadline) {
    siginfo_t info{};
    // WNOWAIT leaves an ended child unreaped, so the waitpid in WaitChild can still collect its
    // status.
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != 0) {
      return;  // ended, or not a child to wait for
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

bool WaitChild(pid_t pid, std::chrono::milliseconds timeout, int* status) {
  if (pid <= 0) return false;
  int ignored = 0;
  if (status == nullptr) status = &ignored;
  if (waitpid(pid, status, WNOHANG) == pid) return true;
  AwaitEnd(pid, Clock::now() + timeout);
  return waitpid(pid, status, WNOHANG) == pid;
}

int EndChild(pid_t pid, std::chrono::milliseconds timeout) {
  int status = 0;
  if (!WaitChild(pid, timeout, &status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The kill comes before the join because the reader stops only when the output ends, and the join
// must come before lines_ is destroyed.
Process::~Process() {
  Kill();
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (reader_.joinable()) reader_.join();
}

bool Process::Start(const std::vector<std::string>& argv, std::string* error) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    if (error) *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  // Built before the fork, since a child forked from a threaded process may call only
  // async-signal-safe functions until exec.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) {
    if (error) *error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    // A test that dies must not leave its children running.
    setpgid(0, 0);
    // The copies dup2 made on 0, 1 and 2 stay open across exec, while the pipes' own descriptors
    // close. A failed exec shows as exit code 127, and Start still returns true.
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  // While this copy stayed open, the reader would never see the end of the output.
  close(out[1]);
  stdin_fd_ = in[1];
  reader_ = std::thread(&Process::ReadLoop, this, out[0]);
  return true;
}

void Process::ReadLoop(int fd) {
  std::string partial;
  char buffer[65536];
  while (true) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buffer, static_cast<size_t>(n));
    size_t start = 0, nl;
    std::vector<std::string> complete;
    // Reads of "ab\ncd" and then "e\n" give the lines ab and cde; cd waits in partial between
    // them.
    while ((nl = partial.find('\n', start)) != std::string::npos) {
      complete.push_back(partial.substr(start, nl - start));
      start = nl + 1;
    }
    partial.erase(0, start);
    lines_.Add(std::move(complete));
  }
  close(fd);
  if (!partial.empty()) lines_.Add({partial});
  lines_.End();
}

bool Process::Write(const std::string& text) {
  if (stdin_fd_ < 0) return false;
  return write(stdin_fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void Process::CloseInput() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
}

void Process::Signal(int signal) {
  // Once reaped, the PID may already belong to another process.
  if (pid_ > 0 && !reaped_) kill(pid_, signal);
}

bool Process::WaitExit(std::chrono::milliseconds timeout, int* status) {
  if (pid_ <= 0) return false;
  if (!reaped_) {
    if (!WaitChild(pid_, timeout, &exit_status_)) return false;
    reaped_ = true;
  }
  if (status) *status = exit_status_;
  return true;
}

bool Process::Running() { return pid_ > 0 && !WaitExit(std::chrono::milliseconds(0)); }

void Process::Kill() {
  if (pid_ <= 0 || reaped_) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, &exit_status_, 0);
  reaped_ = true;
}

RosResult RunToEnd(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  Process p;
  RosResult r;
  if (!p.Start(argv)) return r;
  int status = 0;
  if (!p.WaitExit(limit, &status)) {
    p.Kill();
    r.output = p.Output() + "(killed after the limit)";
    return r;
  }
  // The reader collects the last lines until the output ends (a grandchild may hold it open).
  p.lines().WaitForEnd(std::chrono::seconds(2));
  // Process::Output would cut lines at 300 characters.
  r.output = p.lines().Output();
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

RosResult RunUntil(const std::vector<std::string>& argv,
                   const std::function<bool(const std::string& output)>& done,
                   std::chrono::milliseconds deadline, std::chrono::milliseconds each) {
  const auto until = Clock::now() + deadline;
  RosResult r;
  do {
    // The deadline is checked between runs, so with 40 s and 30 s a run begun at 39 s may go on to
    // about 69 s.
    r = RunToEnd(argv, each);
  } while ((r.code != 0 || !done(r.output)) && Clock::now() < until);
  return r;
}

std::vector<std::string> OutputLines(const std::string& output) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A final newline adds no empty line: "a\n\nb\n" gives a, an empty line and b.
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    lines.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool HasLine(const std::string& output, const std::string& line) {
  for (const std::string& l : OutputLines(output)) {
    if (l == line) return true;
  }
  return false;
}

}  // namespace kavro_test
