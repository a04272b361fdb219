// Connections: the listener, the dialers, the handshake inside TLS that picks
// one connection, and what happens when it breaks.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

#include "direct/engine_impl.hpp"

namespace dropwave::direct {
namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds kRedialDelay{500};
constexpr std::chrono::milliseconds kMaxRedialDelay{8000};
constexpr std::chrono::seconds kSteadyLink{10};
constexpr std::chrono::milliseconds kFollowerGrace{1000};
constexpr std::chrono::milliseconds kByeLimit{300};

}  // namespace

void Conn::close() {
  if (closed) return;
  closed = true;
  tls.close();
}

// Port 0 picks one; afterwards the same port again, for a reconnection.
bool Engine::Impl::open_listener(std::uint16_t port) {
  boost::system::error_code ec;
  auto bind = [&](const tcp::endpoint& at) {
    ec = {};
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && at.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor.bind(at, ec);
    // Nothing is accepted before start: a peer that dials early waits in the backlog.
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec && acceptor.is_open()) acceptor.close();
    return !ec;
  };
  return bind({asio::ip::address_v6::any(), port}) || bind({asio::ip::address_v4::any(), port});  // no IPv6 here
}

// While a connection is the link nobody needs the listener: a stranger finds the port closed.
void Engine::Impl::stop_listening() {
  ++listening;
  boost::system::error_code ec;
  acceptor.close(ec);
}

void Engine::Impl::listen_again() {
  // Another program may have taken the port meanwhile: then we only dial.
  if (!acceptor.is_open() && !open_listener(listen_port)) return;
  asio::co_spawn(io, accept_loop(++listening), asio::detached);
}

void Engine::Impl::begin() {
  // The side with the lower fingerprint picks the connection; both know it.
  leader = identity.fingerprint() < peer_fp;
  expected_secret = token;
  dial_secret = peer_token;
  server_ctx = identity.make_context(true, peer_fp);
  client_ctx = identity.make_context(false, peer_fp);
  asio::co_spawn(io, accept_loop(++listening), asio::detached);
  asio::co_spawn(io, ticker(), asio::detached);
  begin_episode(opt.rendezvous_limit);
}

// Opens one time-limited attempt to get a connection, the first or a later one. The coroutines it
// starts carry the episode number and ask live() about it after their waits, which is how
// leftovers of an earlier attempt notice that they are stale.
void Engine::Impl::begin_episode(std::chrono::milliseconds limit) {
  ++episode;
  grace_used = false;
  phase = connections == 0 ? Phase::rendezvous : Phase::reconnecting;
  episode_timer.expires_after(limit);
  // Resetting or cancelling the timer ends this wait with an error, which is ignored. The captured
  // number covers a handler that was already queued when a new episode began.
  episode_timer.async_wait([this, ep = episode](boost::system::error_code ec) {
    if (!ec) episode_expired(ep);
  });
  std::vector<tcp::endpoint> targets;
  // The address that worked last is tried first. It is joined with peer_port because the source
  // port of an accepted connection is not one the peer listens on.
  if (last_remote) targets.emplace_back(*last_remote, peer_port);
  for (const auto& c : candidates)
    if (std::find(targets.begin(), targets.end(), c) == targets.end()) targets.push_back(c);
  for (const auto& ep : targets) asio::co_spawn(io, dial(ep, episode), asio::detached);
}

void Engine::Impl::episode_expired(std::uint64_t ep_id) {
  if (!live(ep_id)) return;
  // The leader may have chosen a connection whose choice is still on its way.
  bool waiting = std::any_of(pending.begin(), pending.end(), [](const auto& c) { return c->awaiting_select; });
  // The follower gets one extension per episode: if a connection still awaits its select byte at
  // the limit, it has 1000 ms more, and the second expiry ends the attempt.
  if (!leader && waiting && !grace_used) {
    grace_used = true;
    episode_timer.expires_after(kFollowerGrace);
    episode_timer.async_wait([this, ep_id](boost::system::error_code ec) {
      if (!ec) episode_expired(ep_id);
    });
    return;
  }
  if (phase == Phase::rendezvous)
    finish(LinkEvent::failed, "no direct connection authenticated in time");
  else
    finish(LinkEvent::lost, "the direct connection did not come back in time");
}

void Engine::Impl::finish(LinkEvent event, const std::string& detail) {
  if (closing) return closed();  // the peer's bye crossed ours
  phase = Phase::done;
  ++episode;
  episode_timer.cancel();
  drop_pending(nullptr);
  if (active) active->close();
  active = nullptr;
  stop_listening();
  tick.cancel();
  wake.cancel();
  control.clear();
  if (cb.on_link) cb.on_link(event, detail);
  end_all(EndCode::lost, detail);
}

// The closed connections stay alive until their coroutines, which hold their own shared pointers,
// have woken and returned. Pass nullptr to close them all.
void Engine::Impl::drop_pending(const std::shared_ptr<Conn>& keep) {
  for (auto& c : pending)
    if (c != keep) c->close();
  pending.clear();
}

asio::awaitable<void> Engine::Impl::accept_loop(std::uint64_t generation) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (generation != listening || !acceptor.is_open() || phase == Phase::done) co_return;
    if (ec) {  // out of descriptors, say: do not spin
      asio::steady_timer pause(io, kRedialDelay);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    if (phase != Phase::rendezvous && phase != Phase::reconnecting) {
      socket.close(ec);
      continue;
    }
    make_room_for_accepted();
    auto conn = std::make_shared<Conn>(io, *server_ctx);
    conn->inbound = true;
    conn->remote = socket.remote_endpoint(ec);
    conn->tls.socket() = std::move(socket);
    conn->tls.socket().set_option(tcp::no_delay(true), ec);
    pending.push_back(conn);
    asio::co_spawn(io, handshake_listener(conn, episode), asio::detached);
  }
}

// A full listener lets the newcomer in and drops the oldest that has not proved
// itself: whoever holds connections open cannot keep the right peer out.
void Engine::Impl::make_room_for_accepted() {
  auto waiting = [](const auto& c) { return c->inbound && !c->closed; };
  if (static_cast<std::size_t>(std::count_if(pending.begin(), pending.end(), waiting)) < kMaxAccepted) return;
  auto oldest =
      std::find_if(pending.begin(), pending.end(), [&](const auto& c) { return waiting(c) && !c->authenticated; });
  if (oldest != pending.end()) (*oldest)->close();  // its handshake ends and takes it off the list
}

asio::awaitable<void> Engine::Impl::handshake_listener(std::shared_ptr<Conn> conn, std::uint64_t ep_id) {
  auto refuse = [&] {
    std::erase(pending, conn);
    conn->close();
  };
  asio::steady_timer deadline(io, kHandshakeLimit);
  deadline.async_wait([conn](boost::system::error_code e) {
    if (!e && !conn->authenticated) conn->close();
  });
  auto ec = co_await conn->tls.handshake(true);
  if (ec || !live(ep_id) || !peer_matches(conn->tls.native_handle(), peer_fp)) co_return refuse();
  std::array<std::uint8_t, kHelloMagic.size() + 32> hello{};
  auto [ec2, n] = co_await conn->tls.read(hello.data(), hello.size());
  if (ec2 || !live(ep_id)) co_return refuse();
  Hash secret{};
  std::copy(hello.begin() + kHelloMagic.size(), hello.end(), secret.begin());
  if (!std::equal(kHelloMagic.begin(), kHelloMagic.end(), hello.begin()) || !same_secret(secret, expected_secret))
    co_return refuse();
  conn->authenticated = true;
  deadline.cancel();
  if (leader) co_return activate(conn, true);
  std::uint8_t answer = kAccept;
  auto [ec3, n3] = co_await conn->tls.write(&answer, 1);
  if (ec3 || !live(ep_id)) co_return refuse();
  conn->awaiting_select = true;
  auto [ec4, n4] = co_await conn->tls.read(&answer, 1);
  conn->awaiting_select = false;
  if (ec4 || answer != kSelect || !live(ep_id)) co_return refuse();
  activate(conn, false);
}

// Each failed try waits twice as long as the last; a link that keeps breaking
// soon after it was made starts its dials later each time.
asio::awaitable<void> Engine::Impl::dial(tcp::endpoint ep, std::uint64_t ep_id) {
  auto next_wait = [](std::chrono::milliseconds d) {
    return d.count() ? std::min(2 * d, kMaxRedialDelay) : kRedialDelay;
  };
  std::chrono::milliseconds wait{0};
  for (std::size_t i = 0; i < std::min<std::size_t>(short_links, 8); ++i) wait = next_wait(wait);
  while (live(ep_id)) {
    if (wait.count()) {
      asio::steady_timer pause(io, wait);
      co_await pause.async_wait(use_tuple);
      if (!live(ep_id)) co_return;
    }
    wait = next_wait(wait);
    if (dials >= kMaxDials) co_return;
    ++dials;
    auto conn = std::make_shared<Conn>(io, *client_ctx);
    conn->remote = ep;
    pending.push_back(conn);
    auto [ec] = co_await conn->tls.socket().async_connect(ep, use_tuple);
    if (!ec && live(ep_id) && co_await handshake_dialer(conn, ep_id)) co_return;
    std::erase(pending, conn);
    conn->close();
  }
}

asio::awaitable<bool> Engine::Impl::handshake_dialer(std::shared_ptr<Conn> conn, std::uint64_t ep_id) {
  boost::system::error_code ec;
  conn->tls.socket().set_option(tcp::no_delay(true), ec);
  ec = co_await conn->tls.handshake(false);
  if (ec || !live(ep_id) || !peer_matches(conn->tls.native_handle(), peer_fp)) co_return false;
  std::array<std::uint8_t, kHelloMagic.size() + 32> hello{};
  std::copy(kHelloMagic.begin(), kHelloMagic.end(), hello.begin());
  std::copy(dial_secret.begin(), dial_secret.end(), hello.begin() + kHelloMagic.size());
  auto [ec2, n2] = co_await conn->tls.write(hello.data(), hello.size());
  if (ec2 || !live(ep_id)) co_return false;
  std::uint8_t answer = 0;
  conn->awaiting_select = !leader;
  auto [ec3, n3] = co_await conn->tls.read(&answer, 1);
  conn->awaiting_select = false;
  if (ec3 || !live(ep_id) || answer != (leader ? kAccept : kSelect)) co_return false;
  activate(conn, leader);
  co_return true;
}

void Engine::Impl::activate(std::shared_ptr<Conn> conn, bool send_select) {
  bool first = connections == 0;
  phase = Phase::connected;
  active = conn;
  episode_timer.cancel();
  drop_pending(conn);
  stop_listening();
  Hash next{};
  if (export_resume_secret(conn->tls.native_handle(), next)) {
    expected_secret = next;  // the token is spent; only this session's secret opens the next one
    dial_secret = next;
  } else {
    random_bytes(expected_secret);  // no resume possible: nothing will match
    dial_secret = expected_secret;
  }
  auto remote = conn->remote.address();
  if (remote.is_v6() && remote.to_v6().is_v4_mapped())  // what our dual-stack listener sees of an IPv4 peer
    remote = asio::ip::make_address_v4(asio::ip::v4_mapped, remote.to_v6());
  last_remote = remote;
  ++connections;
  control.clear();
  // The leader's choice goes first, raw, before any frame.
  if (send_select) control.push_back(Bytes{kSelect});
  last_read = last_write = linked_at = Clock::now();
  send_sync();
  asio::co_spawn(io, reader(conn), asio::detached);
  asio::co_spawn(io, writer(conn), asio::detached);
  if (cb.on_link) cb.on_link(first ? LinkEvent::connected : LinkEvent::resumed, remote.to_string());
}

void Engine::Impl::broken(std::shared_ptr<Conn> conn, const std::string& why) {
  if (conn != active || phase != Phase::connected) return;
  active = nullptr;
  conn->close();
  short_links = Clock::now() - linked_at < kSteadyLink ? short_links + 1 : 0;
  control.clear();
  wake.cancel();
  peer_synced = false;
  for (auto& [n, o] : outgoing) {
    o.active = false;
    o.have.clear();
    if (o.reader) o.reader->stop();
  }
  if (cb.on_link) cb.on_link(LinkEvent::broken, why);
  if (phase == Phase::connected && !closing) {
    listen_again();
    begin_episode(opt.reconnect_limit);
  }
}

static_assert(kSegmentBuffer >= kAlign - 1 + kMaxBody, "a body read aligned fits a segment buffer");

asio::awaitable<void> Engine::Impl::reader(std::shared_ptr<Conn> conn) {
  Bytes body(kSegmentBuffer);  // the sink may take it for a whole segment and leave another
  std::array<std::uint8_t, kHeaderSize> head{};
  Frame frame;
  boost::system::error_code ec;
  for (;;) {
    std::size_t n = 0;
    std::tie(ec, n) = co_await conn->tls.read(head.data(), head.size());
    if (ec) break;
    last_read = Clock::now();
    auto header = parse_header(head);
    if (!header) {
      if (conn == active) finish(LinkEvent::lost, "the peer sent a frame we cannot read");
      co_return;
    }
    // Piece by piece, so that a slow link still counts as alive. A data
    // frame's payload lands aligned, ready to be written around the page cache.
    std::uint8_t* into = body.data() + aligned_start(body, kDataPrefix);
    std::size_t got = 0;
    while (got < header->length && !ec) {
      std::tie(ec, n) = co_await conn->tls.read_some(into + got, header->length - got);
      got += n;
      last_read = Clock::now();
    }
    if (ec) break;
    if (conn != active) co_return;
    auto result = parse_body(header->type, {into, header->length}, frame);
    if (result == BodyResult::malformed) {
      finish(LinkEvent::lost, "the peer sent a malformed frame");
      co_return;
    }
    rx_body = &body;
    if (result == BodyResult::ok) handle(frame);
    rx_body = nullptr;
    if (conn != active) co_return;
  }
  broken(conn, ec.message());
}

asio::awaitable<void> Engine::Impl::writer(std::shared_ptr<Conn> conn) {
  Bytes ctl, data;
  std::size_t data_begin = 0;
  while (conn == active) {
    Bytes* out = &ctl;
    std::size_t begin = 0;
    if (!control.empty()) {
      ctl = std::move(control.front());
      control.pop_front();
    } else if (produce(data, data_begin)) {
      out = &data;
      begin = data_begin;
    } else if (!control.empty()) {
      continue;  // produce queued a frame (a cancel after a failed read): no wake is coming for it
    } else {
      if (closing) co_return closed();
      wake.expires_at(Clock::time_point::max());
      co_await wake.async_wait(use_tuple);
      continue;
    }
    auto [ec, n] = co_await conn->tls.write(out->data() + begin, out->size() - begin);
    // The reader says when the connection is gone: what came before the failure (the peer's
    // bye, say) is still read first. The ticker breaks a connection that then stays silent.
    if (ec) co_return;
    last_write = Clock::now();
  }
}

asio::awaitable<void> Engine::Impl::ticker() {
  // An idle limit of 1.5 s gives a 500 ms period, one of 30 s gives 1 s. At least three periods
  // fit in the limit, so a single late ping does not make the link look dead.
  auto every = std::min<Clock::duration>(std::chrono::seconds(1), opt.idle_limit / 3);
  while (phase != Phase::done) {
    tick.expires_after(every);
    co_await tick.async_wait(use_tuple);
    if (phase != Phase::connected || !active) continue;
    auto now = Clock::now();
    if (now - last_read > opt.idle_limit) {
      broken(active, "the peer went silent");
    } else if (now - last_write >= every && control.empty()) {
      Frame ping;
      ping.type = FrameType::ping;
      send_control(encode(ping));
    }
  }
}

void Engine::Impl::begin_close(std::function<void()> done) {
  if (closing) {  // a second caller waits for the same end
    if (is_closed) {
      if (done) done();
    } else if (done) {
      on_closed = [prev = std::move(on_closed), done = std::move(done)] {
        if (prev) prev();
        done();
      };
    }
    return;
  }
  closing = true;
  on_closed = std::move(done);
  bool tell_peer = phase == Phase::connected && active;
  phase = Phase::done;
  ++episode;
  drop_pending(nullptr);
  stop_listening();
  tick.cancel();
  end_all(EndCode::lost, "the link was closed");
  if (!tell_peer) return closed();
  control.clear();
  Frame bye;
  bye.type = FrameType::bye;
  control.push_back(encode(bye));
  wake.cancel();
  close_timer.expires_after(kByeLimit);
  close_timer.async_wait([this](boost::system::error_code e) {
    if (!e) closed();
  });
}

// Reached from the writer, the timer, finish or begin_close, whichever comes first; later calls do
// nothing. The callback is moved into a local first, so it does not run out of the member.
void Engine::Impl::closed() {
  if (is_closed) return;
  is_closed = true;
  if (active) active->close();
  active = nullptr;
  wake.cancel();
  episode_timer.cancel();
  close_timer.cancel();
  if (auto f = std::move(on_closed)) f();
}

}  // namespace dropwave::direct
