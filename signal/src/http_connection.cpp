/*
 * Serves one plain or TLS connection as a loop: read_header reads a request, route picks the
 * answer, and send writes it, then reads again or ends in done. A polling GET pauses the loop in
 * hold until the session calls deliver, a POST body goes through on_body into its session, and an
 * upgrade hands the stream to a WebSocket connection. Pending handlers keep the object alive
 * through me(), and finished_ bars further requests and answers. Refusing a request whose body is
 * still unread must close the connection, or those bytes would be parsed as the next request.
 */
#include "connections.hpp"
#include "dropwave/signal/websocket.hpp"

#include <boost/beast/http/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include <algorithm>
#include <array>

namespace dropwave::signal::detail {
namespace {

using std::chrono::milliseconds;

constexpr std::size_t header_limit = 8192;
// The read buffer never holds more than a header and one read beyond it; bodies go to the parser.
constexpr std::size_t read_limit = header_limit + 65536;
// Bounds a client that stops reading its answer; the limits for reading come from the hub.
constexpr auto write_timeout = std::chrono::seconds(30);

// The value of one query parameter, or nullopt; ids and versions never need decoding.
std::optional<std::string_view> query_value(std::string_view query, std::string_view name) {
  // The first match wins. In "a&sid=x&sid=y" sid gives "x", while a has no '=' and gives an empty
  // value rather than nullopt.
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

const char* error_message(int code) {
  switch (code) {
    case 0:
      return "Transport unknown";
    case 1:
      return "Session ID unknown";
    case 2:
      return "Bad handshake method";
    case 3:
      return "Bad request";
    case 4:
      return "Forbidden";
    case 5:
      return "Unsupported protocol version";
  }
  return "Bad request";
}

}  // namespace

// Only the pending handlers started by start() own the connection; once none is left and nobody
// else holds it, it is destroyed.
void start_http(Hub& hub, tcp::socket socket, Peer peer, AddressSlot slot) {
  std::make_shared<BasicHttpConnection<PlainTransport>>(hub, beast::tcp_stream(std::move(socket)), std::move(peer),
                                                        std::move(slot))
      ->start();
}

template <typename T>
BasicHttpConnection<T>::BasicHttpConnection(Hub& hub, Stream stream, Peer peer, AddressSlot slot)
    : hub_(hub),
      stream_(std::move(stream)),
      first_bytes_(stream_.get_executor()),
      buffer_(read_limit),
      peer_(std::move(peer)),
      slot_(std::move(slot)) {}

template <typename T>
BasicHttpConnection<T>::~BasicHttpConnection() {
  hub_.remove(this);
}

template <typename T>
void BasicHttpConnection<T>::start() {
  hub_.add(this);
  // Wait for the first bytes before reading: a read straight after the accept would only find nothing.
  // The stream's own timeout does not cover a plain wait, hence the timer.
  first_bytes_.expires_after(milliseconds(hub_.limits().handshake_timeout_ms));
  // Cancelling the timer also runs this handler, with an error, so only a real expiry closes the
  // connection. The close then ends the wait below with an error, which leads to done().
  first_bytes_.async_wait([self = me()](beast::error_code ec) {
    if (!ec) self->force_close();
  });
  socket().async_wait(tcp::socket::wait_read, [self = me()](beast::error_code ec) {
    self->first_bytes_.cancel();
    if (ec || self->finished_) return self->done();
    if constexpr (T::tls) {
      // The TLS handshake shares the time the request headers have.
      self->lowest().expires_after(milliseconds(self->hub_.limits().handshake_timeout_ms));
      self->stream_.async_handshake(T::server_side, [self](beast::error_code ec) {
        if (ec || self->finished_) return self->done();
        self->read_header();
      });
    } else {
      self->read_header();
    }
  });
}

// Does not tell a session whose poll is held here, unlike done(); the wait in watch() ends as
// aborted and stays silent too.
template <typename T>
void BasicHttpConnection<T>::force_close() {
  finished_ = true;
  first_bytes_.cancel();
  lowest().close();  // the socket and the stream's own timer
}

template <typename T>
void BasicHttpConnection<T>::close_gracefully() {
  // An idle, reading or holding connection has no answer under way and can be cut at once.
  if (!writing_) return force_close();
  keep_alive_ = false;  // the answer on its way ends the connection
}

template <typename T>
void BasicHttpConnection<T>::read_header() {
  if (finished_) return;
  // A parser serves a single message, so each request gets a new one. buffer_ stays, as it may
  // already hold the start of the next request.
  parser_.emplace();
  parser_->header_limit(header_limit);
  // Applied to a declared Content-Length while the header is read, hence the body_limit case in
  // on_header.
  parser_->body_limit(hub_.limits().max_payload);
  // The first request must come quickly; later ones may wait out the idle time of a kept-alive connection.
  auto limit = first_request_ ? hub_.limits().handshake_timeout_ms : hub_.limits().idle_timeout_ms;
  first_request_ = false;
  lowest().expires_after(milliseconds(limit));
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = me()](beast::error_code ec, std::size_t) { self->on_header(ec); });
}

template <typename T>
void BasicHttpConnection<T>::on_header(beast::error_code ec) {
  if (ec == http::error::body_limit) {
    // Content-Length alone says it is too big.
    std::string_view target(parser_->get().target().data(), parser_->get().target().size());
    auto qmark = target.find('?');
    auto sid = qmark == std::string_view::npos ? std::nullopt : query_value(target.substr(qmark + 1), "sid");
    // The session is looked up so that it ends together with the refused POST; without a sid only
    // the answer is sent.
    return too_large(sid ? hub_.find(*sid) : nullptr);
  }
  if (ec) {
    // A malformed request gets an answer; a timeout or a closed connection just ends.
    bool malformed =
        ec != http::error::end_of_stream && &ec.category() == &make_error_code(http::error::bad_method).category();
    if (malformed && !finished_) return error(3, true);
    return done();
  }
  const auto& req = parser_->get();
  // Done for each request, before routing, since one proxy connection may carry requests of
  // several clients.
  if (peer_.via_proxy) forwarded_peer();
  auto origin = req[http::field::origin];
  origin_.assign(origin.data(), origin.size());
  peer_.origin = origin_;  // a session opened by this request keeps it
  auto host = req[http::field::host];
  peer_.host.assign(host.data(), host.size());
  // Once the hub is stopping, each answer is the connection's last.
  keep_alive_ = req.keep_alive() && !hub_.stopping();
  // Chunk extensions and trailers would escape every size limit; clients send a Content-Length.
  if (req.count(http::field::transfer_encoding)) return error(3, true);
  route();
}

template <typename T>
void BasicHttpConnection<T>::route() {
  const auto& req = parser_->get();
  std::string_view target(req.target().data(), req.target().size());
  auto qmark = target.find('?');
  auto path = target.substr(0, qmark);
  auto query = qmark == std::string_view::npos ? std::string_view{} : target.substr(qmark + 1);

  // A CORS preflight is answered before any path or session check, so it succeeds for every
  // target.
  if (req.method() == http::verb::options) {
    return respond(http::status::no_content, {}, {});
  }
  if (path == "/healthz" || path == "/metrics") return operator_endpoint(path, req.method());
  // lan: the notice that nobody shares needs no page of its own.
  if (path != "/socket.io/" && (hub_.page_site() || !hub_.sharing())) return page(hub_.page_site(), path);
  if (path != "/socket.io/") return respond(http::status::not_found, "text/plain; charset=UTF-8", "Not Found", true);

  auto transport = query_value(query, "transport");
  if (!transport || (*transport != "polling" && *transport != "websocket")) return error(0);
  bool upgrade = beast::websocket::is_upgrade(req);
  auto sid = query_value(query, "sid");
  if (!sid) {
    if (req.method() != http::verb::get) return error(2, true);
    // Both must agree: transport=websocket without upgrade headers is refused, and so is an
    // upgrade that names polling.
    if ((*transport == "websocket") != upgrade) return error(3, true);
    auto eio = query_value(query, "EIO");
    return handshake(upgrade, eio ? std::string(*eio) : std::string());
  }
  auto session = hub_.find(*sid);
  // A POST ends the connection here because its body has not been read; after a GET it may stay
  // open.
  if (!session) return error(1, req.method() == http::verb::post);
  if (upgrade) {
    // A session takes one upgrade, so a second is refused while the first is still being probed or
    // after it is done.
    if (*transport != "websocket" || session->on_websocket() || session->probing()) return error(3, true);
    return this->upgrade(session);
  }
  if (*transport != "polling" || session->on_websocket()) return error(3, req.method() == http::verb::post);
  if (req.method() == http::verb::get) {
    // A session has room for one held GET. A second one costs the client the whole session, not
    // just this request.
    if (session->polling_busy()) {
      error(3);
      session->close("overlapping poll", websocket::close_code::protocol_error);
      return;
    }
    return hold(session);
  }
  if (req.method() == http::verb::post) {
    if (session->posting()) {
      error(3, true);
      session->close("overlapping post", websocket::close_code::protocol_error);
      return;
    }
    // Stays set until on_body runs, which clears it however the read ends, so a failed upload does
    // not block later POSTs.
    session->set_posting(true);
    // Only the id is kept across the read: the session may close meanwhile, and on_body looks it
    // up anew.
    post_sid_.assign(sid->data(), sid->size());
    // The body gets a fresh time limit instead of what the header left over.
    lowest().expires_after(milliseconds(hub_.limits().handshake_timeout_ms));
    http::async_read(stream_, buffer_, *parser_,
                     [self = me()](beast::error_code ec, std::size_t) { self->on_body(ec); });
    return;
  }
  error(3, true);
}

// The client a trusted proxy names counts for this request: limits, logs and a session it opens.
template <typename T>
void BasicHttpConnection<T>::forwarded_peer() {
  beast::error_code ec;
  // If the socket no longer knows its other end, the peer stays as it was.
  auto proxy = socket().remote_endpoint(ec);
  if (ec) return;
  std::string header;
  auto [first, last] = parser_->get().equal_range("X-Forwarded-For");
  for (auto it = first; it != last; ++it) {
    // Repeated headers form one list in order of arrival: "a" and "b, c" become "a,b, c".
    if (!header.empty()) header += ',';
    header.append(it->value().data(), it->value().size());
  }
  // The header is used for an address only, so the port is set to 0.
  auto client = describe_peer(tcp::endpoint(forwarded_client(header, proxy.address(), hub_.trusted_proxies()), 0));
  peer_.address = std::move(client.address);
  peer_.key = std::move(client.key);
  peer_.loopback = client.loopback;
}

template <typename T>
void BasicHttpConnection<T>::operator_endpoint(std::string_view path, http::verb method) {
  constexpr std::string_view text = "text/plain; charset=UTF-8";
  // Another method may bring a body that nobody reads here, so the connection closes.
  if (method != http::verb::get) return respond(http::status::method_not_allowed, text, "Method Not Allowed\n", true);
  if (path == "/healthz") {
    std::string body;
    bool ok = hub_.healthy(body);
    return respond(ok ? http::status::ok : http::status::service_unavailable, text, std::move(body));
  }
  beast::error_code ec;
  // For a proxied request this is the client forwarded_peer() found, not the proxy. An address
  // that does not parse is refused.
  auto address = asio::ip::make_address(peer_.address, ec);
  if (ec || !hub_.metrics_allowed(address)) return respond(http::status::forbidden, text, "Forbidden\n", true);
  respond(http::status::ok, "text/plain; version=0.0.4; charset=utf-8", hub_.registry().render());
}

template <typename T>
void BasicHttpConnection<T>::page(const PageSite* site, std::string_view path) {
  // Requests for files count against the connection's packet rate, bursts up to twice that
  // (a new connection starts with the full burst).
  auto now = Clock::now();
  const double rate = hub_.limits().packets_per_second;
  // At a rate of 10, 4 tokens left and half a second passed give 4 + 5 = 9, and this request
  // leaves 8. However long the pause, the count stops at 20.
  page_tokens_ = std::min(2 * rate, page_tokens_ + rate * std::chrono::duration<double>(now - page_tokens_at_).count());
  page_tokens_at_ = now;
  if (page_tokens_ < 1)
    return respond(http::status::too_many_requests, "text/plain; charset=UTF-8", "Too Many Requests\n", true);
  page_tokens_ -= 1;
  const auto& req = parser_->get();
  // lan: only to a request that names the address it came to, so that no other name (a DNS
  // rebinding, say) gets the page under another origin.
  PageAnswer answer;
  if (hub_.mode() == Mode::lan && !names_place(peer_.host, peer_.local, T::tls ? "https" : "http"))
    answer = PageSite::misdirected(req.method());
  else if (!hub_.sharing() || !site)
    answer = PageSite::not_sharing(req.method(), path);
  else
    answer = site->answer(req.method(), path, req[http::field::if_none_match]);
  // A body nobody reads would be taken for the next request: the answer ends the connection.
  bool keep = keep_alive_ && parser_->is_done();
  // The body goes out as a view without a copy, while the head is shared with the write handler
  // that keeps it alive.
  send(std::make_shared<std::string>(page_response_head(answer, keep)), answer.send_body ? answer.body : "", keep);
}

// Covers both ways to find out: from the declared length in on_header and during the read in
// on_body. session may be null.
template <typename T>
void BasicHttpConnection<T>::too_large(const std::shared_ptr<Session>& session) {
  respond(http::status::payload_too_large, "application/json", R"({"code":3,"message":"Payload too large"})", true);
  if (session) session->close("payload too large", websocket::close_code::too_big);
}

template <typename T>
void BasicHttpConnection<T>::on_body(beast::error_code ec) {
  auto session = hub_.find(post_sid_);
  // Cleared before any return below, or the session would treat its next POST as overlapping.
  if (session) session->set_posting(false);
  if (ec == http::error::body_limit) return too_large(session);
  if (ec) return done();
  // The body has been read in full by now, so the connection can stay open.
  if (!session) return error(1);
  std::string_view body = parser_->get().body();
  // Packets are charged by counting separators, before memory is spent on decoding them.
  if (!session->take_packets(engineio::count_payload_packets(body))) {
    error(3);
    session->close("too many packets", websocket::close_code::policy_violation);
    return;
  }
  auto packets = engineio::parse_payload(body);
  if (!packets) {
    error(3);
    session->close("bad payload", websocket::close_code::protocol_error);
    return;
  }
  for (const auto& packet : *packets) {
    // A packet may close the session; those after it in the same payload are dropped.
    if (session->closed()) break;
    session->on_packet(packet);
  }
  if (session->refused()) return error(3);
  respond(http::status::ok, "text/html", "ok");
}

template <typename T>
void BasicHttpConnection<T>::handshake(bool upgrade, const std::string& eio) {
  // Only protocol version 4 is served; a missing EIO arrives as an empty string and fails here
  // too.
  if (eio != "4") return error(5, true);
  if (upgrade) return this->upgrade(nullptr);
  auto session = hub_.open_session(peer_);
  if (!session) return error(4, true);
  // true offers the client a later move to WebSocket; upgrade() passes false, as its session is
  // already there.
  engineio::Handshake h{std::string(session->sid()), true, hub_.limits().ping_interval_ms,
                        hub_.limits().ping_timeout_ms, hub_.limits().max_payload};
  respond(http::status::ok, "text/plain; charset=UTF-8", engineio::serialize(engineio::open_packet(h)));
}

// existing is the polling session to be probed, or null to open a new one. The request is checked
// before a session is opened, so a bad one leaves none behind.
template <typename T>
void BasicHttpConnection<T>::upgrade(const std::shared_ptr<Session>& existing) {
  const auto& req = parser_->get();
  auto key = req[http::field::sec_websocket_key];
  if (key.empty() || key.size() > 64 || req[http::field::sec_websocket_version] != "13") return error(3, true);
  std::string response =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      websocket::accept_key(std::string_view(key.data(), key.size())) + "\r\n\r\n";
  std::shared_ptr<Session> session = existing;
  if (!session && !(session = hub_.open_session(peer_))) return error(4, true);
  // The client may have sent frames right behind its headers; those bytes are already out of the
  // socket and have to travel along.
  std::string leftover = beast::buffers_to_string(buffer_.data());
  // From here the stream belongs to the WebSocket side, so this object must not read or answer
  // again. The deadline is lifted first because a TLS stream takes its timer with it.
  finished_ = true;
  lowest().expires_never();
  std::shared_ptr<BasicWsConnection<T>> ws;
  if constexpr (T::tls)
    ws = std::make_shared<BasicWsConnection<T>>(hub_, std::move(stream_), std::move(slot_), std::move(leftover));
  else
    ws = std::make_shared<BasicWsConnection<T>>(hub_, stream_.release_socket(), std::move(slot_), std::move(leftover));
  // With a probe the session stays on polling for now, and no open packet is sent because the
  // client already has its sid.
  if (existing) {
    existing->attach_probe(ws);
    ws->start(std::move(response), existing);
    return;
  }
  session->attach_websocket(ws);
  ws->start(std::move(response), session);
  engineio::Handshake h{std::string(session->sid()), false, hub_.limits().ping_interval_ms,
                        hub_.limits().ping_timeout_ms, hub_.limits().max_payload};
  // Queued after start(), so it follows the 101 answer on the wire.
  ws->send_text(engineio::serialize(engineio::open_packet(h)));
}

template <typename T>
void BasicHttpConnection<T>::hold(const std::shared_ptr<Session>& session) {
  // Set before poll(), which may call deliver() at once, and deliver() ignores a connection that
  // is not holding. For the same reason holding_ is tested again before watching.
  holding_ = true;
  // A weak reference, so a waiting GET does not keep its session alive.
  held_for_ = session;
  lowest().expires_never();
  session->poll(shared_from_this());  // may answer at once
  if (holding_) watch();
}

template <typename T>
void BasicHttpConnection<T>::watch() {
  // While the GET is held, notice the client going away instead of waiting for the ping timeout.
  socket().async_wait(tcp::socket::wait_read, [self = me()](beast::error_code ec) {
    // Both tests are needed: cancel() in deliver() comes too late for a wait that has already
    // completed, and then only holding_ tells.
    if (!self->holding_ || ec == asio::error::operation_aborted) return;  // answered, or closed on purpose
    beast::error_code ignored;
    if (!ec && self->socket().available(ignored) > 0) return;  // a pipelined request: read after the answer
    // Readable with no bytes means the client closed its end. The flag is cleared first, so a
    // deliver() from within poll_lost() does nothing.
    self->holding_ = false;
    if (auto session = self->held_for_.lock()) session->poll_lost(self.get());
    self->force_close();
  });
}

template <typename T>
void BasicHttpConnection<T>::deliver(std::string body) {
  if (!holding_) return;
  holding_ = false;
  held_for_.reset();
  beast::error_code ignored;
  // Ends the wait of watch(). It must come before respond(), since cancel() ends every pending
  // operation on the socket, a write included.
  socket().cancel(ignored);
  respond(http::status::ok, "text/plain; charset=UTF-8", std::move(body));
}

// error(1) sends status 400 with {"code":1,"message":"Session ID unknown"}; only code 4 becomes a
// 403.
template <typename T>
void BasicHttpConnection<T>::error(int code, bool close_after) {
  std::string body = "{\"code\":" + std::to_string(code) + ",\"message\":\"" + error_message(code) + "\"}";
  respond(code == 4 ? http::status::forbidden : http::status::bad_request, "application/json", std::move(body),
          close_after);
}

template <typename T>
void BasicHttpConnection<T>::respond(http::status status, std::string_view content_type, std::string body,
                                     bool close_after) {
  // The connection may have been closed, or its stream given away, before the answer was ready.
  if (finished_) return;
  // Written by hand: one buffer, one allocation. Header values we echo come from Beast's parser,
  // which refuses CR and LF in them.
  bool keep = keep_alive_ && !close_after;
  auto text = std::make_shared<std::string>();
  text->reserve(320 + body.size());
  *text += "HTTP/1.1 ";
  *text += std::to_string(static_cast<unsigned>(status));
  *text += ' ';
  *text += http::obsolete_reason(status);
  *text += "\r\n";
  if (!content_type.empty()) {
    *text += "Content-Type: ";
    *text += content_type;
    *text += "\r\n";
  }
  // The origin is echoed rather than answered with "*", which browsers refuse for requests with
  // credentials.
  if (!origin_.empty()) {
    *text += "Access-Control-Allow-Origin: " + origin_ + "\r\nAccess-Control-Allow-Credentials: true\r\n";
  }
  // In this class only the preflight answers 204; it has no body and so no Content-Length, and the
  // requested headers are allowed as named.
  if (status == http::status::no_content) {
    *text += "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n";
    auto requested = parser_->get()[http::field::access_control_request_headers];
    if (!requested.empty()) {
      *text += "Access-Control-Allow-Headers: ";
      *text += requested;
      *text += "\r\n";
    }
    *text += "Access-Control-Max-Age: 86400\r\n";
  } else {
    *text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  *text += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  *text += body;
  // The body is already part of the text, so the second buffer stays empty.
  send(std::move(text), {}, keep);
}

// body: bytes that outlive the write (the page's files, the hub's settings text).
template <typename T>
void BasicHttpConnection<T>::send(std::shared_ptr<std::string> head, std::string_view body, bool keep) {
  if (finished_) return;
  lowest().expires_after(write_timeout);
  writing_ = true;
  std::array<asio::const_buffer, 2> buffers{asio::buffer(*head), asio::buffer(body.data(), body.size())};
  // The handler holds head, which the buffers point into, until the write is over.
  asio::async_write(stream_, buffers, [self = me(), head, keep](beast::error_code ec, std::size_t) {
    self->writing_ = false;
    // keep is what the head promised; keep_alive_ is read again because close_gracefully() may
    // have cleared it during the write.
    if (ec || !keep || !self->keep_alive_) return self->done();
    self->read_header();
  });
}

template <typename T>
void BasicHttpConnection<T>::done() {
  // A session still waiting on this GET must learn that it is gone. Clearing the flag first makes
  // a second done() harmless.
  if (holding_) {
    holding_ = false;
    if (auto session = held_for_.lock()) session->poll_lost(this);
  }
  finished_ = true;
  beast::error_code ignored;
  socket().close(ignored);
}

// The member definitions live here and the header declares these instances extern, so a new
// transport needs its own line.
template class BasicHttpConnection<PlainTransport>;
#if DROPWAVE_SIGNAL_TLS
template class BasicHttpConnection<TlsTransport>;

// The stream is only wrapped here; start() runs the TLS handshake once the first bytes arrive.
void start_https(Hub& hub, tcp::socket socket, Peer peer, AddressSlot slot, asio::ssl::context& tls) {
  using Connection = BasicHttpConnection<TlsTransport>;
  std::make_shared<Connection>(hub, Connection::Stream(beast::tcp_stream(std::move(socket)), tls), std::move(peer),
                               std::move(slot))
      ->start();
}
#endif

}  // namespace dropwave::signal::detail
