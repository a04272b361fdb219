/*
 * Checks what make_service_description derives from a name and address, and what the two checkers
 * accept. validate_description is tried on addresses and TXT keys, check_registration on the
 * service type and on whether the full name agrees with it. Both return a text that is empty on
 * success, so the tables compare empty() with the expected verdict.
 */
#include "lan/service.hpp"

#include <gtest/gtest.h>

namespace dropwave::lan {
namespace {

TEST(ServiceDescription, OfficePc) {
  const auto d = make_service_description("Office PC", "192.168.1.20");
  EXPECT_EQ(d.service_type, "_Kestrovane-Dropwave-p2p._tcp.local.");
  // The count includes the final dot: 24 for the underscore and name, 5 for "._tcp" and 7 for
  // ".local.".
  EXPECT_EQ(d.service_type.size(), 36u);
  EXPECT_EQ(d.instance_name, "Office PC");
  EXPECT_EQ(d.full_name, "Office PC._Kestrovane-Dropwave-p2p._tcp.local.");
  EXPECT_EQ(d.host_name, "Office-PC.local.");
  EXPECT_EQ(d.address, "192.168.1.20");
  EXPECT_EQ(d.port, 3004);
  ASSERT_EQ(d.txt.size(), 1u);
  EXPECT_EQ(d.txt[0].first, "name");
  EXPECT_EQ(d.txt[0].second, "Office PC");
  EXPECT_EQ(d.host_ttl, 120u);
  EXPECT_EQ(d.other_ttl, 4500u);
  EXPECT_EQ(validate_description(d), "");
  EXPECT_EQ(check_registration(d), "");
}

TEST(ServiceDescription, HostNameOnlyTurnsSpacesIntoHyphens) {
  struct Case {
    std::string name, host;
  };
  // Each space becomes one hyphen, so two in a row give two. The tab, the no-break space and dots
  // stay, and even an empty name passes both checks. The "break" literal is split because a hex
  // escape would otherwise take its "b" as another digit.
  const Case cases[] = {
      {"a  b", "a--b.local."},
      {"tab\there", "tab\there.local."},
      {"no\xC2\xA0"
       "break",
       "no\xC2\xA0"
       "break.local."},  // U+00A0 stays
      {"", ".local."},
      {"dots.and-hyphens Zoë", "dots.and-hyphens-Zoë.local."},
  };
  for (const auto& c : cases) {
    const auto d = make_service_description(c.name, "127.0.0.1");
    EXPECT_EQ(d.host_name, c.host);
    EXPECT_EQ(d.instance_name, c.name);
    EXPECT_EQ(d.txt.at(0).second, c.name);
    EXPECT_EQ(validate_description(d), "") << c.name;
    EXPECT_EQ(check_registration(d), "") << c.name;
  }
}

TEST(ServiceDescription, Validation) {
  struct Case {
    std::string address;
    std::string key;
    bool ok;
  };
  // Several addresses are joined by a bare comma: a space after it, a trailing comma, a leading
  // zero or a value over 255 fails.
  const Case cases[] = {
      {"10.0.0.5", "name", true},
      {"10.0.0.5,192.168.1.20", "name", true},
      {"0.0.0.0", "k", true},
      {"", "name", false},
      {"10.0.0", "name", false},
      {"10.0.0.256", "name", false},
      {"10.0.0.05", "name", false},
      {"10.0.0.5,", "name", false},
      {"10.0.0.5, 10.0.0.6", "name", false},
      {"::1", "name", false},
      {"host.local", "name", false},
      {"10.0.0.5", "a=b", false},
      {"10.0.0.5", "", false},
      {"10.0.0.5", "n\xC3\xA4me", false},
      {"10.0.0.5", "tab\t", false},
  };
  for (const auto& c : cases) {
    auto d = make_service_description("x", c.address);
    // Replaces the generated TXT entry so that the key under test is the only one.
    d.txt = {{c.key, "v"}};
    EXPECT_EQ(validate_description(d).empty(), c.ok) << "'" << c.address << "' '" << c.key << "'";
  }
}

TEST(ServiceDescription, RegistrationChecks) {
  struct Case {
    std::string type;
    bool ok;
  };
  const Case cases[] = {
      {"_Kestrovane-Dropwave-p2p._tcp.local.", true},  // 23 bytes: accepted
      {"_http._tcp.local.", true},
      {"_x1._udp.local.", true},
      {"_http._sctp.local.", false},
      {"_http._tcp.example.", false},
      {"http._tcp.local.", false},
      {"_a--b._tcp.local.", false},
      {"_-ab._tcp.local.", false},
      {"_ab-._tcp.local.", false},
      {"_123._tcp.local.", false},
      {"_._tcp.local.", false},
  };
  for (const auto& c : cases) {
    auto d = make_service_description("x", "10.0.0.5");
    d.service_type = c.type;
    // Rebuilt to match the new type; otherwise the mismatch tested at the end would fail every
    // row.
    d.full_name = "x." + c.type;
    EXPECT_EQ(check_registration(d).empty(), c.ok) << c.type;
  }
  auto d = make_service_description("x", "10.0.0.5");
  d.full_name = "y." + d.service_type;
  EXPECT_NE(check_registration(d), "");
}

}  // namespace
}  // namespace dropwave::lan
