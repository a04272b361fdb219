// TURN relay credentials in the shared-secret scheme that coturn's use-auth-secret speaks:
// username "<expiry unix time>:<tag>", credential base64(HMAC-SHA1(secret, username)).
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dropwave::signal {

struct TurnRelay {
  std::vector<std::string> urls;  // "turn:host:port?transport=udp", "turns:...", ...
  std::string secret;             // the relay's static-auth-secret; never logged
  // Lifetime of handed-out credentials. They are used within seconds of pairing, when the pages
  // allocate their relay addresses; coturn checks the expiry when an allocation is made and
  // keeps refreshing a live one, so a relayed session outlasts it. An hour leaves room for
  // clock skew between this server and the relay, while a leaked credential soon goes stale.
  std::uint32_t ttl_seconds = 3'600;

  bool enabled() const { return !urls.empty() && !secret.empty(); }
};

struct TurnCredentials {
  std::string username;
  std::string credential;
};

// 20-byte digests, as raw bytes.
std::string sha1(std::string_view message);
std::string hmac_sha1(std::string_view key, std::string_view message);

// Credentials valid until now_unix + ttl; `tag` names the holder in the relay's log.
TurnCredentials turn_credentials(const TurnRelay& relay, std::int64_t now_unix, std::string_view tag);

// The payload of the "ice-servers" event: {"iceServers":[{"urls":[...],"username","credential"}],"ttl"}.
boost::json::object ice_servers_payload(const TurnRelay& relay, std::int64_t now_unix, std::string_view tag);

}  // namespace dropwave::signal
