/*
 * Loads the server's certificate and key into one asio SSL context and passes it along with each
 * socket to start_https. load is the only way to get a Tls object, so serve has a context whose
 * key was found to match its certificate. In builds without TLS load always fails.
 */
#include "tls.hpp"

#include "connections.hpp"

#if DROPWAVE_SIGNAL_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>
#endif

namespace dropwave::signal::detail {

#if DROPWAVE_SIGNAL_TLS

struct Tls::Impl {
  asio::ssl::context context{asio::ssl::context::tls_server};
};

std::unique_ptr<Tls> Tls::load(const std::string& cert_file, const std::string& key_file, std::string& error) {
  auto impl = std::make_unique<Impl>();
  auto& ctx = impl->context;
  boost::system::error_code ec;
  // TLS 1.2 and later; an idle connection gives its OpenSSL buffers back.
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                      asio::ssl::context::single_dh_use,
                  ec);
  SSL_CTX_set_mode(ctx.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  // Skipped after an earlier failure, as the call would overwrite ec and hide it.
  if (!ec) ctx.use_certificate_chain_file(cert_file, ec);
  if (ec) {
    error = "cannot use the certificate " + cert_file + ": " + ec.message();
    return nullptr;
  }
  ctx.use_private_key_file(key_file, asio::ssl::context::pem, ec);
  if (ec) {
    error = "cannot use the key " + key_file + ": " + ec.message();
    return nullptr;
  }
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    // The failed check leaves entries in OpenSSL's per-thread error queue, which a later TLS call
    // on this thread could take for its own.
    ERR_clear_error();
    error = "the key " + key_file + " does not match the certificate " + cert_file;
    return nullptr;
  }
  return std::unique_ptr<Tls>(new Tls(std::move(impl)));
}

void Tls::serve(Hub& hub, tcp::socket socket, Peer peer, AddressSlot slot) {
  start_https(hub, std::move(socket), std::move(peer), std::move(slot), impl_->context);
}

#else

struct Tls::Impl {};

std::unique_ptr<Tls> Tls::load(const std::string&, const std::string&, std::string& error) {
  error = "this build of dropwave-signal has no TLS support";
  return nullptr;
}

// Needed only for linking: load returns no object to call it on.
void Tls::serve(Hub&, tcp::socket, Peer, AddressSlot) {}

#endif

Tls::Tls(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as unique_ptr needs that to delete it.
Tls::~Tls() = default;

}  // namespace dropwave::signal::detail
