/*
 * Finds the host's IPv4 addresses from the system's route and interface tables. The selection
 * logic is plain functions over vectors, while the readers that fill those vectors exist twice,
 * once over the Windows IP Helper API and once over /proc/net/route and getifaddrs. get_local_ip
 * joins the route and adapter readers to select_local_ip, matching the two tables by interface
 * index. read_link_addresses supplies the separate list that reachable_addresses filters.
 * Addresses are turned into host byte order as they are read, which format_ipv4 and the loopback
 * test depend on.
 */
#include "lan/local_ip.hpp"

#include <algorithm>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#else
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <fstream>
#include <sstream>
#endif

namespace dropwave::lan {

std::string format_ipv4(std::uint32_t a) {
  return std::to_string(a >> 24) + '.' + std::to_string((a >> 16) & 0xFF) + '.' + std::to_string((a >> 8) & 0xFF) +
         '.' + std::to_string(a & 0xFF);
}

// The route indexes serve only as a set: with routes {7, 3} and adapters listed as 3, 7, adapter 3
// wins. A matching adapter without an IPv4 address is passed over and the search goes on.
std::string select_local_ip(const std::vector<std::uint32_t>& default_route_if_indexes,
                            const std::vector<Adapter>& adapters) {
  for (const auto& adapter : adapters) {
    if (std::find(default_route_if_indexes.begin(), default_route_if_indexes.end(), adapter.if_index) ==
        default_route_if_indexes.end())
      continue;
    if (!adapter.ipv4_addresses.empty()) return format_ipv4(adapter.ipv4_addresses.front());
  }
  return "127.0.0.1";
}

// The announced address only affects the order. If no usable link carries it, it is not added to
// the result.
std::vector<std::string> reachable_addresses(const std::string& announced, const std::vector<LinkAddress>& links) {
  std::vector<std::string> out;
  for (const auto& l : links) {
    // 127.0.0.0/8 counts as loopback whichever interface carries it.
    if (l.loopback || (l.address >> 24) == 127) continue;
    std::string text = format_ipv4(l.address);
    // Comes before the insertion, so the announced address is put in front at most once and the
    // others keep the order of the links.
    if (std::find(out.begin(), out.end(), text) != out.end()) continue;
    if (text == announced)
      out.insert(out.begin(), std::move(text));
    else
      out.push_back(std::move(text));
  }
  return out;
}

std::string get_local_ip() {
  try {
    std::vector<std::uint32_t> routes;
    std::vector<Adapter> adapters;
    if (!read_default_route_interfaces(routes) || !read_adapters(adapters)) return "127.0.0.1";
    return select_local_ip(routes, adapters);
  } catch (...) {  // out of memory for the tables: the fallback, as for any failure
    return "127.0.0.1";
  }
}

#ifdef _WIN32

namespace {

// GetAdaptersAddresses for IPv4 into a buffer grown to the size the system asks for.
bool read_adapter_table(std::vector<unsigned char>& buffer) {
  buffer.resize(16 * 1024);
  // Loops because the table can grow between the call that reports the size and the next one.
  // Errors other than a short buffer end the loop with false.
  for (;;) {
    ULONG size = static_cast<ULONG>(buffer.size());
    ULONG rc = GetAdaptersAddresses(AF_INET, 0, nullptr, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()), &size);
    if (rc == ERROR_BUFFER_OVERFLOW) {
      buffer.resize(size);
      continue;
    }
    return rc == NO_ERROR;
  }
}

// Has to be checked before ipv4_of, which casts the address without looking at its family.
bool is_ipv4(const SOCKET_ADDRESS& a) { return a.lpSockaddr && a.lpSockaddr->sa_family == AF_INET; }
std::uint32_t ipv4_of(const SOCKET_ADDRESS& a) {
  return ntohl(reinterpret_cast<const sockaddr_in*>(a.lpSockaddr)->sin_addr.s_addr);
}

}  // namespace

bool read_default_route_interfaces(std::vector<std::uint32_t>& if_indexes) {
  // Starts with room for a single row; a larger table makes the call fail and store the size it
  // needs in size.
  std::vector<unsigned char> buffer(sizeof(MIB_IPFORWARDTABLE));
  for (;;) {
    ULONG size = static_cast<ULONG>(buffer.size());
    DWORD rc = GetIpForwardTable(reinterpret_cast<PMIB_IPFORWARDTABLE>(buffer.data()), &size, FALSE);
    if (rc == ERROR_INSUFFICIENT_BUFFER) {
      buffer.resize(size);
      continue;
    }
    if (rc != NO_ERROR) return false;
    break;
  }
  auto table = reinterpret_cast<const MIB_IPFORWARDTABLE*>(buffer.data());
  // Destination 0 marks a default route. Several such routes may name the same interface, and the
  // repeats are kept because select_local_ip only searches the list.
  for (DWORD i = 0; i < table->dwNumEntries; ++i)
    if (table->table[i].dwForwardDest == 0) if_indexes.push_back(table->table[i].dwForwardIfIndex);
  return true;
}

bool read_adapters(std::vector<Adapter>& adapters) {
  // Owns the whole linked list: the entries and the addresses they point to lie inside this
  // buffer, so it must outlive the walk.
  std::vector<unsigned char> buffer;
  if (!read_adapter_table(buffer)) return false;
  for (auto a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    Adapter adapter;
    adapter.if_index = a->IfIndex;
    for (auto u = a->FirstUnicastAddress; u; u = u->Next)
      if (is_ipv4(u->Address)) adapter.ipv4_addresses.push_back(ipv4_of(u->Address));
    // Added even when it has no IPv4 address, since select_local_ip skips empty ones.
    adapters.push_back(std::move(adapter));
  }
  return true;
}

std::vector<LinkAddress> read_link_addresses() {
  std::vector<LinkAddress> out;
  std::vector<unsigned char> buffer;
  if (!read_adapter_table(buffer)) return out;
  for (auto a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    for (auto u = a->FirstUnicastAddress; u; u = u->Next) {
      if (!is_ipv4(u->Address)) continue;
      // Capped so that 32 - prefix below cannot wrap around.
      const unsigned prefix = std::min<unsigned>(u->OnLinkPrefixLength, 32);
      // A prefix of 24 gives ~0 << 8 = 0xFFFFFF00. Prefix 0 is handled apart because shifting a
      // 32-bit value by 32 is undefined. The Windows flag says that multicast is missing, hence
      // the == 0.
      out.push_back(LinkAddress{a->IfIndex, ipv4_of(u->Address), prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix),
                                (a->Flags & IP_ADAPTER_NO_MULTICAST) == 0, a->IfType == IF_TYPE_SOFTWARE_LOOPBACK});
    }
  }
  return out;
}

#else

// /proc/net/route lists the kernel's IPv4 main table, one route a line, with
// the destination in hex.
bool read_default_route_interfaces(std::vector<std::uint32_t>& if_indexes) {
  std::ifstream in("/proc/net/route");
  if (!in) return false;
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, destination;
    if (!(fields >> iface >> destination)) continue;
    // All zeros read the same in either byte order, so the hex text can be compared without
    // converting it.
    if (destination != "00000000") continue;
    // An index of 0 means the name no longer resolves, for instance when the interface went away
    // after the file was read.
    if (unsigned index = if_nametoindex(iface.c_str()); index != 0) if_indexes.push_back(index);
  }
  return true;
}

bool read_adapters(std::vector<Adapter>& adapters) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_name) continue;
    const std::uint32_t index = if_nametoindex(i->ifa_name);
    if (index == 0) continue;
    // getifaddrs gives one entry per address, so an interface can turn up several times. Entries
    // are gathered by index, and the adapters keep the order of first appearance that
    // select_local_ip goes by.
    auto it = std::find_if(adapters.begin(), adapters.end(), [&](const Adapter& a) { return a.if_index == index; });
    if (it == adapters.end()) {
      adapters.push_back(Adapter{index, {}});
      // push_back may move the vector's storage, so the iterator is taken anew.
      it = adapters.end() - 1;
    }
    // Entries of other families still create the adapter above but add no address to it.
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
      it->ipv4_addresses.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
  }
  // The values were copied out, so nothing in adapters points into the freed list.
  freeifaddrs(list);
  return true;
}

std::vector<LinkAddress> read_link_addresses() {
  std::vector<LinkAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // A link without carrier (cable out, Wi-Fi gone) counts as down.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_RUNNING))
      continue;
    LinkAddress l;
    l.if_index = if_nametoindex(i->ifa_name);
    l.address = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    // Without a mask from the system, netmask keeps its default of 0.
    if (i->ifa_netmask) l.netmask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    l.multicast = (i->ifa_flags & IFF_MULTICAST) != 0;
    l.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    out.push_back(l);
  }
  freeifaddrs(list);
  return out;
}

#endif

}  // namespace dropwave::lan
