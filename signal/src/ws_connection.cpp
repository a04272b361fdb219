#include "connections.hpp"
#include "dropwave/signal/websocket.hpp"

#include <boost/asio/write.hpp>
#if DROPWAVE_SIGNAL_TLS
#include <boost/asio/ssl/error.hpp>
#endif

#include <array>

namespace dropwave::signal::detail {
namespace {

constexpr auto linger_time = std::chrono::seconds(2);
// Smaller than a TLS record: OpenSSL hands a larger record out over several reads, and an idle
// connection holds this buffer for as long as it is open.
constexpr std::size_t tls_read_size = 4096;

// One read buffer per server thread: an idle connection holds no buffer of its own.
std::array<char, 65536>& scratch() {
  thread_local std::array<char, 65536> buffer;
  return buffer;
}

}  // namespace

template <typename T>
BasicWsConnection<T>::BasicWsConnection(Hub& hub, Stream stream, AddressSlot slot, std::string leftover)
    : hub_(hub), stream_(std::move(stream)), slot_(std::move(slot)), in_(std::move(leftover)) {}

template <typename T>
BasicWsConnection<T>::~BasicWsConnection() {
  hub_.remove(this);
}

template <typename T>
void BasicWsConnection<T>::start(std::string handshake_response, std::shared_ptr<Session> session) {
  hub_.add(this);
  session_ = std::move(session);
  boost::system::error_code ignored;
  // Frames are small and often sent one by one: no waiting for acknowledgements before sending.
  socket().set_option(tcp::no_delay(true), ignored);
  // Plain: reads happen only once the socket is readable, straight into the shared scratch buffer.
  if constexpr (!T::tls) socket().non_blocking(true, ignored);
  pending_ = std::move(handshake_response);
  write_more();
  if (!in_.empty()) process();
  wait_read();
}

template <typename T>
void BasicWsConnection<T>::wait_read() {
  if (closed_) return;
  if constexpr (T::tls) {
    // Decrypted bytes may wait inside the stream with nothing on the socket: read, not wait.
    if (!read_buffer_) read_buffer_.reset(new char[tls_read_size]);
    stream_.async_read_some(
        asio::buffer(read_buffer_.get(), tls_read_size),
        [self = me()](boost::system::error_code ec, std::size_t n) { self->on_read(ec, self->read_buffer_.get(), n); });
  } else {
    socket().async_wait(tcp::socket::wait_read, [self = me()](boost::system::error_code ec) { self->on_readable(ec); });
  }
}

template <typename T>
void BasicWsConnection<T>::on_readable(boost::system::error_code ec) {
  if (closed_) return;
  if (ec) return lost("connection error");
  auto& buf = scratch();
  std::size_t n = socket().read_some(asio::buffer(buf), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted)
    return wait_read();
  on_read(ec, buf.data(), n);
}

template <typename T>
void BasicWsConnection<T>::on_read(boost::system::error_code ec, const char* data, std::size_t n) {
  if (closed_) return;
  if (ec) {
    bool eof = ec == asio::error::eof;
#if DROPWAVE_SIGNAL_TLS
    eof = eof || ec == asio::ssl::error::stream_truncated;  // closed without a TLS close_notify
#endif
    return lost(eof ? "transport closed" : "connection error");
  }
  if (closing_) return wait_read();  // draining until the peer closes too
  in_.append(data, n);
  process();
  wait_read();
}

template <typename T>
void BasicWsConnection<T>::process() {
  const std::size_t max_payload = hub_.limits().max_payload;
  std::size_t consumed = 0;
  while (!closed_ && !closing_) {
    std::string_view rest(in_.data() + consumed, in_.size() - consumed);
    auto header = websocket::parse_header(rest);
    if (!header) break;
    if (auto code = websocket::check_client_frame(*header)) return fail(code, "bad frame");
    bool control = header->opcode >= 8;
    if (!control) {
      bool continuation = header->opcode == 0;
      if (continuation != in_message_) return fail(websocket::close_code::protocol_error, "bad fragment");
      std::uint64_t total = (in_message_ ? message_.size() : 0) + header->payload_length;
      if (header->payload_length > max_payload || total > max_payload)
        return fail(websocket::close_code::too_big, "message too big");
    }
    if (rest.size() - header->header_length < header->payload_length) break;
    char* payload = in_.data() + consumed + header->header_length;
    auto size = static_cast<std::size_t>(header->payload_length);
    websocket::unmask(payload, size, header->mask);
    consumed += header->header_length + size;
    std::string_view data(payload, size);
    if (control) {
      on_message(header->opcode, data);
    } else if (header->fin && !in_message_) {
      on_message(header->opcode, data);
    } else {
      if (!in_message_) message_opcode_ = header->opcode;
      in_message_ = true;
      message_.append(data);
      if (header->fin) {
        in_message_ = false;
        std::string whole = std::move(message_);
        message_ = {};
        on_message(message_opcode_, whole);
      }
    }
  }
  if (closed_) return;
  in_.erase(0, consumed);
  if (in_.empty()) std::string().swap(in_);  // idle connections keep no buffer
}

template <typename T>
void BasicWsConnection<T>::on_message(std::uint8_t opcode, std::string_view payload) {
  switch (opcode) {
    case 1: {
      if (!websocket::valid_utf8(payload)) return fail(websocket::close_code::invalid_data, "invalid UTF-8");
      auto packet = engineio::parse(payload);
      if (!packet) return fail(websocket::close_code::protocol_error, "bad packet");
      if (auto session = session_) session->on_ws_packet(this, *packet);
      return;
    }
    case 2:
      if (auto session = session_)
        session->on_ws_packet(this, engineio::Packet{engineio::PacketType::message, std::string(payload), true});
      return;
    case 8: {
      // Answer with a close frame of our own, then end once it is out (or the linger runs out).
      auto reply = websocket::reply_to_close(payload);
      if (reply.fail_code) return fail(reply.fail_code, "bad close frame");
      auto session = std::exchange(session_, nullptr);
      finish(std::move(reply.frame));
      if (session) session->on_ws_lost(this, "transport closed");
      return;
    }
    case 9:
      queue(websocket::serialize_frame(websocket::Opcode::pong, payload));
      return;
    default:
      return;  // pong
  }
}

template <typename T>
void BasicWsConnection<T>::send_text(std::string_view text) {
  if (closing_ || closed_) return;
  queue(websocket::serialize_frame(websocket::Opcode::text, text));
}

template <typename T>
void BasicWsConnection<T>::queue(std::string_view frame) {
  if (closed_) return;
  pending_.append(frame);
  // A reader that stops reading must not make us buffer without bound.
  if (pending_.size() > 4 * hub_.limits().max_payload + 65536) return lost("not reading");
  write_more();
}

template <typename T>
void BasicWsConnection<T>::write_more() {
  if (closed_ || !writing_.empty()) return;
  if (pending_.empty()) {
    if (closing_) {
      boost::system::error_code ignored;
      socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
    return;
  }
  writing_.swap(pending_);
  asio::async_write(stream_, asio::buffer(writing_), [self = me()](boost::system::error_code ec, std::size_t) {
    std::string().swap(self->writing_);
    if (ec) return self->lost("connection error");
    self->write_more();
  });
}

template <typename T>
void BasicWsConnection<T>::close(std::uint16_t code) {
  session_.reset();
  finish(websocket::close_frame(code));
}

template <typename T>
void BasicWsConnection<T>::close_gracefully() {
  close(websocket::close_code::going_away);
}

template <typename T>
void BasicWsConnection<T>::finish(std::string close_frame) {
  if (closing_ || closed_) return;
  closing_ = true;
  pending_.append(close_frame);
  write_more();
  // Give the close frame time to leave, then drop the socket whatever the peer does.
  linger_ = std::make_unique<asio::steady_timer>(stream_.get_executor(), linger_time);
  linger_->async_wait([self = me()](boost::system::error_code ec) {
    if (!ec) self->force_close();
  });
}

template <typename T>
void BasicWsConnection<T>::fail(std::uint16_t code, std::string_view reason) {
  auto session = std::exchange(session_, nullptr);
  close(code);  // first, so that the session's own close finds this one already closing with our code
  if (session) session->on_ws_lost(this, reason);
}

template <typename T>
void BasicWsConnection<T>::lost(std::string_view reason) {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  socket().close(ignored);
  if (linger_) linger_->cancel();
  if (auto session = std::exchange(session_, nullptr)) session->on_ws_lost(this, reason);
}

template <typename T>
void BasicWsConnection<T>::force_close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  socket().close(ignored);
  if (linger_) linger_->cancel();
  session_.reset();
}

template class BasicWsConnection<PlainTransport>;
#if DROPWAVE_SIGNAL_TLS
template class BasicWsConnection<TlsTransport>;
#endif

}  // namespace dropwave::signal::detail
