// The server's moving parts, all driven from one io_context thread: nothing here is locked.
#pragma once

#include "dropwave/signal/engineio.hpp"
#include "dropwave/signal/options.hpp"
#include "address_match.hpp"
#include "metrics.hpp"
#include "page_site.hpp"
#include "pairing.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dropwave::signal::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Session ids: 20 base64url characters, kept inline (an idle connection should cost little).
using Id = std::array<char, 20>;
inline std::string_view view(const Id& id) { return {id.data(), id.size()}; }

class Hub;
class HttpConnection;
class WsConnection;

// Anything holding a socket, so that stopping the server can close it. The hub links them
// in a list through these pointers: no allocation per connection.
class Closable {
 public:
  virtual ~Closable() = default;
  virtual void force_close() = 0;
  // The server is stopping: finish what is on its way out, then close.
  virtual void close_gracefully() { force_close(); }

 private:
  friend class Hub;
  Closable* prev_ = nullptr;
  Closable* next_ = nullptr;
};

// One TCP connection's place in the per-address count, given back on destruction.
class AddressSlot {
 public:
  AddressSlot() = default;
  AddressSlot(Hub* hub, std::string key) : hub_(hub), key_(std::move(key)) {}
  AddressSlot(AddressSlot&& other) noexcept : hub_(other.hub_), key_(std::move(other.key_)) { other.hub_ = nullptr; }
  AddressSlot& operator=(AddressSlot&&) = delete;
  ~AddressSlot();
  const std::string& key() const { return key_; }

 private:
  Hub* hub_ = nullptr;
  std::string key_;
};

// Where a TCP peer comes from: its address text, the key limits count it under, loopback or not.
struct Peer {
  std::string address;
  std::string key;
  std::string origin;  // of the request that opened the session
  std::string host;    // its Host header
  std::string local;   // the server's address and port the client reached ("192.168.1.5:3004")
  bool loopback = false;
  bool via_proxy = false;  // a trusted proxy: each request names the client in X-Forwarded-For
};

// One Engine.IO session with its Socket.IO connection on "/".
class Session : public std::enable_shared_from_this<Session>, public Member {
 public:
  Session(Hub& hub, const Id& sid, Peer peer, std::uint64_t serial);

  // Member
  std::string_view id() const override { return sio_connected_ ? view(sio_sid_) : std::string_view{}; }
  const std::string& address_key() const override { return key_; }
  bool loopback() const override { return loopback_; }
  std::string_view origin() const override { return origin_; }
  std::string_view host() const override { return host_; }
  std::string_view local_authority() const override { return local_; }
  std::string_view address() const override { return address_; }
  std::uint64_t serial() const override { return serial_; }
  void emit(std::string_view event) override;
  void emit(std::string_view event, const boost::json::value& payload) override;

  std::string_view sid() const { return view(sid_); }
  bool closed() const { return closed_; }
  bool refused() const { return refused_; }  // closed for bad input
  bool on_websocket() const { return ws_ != nullptr; }
  bool polling_busy() const { return pending_get_ != nullptr; }
  bool posting() const { return posting_; }
  void set_posting(bool on) { posting_ = on; }
  bool probing() const { return probe_ != nullptr; }

  // Polling transport.
  void poll(const std::shared_ptr<HttpConnection>& get);  // takes or answers a GET
  void poll_lost(const HttpConnection* get);              // the held GET's connection went away
  bool take_packets(std::size_t count);                   // packet rate; false: over the limit
  void on_packet(const engineio::Packet& packet);

  // WebSocket transport: a session born on a WebSocket, or a probe for the upgrade.
  void attach_websocket(const std::shared_ptr<WsConnection>& ws);
  void attach_probe(const std::shared_ptr<WsConnection>& ws);
  void on_ws_packet(const WsConnection* from, const engineio::Packet& packet);
  void on_ws_lost(const WsConnection* from, std::string_view reason);

  // Timers, driven by the hub's tick; returns a reason to close, or an empty view.
  std::string_view check(Clock::time_point now);

  void close(std::string_view reason, std::uint16_t ws_code);

 private:
  void send(std::string packet_text);
  void flush_poll();
  void on_message(std::string_view data);
  void finish_upgrade();

  Hub& hub_;
  Id sid_;
  Id sio_sid_{};
  std::string key_;  // the address as limits count it
  std::string address_;
  std::string origin_;
  std::string host_;
  std::string local_;
  bool loopback_;
  std::uint64_t serial_;
  bool closed_ = false;
  bool refused_ = false;
  bool posting_ = false;  // a POST body is on its way
  bool sio_connected_ = false;
  bool probed_ = false;  // the probe answered "3probe"; polling now only gets noops
  bool awaiting_pong_ = false;
  bool ping_seen_ = false;  // the awaited ping has reached the client
  std::shared_ptr<HttpConnection> pending_get_;
  std::shared_ptr<WsConnection> ws_;
  std::shared_ptr<WsConnection> probe_;
  std::vector<std::string> outbox_;  // polling only
  std::size_t outbox_bytes_ = 0;
  Clock::time_point opened_;
  Clock::time_point next_ping_;
  Clock::time_point pong_deadline_;
  Clock::time_point upgrade_deadline_;
  Clock::time_point tokens_at_;
  double tokens_;
};

class Hub {
 public:
  Hub(asio::io_context& io, const Options& options);
  ~Hub();

  asio::io_context& io() { return io_; }
  const Limits& limits() const { return options_.limits; }
  Mode mode() const { return options_.mode; }
  Pairing& pairing() { return pairing_; }
  Registry& registry() { return registry_; }
  ServerMetrics& metrics() { return metrics_; }
  const std::string& config_error() const { return config_error_; }
  bool trusted_proxy(const asio::ip::address& address) const { return in_any(trusted_proxies_, address); }
  const std::vector<Network>& trusted_proxies() const { return trusted_proxies_; }
  bool metrics_allowed(const asio::ip::address& address) const { return in_any(metrics_allow_, address); }
  // /healthz: whether the server can take new sessions, and a short text saying so.
  bool healthy(std::string& text) const;
  Cluster* cluster() { return cluster_.get(); }
  // The page and its settings, when served.
  const PageSite* page_site() const { return page_site_ ? &*page_site_ : nullptr; }
  bool stopping() const { return stopping_; }
  // lan: whether the device shares (see Server::set_sharing).
  bool sharing() const { return sharing_; }
  void set_sharing(bool sharing);
  // Whether a session that ends tells its partner: not while the server stops or sharing ends,
  // as paired pages have their own link and do not need us any more.
  bool tells_partners() const { return !stopping_ && !ending_share_; }
  void log(const std::string& line) const {
    if (options_.log) options_.log(line);
  }

  Id new_id();
  // nullptr when the peer's address already holds as many sessions as it may.
  std::shared_ptr<Session> open_session(const Peer& peer);
  std::shared_ptr<Session> find(std::string_view sid) const;
  void forget(const Session& session);

  // Per-address and total TCP connection counts; an empty key counts in the total only.
  bool admit_connection(const std::string& key);
  void release_connection(const std::string& key);

  void add(Closable* c);
  void remove(Closable* c);

  void start_ticking();
  // Closes every session with the protocol's close and every socket once its last bytes are out
  // (within a grace time); the io_context then runs out of work.
  void shutdown();
  // After the io_context stopped: closes whatever is left and drops the timers, so that nothing
  // pending touches the hub once the io_context is gone.
  void abandon();

 private:
  void tick();
  void close_all();
  void sample_gauges();

  asio::io_context& io_;
  Options options_;
  Registry registry_;
  ServerMetrics metrics_{registry_};
  std::vector<Network> trusted_proxies_;
  std::vector<Network> metrics_allow_;
  std::string config_error_;
  std::optional<PageSite> page_site_;
  Pairing pairing_;
  std::unique_ptr<Cluster> cluster_;  // after pairing_, which it calls: it goes first
  std::optional<asio::steady_timer> timer_;
  std::optional<asio::steady_timer> grace_;
  Clock::duration tick_period_;
  std::unordered_map<std::string_view, std::shared_ptr<Session>> sessions_;  // keys view the sessions' own ids
  std::unordered_map<std::string, std::uint32_t> per_address_;
  std::unordered_map<std::string, std::uint32_t> sessions_per_address_;
  std::uint32_t connections_ = 0;
  Closable* open_ = nullptr;  // head of the list of open connections
  std::uint64_t next_serial_ = 1;
  bool stopping_ = false;
  bool sharing_ = true;
  bool ending_share_ = false;
  bool started_cluster_ = false;
};

Peer describe_peer(const tcp::endpoint& endpoint);
// "ADDRESS:PORT", an IPv6 address in brackets, an IPv4-mapped one as IPv4: as a URL names it.
std::string authority_of(const tcp::endpoint& endpoint);
void start_http(Hub& hub, tcp::socket socket, Peer peer, AddressSlot slot);

}  // namespace dropwave::signal::detail
