#include "lan/local_ip.hpp"

#include <gtest/gtest.h>

namespace dropwave::lan {
namespace {

constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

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
      {"two addresses on one adapter: the first listed", {4}, {{4, {ip(172, 16, 0, 9), ip(172, 16, 0, 10)}}}, "172.16.0.9"},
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

TEST(LocalIp, FormatsWithoutPadding) {
  EXPECT_EQ(format_ipv4(ip(10, 0, 0, 5)), "10.0.0.5");
  EXPECT_EQ(format_ipv4(ip(255, 255, 255, 255)), "255.255.255.255");
  EXPECT_EQ(format_ipv4(0), "0.0.0.0");
}

TEST(LocalIp, ReadsThisMachine) {
  // Whatever the machine has, the answer is one dotted-decimal address.
  const std::string ip_text = get_local_ip();
  int dots = 0;
  for (char c : ip_text) {
    ASSERT_TRUE(c == '.' || (c >= '0' && c <= '9')) << ip_text;
    dots += c == '.';
  }
  EXPECT_EQ(dots, 3) << ip_text;
}

}  // namespace
}  // namespace dropwave::lan
