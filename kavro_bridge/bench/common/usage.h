#pragma once

// What a process has used so far, read from /proc: CPU (all its threads), minor page faults and
// resident memory. The benchmarks take it before and after a run and divide the difference by
// the messages of the run.

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace kavro_bench {

struct Usage {
  bool ok = false;
  double cpu_ms = 0;  // utime + stime
  unsigned long long minflt = 0;
  long long rss_kb = 0;       // VmRSS: resident now
  long long peak_rss_kb = 0;  // VmHWM: the most resident so far
};

inline Usage ReadUsage(pid_t pid) {
  Usage u;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream stat(dir + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return u;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3, minflt field 10, utime and stime fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 10) u.minflt = std::stoull(field);
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  u.cpu_ms = 1e3 * double(utime + stime) / double(sysconf(_SC_CLK_TCK));
  std::ifstream status(dir + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) u.rss_kb = std::stoll(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) u.peak_rss_kb = std::stoll(line.substr(6));
  }
  u.ok = true;
  return u;
}

// The machine's load average as /proc/loadavg gives it (1, 5, 15 minutes).
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace kavro_bench
