#pragma once

#include <string>

// The files a TLS link is made with, read and checked once at start, before any link; the
// channel (and the stand-in's server) take the PEM text from here and never read a file again.
//
// No error text holds any part of a certificate or a key: errors name the file and the reason.

// One PEM file as read: where it came from (for messages) and its text.
struct PemFile {
  std::string path;
  std::string pem;
  bool given() const { return !path.empty(); }
};

// The bridge's side of a TLS link. Without `ca` the link is plaintext.
struct LinkTls {
  PemFile ca;    // the CAs that verify the simulator's certificate; TLS is on when given
  PemFile cert;  // the bridge's certificate chain for mutual TLS, with `key`; or neither
  PemFile key;
  std::string server_name;  // the name the simulator's certificate must carry; "": the address
  bool on() const { return ca.given(); }
};

namespace tls {

// Reads `path`, which must hold one PEM certificate at least. `what` names the file's role in
// errors ("CA file"). False with one line in `error`: the file cannot be read, is not a regular
// file, or holds no certificate.
bool ReadCertificates(const std::string& path, const std::string& what, PemFile* out,
                      std::string* error);

// Reads `path`, an unencrypted PEM private key that only its owner may read: like ssh, a key
// file readable or writable by group or others is refused (the key may be known to others).
bool ReadPrivateKey(const std::string& path, PemFile* out, std::string* error);

// True when `key` belongs to the first certificate of `cert`; false with one line in `error`.
bool KeyMatchesCertificate(const PemFile& cert, const PemFile& key, std::string* error);

// Reads the bridge's TLS files: `ca_path` turns TLS on; `cert_path` and `key_path` come both or
// not at all (the caller has checked that). Empty paths are not given.
bool ReadLinkTls(const std::string& ca_path, const std::string& cert_path,
                 const std::string& key_path, const std::string& server_name, LinkTls* out,
                 std::string* error);

}  // namespace tls
