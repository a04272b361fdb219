/*
 * Tests address ranges, the choice of the client address from a forwarding header, and the text
 * form of metrics. The first two belong together: the list that parse_networks fills is what
 * forwarded_client uses to decide which hops to skip.
 */
#include "address_match.hpp"
#include "metrics.hpp"

#include <gtest/gtest.h>

using namespace dropwave::signal::detail;
namespace ip = boost::asio::ip;

TEST(Networks, RangesMatchByPrefixAndAcrossTheMappedSpelling) {
  struct Case {
    const char* network;
    const char* address;
    bool inside;
  };
  const Case cases[] = {
      {"10.1.0.0/16", "10.1.255.7", true},       {"10.1.0.0/16", "10.2.0.1", false},
      {"192.0.2.128/25", "192.0.2.200", true},   {"192.0.2.128/25", "192.0.2.127", false},
      {"203.0.113.7", "203.0.113.7", true},      {"203.0.113.7", "203.0.113.8", false},
      {"0.0.0.0/0", "198.51.100.1", true},       {"0.0.0.0/0", "::1", false},
      {"2001:db8::/32", "2001:db8:ff::1", true}, {"2001:db8::/33", "2001:db8:8000::1", false},
      {"127.0.0.1", "::ffff:127.0.0.1", true},   {"[::1]", "::1", true},
  };
  for (const auto& c : cases) {
    auto network = parse_network(c.network);
    ASSERT_TRUE(network) << c.network;
    EXPECT_EQ(network->contains(ip::make_address(c.address)), c.inside) << c.network << " " << c.address;
  }
  for (const char* bad : {"", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/8x", "example.org", "10.0.0.256"})
    EXPECT_FALSE(parse_network(bad)) << bad;
  std::vector<Network> list;
  EXPECT_EQ(parse_networks({"loopback, 10.0.0.0/8", "192.0.2.1"}, list), "");
  // "loopback" stands for two networks, which with the two written out makes four.
  EXPECT_EQ(list.size(), 4u);
  EXPECT_EQ(parse_networks({"10.0.0.0/8,nonsense"}, list), "nonsense");
}

TEST(Networks, ForwardedClientIsTheRightMostUntrustedEntry) {
  std::vector<Network> trusted;
  ASSERT_EQ(parse_networks({"127.0.0.1,10.0.0.0/8"}, trusted), "");
  const auto proxy = ip::make_address("127.0.0.1");
  struct Case {
    const char* header;
    const char* client;
  };
  // Read from the right, starting at the proxy: trusted hops are passed over, and the first
  // untrusted address is the client. An entry that cannot be parsed stops the walk at the last hop
  // reached.
  const Case cases[] = {
      {"", "127.0.0.1"},  // no header: the proxy itself
      {"203.0.113.7", "203.0.113.7"},
      {"192.0.2.1, 203.0.113.7", "203.0.113.7"},            // a left-most entry the client wrote is not believed
      {"192.0.2.1, 203.0.113.7, 10.1.1.1", "203.0.113.7"},  // trusted hops are skipped
      {"10.2.2.2,10.1.1.1", "10.2.2.2"},                    // every entry trusted: the left-most
      {"203.0.113.7, junk, 10.1.1.1", "10.1.1.1"},          // a malformed entry: the nearest trusted hop
      {"203.0.113.7, junk", "127.0.0.1"},
      {"[2001:db8::5]", "2001:db8::5"},
      {"::ffff:198.51.100.9", "198.51.100.9"},
      {"203.0.113.7:4711", "127.0.0.1"},   // ports are not accepted
      {"203.0.113.7, 10.1", "127.0.0.1"},  // nor short forms, on any platform
  };
  for (const auto& c : cases)
    EXPECT_EQ(forwarded_client(c.header, proxy, trusted).to_string(), c.client) << "\"" << c.header << "\"";
}

TEST(Metrics, ExpositionGroupsFamiliesAndLeavesAbsentSeriesOut) {
  Registry r;
  auto& hits = r.counter("demo_hits_total", "Hits,\nby kind \\ path.", "kind=\"a\"");
  // The same name with another label joins the first family, whose help text stays in force.
  auto& other = r.counter("demo_hits_total", "", "kind=\"b\"");
  auto& up = r.gauge("demo_up", "Whether it is up.");
  r.sampled("demo_size", "Size.", [] { return std::optional<double>(2.5); });
  r.sampled("demo_never", "Never there.", [] { return std::optional<double>(); });
  hits.inc();
  hits.inc(2);
  other.inc();
  // demo_up has not been set and demo_never yields no value, so neither appears, not even with its
  // HELP line.
  EXPECT_EQ(r.render(),
            "# HELP demo_hits_total Hits,\\nby kind \\\\ path.\n"
            "# TYPE demo_hits_total counter\n"
            "demo_hits_total{kind=\"a\"} 3\n"
            "demo_hits_total{kind=\"b\"} 1\n"
            "# HELP demo_size Size.\n"
            "# TYPE demo_size gauge\n"
            "demo_size 2.5\n");
  // Zero is a value and is shown; only clear() takes the series out again.
  up.set(0);
  EXPECT_NE(r.render().find("# TYPE demo_up gauge\ndemo_up 0\n"), std::string::npos);
  up.clear();
  EXPECT_EQ(r.render().find("demo_up"), std::string::npos);
}
