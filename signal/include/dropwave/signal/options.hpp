// The signaling server's settings: plain values, what the command line and the environment fill in.
#pragma once

#include "dropwave/signal/turn.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace dropwave::signal {

enum class Mode { public_rooms, lan };

// Every input is bounded; the defaults are what we run the public service with.
struct Limits {
  std::size_t max_payload = 100'000;  // bytes of one message or polling body (advertised as maxPayload)
  std::uint32_t ping_interval_ms = 25'000;
  std::uint32_t ping_timeout_ms = 20'000;
  std::uint32_t packets_per_second = 50;        // per connection; bursts up to twice that
  std::uint32_t connections_per_address = 50;   // TCP connections, and sessions too; IPv6 counts per /64
  std::uint32_t max_connections = 100'000;      // TCP connections in total
  std::uint32_t handshake_timeout_ms = 10'000;  // request headers, and the socket.io connect after the open
  std::uint32_t upgrade_timeout_ms = 10'000;    // from the WebSocket probe to the upgrade packet
  std::uint32_t idle_timeout_ms = 60'000;       // an HTTP connection between requests
  // Failed joins (unknown or malformed codes) a minute. Past a limit, joins are slowed, never
  // refused: each waits until its address, network and the server may fail once more.
  std::uint32_t failed_joins_per_minute = 10;   // per address
  std::uint32_t failed_joins_per_network = 30;  // per IPv4 /24 or IPv6 /48
  std::uint32_t failed_joins_total = 600;       // server-wide
  std::uint32_t code_lifetime_ms = 900'000;     // an unjoined room code ends after this
};

// lan: who may take the sharer's seat. With a secret, only a loopback client whose Socket.IO
// connect carries it as auth {"seat": SECRET} shares, and a connection whose Origin header is
// present and not page_origin is refused outright. Without one, the first loopback client shares.
struct LanSeat {
  std::string secret;
  std::string page_origin = "dropwave://app";
};

// The browser page at / of the server's origin, beside the socket.io endpoint, with its settings
// at /page-config.json (docs/browser-page.md). Off unless asked for; a build without the page
// files refuses it.
struct PageServing {
  bool enabled = false;
  // STUN servers (stun: or stuns: URLs) the settings hand pages; relays come per session.
  // lan: none, whatever this says.
  std::vector<std::string> stun_urls;
  // lan: the sharing device's name, which the settings tell pages.
  std::string device_name;
};

struct Options {
  Mode mode = Mode::public_rooms;
  std::string bind = "127.0.0.1";
  std::uint16_t port = 0;
  Limits limits;
  LanSeat lan_seat;
  // lan: whether the device shares; see Server::set_sharing.
  bool sharing = true;
  PageServing page;
  TurnRelay turn;  // public: relay credentials handed to both members of each pair, when enabled
  // Proxies (ADDR or ADDR/PREFIX, each entry may be a comma list) whose connections carry the
  // client's address in X-Forwarded-For: for them that address counts for limits and logs, and
  // the per-address connection limit does not apply to the proxy itself.
  std::vector<std::string> trusted_proxies;
  // Client addresses /metrics is served to ("loopback": 127.0.0.0/8 and ::1); empty: nobody.
  std::vector<std::string> metrics_allow{"loopback"};
  // Serve https and wss with this PEM certificate chain and key (both files, or neither).
  std::string tls_cert_file;
  std::string tls_key_file;
  // public: redis://[[user]:password@]host[:port][/db] of the store that nodes of one service share;
  // empty for a node on its own.
  std::string redis;
  // One line per connection and room event; never called with a live room code.
  // Empty: no log. Called on the server's own thread, so it must not block: hand the line
  // to a queue and write it elsewhere.
  std::function<void(std::string_view)> log;
};

}  // namespace dropwave::signal
