// The host's own IPv4 address on the local network.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dropwave::lan {

struct Adapter {
  std::uint32_t if_index = 0;
  std::vector<std::uint32_t> ipv4_addresses;  // host byte order, in the system's order
};

// The first IPv4 address of the first adapter (in the given order) that
// carries a default route; "127.0.0.1" when there is none.
std::string select_local_ip(const std::vector<std::uint32_t>& default_route_if_indexes,
                            const std::vector<Adapter>& adapters);

// Reads the route table and the adapter list afresh on every call. Any
// failure answers "127.0.0.1".
std::string get_local_ip();

std::string format_ipv4(std::uint32_t address);

// The table readers behind get_local_ip; false when a table cannot be read.
bool read_default_route_interfaces(std::vector<std::uint32_t>& if_indexes);
bool read_adapters(std::vector<Adapter>& adapters);

// An IPv4 address of an interface that is up and running, for joining multicast groups
// and telling on-link senders from others.
struct LinkAddress {
  std::uint32_t if_index = 0;
  std::uint32_t address = 0;  // host byte order
  std::uint32_t netmask = 0;
  bool multicast = false;
  bool loopback = false;
};
std::vector<LinkAddress> read_link_addresses();  // empty when unreadable

// The addresses other devices may reach this one at: `announced` (what mDNS tells, when it is
// up) first, then every other address of an interface that is up, no loopback, no repeats.
std::vector<std::string> reachable_addresses(const std::string& announced, const std::vector<LinkAddress>& links);

}  // namespace dropwave::lan
