/*
 * Puts a pipe in place of standard output, and a reader thread splits what arrives into lines
 * until Stop restores the saved descriptor. If no pipe can be made, the log ends at once and
 * standard output stays as it was.
 */
#include "support/stdout_capture.h"

#include <unistd.h>

#include <cstdio>
#include <utility>
#include <vector>

namespace kavro_test {

StdoutCapture::StdoutCapture() {
  // Text buffered earlier would otherwise land in the capture.
  std::fflush(stdout);
  int fds[2];
  if (pipe(fds) != 0) {
    lines_.End();
    return;
  }
  saved_ = dup(STDOUT_FILENO);
  dup2(fds[1], STDOUT_FILENO);
  close(fds[1]);
  read_end_ = fds[0];
  reader_ = std::thread([this] { Drain(); });
}

void StdoutCapture::Stop() {
  if (saved_ < 0) return;
  std::fflush(stdout);
  dup2(saved_, STDOUT_FILENO);  // closes the pipe's last write end: the reader sees its end
  close(saved_);
  saved_ = -1;
  // The join lets Drain store the last lines before they are copied out and its descriptor is
  // closed.
  reader_.join();
  close(read_end_);
  std::fputs(lines_.Output().c_str(), stdout);
  std::fflush(stdout);
}

void StdoutCapture::Drain() {
  std::string partial;
  char buffer[4096];
  ssize_t n;
  while ((n = read(read_end_, buffer, sizeof buffer)) > 0) {
    partial.append(buffer, static_cast<size_t>(n));
    std::vector<std::string> whole;
    size_t begin = 0;
    for (size_t end; (end = partial.find('\n', begin)) != std::string::npos; begin = end + 1) {
      whole.push_back(partial.substr(begin, end - begin));
    }
    partial.erase(0, begin);
    lines_.Add(std::move(whole));
  }
  // A last line without its newline still counts.
  if (!partial.empty()) lines_.Add({partial});
  lines_.End();
}

}  // namespace kavro_test
