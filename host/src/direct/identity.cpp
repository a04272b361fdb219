/*
 * Builds the TLS identity of a direct connection and ties both ends to certificate fingerprints
 * instead of a CA. The constructor makes key, certificate and fingerprint; make_context loads them
 * into a context whose verify callback compares the peer's leaf with the pinned hash. After the
 * handshake, peer_matches repeats that comparison on the live session and export_resume_secret
 * derives a shared secret from it.
 */
#include "direct/identity.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace dropwave::direct {
namespace ssl = boost::asio::ssl;

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("TLS identity: ") + what);
}

}  // namespace

Identity::Identity() {
  key_ = EVP_EC_gen("P-256");
  check(key_ != nullptr, "key generation");
  cert_ = X509_new();
  check(cert_ != nullptr, "certificate");
  // X.509 counts versions from zero, so 2 means v3.
  check(X509_set_version(cert_, 2) == 1, "version");
  std::array<std::uint8_t, 16> serial{};
  random_bytes(serial);
  // A clear top bit keeps the serial at 16 bytes in DER; with it set, a leading zero byte would be
  // added to keep the number positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  check(bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert_)), "serial");
  BN_free(bn);
  // Validity is not what we trust (the fingerprint is), but keep it sane.
  X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert_), 7L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert_);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("dropwave-direct"), -1,
                             -1, 0);
  check(X509_set_issuer_name(cert_, name) == 1, "issuer");
  check(X509_set_pubkey(cert_, key_) == 1, "public key");
  // Signing comes after every field is set, because the signature covers them. X509_sign returns
  // the signature's size, hence the test for more than zero.
  check(X509_sign(cert_, key_, EVP_sha256()) > 0, "signature");
  // Must follow signing: the digest covers the whole certificate, signature included.
  fingerprint_ = certificate_fingerprint(cert_);
}

Identity::~Identity() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

std::unique_ptr<ssl::context> Identity::make_context(bool server, const Hash& pinned) const {
  auto ctx = std::make_unique<ssl::context>(server ? ssl::context::tls_server : ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  check(SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION) == 1, "protocol version");
  // Certificate before key, so that OpenSSL checks the key against it. The context takes its own
  // references to both.
  check(SSL_CTX_use_certificate(native, cert_) == 1, "use certificate");
  check(SSL_CTX_use_PrivateKey(native, key_) == 1, "use key");
  // AES-128-GCM first: the cheapest suite per byte where AES-NI is (almost everywhere).
  check(SSL_CTX_set_ciphersuites(native,
                                 "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256") == 1,
        "cipher suites");
  SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
  // In TLS 1.3 the option above only turns off stateless tickets; a count of zero stops the
  // stateful ones too. A resumed session would skip the certificate exchange and with it the pin.
  SSL_CTX_set_num_tickets(native, 0);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  // No CA: a chain's own verdict is ignored, and the leaf must be the pinned one.
  ctx->set_verify_callback([pinned](bool, ssl::verify_context& vc) {
    X509_STORE_CTX* store = vc.native_handle();
    // Depth 0 is the leaf. Certificates above it pass because they carry no weight here.
    if (X509_STORE_CTX_get_error_depth(store) != 0) return true;
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    return cert != nullptr && certificate_fingerprint(cert) == pinned;
  });
  return ctx;
}

Hash certificate_fingerprint(X509* cert) {
  Hash h{};
  unsigned len = 0;
  check(X509_digest(cert, EVP_sha256(), h.data(), &len) == 1 && len == h.size(), "fingerprint");
  return h;
}

bool peer_matches(SSL* ssl, const Hash& pinned) {
  // A borrowed pointer that must not be freed; null when the peer has sent no certificate.
  X509* cert = SSL_get0_peer_certificate(ssl);
  return cert != nullptr && SSL_version(ssl) == TLS1_3_VERSION && certificate_fingerprint(cert) == pinned;
}

bool export_resume_secret(SSL* ssl, Hash& out) {
  static const char label[] = "EXPORTER-dropwave-direct-resume";
  // The label goes in without its terminating zero, and no context value is used.
  return SSL_export_keying_material(ssl, out.data(), out.size(), label, sizeof(label) - 1, nullptr, 0, 0) == 1;
}

void random_bytes(std::span<std::uint8_t> out) {
  check(RAND_bytes(out.data(), static_cast<int>(out.size())) == 1, "random bytes");
}

bool same_secret(const Hash& a, const Hash& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

}  // namespace dropwave::direct
