/*
 * Parses addresses and ranges from text, tests membership, and picks the client out of a proxy's
 * header. Parsed addresses and those being tested all pass through normalized(), so an IPv4 client
 * matches an IPv4 range even when its socket reports the mapped IPv6 form. parse_networks builds
 * the list that in_any and forwarded_client then search.
 */
#include "address_match.hpp"

#include <charconv>
#ifdef _WIN32
#include <cstring>
#include <ws2tcpip.h>
#endif

namespace dropwave::signal::detail {
namespace ip = boost::asio::ip;
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<ip::address> parse_address(std::string_view text) {
  text = trim(text);
  // Brackets come off as in "[::1]"; a port after them makes the text malformed.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() > 64) return std::nullopt;
  const std::string copy(text);
#ifdef _WIN32
  // Asio parses with WSAStringToAddress there, which also takes a port ("1.2.3.4:80") and short
  // forms; the system's inet_pton takes exactly what the POSIX one does.
  in_addr v4{};
  if (inet_pton(AF_INET, copy.c_str(), &v4) == 1) return ip::address_v4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, copy.c_str(), &v6) != 1) return std::nullopt;
  ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), &v6, bytes.size());
  return normalized(ip::address_v6(bytes));
#else
  boost::system::error_code ec;
  auto address = ip::make_address(copy, ec);
  if (ec) return std::nullopt;
  return normalized(address);
#endif
}

}  // namespace

ip::address normalized(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return address;
}

bool Network::contains(const ip::address& raw) const {
  auto address = normalized(raw);
  if (address.is_v4() != base.is_v4()) return false;
  auto check = [this](const auto& a, const auto& b) {
    unsigned bits = prefix;
    for (std::size_t i = 0; i < a.size() && bits > 0; ++i, bits = bits >= 8 ? bits - 8 : 0) {
      unsigned mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
      if ((a[i] & mask) != (b[i] & mask)) return false;
    }
    return true;
  };
  if (address.is_v4()) return check(address.to_v4().to_bytes(), base.to_v4().to_bytes());
  return check(address.to_v6().to_bytes(), base.to_v6().to_bytes());
}

std::optional<Network> parse_network(std::string_view text) {
  text = trim(text);
  auto slash = text.find('/');
  auto address = parse_address(text.substr(0, slash));
  if (!address) return std::nullopt;
  unsigned max = address->is_v4() ? 32 : 128;
  unsigned prefix = max;
  if (slash != std::string_view::npos) {
    auto digits = text.substr(slash + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    // from_chars stops at the first non-digit, so the end check is what rejects "/8x".
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || prefix > max)
      return std::nullopt;
  }
  return Network{*address, prefix};
}

// Blank items are skipped. On a malformed one, the entries before it are already in `out`.
std::string parse_networks(const std::vector<std::string>& texts, std::vector<Network>& out) {
  for (const auto& list : texts) {
    std::string_view rest = list;
    while (true) {
      auto comma = rest.find(',');
      auto item = trim(rest.substr(0, comma));
      if (item == "loopback") {
        out.push_back(*parse_network("127.0.0.0/8"));
        out.push_back(*parse_network("::1"));
      } else if (!item.empty()) {
        auto network = parse_network(item);
        if (!network) return std::string(item);
        out.push_back(*network);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return {};
}

bool in_any(const std::vector<Network>& networks, const ip::address& address) {
  for (const auto& n : networks)
    if (n.contains(address)) return true;
  return false;
}

ip::address forwarded_client(std::string_view header, const ip::address& proxy, const std::vector<Network>& trusted) {
  ip::address client = normalized(proxy);
  while (!trim(header).empty()) {
    auto comma = header.rfind(',');
    auto item = comma == std::string_view::npos ? header : header.substr(comma + 1);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(0, comma);
    auto address = parse_address(item);
    // Leaves `client` at the last hop that parsed, or at the proxy when none did. An empty item
    // between commas ends the walk too.
    if (!address) break;
    client = *address;
    if (!in_any(trusted, client)) break;
  }
  return client;
}

}  // namespace dropwave::signal::detail
