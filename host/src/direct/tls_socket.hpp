// TLS over a TCP socket with buffers of our own, for the engine's thread.
//
// Boost.Asio's ssl::stream hands OpenSSL a 17 KiB pipe, so every record of a
// large write costs one send and one wait of its own, and every record read
// one receive. Here OpenSSL writes into a buffer that grows with the write
// (a whole frame's records, then one socket write) and reads from a large
// buffer filled by few socket reads. The records on the wire are ordinary
// TLS 1.3 records: the peer needs nothing of ours.
//
// Once the handshake is done, our records are sealed here (tls_records.hpp)
// and OpenSSL only reads; a key update the peer asks for is answered before
// our next record. One read and one write may be in flight at once (the
// reader and the writer); everything runs on one thread.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <vector>

#include "direct/tls_records.hpp"

namespace dropwave::direct {

class TlsSocket {
 public:
  using Result = std::tuple<boost::system::error_code, std::size_t>;

  TlsSocket(boost::asio::io_context& io, boost::asio::ssl::context& ctx);
  ~TlsSocket();
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  SSL* native_handle() { return ssl_; }
  bool seals() const { return sealing_; }  // our records sealed here, not by SSL_write

  boost::asio::awaitable<boost::system::error_code> handshake(bool server);
  // Up to `size` bytes of plaintext (at most one record's worth).
  boost::asio::awaitable<Result> read_some(void* data, std::size_t size);
  // Exactly `size` bytes, or an error.
  boost::asio::awaitable<Result> read(void* data, std::size_t size);
  // All of it, encrypted at once and handed to the socket in as few writes as it takes.
  boost::asio::awaitable<Result> write(const void* data, std::size_t size);
  void close();

  // For OpenSSL's callbacks.
  int bio_read(char* into, int size);
  int bio_write(const char* from, int size);
  void secret_logged(const char* line);
  void message_read(int content_type, const std::uint8_t* data, std::size_t size);

 private:
  boost::asio::awaitable<boost::system::error_code> flush();
  boost::asio::awaitable<boost::system::error_code> fill();
  boost::system::error_code failure(int ret);
  void start_sealing();

  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  std::vector<std::uint8_t> in_;  // ciphertext from the socket, [in_begin_, in_end_) not yet taken
  std::size_t in_begin_ = 0, in_end_ = 0;
  ByteBuffer out_, sending_;  // ciphertext for the socket; what is on its way
  bool server_ = false;
  std::vector<std::uint8_t> secret_;  // our application traffic secret, until the sealer has it
  RecordSealer sealer_;
  bool sealing_ = false;       // our records are sealed by us; OpenSSL's output is dropped
  bool update_asked_ = false;  // the peer asked for a key update of ours
  bool flushing_ = false;
  boost::asio::steady_timer flushed_;  // armed while a flush runs; waiters wake when it is cancelled
};

}  // namespace dropwave::direct
