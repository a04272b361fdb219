// Address ranges given as settings (ADDR or ADDR/PREFIX), and the client address a trusted
// proxy reports in X-Forwarded-For.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dropwave::signal::detail {

struct Network {
  boost::asio::ip::address base;
  unsigned prefix = 0;
  bool contains(const boost::asio::ip::address& address) const;
};

// IPv4-mapped IPv6 addresses become plain IPv4, so that one range covers both spellings.
boost::asio::ip::address normalized(const boost::asio::ip::address& address);

// "ADDR" or "ADDR/PREFIX"; "loopback" for 127.0.0.0/8 and ::1. nullopt when malformed.
std::optional<Network> parse_network(std::string_view text);
// A comma list of the above into `out`; the first malformed entry, or an empty string.
std::string parse_networks(const std::vector<std::string>& texts, std::vector<Network>& out);

bool in_any(const std::vector<Network>& networks, const boost::asio::ip::address& address);

// The client a chain of trusted proxies reports: walking X-Forwarded-For from the right, the
// first address not itself trusted. Every entry trusted: the left-most. A malformed entry ends the
// walk at the nearest trusted hop, which is then what counts. `header` may join several headers
// with commas; `proxy` is the connection's own peer (trusted).
boost::asio::ip::address forwarded_client(std::string_view header, const boost::asio::ip::address& proxy,
                                          const std::vector<Network>& trusted);

}  // namespace dropwave::signal::detail
