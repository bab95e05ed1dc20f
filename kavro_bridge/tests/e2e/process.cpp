/*
 * Runs a child program for a test, with pipes on its standard input and on its combined output and
 * error. A reader thread cuts that output into lines and appends them to a shared list; waits,
 * counts and dumps read the list under the same mutex and are woken through the condition
 * variable. Exit is tracked apart from output, so a reaped child may still have lines on their way
 * into the list.
 */
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kavro_e2e {

Process::~Process() {
  // The reader's read ends only once the pipe's write end is closed, so the child is killed before
  // the join waits for that thread.
  Kill();
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (reader_.joinable()) reader_.join();
}

bool Process::Start(const std::vector<std::string>& argv, std::string* error) {
  int in[2], out[2];
  // Close-on-exec keeps these descriptors out of other children; a stray copy of the input's write
  // end would hide end of input from this one. The dup2 copies below do not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    if (error) *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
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
    execv(args[0], args.data());
    // A failed exec shows up as exit status 127 in WaitExit, since Start has already returned
    // true.
    _exit(127);
  }
  close(in[0]);
  // While the parent held this end, the reader would never see end of file.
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
    while ((nl = partial.find('\n', start)) != std::string::npos) {
      complete.push_back(partial.substr(start, nl - start));
      start = nl + 1;
    }
    // Keeps the unfinished tail for the next read: "ab\ncd" stores "ab" and leaves "cd".
    partial.erase(0, start);
    if (!complete.empty()) {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& l : complete) lines_.push_back(std::move(l));
      cv_.notify_all();
    }
  }
  close(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!partial.empty()) lines_.push_back(partial);
  eof_ = true;
  cv_.notify_all();
}

int Process::WaitForLine(const std::string& text, std::chrono::milliseconds timeout, size_t from) {
  return WaitForLine([&](const std::string& l) { return l.find(text) != std::string::npos; },
                     timeout, from);
}

// Returns the index of the first match at or after `from`, or -1. The mutex is held while `match`
// runs, so it must not call back into this object's locking methods.
int Process::WaitForLine(const std::function<bool(const std::string&)>& match,
                         std::chrono::milliseconds timeout, size_t from) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  size_t next = from;
  while (true) {
    for (; next < lines_.size(); ++next) {
      if (match(lines_[next])) return static_cast<int>(next);
    }
    if (eof_) return -1;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // Lines may have arrived between the timeout and retaking the lock, so they get a last look.
      for (; next < lines_.size(); ++next) {
        if (match(lines_[next])) return static_cast<int>(next);
      }
      return -1;
    }
  }
}

std::vector<std::string> Process::Lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

size_t Process::Count(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  // Counts matching lines, not occurrences: a line holding the text twice adds one.
  for (const auto& l : lines_) n += l.find(text) != std::string::npos;
  return n;
}

std::string Process::Output() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  for (const auto& l : lines_) out += (l.size() > 300 ? l.substr(0, 300) + "..." : l) + "\n";
  return out;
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
  // Once reaped, the PID may belong to another process.
  if (pid_ > 0 && !reaped_) kill(pid_, signal);
}

bool Process::WaitExit(std::chrono::milliseconds timeout, int* status) {
  if (pid_ <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    // A child can be reaped only once, so its status is kept and later calls return it at once.
    const pid_t r = waitpid(pid_, &exit_status_, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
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

int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; the port is not reserved after the close.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace kavro_e2e
