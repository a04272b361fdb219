#include "direct/local_addresses.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <boost/asio/ip/address.hpp>

#include <algorithm>

namespace dropwave::direct {

std::vector<std::string> local_addresses() {
  std::vector<std::string> out, loopback;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {"127.0.0.1"};
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || !(it->ifa_flags & IFF_UP)) continue;
    boost::asio::ip::address a;
    if (it->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      a = boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::copy_n(sin6->sin6_addr.s6_addr, 16, b.begin());
      auto v6 = boost::asio::ip::address_v6(b);
      // Link-local needs a scope the peer cannot know.
      if (v6.is_link_local() || v6.is_v4_mapped()) continue;
      a = v6;
    } else {
      continue;
    }
    auto text = a.to_string();
    auto& into = a.is_loopback() ? loopback : out;
    // Two interfaces can carry the same address; the first one found keeps its place.
    if (std::find(into.begin(), into.end(), text) == into.end()) into.push_back(text);
  }
  freeifaddrs(list);
  out.insert(out.end(), loopback.begin(), loopback.end());
  return out;
}

}  // namespace dropwave::direct
