#include "dropwave/signal/turn.hpp"

#include "base64.hpp"

#include <boost/json/array.hpp>

#include <array>
#include <cstring>

namespace dropwave::signal {
namespace {

std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// FIPS 180-4: SHA-1 over one 64-byte block.
void sha1_block(std::array<std::uint32_t, 5>& h, const unsigned char* block) {
  std::uint32_t w[80];
  for (int i = 0; i < 16; ++i)
    w[i] = (std::uint32_t(block[4 * i]) << 24) | (std::uint32_t(block[4 * i + 1]) << 16) |
           (std::uint32_t(block[4 * i + 2]) << 8) | std::uint32_t(block[4 * i + 3]);
  for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  auto [a, b, c, d, e] = h;
  for (int i = 0; i < 80; ++i) {
    std::uint32_t f, k;
    if (i < 20) f = (b & c) | (~b & d), k = 0x5A827999;
    else if (i < 40) f = b ^ c ^ d, k = 0x6ED9EBA1;
    else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
    else f = b ^ c ^ d, k = 0xCA62C1D6;
    std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = t;
  }
  h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
}

}  // namespace

std::string sha1(std::string_view message) {
  std::array<std::uint32_t, 5> h{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  const auto* p = reinterpret_cast<const unsigned char*>(message.data());
  std::size_t n = message.size();
  for (; n >= 64; n -= 64, p += 64) sha1_block(h, p);
  // The tail, the 0x80 marker and the length in bits fill one or two more blocks.
  unsigned char tail[128] = {};
  std::memcpy(tail, p, n);
  tail[n] = 0x80;
  std::size_t blocks = n + 9 <= 64 ? 1 : 2;
  std::uint64_t bits = std::uint64_t(message.size()) * 8;
  for (int i = 0; i < 8; ++i) tail[blocks * 64 - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  for (std::size_t i = 0; i < blocks; ++i) sha1_block(h, tail + 64 * i);
  std::string out(20, '\0');
  for (int i = 0; i < 20; ++i) out[i] = static_cast<char>(h[i / 4] >> (24 - 8 * (i % 4)));
  return out;
}

// RFC 2104.
std::string hmac_sha1(std::string_view key, std::string_view message) {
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
