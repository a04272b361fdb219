// The two kinds of TCP connection: HTTP (polling, preflights, the WebSocket handshake) and WebSocket,
// each over plain TCP or, in builds with TLS, over TLS. Sessions see them through the two bases.
#pragma once

#include "runtime.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#if DROPWAVE_SIGNAL_TLS
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#endif

#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace dropwave::signal::detail {

namespace beast = boost::beast;
namespace http = beast::http;

// Plain TCP: the WebSocket side keeps the bare socket and reads only once it is readable, into a
// buffer shared by the thread, so an idle connection holds no read buffer.
struct PlainTransport {
  static constexpr bool tls = false;
  using HttpStream = beast::tcp_stream;
  using WsStream = tcp::socket;
};

#if DROPWAVE_SIGNAL_TLS
// TLS: the stream decrypts into a buffer of the connection's own.
struct TlsTransport {
  static constexpr bool tls = true;
  using HttpStream = beast::ssl_stream<beast::tcp_stream>;
  using WsStream = HttpStream;
  static constexpr auto server_side = asio::ssl::stream_base::server;
};
#endif

inline tcp::socket& raw_socket(tcp::socket& s) { return s; }
inline tcp::socket& raw_socket(beast::tcp_stream& s) { return s.socket(); }
#if DROPWAVE_SIGNAL_TLS
inline tcp::socket& raw_socket(beast::ssl_stream<beast::tcp_stream>& s) { return s.next_layer().socket(); }
#endif

// What a session holds of a polling GET.
class HttpConnection : public std::enable_shared_from_this<HttpConnection>, public Closable {
 public:
  virtual void deliver(std::string body) = 0;  // answers the GET this connection holds
};

// What a session holds of a WebSocket.
class WsConnection : public std::enable_shared_from_this<WsConnection>, public Closable {
 public:
  virtual void send_text(std::string_view text) = 0;
  virtual void close(std::uint16_t code) = 0;  // detaches from the session, sends a close frame, then shuts down
};

template <typename Transport>
class BasicHttpConnection final : public HttpConnection {
 public:
  using Stream = typename Transport::HttpStream;
  BasicHttpConnection(Hub& hub, Stream stream, Peer peer, AddressSlot slot);
  ~BasicHttpConnection() override;
  void start();
  void deliver(std::string body) override;
  void force_close() override;
  void close_gracefully() override;

 private:
  std::shared_ptr<BasicHttpConnection> me() {
    return std::static_pointer_cast<BasicHttpConnection>(shared_from_this());
  }
  tcp::socket& socket() { return raw_socket(stream_); }
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }
  void read_header();
  void on_header(beast::error_code ec);
  void on_body(beast::error_code ec);
  void too_large(const std::shared_ptr<Session>& session);
  void forwarded_peer();
  void operator_endpoint(std::string_view path, http::verb method);
  void page(const PageSite* site, std::string_view path);
  void route();
  void handshake(bool upgrade, const std::string& eio);
  void upgrade(const std::shared_ptr<Session>& existing);
  void hold(const std::shared_ptr<Session>& session);
  void watch();
  void respond(http::status status, std::string_view content_type, std::string body, bool close_after = false);
  void send(std::shared_ptr<std::string> head, std::string_view body, bool keep);
  void error(int code, bool close_after = false);
  void done();

  Hub& hub_;
  Stream stream_;
  asio::steady_timer first_bytes_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Peer peer_;
  AddressSlot slot_;
  std::string origin_;
  std::string post_sid_;
  bool keep_alive_ = true;
  bool first_request_ = true;
  bool holding_ = false;
  bool finished_ = false;
  bool writing_ = false;
  std::weak_ptr<Session> held_for_;
  double page_tokens_ = 0;
  Clock::time_point page_tokens_at_{};
};

struct NoReadBuffer {};

template <typename Transport>
class BasicWsConnection final : public WsConnection {
 public:
  using Stream = typename Transport::WsStream;
  BasicWsConnection(Hub& hub, Stream stream, AddressSlot slot, std::string leftover);
  ~BasicWsConnection() override;
  // Writes the handshake answer, then serves frames for the session.
  void start(std::string handshake_response, std::shared_ptr<Session> session);
  void send_text(std::string_view text) override;
  void close(std::uint16_t code) override;
  void force_close() override;
  void close_gracefully() override;

 private:
  std::shared_ptr<BasicWsConnection> me() { return std::static_pointer_cast<BasicWsConnection>(shared_from_this()); }
  tcp::socket& socket() { return raw_socket(stream_); }
  void wait_read();
  void on_readable(boost::system::error_code ec);
  void on_read(boost::system::error_code ec, const char* data, std::size_t n);
  void process();
  void on_message(std::uint8_t opcode, std::string_view payload);
  void queue(std::string_view frame);
  void write_more();
  void finish(std::string close_frame);  // queues the close frame, then shuts down
  void lost(std::string_view reason);
  void fail(std::uint16_t code, std::string_view reason);

  Hub& hub_;
  Stream stream_;
  AddressSlot slot_;
  std::shared_ptr<Session> session_;
  std::string in_;
  std::string message_;
  std::uint8_t message_opcode_ = 0;
  bool in_message_ = false;
  std::string writing_;
  std::string pending_;
  bool closing_ = false;  // close frame queued: no more input or output
  bool closed_ = false;
  std::unique_ptr<asio::steady_timer> linger_;
  [[no_unique_address]] std::conditional_t<Transport::tls, std::unique_ptr<char[]>, NoReadBuffer> read_buffer_;
};

extern template class BasicHttpConnection<PlainTransport>;
extern template class BasicWsConnection<PlainTransport>;
#if DROPWAVE_SIGNAL_TLS
extern template class BasicHttpConnection<TlsTransport>;
extern template class BasicWsConnection<TlsTransport>;

// Serves a connection over TLS with the server's certificate.
void start_https(Hub& hub, tcp::socket socket, Peer peer, AddressSlot slot, asio::ssl::context& tls);
#endif

}  // namespace dropwave::signal::detail
