// The two kinds of TCP connection: HTTP (polling, preflights, the WebSocket handshake) and WebSocket.
#pragma once

#include "runtime.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>
#include <optional>
#include <string>

namespace dropwave::signal::detail {

namespace beast = boost::beast;
namespace http = beast::http;

class HttpConnection : public std::enable_shared_from_this<HttpConnection>, public Closable {
 public:
  HttpConnection(Hub& hub, tcp::socket socket, Peer peer, AddressSlot slot);
  ~HttpConnection() override;
  void start();
  void deliver(std::string body);  // answers the GET this connection holds
  void force_close() override;
  void close_gracefully() override;

 private:
  void read_header();
  void on_header(beast::error_code ec);
  void on_body(beast::error_code ec);
  void too_large(const std::shared_ptr<Session>& session);
  void forwarded_peer();
  void operator_endpoint(std::string_view path, http::verb method);
  void route();
  void handshake(bool upgrade, const std::string& eio);
  void upgrade(const std::shared_ptr<Session>& existing);
  void hold(const std::shared_ptr<Session>& session);
  void watch();
  void respond(http::status status, std::string_view content_type, std::string body, bool close_after = false);
  void error(int code, bool close_after = false);
  void done();

  Hub& hub_;
  beast::tcp_stream stream_;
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
};

class WsConnection : public std::enable_shared_from_this<WsConnection>, public Closable {
 public:
  WsConnection(Hub& hub, tcp::socket socket, AddressSlot slot, std::string leftover);
  ~WsConnection() override;
  // Writes the handshake answer, then serves frames for the session.
  void start(std::string handshake_response, std::shared_ptr<Session> session);
  void send_text(std::string_view text);
  void close(std::uint16_t code);  // detaches from the session, sends a close frame, then shuts down
  void force_close() override;
  void close_gracefully() override;

 private:
  void wait_read();
  void on_readable(boost::system::error_code ec);
  void process();
  void on_message(std::uint8_t opcode, std::string_view payload);
  void queue(std::string_view frame);
  void write_more();
  void finish(std::string close_frame);  // queues the close frame, then shuts down
  void lost(std::string_view reason);
  void fail(std::uint16_t code, std::string_view reason);

  Hub& hub_;
  tcp::socket socket_;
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
};

}  // namespace dropwave::signal::detail
