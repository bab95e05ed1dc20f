#pragma once

// TCP on 127.0.0.1 for tests: a listener that accepts connections (the kernel completes the
// handshakes) and never reads or speaks, a server that is there and mute; and a port that was
// free a moment ago.

namespace kavro_test {

class MuteListener {
 public:
  // On a free port; port() is 0 when the socket could not be bound.
  MuteListener();
  ~MuteListener();
  MuteListener(const MuteListener&) = delete;
  MuteListener& operator=(const MuteListener&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound to 0, then closed); -1 when none
// could be bound. Another process may take it before the test uses it.
int FreeLoopbackPort();

}  // namespace kavro_test
