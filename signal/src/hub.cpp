/*
 * Keeps the server's sessions and open connections, counts both per address, and drives their
 * timeouts and shutdown. admit_connection() pairs with release_connection(), add() with remove(),
 * and open_session() with forget(). start_ticking() re-arms one timer, whose tick() closes
 * sessions that fail their check and expires pairing state. The counters and the connection list
 * take no lock, so calls must not overlap between threads. shutdown() ends things in stages and
 * abandon() at once; both set stopping_, after which no session or connection is admitted.
 */
#include "connections.hpp"
#include "dropwave/signal/websocket.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#if defined(_WIN32)
#include <windows.h>
#include <bcrypt.h>
#elif defined(__linux__)
#include <sys/random.h>
#endif

namespace dropwave::signal::detail {
namespace {

// Bytes from the operating system's CSPRNG.
void random_bytes(unsigned char* out, std::size_t n) {
#if defined(_WIN32)
  while (n > 0) {
    // At most 1 MiB a call, so the length fits a ULONG whatever size_t holds.
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(n, 1u << 20));
    // The system-preferred generator needs no algorithm handle and cannot run dry.
    if (BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) std::abort();
    out += chunk;
    n -= chunk;
  }
#elif defined(__linux__)
  while (n > 0) {
    ssize_t got = ::getrandom(out, n, 0);
    if (got <= 0) continue;  // EINTR; the pool never runs dry once the system is up
    out += got;
    n -= static_cast<std::size_t>(got);
  }
#else
  std::random_device device;  // a CSPRNG on the platforms we ship for
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(device());
#endif
}

// n must not be zero. For n = 10, UINT32_MAX % 10 is 5, so limit is 4294967290: draws below it
// cover each remainder equally often, and the six values from there up are drawn again.
std::uint32_t random_below(std::uint32_t n) {
  // Rejection sampling keeps every value equally likely.
  const std::uint32_t limit = UINT32_MAX - UINT32_MAX % n;
  while (true) {
    std::uint32_t v;
    random_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
    if (v < limit) return v % n;
  }
}

// A tenth of the shortest timeout, kept between 10 ms and 1 s, so a deadline is noticed soon after
// it passes. A shortest timeout of 5000 ms gives a 500 ms tick; 50 ms gives 10, not 5.
Clock::duration tick_period(const Limits& l) {
  auto shortest = std::min({l.ping_interval_ms, l.ping_timeout_ms, l.handshake_timeout_ms, l.upgrade_timeout_ms});
  auto ms = std::clamp<std::uint32_t>(shortest / 10, 10, 1000);
  return std::chrono::milliseconds(ms);
}

}  // namespace

// Gives back what admit_connection() counted, so key_ must be the key that was admitted. Without a
// hub there is nothing to release.
AddressSlot::~AddressSlot() {
  if (hub_) hub_->release_connection(key_);
}

// An IPv4 client seen through a dual-stack socket arrives as a mapped IPv6 address. Unmapping it
// first gives it the same key as over plain IPv4, and keeps it out of the /64 grouping below,
// where all mapped addresses would share one key.
Peer describe_peer(const tcp::endpoint& endpoint) {
  Peer peer;
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  peer.address = address.to_string();
  peer.loopback = address.is_loopback();
  if (address.is_v6()) {
    // One IPv6 user holds a whole /64: count them as one address.
    auto bytes = address.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    peer.key = asio::ip::address_v6(bytes).to_string() + "/64";
  } else {
    peer.key = peer.address;
  }
  return peer;
}

// IPv6 text contains colons itself, so it is bracketed to set the port apart. The port is written
// even when it is the scheme's default.
std::string authority_of(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return text + ":" + std::to_string(endpoint.port());
}

// The callbacks given to pairing_ and the cluster capture this, so the hub must stay at one
// address for as long as they can run.
Hub::Hub(asio::io_context& io, const Options& options)
    : io_(io),
      options_(options),
      pairing_(
          options.mode, options.limits.failed_joins_per_minute, random_below,
          [this](const std::string& line) { log(line); },
          JoinLimits{options.limits.failed_joins_per_network, options.limits.failed_joins_total,
                     std::chrono::milliseconds(options.limits.code_lifetime_ms)},
          options.lan_seat),
      timer_(std::in_place, io),
      tick_period_(tick_period(options.limits)) {
  if (options.mode == Mode::public_rooms && options.turn.enabled()) {
    pairing_.set_ice_servers([relay = options.turn](const Member&) {
      // A random tag, not the session id, which the other page knows.
      unsigned char bytes[8];
      random_bytes(bytes, sizeof bytes);
      std::string tag;
      // Two hex digits a byte, high half first: 0x3f adds "3f", and 8 bytes make 16 characters.
      // The comma keeps both appends inside the loop body.
      for (unsigned char b : bytes) tag += "0123456789abcdef"[b >> 4], tag += "0123456789abcdef"[b & 15];
      auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
      return ice_servers_payload(relay, now.count(), tag);
    });
  }
  // Only the first problem is kept, and a bad entry in one list leaves the later checks undone.
  // Construction still goes on, so config_error_ has to be looked at before the hub is used.
  if (auto bad = parse_networks(options.trusted_proxies, trusted_proxies_); !bad.empty())
    config_error_ = "invalid trusted proxy \"" + bad + "\"";
  else if (auto bad = parse_networks(options.metrics_allow, metrics_allow_); !bad.empty())
    config_error_ = "invalid metrics address \"" + bad + "\"";
  else if (options.page.enabled && asset_table().empty())
    config_error_ = "this build of dropwave-signal has no page to serve";
  if (options.page.enabled) {
    // A LAN link uses no servers at all: pages there get no STUN, and learn whose share it is.
    if (options.mode == Mode::lan) {
      page_site_.emplace(asset_table(), std::vector<std::string>{}, options.page.device_name);
      pairing_.set_page_scheme(options.tls_cert_file.empty() ? "http" : "https");
    } else {
      page_site_.emplace(asset_table(), options.page.stun_urls);
    }
  }
  if (options.mode == Mode::lan && !options.sharing) set_sharing(false);
  pairing_.set_metrics(&metrics_);
  sample_gauges();
  if (options.mode == Mode::public_rooms && !options.redis.empty()) {
    // Server::start has checked the address.
    if (auto address = parse_redis_url(options.redis)) {
      metrics_.redis_up.set(0);  // no new rooms until the store answers
      cluster_ = make_redis_cluster(
          io, *address, pairing_, std::string(view(new_id())), [this](const std::string& line) { log(line); },
          [this](bool up) { metrics_.redis_up.set(up ? 1 : 0); });
      // pairing_ gets a plain pointer while cluster_ keeps ownership, which is why abandon()
      // clears the pointer before it frees the cluster.
      pairing_.set_cluster(cluster_.get());
    }
  }
}

Hub::~Hub() {
  // Sessions hold connections, whose destructors still call back into the hub's members.
  sessions_.clear();
}

// Each 3 random bytes become four 6-bit indexes into the alphabet: 00 10 83 (hex) splits into 0,
// 1, 2, 3 and gives "ABCD". 15 bytes make 20 characters holding 120 random bits, with no padding.
Id Hub::new_id() {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  unsigned char bytes[15];
  random_bytes(bytes, sizeof bytes);
  Id id;
  std::size_t n = 0;
  for (std::size_t i = 0; i < sizeof bytes; i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int k = 18; k >= 0; k -= 6) id[n++] = alphabet[(v >> k) & 63];
  }
  return id;
}

// Returns null when the hub is stopping or the address is at its limit. Otherwise sessions_ shares
// ownership until forget().
std::shared_ptr<Session> Hub::open_session(const Peer& peer) {
  // A polling session needs no open connection, so sessions are counted on their own.
  auto& count = sessions_per_address_[peer.key];
  if (stopping_ || count >= options_.limits.connections_per_address) {
    // The lookup above created a zero entry for a new address; a refusal must not leave it behind.
    if (count == 0) sessions_per_address_.erase(peer.key);
    log("session from " + peer.address + " refused: too many sessions");
    return nullptr;
  }
  ++count;
  auto serial = next_serial_++;
  auto session = std::make_shared<Session>(*this, new_id(), peer, serial);
  // emplace fails if the id is already taken; a new id is then drawn under the same serial, and
  // the address stays counted once.
  while (!sessions_.emplace(session->sid(), session).second)
    session = std::make_shared<Session>(*this, new_id(), peer, serial);
  metrics_.sessions_opened.inc();
  log("session " + std::to_string(serial) + " opened from " + peer.address);
  return session;
}

std::shared_ptr<Session> Hub::find(std::string_view sid) const {
  auto it = sessions_.find(sid);
  return it == sessions_.end() ? nullptr : it->second;
}

// The caller must hold its own reference: the erase may drop the map's, and the session's key is
// read afterwards. A second call finds no sid and returns before the count could be lowered twice.
void Hub::forget(const Session& session) {
  if (!sessions_.erase(session.sid())) return;
  auto it = sessions_per_address_.find(session.address_key());
  if (it != sessions_per_address_.end() && --it->second == 0) sessions_per_address_.erase(it);
}

// Each true must be matched by one release_connection() with the same key. An empty key counts
// towards the total only, with no limit per address.
bool Hub::admit_connection(const std::string& key) {
  if (stopping_ || connections_ >= options_.limits.max_connections) return false;
  if (key.empty()) {
    ++connections_;
    return true;
  }
  auto& count = per_address_[key];
  if (count >= options_.limits.connections_per_address) {
    if (count == 0) per_address_.erase(key);
    return false;
  }
  ++count;
  ++connections_;
  return true;
}

// An unknown key changes neither counter. Entries go at zero, so the map holds only addresses with
// open connections.
void Hub::release_connection(const std::string& key) {
  if (key.empty()) {
    --connections_;
    return;
  }
  auto it = per_address_.find(key);
  if (it == per_address_.end()) return;
  --connections_;
  if (--it->second == 0) per_address_.erase(it);
}

// Links c in at the head without owning it, so c must call for remove() before it is destroyed.
void Hub::add(Closable* c) {
  c->next_ = open_;
  if (open_) open_->prev_ = c;
  open_ = c;
}

void Hub::remove(Closable* c) {
  if (c->prev_)
    c->prev_->next_ = c->next_;
  else if (open_ == c)
    open_ = c->next_;
  else
    return;  // never added
  if (c->next_) c->next_->prev_ = c->prev_;
  // Cleared links make a repeated remove() take the "never added" return above.
  c->prev_ = c->next_ = nullptr;
  if (stopping_ && !open_ && grace_) grace_->cancel();  // the last one is closed: no need to wait
}

void Hub::start_ticking() {
  if (cluster_ && !started_cluster_) {
    started_cluster_ = true;
    cluster_->start();
  }
  timer_->expires_after(tick_period_);
  timer_->async_wait([this](boost::system::error_code ec) {
    // cancel() cannot recall a handler that is already queued with success, so stopping_ is tested
    // as well.
    if (ec || stopping_) return;
    tick();
    start_ticking();
  });
}

void Hub::tick() {
  auto now = Clock::now();
  std::vector<std::shared_ptr<Session>> all;
  all.reserve(sessions_.size());
  // Iterates over a copy because forget() erases from sessions_, which would break a loop over the
  // map; the copies also keep the sessions alive during the pass.
  for (auto& [sid, session] : sessions_) all.push_back(session);
  for (auto& session : all) {
    // Closing one session may have closed a later one in the copy.
    if (session->closed()) continue;
    auto reason = session->check(now);
    if (!reason.empty()) session->close(reason, websocket::close_code::policy_violation);
  }
  pairing_.expire(now);
}

void Hub::set_sharing(bool sharing) {
  if (options_.mode != Mode::lan || sharing_ == sharing) return;
  sharing_ = sharing;
  pairing_.set_sharing(sharing);
  log(sharing ? "sharing" : "sharing stopped");
  if (sharing) return;
  // Raised only while these sessions close, so code reached from close() can tell the end of a
  // share from other closes.
  ending_share_ = true;
  std::vector<std::shared_ptr<Session>> all;
  for (auto& [sid, session] : sessions_) all.push_back(session);
  for (auto& session : all) session->close("sharing stopped", websocket::close_code::going_away);
  ending_share_ = false;
}

// stopping_ is set first so that nothing new gets in while the rest closes. Sessions go before the
// cluster, and connections last, with two seconds to finish before close_all() forces them.
void Hub::shutdown() {
  stopping_ = true;
  timer_->cancel();
  // No "peer-left" now: paired pages have their own link and do not need us any more.
  std::vector<std::shared_ptr<Session>> all;
  for (auto& [sid, session] : sessions_) all.push_back(session);
  for (auto& session : all) session->close("server stopping", websocket::close_code::going_away);
  if (cluster_) cluster_->shutdown();  // after the sessions' partings are queued
  // Collected first, since remove() clears next_ and would cut a walk of the live list short.
  std::vector<Closable*> open;
  for (Closable* c = open_; c; c = c->next_) open.push_back(c);
  for (auto* c : open) c->close_gracefully();
  if (!open_) return;
  grace_.emplace(io_, std::chrono::seconds(2));
  grace_->async_wait([this](boost::system::error_code) { close_all(); });
}

void Hub::close_all() {
  std::vector<Closable*> open;
  for (Closable* c = open_; c; c = c->next_) open.push_back(c);
  for (auto* c : open) c->force_close();
}

// Unlike shutdown(), this gives connections no grace period. It also destroys timer_, so
// start_ticking() must not be called afterwards.
void Hub::abandon() {
  stopping_ = true;
  std::vector<std::shared_ptr<Session>> all;
  for (auto& [sid, session] : sessions_) all.push_back(session);
  for (auto& session : all) session->close("server stopping", websocket::close_code::going_away);
  close_all();
  pairing_.set_cluster(nullptr);
  cluster_.reset();
  timer_.reset();
  grace_.reset();
}

}  // namespace dropwave::signal::detail
