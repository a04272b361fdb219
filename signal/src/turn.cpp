/*
 * Makes short-lived TURN credentials that a relay holding the same secret can check by itself: the
 * user name carries its expiry time, and the password is the Base64 HMAC-SHA1 of that name.
 * ice_servers_payload wraps them with the relay's URLs in the iceServers form WebRTC takes.
 */
#include "dropwave/signal/turn.hpp"

#include "base64.hpp"

#include <boost/beast/core/detail/sha1.hpp>
#include <boost/json/array.hpp>

namespace dropwave::signal {

// Beast's SHA-1, which the WebSocket handshake uses too.
std::string sha1(std::string_view message) {
  namespace sha = boost::beast::detail;
  sha::sha1_context ctx;
  sha::init(ctx);
  sha::update(ctx, message.data(), message.size());
  std::string out(sha::sha1_context::digest_size, '\0');
  sha::finish(ctx, out.data());
  return out;
}

// RFC 2104.
std::string hmac_sha1(std::string_view key, std::string_view message) {
  // A key longer than SHA-1's 64-byte block is replaced by its hash, then padded with zeros: a
  // 100-byte key becomes 20 bytes of digest and 44 zeros.
  std::string k = key.size() > 64 ? sha1(key) : std::string(key);
  k.resize(64, '\0');
  std::string inner(64, '\0'), outer(64, '\0');
  for (int i = 0; i < 64; ++i) {
    inner[i] = static_cast<char>(k[i] ^ 0x36);
    outer[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  inner.append(message);
  outer += sha1(inner);
  return sha1(outer);
}

TurnCredentials turn_credentials(const TurnRelay& relay, std::int64_t now_unix, std::string_view tag) {
  TurnCredentials c;
  // At 1700000000, with a ttl of 3600 and the tag "ab", the name is "1700003600:ab". It must be
  // complete before the HMAC below is taken over it.
  c.username = std::to_string(now_unix + relay.ttl_seconds);
  c.username += ':';
  c.username += tag;
  c.credential = base64::encode(hmac_sha1(relay.secret, c.username));
  return c;
}

boost::json::object ice_servers_payload(const TurnRelay& relay, std::int64_t now_unix, std::string_view tag) {
  auto c = turn_credentials(relay, now_unix, tag);
  boost::json::array urls;
  for (const auto& url : relay.urls) urls.emplace_back(url);
  boost::json::object server;
  server["urls"] = std::move(urls);
  server["username"] = std::move(c.username);
  server["credential"] = std::move(c.credential);
  boost::json::object payload;
  payload["iceServers"] = boost::json::array{std::move(server)};
  payload["ttl"] = relay.ttl_seconds;
  return payload;
}

}  // namespace dropwave::signal
