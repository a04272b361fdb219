// A per-run key pair and self-signed certificate, and the TLS contexts that
// pin the peer's certificate by its SHA-256 fingerprint.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

#include "direct/frame.hpp"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;
typedef struct ssl_st SSL;

namespace dropwave::direct {

class Identity {
 public:
  // A fresh P-256 key and a certificate over it; throws when OpenSSL cannot make them.
  Identity();
  ~Identity();
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  const Hash& fingerprint() const { return fingerprint_; }
  // TLS 1.3 only, our certificate, the peer's required and accepted only
  // when its fingerprint equals `pinned`; no session tickets.
  std::unique_ptr<boost::asio::ssl::context> make_context(bool server, const Hash& pinned) const;

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  Hash fingerprint_{};
};

Hash certificate_fingerprint(X509* cert);
// The authoritative check after the handshake.
bool peer_matches(SSL* ssl, const Hash& pinned);
// 32 bytes both ends of a session derive alike: the next resume secret.
bool export_resume_secret(SSL* ssl, Hash& out);
// Random bytes from OpenSSL's CSPRNG; throws when it has none.
void random_bytes(std::span<std::uint8_t> out);
// Constant time.
bool same_secret(const Hash& a, const Hash& b);

}  // namespace dropwave::direct
