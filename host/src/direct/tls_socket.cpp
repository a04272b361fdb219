/*
 * Runs OpenSSL over two memory buffers and moves their ciphertext to and from a TCP socket in
 * coroutines. OpenSSL calls bio_read and bio_write through a custom BIO; when input runs out it
 * reports WANT_READ, and the calling coroutine awaits fill and tries again. Output gathers in out_
 * until flush sends it. During the handshake the keylog callback captures our traffic secret, and
 * start_sealing hands it to the sealer, after which write bypasses OpenSSL if the sealer accepted
 * it. handshake has to finish before read or write is used.
 */
#include "direct/tls_socket.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace dropwave::direct {
namespace {

namespace asio = boost::asio;
// Awaited operations return their error in a tuple instead of throwing.
constexpr auto tls_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kTlsRecordRoom = 5 + 16384 + 256;  // one record with its header and tag
constexpr std::size_t kTlsHandshakeInput = 2 * kTlsRecordRoom;
constexpr std::size_t kTlsInput = 256 * 1024;  // once the link carries frames

TlsSocket* tls_owner(BIO* bio) { return static_cast<TlsSocket*>(BIO_get_data(bio)); }

int tls_bio_read(BIO* bio, char* into, int size) {
  BIO_clear_retry_flags(bio);
  int n = tls_owner(bio)->bio_read(into, size);
  // An empty buffer means "not yet", not the end of the stream: -1 with the retry flag makes
  // SSL_get_error answer WANT_READ, which the loops below wait for.
  if (n == 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  return n;
}

int tls_bio_write(BIO* bio, const char* from, int size) {
  BIO_clear_retry_flags(bio);
  return tls_owner(bio)->bio_write(from, size);
}

int tls_socket_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The callback belongs to the context, which several connections may share, so the socket is
// looked up through the SSL's own slot.
void tls_keylog(const SSL* ssl, const char* line) {
  if (auto* self = static_cast<TlsSocket*>(SSL_get_ex_data(ssl, tls_socket_index()))) self->secret_logged(line);
}

void tls_message(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*, void* arg) {
  if (!write_p) static_cast<TlsSocket*>(arg)->message_read(content_type, static_cast<const std::uint8_t*>(buf), len);
}

// OpenSSL flushes its BIO during the handshake and takes anything but success as a failure; the
// real sending happens in flush.
long tls_bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* tls_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "dropwave tls buffers");
    if (m == nullptr || BIO_meth_set_read(m, tls_bio_read) != 1 || BIO_meth_set_write(m, tls_bio_write) != 1 ||
        BIO_meth_set_ctrl(m, tls_bio_ctrl) != 1)
      throw std::runtime_error("TLS buffers: BIO method");
    return m;
  }();
  return method;
}

}  // namespace

TlsSocket::TlsSocket(asio::io_context& io, asio::ssl::context& ctx) : socket_(io), flushed_(io) {
  ssl_ = SSL_new(ctx.native_handle());
  BIO* bio = ssl_ ? BIO_new(tls_bio_method()) : nullptr;
  // Covers both failures, as bio is also null without an SSL. The destructor does not run when a
  // constructor throws, so the SSL is freed here.
  if (bio == nullptr) {
    SSL_free(ssl_);
    throw std::runtime_error("TLS buffers: SSL_new");
  }
  BIO_set_data(bio, this);
  // A BIO whose method has no create callback starts uninitialised, and OpenSSL refuses to read or
  // write it until this is set.
  BIO_set_init(bio, 1);
  // The SSL now owns the BIO, used for both directions; SSL_free releases it too.
  SSL_set_bio(ssl_, bio, bio);
  // Our traffic secret for the sealer, and the peer's key updates.
  SSL_set_ex_data(ssl_, tls_socket_index(), this);
  SSL_CTX_set_keylog_callback(ctx.native_handle(), tls_keylog);
  SSL_set_msg_callback(ssl_, tls_message);
  SSL_set_msg_callback_arg(ssl_, this);
}

TlsSocket::~TlsSocket() {
  SSL_free(ssl_);
  OPENSSL_cleanse(secret_.data(), secret_.size());
}

void TlsSocket::secret_logged(const char* line) {
  // A line holds label, client random and secret in hex. server_ must already be right, or the
  // peer's secret would be taken for ours.
  std::string_view l(line), label = server_ ? "SERVER_TRAFFIC_SECRET_0 " : "CLIENT_TRAFFIC_SECRET_0 ";
  if (!l.starts_with(label)) return;
  l.remove_prefix(label.size());
  auto space = l.find(' ');  // after the client random
  if (space == std::string_view::npos) return;
  auto hex = l.substr(space + 1);
  // Setting bit 0x20 lowers a capital letter, so "A7" and "a7" both give 10 << 4 | 7 = 0xa7.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  secret_.clear();
  secret_.reserve(hex.size() / 2);  // no copies left behind by growing
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    secret_.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
}

void TlsSocket::message_read(int content_type, const std::uint8_t* data, std::size_t size) {
  // KeyUpdate: type, three bytes of length, request_update.
  if (content_type == SSL3_RT_HANDSHAKE && size == 5 && data[0] == SSL3_MT_KEY_UPDATE && data[4] == 1)
    update_asked_ = true;
}

// From the end of the handshake on, OpenSSL has written no record under our
// application traffic key (no tickets, no data): the sealer starts at zero.
void TlsSocket::start_sealing() {
  // A server that issues tickets sends them under the application key, so the sealer's count from
  // zero would not match the peer's.
  bool quiet = !server_ || SSL_CTX_get_num_tickets(SSL_get_SSL_CTX(ssl_)) == 0;
  if (quiet && SSL_version(ssl_) == TLS1_3_VERSION && sealer_.start(SSL_get_current_cipher(ssl_), secret_))
    sealing_ = true;
  // Wiped whether or not the sealer took it; if it did not, sealing_ stays false and write keeps
  // using SSL_write_ex.
  OPENSSL_cleanse(secret_.data(), secret_.size());
  secret_.clear();
}

void TlsSocket::close() {
  boost::system::error_code ec;
  socket_.close(ec);  // pending operations end with operation_aborted
}

int TlsSocket::bio_read(char* into, int size) {
  auto n = std::min<std::size_t>(static_cast<std::size_t>(std::max(size, 0)), in_end_ - in_begin_);
  if (n == 0) return 0;  // before the first read, too: no buffer yet
  std::memcpy(into, in_.data() + in_begin_, n);
  in_begin_ += n;
  return static_cast<int>(n);
}

int TlsSocket::bio_write(const char* from, int size) {
  // Once we seal, what OpenSSL writes (an alert after a failed read) would carry its own stale
  // record numbers, which the peer cannot open: it is dropped, and the connection ends anyway.
  if (!sealing_) out_.append(reinterpret_cast<const std::uint8_t*>(from), static_cast<std::size_t>(size));
  // Claiming every byte, dropped ones too, means OpenSSL never has to wait for output.
  return size;
}

// The error of the call that just failed, taken before anything else runs on this thread.
boost::system::error_code TlsSocket::failure(int ret) {
  // SSL_get_error looks at the error queue, so it has to run before ERR_get_error takes an entry
  // off. A close_notify from the peer becomes eof here.
  int e = SSL_get_error(ssl_, ret);
  if (e == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  unsigned long err = ERR_get_error();
  ERR_clear_error();
  if (err != 0) return {static_cast<int>(err), asio::error::get_ssl_category()};
  return asio::ssl::error::stream_truncated;
}

asio::awaitable<boost::system::error_code> TlsSocket::flush() {
  for (;;) {
    // Only one socket write runs at a time. A woken waiter checks again, since another may have
    // started the next write first.
    if (flushing_) {
      co_await flushed_.async_wait(tls_tuple);
      continue;
    }
    if (out_.empty()) co_return boost::system::error_code{};
    flushing_ = true;
    // The timer never expires by itself; the cancel below, made after flushing_ is cleared, is
    // what wakes the waiters.
    flushed_.expires_at(asio::steady_timer::time_point::max());
    // New records can gather in out_ while sending_ stays untouched under the running write; the
    // loop then sends those as well.
    sending_.swap(out_);
    out_.clear();
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(sending_.data(), sending_.size()), tls_tuple);
    sending_.clear();
    flushing_ = false;
    flushed_.cancel();
    if (ec) co_return ec;
  }
}

asio::awaitable<boost::system::error_code> TlsSocket::fill() {
  std::size_t want = SSL_is_init_finished(ssl_) ? kTlsInput : kTlsHandshakeInput;
  if (in_.size() < want) in_.resize(want);
  if (in_begin_ == in_end_) {
    in_begin_ = in_end_ = 0;
  } else if (in_.size() - in_end_ < kTlsRecordRoom) {
    std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
    in_end_ -= in_begin_;
    in_begin_ = 0;
  }
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(in_.data() + in_end_, in_.size() - in_end_), tls_tuple);
  in_end_ += n;
  if (ec == asio::error::eof) ec = asio::ssl::error::stream_truncated;  // no close_notify came first
  co_return ec;
}

asio::awaitable<boost::system::error_code> TlsSocket::handshake(bool server) {
  // Set before the first handshake step, because secret_logged picks its label by it.
  server_ = server;
  if (server)
    SSL_set_accept_state(ssl_);
  else
    SSL_set_connect_state(ssl_);
  for (;;) {
    // A stale entry in this thread's queue would make SSL_get_error report a failure instead of
    // WANT_READ.
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    bool wants_input = r != 1 && SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ;
    // Taken before the flush suspends, as other coroutines on this thread may change the error
    // queue meanwhile.
    auto ec = r == 1 || wants_input ? boost::system::error_code{} : failure(r);
    auto sent = co_await flush();  // our flight, or the alert that ends it
    if (r == 1 && !sent) start_sealing();
    if (r == 1 || ec) co_return ec ? ec : sent;
    if (sent) co_return sent;
    if (auto got = co_await fill()) co_return got;
  }
}

asio::awaitable<TlsSocket::Result> TlsSocket::read_some(void* data, std::size_t size) {
  if (size == 0) co_return Result{};
  for (;;) {
    ERR_clear_error();
    // Growth of out_ beyond this mark shows that the read itself produced output.
    std::size_t before = out_.size(), got = 0;
    int r = SSL_read_ex(ssl_, data, size, &got);
    bool wants_input = r != 1 && SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ;
    auto ec = r == 1 || wants_input ? boost::system::error_code{} : failure(r);
    // What reading made (an alert) goes out now; the writer's own bytes stay the writer's.
    if (out_.size() > before) {
      auto sent = co_await flush();
      if (!ec) ec = sent;
    }
    if (r == 1 || ec) co_return Result{ec, ec ? 0 : got};
    if (auto e = co_await fill()) co_return Result{e, 0};
  }
}

asio::awaitable<TlsSocket::Result> TlsSocket::read(void* data, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(data);
  std::size_t got = 0;
  while (got < size) {
    auto [ec, n] = co_await read_some(p + got, size - got);
    // read_some reports 0 bytes with an error, so got counts just what arrived before it.
    got += n;
    if (ec) co_return Result{ec, got};
  }
  co_return Result{boost::system::error_code{}, got};
}

asio::awaitable<TlsSocket::Result> TlsSocket::write(const void* data, std::size_t size) {
  if (size == 0) co_return Result{};
  std::size_t put = 0;
  boost::system::error_code ec;
  if (sealing_) {
    // Several requests since the last write get a single answer. Sealing does not suspend, so the
    // records of two writes cannot mix.
    if (update_asked_) sealer_.update_key(out_);  // before our next record
    update_asked_ = false;
    sealer_.seal(static_cast<const std::uint8_t*>(data), size, out_);
    put = size;
  } else {
    ERR_clear_error();
    int r = SSL_write_ex(ssl_, data, size, &put);
    if (r != 1) ec = failure(r);
  }
  // Flushed even after a failed SSL_write_ex, so that what it left in out_ still goes out.
  auto sent = co_await flush();
  if (!ec) ec = sent;
  co_return Result{ec, ec ? 0 : put};
}

}  // namespace dropwave::direct
