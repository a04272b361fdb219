#include "lan/local_ip.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>

namespace dropwave::lan {
namespace {

// Unsigned parameters keep a first byte of 128 or more from overflowing a signed shift; ip(10, 8,
// 0, 2) is 0x0A080002.
constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

// One row of the selection table; what is printed when the row fails.
struct SelectionCase {
  const char* what;
  std::vector<std::uint32_t> routes;
  std::vector<Adapter> adapters;
  const char* expected;
};

TEST(LocalIp, SelectionRule) {
  const SelectionCase cases[] = {
      {"two adapters with default routes: the one listed first wins, whatever the metric",
       {7, 3},
       {{3, {ip(192, 168, 1, 20)}}, {7, {ip(192, 168, 1, 21)}}},
       "192.168.1.20"},
      {"a VPN listed before the physical adapter",
       {3, 12},
       {{12, {ip(10, 8, 0, 2)}}, {3, {ip(192, 168, 1, 20)}}},
       "10.8.0.2"},
      {"two addresses on one adapter: the first listed",
       {4},
       {{4, {ip(172, 16, 0, 9), ip(172, 16, 0, 10)}}},
       "172.16.0.9"},
      {"an address without a default route is never chosen", {9}, {{2, {ip(192, 168, 5, 5)}}}, "127.0.0.1"},
      {"no default route at all", {}, {{1, {ip(127, 0, 0, 1)}}, {2, {ip(192, 168, 1, 20)}}}, "127.0.0.1"},
      {"the adapter with the route has no IPv4 address; the next one does",
       {5, 6},
       {{5, {}}, {6, {ip(10, 1, 2, 3)}}},
       "10.1.2.3"},
      {"a repeated route index does no harm", {2, 2}, {{1, {ip(10, 0, 0, 1)}}, {2, {ip(10, 0, 0, 5)}}}, "10.0.0.5"},
      {"no adapters", {1}, {}, "127.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(select_local_ip(c.routes, c.adapters), c.expected) << c.what;
}

TEST(LocalIp, ReachableAddressesPutTheAnnouncedOneFirst) {
  const std::vector<LinkAddress> links{
      {1, ip(127, 0, 0, 1), 0xff000000, false, true},
      {2, ip(172, 17, 0, 1), 0xffff0000, true, false},
      {3, ip(192, 168, 1, 20), 0xffffff00, true, false},
      {3, ip(192, 168, 1, 20), 0xffffff00, true, false},  // listed twice (two labels of one address)
      {4, ip(127, 0, 1, 1), 0xff000000, false, false},
  };
  EXPECT_EQ(reachable_addresses("192.168.1.20", links), (std::vector<std::string>{"192.168.1.20", "172.17.0.1"}));
  // Nothing announced (no default route): every address, in the system's order.
  EXPECT_EQ(reachable_addresses("127.0.0.1", links), (std::vector<std::string>{"172.17.0.1", "192.168.1.20"}));
  EXPECT_TRUE(reachable_addresses("127.0.0.1", {links[0]}).empty());
}

TEST(LocalIp, FormatsWithoutPadding) {
  EXPECT_EQ(format_ipv4(ip(10, 0, 0, 5)), "10.0.0.5");
  // All bits set: each byte must be masked off from those above it.
  EXPECT_EQ(format_ipv4(ip(255, 255, 255, 255)), "255.255.255.255");
  EXPECT_EQ(format_ipv4(0), "0.0.0.0");
}

// The table readers of the platform built for (Linux's, or the IP Helper ones in a Windows
// build) on the machine that runs the test.
TEST(LocalIp, ReadsThisMachine) {
  // Whatever the machine has, the answer is one dotted-decimal address.
  const std::string ip_text = get_local_ip();
  int dots = 0;
  for (char c : ip_text) {
    ASSERT_TRUE(c == '.' || (c >= '0' && c <= '9')) << ip_text;
    dots += c == '.';
  }
  EXPECT_EQ(dots, 3) << ip_text;

  std::vector<std::uint32_t> routes;
  std::vector<Adapter> adapters;
  ASSERT_TRUE(read_default_route_interfaces(routes));
  ASSERT_TRUE(read_adapters(adapters));
  std::set<std::uint32_t> indexes;
  bool loopback_listed = false;
  for (const auto& a : adapters) {
    EXPECT_NE(a.if_index, 0u);
    EXPECT_TRUE(indexes.insert(a.if_index).second) << "adapter " << a.if_index << " listed twice";
    for (auto address : a.ipv4_addresses) loopback_listed |= address == ip(127, 0, 0, 1);
  }
  EXPECT_TRUE(loopback_listed) << "no adapter carries 127.0.0.1";
  for (auto index : routes) EXPECT_TRUE(indexes.count(index)) << "default route on unlisted interface " << index;

  const auto links = read_link_addresses();
  EXPECT_TRUE(std::any_of(links.begin(), links.end(), [](const LinkAddress& l) {
    return l.address == ip(127, 0, 0, 1) && l.netmask == ip(255, 0, 0, 0) && l.loopback;
  })) << "loopback link 127.0.0.1/8 missing";

  // What the system's own tools give for this machine, where the test command looked it up
  // (scripts/windows-check: the Windows readers under Wine against Linux's view of the tables).
  if (const char* expected = std::getenv("DROPWAVE_EXPECT_LOCAL_IP")) {
    EXPECT_EQ(ip_text, expected);
  }
  if (const char* expected = std::getenv("DROPWAVE_EXPECT_DEFAULT_ROUTE_INDEX")) {
    const auto index = static_cast<std::uint32_t>(std::stoul(expected));
    EXPECT_TRUE(std::find(routes.begin(), routes.end(), index) != routes.end())
        << "no default route on interface " << index;
  }
}

}  // namespace
}  // namespace dropwave::lan
