/*
 * Loads the PEM files of a TLS link and refuses unusable ones. ReadLinkTls drives it: each file is
 * read whole by ReadFile, parsed to prove that it holds what it should, and kept as text while the
 * parsed object is dropped. The key is then checked against the certificate. Results are built in
 * locals and moved to `out` only on success, so a failure leaves `out` as it was.
 */
#include "link/tls_files.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "link/openssl_handles.h"

namespace tls {

namespace {

// Larger than any certificate bundle a link needs; a bigger file is not one.
constexpr off_t kMaxPemBytes = 1 << 20;

using openssl::Bio;
using openssl::Certificate;
using openssl::Key;
using openssl::MemoryBio;

// A passphrase callback that has none: an encrypted key fails to load instead of prompting.
int NoPassphrase(char*, int, int, void*) { return -1; }

// Reads the whole regular file at `path` into `out`. With `owner_only`, a file that group or
// others may read or write is refused, checked on the open file itself.
bool ReadFile(const std::string& path, const std::string& what, bool owner_only, PemFile* out,
              std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *error = what + " " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (!ok) {
    *error = what + " " + path + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *error = what + " " + path + ": not a regular file";
    ok = false;
  } else if (st.st_size > kMaxPemBytes) {
    *error = what + " " + path + ": larger than 1 MiB, not a PEM file";
    ok = false;
  } else if (owner_only && (st.st_mode & 077) != 0) {
    // Mode 0640 comes here, as 0640 & 077 is 040, while 0600 gives 0 and passes. The mask 07777
    // leaves four octal digits at most, so the text fits.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *error = what + " " + path + " is open to group or others (mode " + mode +
             "); refused, as the key may be known to others: chmod 600 " + path;
    ok = false;
  }
  std::string text;
  // A read may return less than asked, so the loop runs until 0, the end of the file; an
  // interrupted read is retried.
  while (ok) {
    char buffer[16384];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = what + " " + path + ": " + std::strerror(errno);
      ok = false;
    }
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  // The error text was built from errno before this, so close cannot change the reason reported.
  close(fd);
  if (!ok) return false;
  out->path = path;
  out->pem = std::move(text);
  return true;
}

Certificate FirstCertificate(const std::string& pem) {
  Certificate first = openssl::FirstCertificate(pem);
  // OpenSSL queues errors per thread; entries left by a failed parse could be taken for the
  // failure of a later TLS call.
  ERR_clear_error();
  return first;
}

Key PrivateKey(const std::string& pem) {
  Bio bio = MemoryBio(pem);
  Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, &NoPassphrase, nullptr) : nullptr);
  ERR_clear_error();
  return key;
}

}  // namespace

bool ReadCertificates(const std::string& path, const std::string& what, PemFile* out,
                      std::string* error) {
  PemFile file;
  if (!ReadFile(path, what, false, &file, error)) return false;
  if (!FirstCertificate(file.pem)) {
    *error = what + " " + path + ": holds no PEM certificate";
    return false;
  }
  *out = std::move(file);
  return true;
}

bool ReadPrivateKey(const std::string& path, PemFile* out, std::string* error) {
  PemFile file;
  // Only the key is held to owner-only permissions; certificates are public.
  if (!ReadFile(path, "TLS key file", true, &file, error)) return false;
  if (!PrivateKey(file.pem)) {
    *error = "TLS key file " + path +
             ": not an unencrypted PEM private key (an encrypted key needs its passphrase removed)";
    return false;
  }
  *out = std::move(file);
  return true;
}

bool KeyMatchesCertificate(const PemFile& cert, const PemFile& key, std::string* error) {
  Certificate certificate = FirstCertificate(cert.pem);
  Key private_key = PrivateKey(key.pem);
  // A text that does not parse gives a null handle and counts as no match; && keeps null out of
  // the OpenSSL call.
  const bool match = certificate && private_key &&
                     X509_check_private_key(certificate.get(), private_key.get()) == 1;
  ERR_clear_error();
  if (!match) {
    *error = "TLS key file " + key.path + " does not belong to the certificate in " + cert.path;
  }
  return match;
}

bool ReadLinkTls(const std::string& ca_path, const std::string& cert_path,
                 const std::string& key_path, const std::string& server_name, LinkTls* out,
                 std::string* error) {
  LinkTls tls;
  tls.server_name = server_name;
  // An empty path leaves tls.ca.path empty, which keeps on() false.
  if (!ca_path.empty() && !ReadCertificates(ca_path, "TLS CA file", &tls.ca, error)) return false;
  if (!cert_path.empty()) {
    // The match needs both texts, so it comes last; || stops at the first failure, whose line
    // stays in `error`.
    if (!ReadCertificates(cert_path, "TLS certificate file", &tls.cert, error) ||
        !ReadPrivateKey(key_path, &tls.key, error) ||
        !KeyMatchesCertificate(tls.cert, tls.key, error)) {
      return false;
    }
  }
  *out = std::move(tls);
  return true;
}

}  // namespace tls
