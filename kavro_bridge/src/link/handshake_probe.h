#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "link/tls_files.h"

// Why a connection to the simulator failed, in the words a user needs. gRPC reports a failed TLS
// handshake in general terms ("certificate verify failed" for an unknown CA and an expired
// certificate alike, "Socket closed" for a refused client certificate); after such a failure the
// supervisor has this probe make one handshake of its own with the same files and name and
// reads the reason off it: the verification result and the certificate it failed on, the names
// the simulator's certificate carries, a client certificate the simulator asked for and closed
// the connection over, or an answer that is not TLS at all. On a plaintext link the probe
// offers TLS only to find out whether the simulator speaks it.
//
// The probe decides nothing: whether a link is made is the channel's own handshake alone, and
// the probe sends nothing beyond a handshake.
//
// Threading: Explain runs on one thread at a time (the supervisor); Cut may come from any thread.
class HandshakeProbe {
 public:
  HandshakeProbe() = default;
  ~HandshakeProbe();
  HandshakeProbe(const HandshakeProbe&) = delete;
  HandshakeProbe& operator=(const HandshakeProbe&) = delete;

  // What went wrong with a link to `target` ("host:port", "[v6]:port") made with `tls`
  // (plaintext when off), one line, or "" when the probe has nothing to add: no connection at
  // all, a target of another form, or a handshake that went as it should. Takes about `bound`
  // at most (a name lookup aside).
  std::string Explain(const std::string& target, const LinkTls& tls,
                      std::chrono::milliseconds bound);
  // Makes a probe under way, and every later one, return "" at once.
  void Cut();

 private:
  // The probe's socket, connected by `deadline`; -1 when there is none (or the probe is cut).
  int Connect(const std::string& host, const std::string& port,
              std::chrono::steady_clock::time_point deadline);
  void Close(int fd);

  std::mutex mutex_;
  int fd_ = -1;       // the socket of the probe under way; guarded by mutex_
  bool cut_ = false;  // guarded by mutex_
};
