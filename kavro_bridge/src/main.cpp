// The bridge process: banner and options, then one run of the bridge (bridge_run.h) until the
// operator presses Enter or the process gets SIGINT or SIGTERM, which all take the same orderly
// way out.
#include <malloc.h>
#include <poll.h>
#include <rcutils/logging.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "bridge_run.h"
#include "build_revision.h"
#include "command_line.h"
#include "console.h"
#include "fastdds_profile.h"
#include "string_helper.h"

using console::PrintLine;

namespace {

int LogLevel(char first) {
  switch (first) {
    case 'D':
      return RCUTILS_LOG_SEVERITY_DEBUG;
    case 'I':
      return RCUTILS_LOG_SEVERITY_INFO;
    case 'W':
      return RCUTILS_LOG_SEVERITY_WARN;
    case 'E':
      return RCUTILS_LOG_SEVERITY_ERROR;
    case 'F':
      return RCUTILS_LOG_SEVERITY_FATAL;
    default:
      return RCUTILS_LOG_SEVERITY_WARN;
  }
}

// The stop signals, blocked in every thread and read from a descriptor instead, so that no
// handler runs in an arbitrary thread and the main thread can wait for them beside its input.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    // Before any thread exists: threads inherit the mask.
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    fd_ = signalfd(-1, &set_, SFD_CLOEXEC);
  }
  ~StopSignals() {
    if (fd_ >= 0) close(fd_);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  int fd() const { return fd_; }

 private:
  sigset_t set_;
  int fd_ = -1;
};

// One prompt before every character read, until a newline or a stop signal. At the end of
// the input the prompts stop and the bridge runs on until a signal comes.
void WaitForTheOperator(const StopSignals& signals) {
  bool input_open = true;
  while (true) {
    if (input_open) PrintLine("Press a key to exit...");
    pollfd fds[2] = {{signals.fd(), POLLIN, 0}, {input_open ? STDIN_FILENO : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      PrintLine(std::string("Waiting for the operator failed: ") + strerror(errno) + "; stopping");
      return;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      if (read(signals.fd(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        PrintLine(std::string("Stopping on SIG") + sigabbrev_np(static_cast<int>(info.ssi_signo)));
      }
      return;
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      char c = 0;
      const ssize_t n = read(STDIN_FILENO, &c, 1);
      if (n == 1 && c == '\n') return;
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) input_open = false;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Camera frames (megabytes each) come from the allocator's heaps, which keep what a frame
  // freed for the next one: a block mapped, faulted in and unmapped per frame cost a third of
  // the bridge's CPU. The memory stays bounded because the frame-sized blocks are reused per
  // topic (Publishers, the platform layer's samples) and given back, with malloc_trim, when a
  // topic goes idle or the node stops. Blocks past 32 MiB (more than a 4K rgb8 frame) are still
  // mapped on their own.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_ARENA_MAX, 1);
  StopSignals signals;

  // What the command line asks for is settled before anything starts.
  const std::vector<std::string> own = command_line::BridgeArguments(argc, argv);
  if (command_line::HelpRequested(own)) {
    PrintLine(command_line::Usage());
    return 0;
  }
  command_line::Settings settings;
  std::string error;
  // A bad --port shows here already; the parameters come with rcl, below.
  if (!command_line::Settle(own, Parameters(), &settings, &error)) {
    PrintLine(error);
    return 2;
  }

  PrintLine(std::string("KAVRO Bridge : ") + KAVRO_BUILD_REVISION);
  PrintLine("it`s me");

  if (const std::string* log = command_line::Option(own, "--log")) {
    rcutils_logging_set_default_logger_level(LogLevel((*log)[0]));
  }
  fastdds_profile::UseByDefault(fastdds_profile::InstalledProfile());
  BridgeRun run;
  switch (run.Init(argc, argv)) {
    case BridgeRun::InitResult::kOk:
      break;
    case BridgeRun::InitResult::kBadRosArguments:
    case BridgeRun::InitResult::kNoNode:
      return 2;
    case BridgeRun::InitResult::kFailed:
      return 1;
  }
  // The node's parameters stand in for the options that are not given.
  settings = command_line::Settings();
  if (!command_line::Settle(own, run.parameters(), &settings, &error)) {
    PrintLine(error);
    return 2;
  }
  if (settings.default_address) {
    PrintLine("default address : 127.0.0.1");
    PrintLine("To specify remote address, Pass argument \"--addr remote_address\"");
  }
  // What the bridge runs with, as its parameter services show it.
  run.parameters().Set("addr", settings.address);
  run.parameters().Set("port", static_cast<int64_t>(settings.port));
  run.parameters().Set("relative_names", settings.relative_names);
  // The TLS files are read once, here, before any link.
  LinkTls tls;
  if (!tls::ReadLinkTls(settings.tls_ca, settings.tls_cert, settings.tls_key,
                        settings.tls_server_name, &tls, &error)) {
    PrintLine(error);
    return 2;
  }
  for (const auto& [name, value] :
       {std::pair{"tls_ca", &settings.tls_ca}, std::pair{"tls_cert", &settings.tls_cert},
        std::pair{"tls_key", &settings.tls_key},
        std::pair{"tls_server_name", &settings.tls_server_name}}) {
    if (!value->empty()) run.parameters().Set(name, *value);
  }
  run.Start(string_helper::format("%s:%d", settings.address.c_str(), settings.port), tls);
  WaitForTheOperator(signals);
  run.Stop();
  return 0;
}
