// What the mDNS socket tells its users about the links it sends on and the
// datagrams it hands over: plain values, no sockets, so that the rules above
// the socket can be driven without one.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace dropwave::lan {

inline constexpr std::uint16_t kMdnsPort = 5353;
inline constexpr std::uint32_t kMdnsGroup = 0xE00000FB;  // 224.0.0.251

// One interface we send on, with its current IPv4 addresses.
struct Interface {
  std::uint32_t if_index = 0;
  std::vector<std::uint32_t> addresses;  // host byte order, sorted
  std::vector<std::uint32_t> netmasks;   // one per address
  bool loopback = false;
  bool operator==(const Interface&) const = default;
};

// What changed since the previous look at the interfaces.
struct InterfaceChange {
  bool appeared = false;            // an interface came (back) up or its addresses changed
  std::vector<std::uint32_t> gone;  // addresses that no interface holds any more
};

// How a datagram arrived, where the system tells (0 / false otherwise).
struct Arrival {
  std::uint32_t if_index = 0;
  bool unicast = false;  // sent to one of our addresses rather than the group
};

// An IPv4 sender or destination, host byte order.
struct Endpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// Builds the datagram for one interface (its addresses go into answers).
using DatagramBuilder = std::function<std::vector<std::uint8_t>(const Interface&)>;

}  // namespace dropwave::lan
