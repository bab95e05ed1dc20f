#include "link/handshake_probe.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "link/openssl_handles.h"

using Clock = std::chrono::steady_clock;

namespace {

using tls::openssl::Bio;
using tls::openssl::Certificate;
using tls::openssl::MemoryBio;

// Splits "host:port" and "[v6]:port"; false for every other form of gRPC target (a scheme, a
// bare IPv6 address, no port).
bool SplitTarget(const std::string& target, std::string* host, std::string* port) {
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == target.size()) return false;
  *host = target.substr(0, colon);
  *port = target.substr(colon + 1);
  if (port->find_first_not_of("0123456789") != std::string::npos) return false;
  if (host->size() > 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  } else if (host->find_first_of(":/") != std::string::npos) {
    return false;
  }
  return true;
}

bool IsAddress(const std::string& name) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

// Waits until `fd` is ready for `events` or `deadline` passes; false on the deadline.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Printable, on one line: names in certificates are outside input.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

std::string FromBio(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return OneLine(size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string());
}

std::string Name(const X509_NAME* name) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || !name) return "?";
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253);
  const std::string text = FromBio(bio.get());
  return text.empty() ? "an empty name" : text;
}

std::string Time(const ASN1_TIME* time) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || !time) return "?";
  ASN1_TIME_print_ex(bio.get(), time, ASN1_DTFLGS_ISO8601);
  return FromBio(bio.get());
}

// The names a certificate is for: its DNS and IP subject alternative names, else its subject.
std::string NamesOf(X509* certificate) {
  std::string names;
  auto* list = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; list && i < sk_GENERAL_NAME_num(list); ++i) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(list, i);
    std::string name;
    if (entry->type == GEN_DNS) {
      const ASN1_STRING* s = entry->d.dNSName;
      name = std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         static_cast<size_t>(ASN1_STRING_length(s)));
    } else if (entry->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = entry->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = "?";
      const int family = ASN1_STRING_length(s) == 4 ? AF_INET : AF_INET6;
      inet_ntop(family, ASN1_STRING_get0_data(s), text, sizeof text);
      name = text;
    } else {
      continue;
    }
    names += (names.empty() ? "" : ", ") + OneLine(name);
  }
  GENERAL_NAMES_free(list);
  return names.empty() ? Name(X509_get_subject_name(certificate)) : names;
}

// The first problem the verification of the simulator's chain met, kept by the verify callback,
// which lets the handshake go on so that the probe also sees the name and the client stage.
struct ChainProblem {
  int error = X509_V_OK;
  std::string subject, issuer, not_before, not_after;
};

int ChainProblemIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int KeepFirstProblem(int ok, X509_STORE_CTX* store) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* problem =
      ssl ? static_cast<ChainProblem*>(SSL_get_ex_data(ssl, ChainProblemIndex())) : nullptr;
  if (!ok && problem && problem->error == X509_V_OK) {
    problem->error = X509_STORE_CTX_get_error(store);
    X509* at = X509_STORE_CTX_get_current_cert(store);
    if (at) {
      problem->subject = Name(X509_get_subject_name(at));
      problem->issuer = Name(X509_get_issuer_name(at));
      problem->not_before = Time(X509_get0_notBefore(at));
      problem->not_after = Time(X509_get0_notAfter(at));
    }
  }
  return 1;
}

// OpenSSL's words for `error`.
std::string Reason(unsigned long error) {
  const char* text = ERR_reason_error_string(error);
  return text ? text : "error " + std::to_string(ERR_GET_REASON(error));
}

// Set when the simulator asked for a client certificate.
int NoteRequest(SSL* ssl, void* requested) {
  (void)ssl;
  *static_cast<bool*>(requested) = true;
  return 1;
}

bool LoadClientIdentity(SSL_CTX* ctx, const LinkTls& tls) {
  Bio cert = MemoryBio(tls.cert.pem);
  Certificate first(cert ? PEM_read_bio_X509(cert.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!first || SSL_CTX_use_certificate(ctx, first.get()) != 1) return false;
  while (X509* more = PEM_read_bio_X509(cert.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, more) != 1) X509_free(more);
  }
  Bio key_bio = MemoryBio(tls.key.pem);
  tls::openssl::Key key(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr)
                                : nullptr);
  return key && SSL_CTX_use_PrivateKey(ctx, key.get()) == 1;
}

// The CA names the simulator accepts client certificates of, "" when it sent none.
std::string AcceptedIssuers(SSL* ssl) {
  const STACK_OF(X509_NAME)* names = SSL_get_client_CA_list(ssl);
  std::string text;
  for (int i = 0; names && i < sk_X509_NAME_num(names); ++i) {
    text += (text.empty() ? "" : "; ") + Name(sk_X509_NAME_value(names, i));
  }
  return text;
}

std::string ClientCertificateRefused(SSL* ssl, const LinkTls& tls) {
  const std::string accepted = AcceptedIssuers(ssl);
  if (!tls.cert.given()) {
    return "the simulator requires a client certificate" +
           (accepted.empty() ? "" : " issued by " + accepted) + ": pass --tls-cert and --tls-key";
  }
  std::string text = "the simulator refused the bridge's certificate " + tls.cert.path;
  Certificate own = tls::openssl::FirstCertificate(tls.cert.pem);
  if (!own) return text;
  const std::string issuer = Name(X509_get_issuer_name(own.get()));
  if (X509_cmp_current_time(X509_get0_notAfter(own.get())) < 0) {
    text += " (it expired on " + Time(X509_get0_notAfter(own.get())) + ")";
  } else if (!accepted.empty() && accepted.find(issuer) == std::string::npos) {
    text += " (issued by " + issuer + "; the simulator accepts certificates issued by " + accepted +
            ")";
  }
  return text;
}

std::string ChainRefused(const ChainProblem& problem, const LinkTls& tls) {
  const std::string of = "the simulator's certificate (" + problem.subject + ")";
  switch (problem.error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return of + " expired on " + problem.not_after;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return of + " is not valid before " + problem.not_before +
             " (is the clock of either host wrong?)";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return of + " is issued by " + problem.issuer + ", not by a CA in " + tls.ca.path;
    default:
      return of + " does not verify against " + tls.ca.path + ": " +
             X509_verify_cert_error_string(problem.error);
  }
}

}  // namespace

HandshakeProbe::~HandshakeProbe() = default;

void HandshakeProbe::Cut() {
  std::lock_guard<std::mutex> lock(mutex_);
  cut_ = true;
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);  // wakes the probe's poll at once
}

int HandshakeProbe::Connect(const std::string& host, const std::string& port,
                            Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) return -1;
  const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  bool ok = fd >= 0;
  if (ok) {
    std::lock_guard<std::mutex> lock(mutex_);
    ok = !cut_;
    if (ok) fd_ = fd;
  }
  if (ok && connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    int error = errno;
    if (error == EINPROGRESS && WaitFor(fd, POLLOUT, deadline)) {
      socklen_t size = sizeof error;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    }
    ok = error == 0 || error == EISCONN;
  }
  freeaddrinfo(found);
  if (!ok) {
    if (fd >= 0) Close(fd);
    return -1;
  }
  return fd;
}

void HandshakeProbe::Close(int fd) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ == fd) fd_ = -1;
  }
  close(fd);
}

std::string HandshakeProbe::Explain(const std::string& target, const LinkTls& tls,
                                    std::chrono::milliseconds bound) {
  std::string host, port;
  if (!SplitTarget(target, &host, &port)) return "";
  const Clock::time_point deadline = Clock::now() + bound;
  const int fd = Connect(host, port, deadline);
  if (fd < 0) return "";  // no connection: gRPC's own words say so

  tls::openssl::Context ctx(SSL_CTX_new(TLS_client_method()));
  tls::openssl::Connection ssl;
  ChainProblem problem;
  bool requested = false;
  const std::string name = tls.server_name.empty() ? host : tls.server_name;
  if (ctx) {
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, &KeepFirstProblem);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    Bio cas = MemoryBio(tls.ca.pem);
    while (X509* ca = PEM_read_bio_X509(cas.get(), nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, ca);
      X509_free(ca);
    }
    SSL_CTX_set_cert_cb(ctx.get(), &NoteRequest, &requested);
    if (tls.cert.given() && !LoadClientIdentity(ctx.get(), tls)) ctx.reset();
  }
  if (ctx) ssl.reset(SSL_new(ctx.get()));
  ERR_clear_error();
  // The handshake's bytes pass through memory: the probe moves them itself, with send's
  // MSG_NOSIGNAL, so that a simulator that has closed the connection raises no SIGPIPE.
  BIO* in = ssl ? BIO_new(BIO_s_mem()) : nullptr;
  BIO* out = in ? BIO_new(BIO_s_mem()) : nullptr;
  if (!out) {
    BIO_free(in);
    Close(fd);
    return "";
  }
  SSL_set_bio(ssl.get(), in, out);  // the connection owns both from here
  SSL_set_ex_data(ssl.get(), ChainProblemIndex(), &problem);
  static const unsigned char kH2[] = {2, 'h', '2'};
  SSL_set_alpn_protos(ssl.get(), kH2, sizeof kH2);
  if (!IsAddress(name)) SSL_set_tlsext_host_name(ssl.get(), name.c_str());

  // Sends what OpenSSL has written; false when the connection took it not by `until`.
  auto flush = [&](Clock::time_point until) {
    char* data = nullptr;
    long left = BIO_get_mem_data(out, &data);
    while (left > 0) {
      const ssize_t n = send(fd, data, static_cast<size_t>(left), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data += n;
        left -= n;
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (!WaitFor(fd, POLLOUT, until)) return false;
      } else {
        return false;
      }
    }
    (void)BIO_reset(out);
    return true;
  };
  // Hands OpenSSL what has come, or the end of the connection; false when nothing came by
  // `until` or the connection failed.
  auto fill = [&](Clock::time_point until) {
    while (true) {
      char buffer[16384];
      const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) return BIO_write(in, buffer, static_cast<int>(n)) == n;
      if (n == 0) {
        BIO_set_mem_eof_return(in, 0);  // OpenSSL sees the end as an end, not as "wait"
        return true;
      }
      if (errno != EAGAIN && errno != EINTR) return false;
      if (!WaitFor(fd, POLLIN, until)) return false;
    }
  };
  // Runs `step` until it completes; false when it failed, `until` passed or the probe was cut.
  auto drive = [&](auto step, Clock::time_point until) {
    while (true) {
      ERR_clear_error();
      const int r = step();
      const int error = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl.get(), r);
      // An alert OpenSSL wrote goes out too; a failed send ends the step.
      if (!flush(until)) return false;
      if (r > 0) return true;
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
      if (error == SSL_ERROR_WANT_READ && !fill(until)) return false;
    }
  };

  std::string finding;
  const bool handshaken = drive([&] { return SSL_connect(ssl.get()); }, deadline);
  const unsigned long error = ERR_peek_last_error();
  // An alert from the simulator is TLS, whatever it says.
  const bool alert =
      ERR_GET_LIB(error) == ERR_LIB_SSL && ERR_GET_REASON(error) >= SSL_AD_REASON_OFFSET;
  X509* peer = SSL_get0_peer_certificate(ssl.get());
  const bool timed_out = !handshaken && Clock::now() >= deadline;
  const bool speaks_tls = handshaken || peer != nullptr || alert;
  const std::string failed = "TLS handshake with " + target + " failed: ";
  if (!tls.on()) {
    // Only whether a plaintext link met a TLS server is of interest here.
    if (speaks_tls) {
      finding = target +
                " answers in TLS, and the bridge connects without TLS: pass --tls-ca with the CA "
                "of the simulator's certificate";
    }
  } else if (!speaks_tls) {
    if (!timed_out && error != 0) {
      finding =
          failed + "the simulator does not answer in TLS (a plaintext server?): " + Reason(error);
    }
  } else if (problem.error != X509_V_OK) {
    finding = failed + ChainRefused(problem, tls);
  } else if (peer && (IsAddress(name) ? X509_check_ip_asc(peer, name.c_str(), 0)
                                      : X509_check_host(peer, name.c_str(), 0, 0, nullptr)) != 1) {
    finding = failed + "the simulator's certificate is for " + NamesOf(peer) + ", not " + name +
              (tls.server_name.empty() ? " (--tls-server-name sets the name to verify)" : "");
  } else if (!handshaken) {
    // TLS 1.2: a refused client certificate ends the handshake itself.
    if (requested) {
      finding = failed + ClientCertificateRefused(ssl.get(), tls);
    } else if (!timed_out && error != 0) {
      finding = failed + Reason(error);
    }
  } else {
    // TLS 1.3: the simulator checks the client's certificate after the client has finished its
    // handshake, and closes the connection instead of sending its first frames, which a gRPC
    // server sends at once (a second covers any round trip).
    const Clock::time_point until = std::min(deadline, Clock::now() + std::chrono::seconds(1));
    char byte;
    const bool answered = drive([&] { return SSL_peek(ssl.get(), &byte, 1); }, until);
    if (!answered && Clock::now() < until) {
      finding = failed + (requested ? ClientCertificateRefused(ssl.get(), tls)
                                    : "the simulator closed the connection after the handshake");
    }
  }
  ERR_clear_error();
  ssl.reset();
  Close(fd);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cut_) return "";
  }
  return finding;
}
