#include "pairing.hpp"

#include "fake_member.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <deque>

using dropwave::signal::Mode;
using dropwave::signal::detail::FakeMember;
using dropwave::signal::detail::JoinLimits;
using dropwave::signal::detail::Pairing;
namespace text = dropwave::signal::detail::text;

namespace {

struct PairingTest : ::testing::Test {
  Pairing::Clock::time_point now{};
  std::uint32_t next_random = 42;
  Pairing pairing{Mode::public_rooms, 3, [this](std::uint32_t) { return next_random; }, [](const std::string&) {}};

  void send(FakeMember& m, std::string_view event, std::string_view json = {}) {
    if (json.empty()) return pairing.event(m, event, nullptr, now);
    auto v = boost::json::parse(json);
    pairing.event(m, event, &v, now);
  }
};

}  // namespace

TEST_F(PairingTest, CodeIsGoodForOneJoinAndRelaysStayInTheRoom) {
  FakeMember a("A", "10.0.0.1"), b("B", "10.0.0.2"), c("C", "10.0.0.3");
  send(a, "create-room");
  EXPECT_EQ(a.next(), R"(room-created "000042")");  // leading zeros kept: six digits
  send(b, "join-room", R"("000042")");
  EXPECT_EQ(a.next(), R"(peer-joined {"peerId":"B"})");
  send(c, "join-room", R"("000042")");
  EXPECT_EQ(c.next(), "error-message \"" + std::string(text::unknown_code) + "\"");

  send(a, "offer", R"({"target":"B","offer":{"type":"offer","sdp":"v=0"}})");
  EXPECT_EQ(b.next(), R"(offer-received {"from":"A","offer":{"type":"offer","sdp":"v=0"}})");
  send(b, "answer", R"({"target":"A","answer":{"sdp":"a"}})");
  EXPECT_EQ(a.next(), R"(answer-received {"answer":{"sdp":"a"}})");
  send(b, "ice-candidate", R"({"target":"A","candidate":{"candidate":"c","sdpMLineIndex":0}})");
  EXPECT_EQ(a.next(), R"(ice-candidate-received {"candidate":{"candidate":"c","sdpMLineIndex":0}})");

  // A target outside the sender's room, a missing target, or an outsider's relay: dropped.
  send(a, "offer", R"({"target":"C","offer":{}})");
  send(a, "offer", R"({"offer":{}})");
  send(a, "offer", R"("B")");
  send(c, "offer", R"({"target":"A","offer":{}})");
  EXPECT_TRUE(a.got.empty());
  EXPECT_TRUE(b.got.empty());
  EXPECT_TRUE(c.got.empty());

  pairing.left(b);
  EXPECT_EQ(a.next(), "peer-left");
  send(b, "offer", R"({"target":"A","offer":{}})");
  EXPECT_TRUE(a.got.empty());
}

TEST_F(PairingTest, FailedJoinsAreSlowedPerAddressPerMinute) {
  FakeMember a("A", "10.0.0.1"), guesser("G", "10.9.9.9"), other("O", "10.0.0.7");
  send(a, "create-room");
  a.next();
  send(guesser, "join-room", R"("111111")");
  send(guesser, "join-room", R"(123)");
  send(guesser, "join-room");
  EXPECT_EQ(guesser.next(), "error-message \"" + std::string(text::unknown_code) + "\"");
  EXPECT_EQ(guesser.next(), "error-message \"" + std::string(text::invalid_code) + "\"");
  EXPECT_EQ(guesser.next(), "error-message \"" + std::string(text::invalid_code) + "\"");
  // The limit (3 here) is reached: even the right code waits unanswered, as a wrong one would,
  // until the address may fail once more (a third of a minute); it is never refused.
  send(guesser, "join-room", R"("000042")");
  EXPECT_TRUE(guesser.got.empty());
  EXPECT_EQ(pairing.waiting_joins(), 1u);
  now += std::chrono::seconds(19);
  pairing.expire(now);
  EXPECT_TRUE(a.got.empty());
  now += std::chrono::seconds(1);
  pairing.expire(now);
  EXPECT_EQ(a.next(), R"(peer-joined {"peerId":"G"})");
  // Another address is not affected.
  send(other, "join-room", R"("000042")");
  EXPECT_EQ(other.next(), "error-message \"" + std::string(text::unknown_code) + "\"");
}

TEST_F(PairingTest, HeldJoinsOfOneAddressAreServedInTheirOrder) {
  FakeMember a("A", "10.0.0.1"), first("F", "10.9.9.9"), second("S", "10.9.9.9");
  send(a, "create-room");
  a.next();
  for (int i = 0; i < 3; i++) send(first, "join-room", R"("111111")");
  first.got.clear();
  // Asked 0.9 ms apart, their waits round to whole milliseconds: 20000.3 ms and 20000.2 ms from
  // the start. The later one must still not go first.
  now += std::chrono::microseconds(300);
  send(first, "join-room", R"("000042")");
  now += std::chrono::microseconds(900);
  send(second, "join-room", R"("000042")");
  now = Pairing::Clock::time_point{} + std::chrono::microseconds(20'000'250);
  pairing.expire(now);
  EXPECT_TRUE(a.got.empty());
  now += std::chrono::milliseconds(1);
  pairing.expire(now);
  EXPECT_EQ(a.next(), R"(peer-joined {"peerId":"F"})");
  now += std::chrono::seconds(20);
  pairing.expire(now);
  EXPECT_EQ(second.next(), "error-message \"" + std::string(text::unknown_code) + "\"");
}

TEST_F(PairingTest, OneRoomPerMemberAndCodesStayUnique) {
  FakeMember a("A", "10.0.0.1"), b("B", "10.0.0.2");
  send(a, "create-room");
  a.next();
  send(a, "create-room");
  EXPECT_EQ(a.next(), "error-message \"" + std::string(text::already_in_session) + "\"");
  send(a, "join-room", R"("000042")");
  EXPECT_EQ(a.next(), "error-message \"" + std::string(text::already_in_session) + "\"");
  // The generator keeps giving a live code: after its tries the creator is told, not given a duplicate.
  send(b, "create-room");
  EXPECT_EQ(b.next(), "error-message \"" + std::string(text::no_free_code) + "\"");
  // The creator leaving frees the code.
  pairing.left(a);
  send(b, "create-room");
  EXPECT_EQ(b.next(), R"(room-created "000042")");
}

TEST(LanPairing, SharerAndOneRemote) {
  Pairing pairing{Mode::lan, 10, [](std::uint32_t) { return 0u; }, [](const std::string&) {}};
  FakeMember sharer("S", "127.0.0.1", true), second_local("L", "127.0.0.1", true);
  FakeMember r1("R1", "192.168.1.5"), r2("R2", "192.168.1.6");
  std::string why;
  EXPECT_FALSE(pairing.admit(r1, why));
  EXPECT_EQ(why, text::not_sharing);
  ASSERT_TRUE(pairing.admit(sharer, why));
  pairing.connected(sharer);
  EXPECT_EQ(sharer.next(), "server-ready");
  EXPECT_FALSE(pairing.admit(second_local, why));
  EXPECT_EQ(why, text::already_sharing);
  ASSERT_TRUE(pairing.admit(r1, why));
  pairing.connected(r1);
  EXPECT_EQ(r1.next(), "server-ready");
  EXPECT_EQ(sharer.next(), R"(peer-joined {"peerId":"R1","address":"192.168.1.5"})");
  EXPECT_FALSE(pairing.admit(r2, why));
  EXPECT_EQ(why, text::sharer_busy);
  // Rooms are not a lan thing.
  auto v = boost::json::parse(R"("000000")");
  pairing.event(r1, "create-room", nullptr, {});
  pairing.event(r1, "join-room", &v, {});
  EXPECT_TRUE(r1.got.empty());
  pairing.left(r1);
  EXPECT_EQ(sharer.next(), "peer-left");
  EXPECT_TRUE(pairing.admit(r2, why));
  pairing.left(sharer);
  EXPECT_FALSE(pairing.admit(r2, why));
  EXPECT_TRUE(pairing.admit(second_local, why));
}

// The sharer's person decides: a decline (or no answer) reaches the joiner and frees the seat.
TEST(LanPairing, SharerDeclinesAJoinerAndTheSeatIsFreeAgain) {
  Pairing pairing{Mode::lan, 10, [](std::uint32_t) { return 0u; }, [](const std::string&) {}};
  FakeMember sharer("S", "127.0.0.1", true), r1("R1", "192.168.1.5"), r2("R2", "fd00::7");
  std::string why;
  ASSERT_TRUE(pairing.admit(sharer, why));
  pairing.connected(sharer);
  sharer.next();
  auto json = [](std::string_view text) { return boost::json::parse(text); };
  // The name a joiner gives travels with the address; an odd one is dropped, not cut.
  struct NameCase {
    const char* auth;
    const char* shown;  // the payload's tail after the address
  };
  const NameCase names[] = {
      {R"({"name":"beta's laptop"})", R"(,"name":"beta's laptop"})"},
      {R"({"name":""})", "}"},
      {R"({"name":"line\nbreak"})", "}"},
      {R"({"name":7})", "}"},
      {R"("just text")", "}"},
  };
  for (const auto& c : names) {
    auto auth = json(c.auth);
    ASSERT_TRUE(pairing.admit(r1, &auth, why)) << c.auth;
    pairing.connected(r1);
    r1.next();
    EXPECT_EQ(sharer.next(), std::string(R"(peer-joined {"peerId":"R1","address":"192.168.1.5")") + c.shown) << c.auth;
    // A decline naming someone else, or coming from the joiner, changes nothing.
    for (auto* from : {&sharer, &r1}) {
      auto wrong = json(from == &sharer ? R"({"target":"R2"})" : R"({"target":"S"})");
      pairing.event(*from, "decline-peer", &wrong, {});
    }
    EXPECT_FALSE(pairing.admit(r2, why));
    auto decline = json(R"({"target":"R1"})");
    pairing.event(sharer, "decline-peer", &decline, {});
    EXPECT_EQ(r1.next(),
              R"(join-declined {"reason":"declined","message":"The other device declined the connection."})");
    EXPECT_TRUE(r1.got.empty());
    EXPECT_TRUE(sharer.got.empty());
    // The declined joiner's relays go nowhere, and its leaving later tells nobody.
    auto offer = json(R"({"target":"S","offer":{}})");
    pairing.event(r1, "offer", &offer, {});
    pairing.left(r1);
    EXPECT_TRUE(sharer.got.empty());
  }
  std::string long_name(65, 'n');
  auto long_auth = boost::json::value{{"name", long_name}};
  ASSERT_TRUE(pairing.admit(r2, &long_auth, why));
  pairing.connected(r2);
  r2.next();
  EXPECT_EQ(sharer.next(), R"(peer-joined {"peerId":"R2","address":"fd00::7"})");
  auto timeout = json(R"({"target":"R2","reason":"timeout"})");
  pairing.event(sharer, "decline-peer", &timeout, {});
  EXPECT_EQ(
      r2.next(),
      R"(join-declined {"reason":"timeout","message":"The other device did not answer the connection request."})");
  EXPECT_TRUE(pairing.admit(r1, why));
}

namespace {

// lan with the seat secret, as the window runs it.
struct GuardedLan : ::testing::Test {
  Pairing pairing{Mode::lan,
                  10,
                  [](std::uint32_t) { return 0u; },
                  [](const std::string&) {},
                  JoinLimits{},
                  {"s3cret", "dropwave://app"}};
};

}  // namespace

TEST_F(GuardedLan, SeatTakesOnlyTheSecretAndThePageOrigin) {
  auto auth = [](std::string_view json) { return boost::json::parse(json); };
  struct Case {
    const char* what;
    bool loopback;
    const char* origin;
    const char* auth;          // null: no auth in the connect packet
    std::string_view refusal;  // empty: admitted
  };
  // Nobody shares yet: every refusal below is about the seat, not about the pair.
  const Case refused[] = {
      {"foreign origin with the secret", true, "https://evil.example", R"({"seat":"s3cret"})", text::origin_refused},
      {"foreign origin from afar", false, "https://evil.example", nullptr, text::origin_refused},
      {"no origin, no auth", true, "", nullptr, text::seat_refused},
      {"no origin, wrong secret", true, "", R"({"seat":"s3creT"})", text::seat_refused},
      {"secret's prefix", true, "", R"({"seat":"s3cre"})", text::seat_refused},
      {"secret not a string", true, "", R"({"seat":1})", text::seat_refused},
      {"auth not an object", true, "dropwave://app", R"("s3cret")", text::seat_refused},
      {"page origin, no auth", true, "dropwave://app", nullptr, text::seat_refused},
  };
  for (const auto& c : refused) {
    FakeMember m("M", c.loopback ? "127.0.0.1" : "192.168.1.9", c.loopback);
    m.origin_ = c.origin;
    std::string why;
    auto a = c.auth ? auth(c.auth) : boost::json::value();
    EXPECT_FALSE(pairing.admit(m, c.auth ? &a : nullptr, why)) << c.what;
    EXPECT_EQ(why, c.refusal) << c.what;
  }
  FakeMember page("P", "127.0.0.1", true);
  page.origin_ = "dropwave://app";
  auto good = auth(R"({"seat":"s3cret","extra":true})");
  std::string why;
  ASSERT_TRUE(pairing.admit(page, &good, why));
  pairing.connected(page);
  EXPECT_EQ(page.next(), "server-ready");
  // A remote page follows the flow without the secret and joins.
  FakeMember remote("R", "192.168.1.9");
  remote.origin_ = "dropwave://app";
  ASSERT_TRUE(pairing.admit(remote, nullptr, why));
  pairing.connected(remote);
  EXPECT_EQ(page.next(), R"(peer-joined {"peerId":"R","address":"192.168.1.9"})");
  // After the session the seat is free again, and still only for the secret.
  pairing.left(remote);
  pairing.left(page);
  FakeMember thief("T", "127.0.0.1", true);
  EXPECT_FALSE(pairing.admit(thief, nullptr, why));
  EXPECT_EQ(why, text::seat_refused);
  EXPECT_TRUE(pairing.admit(page, &good, why));
}

TEST(LanOrigins, OwnPageOnlyAtTheAddressReached) {
  using dropwave::signal::detail::classify_lan_origin;
  using dropwave::signal::detail::LanOrigin;
  struct Case {
    const char* origin;
    const char* host;
    const char* local;
    const char* scheme;  // of the page served; empty: none
    LanOrigin is;
  };
  const Case cases[] = {
      {"", "", "192.168.1.5:3004", "http", LanOrigin::app},
      {"dropwave://app", "192.168.1.5:3004", "192.168.1.5:3004", "http", LanOrigin::app},
      {"dropwave://app", "", "", "", LanOrigin::app},
      {"http://192.168.1.5:3004", "192.168.1.5:3004", "192.168.1.5:3004", "http", LanOrigin::own_page},
      {"HTTP://192.168.1.5:3004", "192.168.1.5:3004", "192.168.1.5:3004", "http", LanOrigin::own_page},
      {"http://[fd00::5]:3004", "[FD00::5]:3004", "[fd00::5]:3004", "http", LanOrigin::own_page},
      {"http://192.168.1.5", "192.168.1.5", "192.168.1.5:80", "http", LanOrigin::own_page},
      {"https://192.168.1.5:3004", "192.168.1.5:3004", "192.168.1.5:3004", "https", LanOrigin::own_page},
      // The page is not served: its origin is nobody's.
      {"http://192.168.1.5:3004", "192.168.1.5:3004", "192.168.1.5:3004", "", LanOrigin::foreign},
      // Another address of this device than the one the connection came to.
      {"http://10.0.0.7:3004", "10.0.0.7:3004", "192.168.1.5:3004", "http", LanOrigin::foreign},
      // A name that resolves here (DNS rebinding), in the Origin or in the Host header.
      {"http://evil.example:3004", "evil.example:3004", "192.168.1.5:3004", "http", LanOrigin::foreign},
      {"http://192.168.1.5:3004", "evil.example:3004", "192.168.1.5:3004", "http", LanOrigin::foreign},
      {"http://192.168.1.5:3004", "", "192.168.1.5:3004", "http", LanOrigin::foreign},
      {"http://192.168.1.5:3005", "192.168.1.5:3004", "192.168.1.5:3004", "http", LanOrigin::foreign},
      {"http://192.168.1.5", "192.168.1.5", "192.168.1.5:3004", "http", LanOrigin::foreign},
      {"https://192.168.1.5:3004", "192.168.1.5:3004", "192.168.1.5:3004", "http", LanOrigin::foreign},
      {"http://192.168.1.5:3004/", "192.168.1.5:3004", "192.168.1.5:3004", "http", LanOrigin::foreign},
      {"http://192.168.1.5:3004.evil", "192.168.1.5:3004", "192.168.1.5:3004", "http", LanOrigin::foreign},
      {"http://", "", "192.168.1.5:3004", "http", LanOrigin::foreign},
      {"null", "192.168.1.5:3004", "192.168.1.5:3004", "http", LanOrigin::foreign},
      {"https://evil.example", "192.168.1.5:3004", "192.168.1.5:3004", "http", LanOrigin::foreign},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_lan_origin(c.origin, c.host, c.local, "dropwave://app", c.scheme), c.is)
        << c.origin << " / " << c.host << " at " << c.local << " (" << c.scheme << ")";
}

// The served page on another device asks like a window does, under its name; it never takes
// the seat, and nothing of it reaches the sharer before the sharer sends first.
TEST_F(GuardedLan, ServedPageJoinsOnlyAsAskedAndNotWhileNotSharing) {
  pairing.set_page_scheme("http");
  auto json = [](std::string_view text) { return boost::json::parse(text); };
  auto seat = json(R"({"seat":"s3cret"})");
  auto named = json(R"({"name":"Ana's phone"})");
  std::string why;
  // The page as a browser opened it from `local`.
  struct Browser : FakeMember {
    Browser(std::string id, std::string address, bool loopback, std::string local)
        : FakeMember(std::move(id), std::move(address), loopback) {
      origin_ = "http://" + local;
      host_ = local;
      local_ = std::move(local);
    }
  };
  // On this device the page's origin gets no seat, not even with the secret.
  Browser here("H", "127.0.0.1", true, "127.0.0.1:3004");
  EXPECT_FALSE(pairing.admit(here, &seat, why));
  EXPECT_EQ(why, text::seat_refused);

  FakeMember page("P", "127.0.0.1", true);
  page.origin_ = "dropwave://app";
  ASSERT_TRUE(pairing.admit(page, &seat, why));
  pairing.connected(page);
  EXPECT_EQ(page.next(), "server-ready");

  Browser phone("B", "192.168.1.20", false, "192.168.1.5:3004");
  ASSERT_TRUE(pairing.admit(phone, &named, why)) << why;
  pairing.connected(phone);
  EXPECT_EQ(phone.next(), "server-ready");
  EXPECT_EQ(page.next(), R"(peer-joined {"peerId":"B","address":"192.168.1.20","name":"Ana's phone"})");
  // Before the sharer's offer, the joiner's messages go nowhere.
  auto send = [&](FakeMember& m, std::string_view event, std::string_view arg) {
    auto v = json(arg);
    pairing.event(m, event, &v, Pairing::Clock::now());
  };
  send(phone, "offer", R"({"target":"P","offer":{"type":"offer","sdp":"x"}})");
  send(phone, "ice-candidate", R"({"target":"P","candidate":{"candidate":"c"}})");
  EXPECT_EQ(page.next(), "<nothing>");
  send(page, "offer", R"({"target":"B","offer":{"type":"offer","sdp":"o"}})");
  EXPECT_EQ(phone.next(), R"(offer-received {"from":"P","offer":{"type":"offer","sdp":"o"}})");
  send(phone, "answer", R"({"target":"P","answer":{"type":"answer","sdp":"a"}})");
  EXPECT_EQ(page.next(), R"(answer-received {"answer":{"type":"answer","sdp":"a"}})");
  pairing.left(phone);
  EXPECT_EQ(page.next(), "peer-left");

  // Sharing stopped: nobody gets in, the window's own page neither.
  pairing.left(page);
  pairing.set_sharing(false);
  Browser late("L", "192.168.1.21", false, "192.168.1.5:3004");
  EXPECT_FALSE(pairing.admit(late, &named, why));
  EXPECT_EQ(why, text::not_sharing);
  EXPECT_FALSE(pairing.admit(page, &seat, why));
  EXPECT_EQ(why, text::not_sharing);
  pairing.set_sharing(true);
  EXPECT_TRUE(pairing.admit(page, &seat, why));
}

TEST(NetworkKey, GroupsAddressesByIpv4Slash24AndIpv6Slash48) {
  using dropwave::signal::detail::network_key;
  EXPECT_EQ(network_key("192.0.2.77"), "192.0.2.0/24");
  EXPECT_EQ(network_key("10.1.2.3"), network_key("10.1.2.250"));
  EXPECT_NE(network_key("10.1.2.3"), network_key("10.1.3.3"));
  EXPECT_EQ(network_key("2001:db8:1:2::/64"), "2001:db8:1::/48");
  EXPECT_EQ(network_key("2001:db8:1:ffff::/64"), network_key("2001:db8:1:2::/64"));
  EXPECT_NE(network_key("2001:db8:2:2::/64"), network_key("2001:db8:1:2::/64"));
}

namespace {

std::string error_text(std::string_view text) { return "error-message \"" + std::string(text) + "\""; }

struct GuessingTest : ::testing::Test {
  Pairing::Clock::time_point now = Pairing::Clock::time_point{} + std::chrono::hours(1);
  std::uint32_t next_random = 42;
  // 2 failed joins per address, 3 per network, 4 server-wide a minute; codes live 15 minutes.
  Pairing pairing{Mode::public_rooms, 2, [this](std::uint32_t) { return next_random++; }, [](const std::string&) {},
                  JoinLimits{3, 4, std::chrono::minutes(15)}};

  void send(FakeMember& m, std::string_view event, std::string_view json = {}) {
    if (json.empty()) return pairing.event(m, event, nullptr, now);
    auto v = boost::json::parse(json);
    pairing.event(m, event, &v, now);
  }
  void later(std::chrono::milliseconds ms) {
    now += ms;
    pairing.expire(now);
  }
};

}  // namespace

TEST_F(GuessingTest, FailedJoinsAreSlowedPerSlash48) {
  // Three /64s of one /48, then another /48.
  FakeMember a("A", "2001:db8:1:1::/64"), b("B", "2001:db8:1:2::/64"), c("C", "2001:db8:1:3::/64"),
      d("D", "2001:db8:2:1::/64");
  send(a, "join-room", R"("111111")");
  send(a, "join-room", R"("111112")");
  send(a, "join-room", R"("111113")");  // the address's own limit: slowed, not answered yet
  EXPECT_EQ(a.got.size(), 2u);
  send(b, "join-room", R"("111114")");
  EXPECT_EQ(b.next(), error_text(text::unknown_code));
  send(c, "join-room", R"("111115")");  // the /48 has had its three
  EXPECT_TRUE(c.got.empty());
  EXPECT_EQ(pairing.waiting_joins(), 2u);
  send(d, "join-room", R"("111116")");
  EXPECT_EQ(d.next(), error_text(text::unknown_code));
  later(std::chrono::seconds(61));
  send(c, "join-room", R"("111117")");
  EXPECT_EQ(c.next(), error_text(text::unknown_code));
}

TEST_F(GuessingTest, ServerWideBudgetSlowsJoinsInTurnsButLetsRightCodesThrough) {
  FakeMember creator("C", "198.51.100.1");
  send(creator, "create-room");
  ASSERT_EQ(creator.next(), R"(room-created "000042")");
  // Four guessers on four networks spend the server-wide budget of four a minute.
  std::vector<std::unique_ptr<FakeMember>> guessers;
  for (int i = 0; i < 6; ++i)
    guessers.push_back(std::make_unique<FakeMember>("G" + std::to_string(i), "203.0." + std::to_string(i) + ".9"));
  for (int i = 0; i < 4; ++i) {
    send(*guessers[i], "join-room", R"("999999")");
    EXPECT_EQ(guessers[i]->next(), error_text(text::unknown_code));
  }
  // Now joins wait: two more guesses, then the right code from a network of its own.
  send(*guessers[4], "join-room", R"("999998")");
  send(*guessers[4], "join-room", R"("999997")");
  EXPECT_EQ(guessers[4]->next(), error_text(text::already_in_session));  // one waiting join at a time
  send(*guessers[5], "join-room", R"("999996")");
  FakeMember joiner("J", "192.0.2.10");
  send(joiner, "join-room", R"("000042")");
  EXPECT_EQ(pairing.waiting_joins(), 3u);
  EXPECT_TRUE(joiner.got.empty() && creator.got.empty());
  // The budget refills at four a minute: one failed join a quarter minute, networks taking turns
  // (192.0.2/24 first here); a right code costs nothing, so the next in turn goes too.
  later(std::chrono::seconds(14));
  EXPECT_EQ(pairing.waiting_joins(), 3u);
  later(std::chrono::seconds(1));
  EXPECT_EQ(creator.next(), R"(peer-joined {"peerId":"J"})");
  EXPECT_EQ(guessers[4]->next(), error_text(text::unknown_code));
  EXPECT_EQ(pairing.waiting_joins(), 1u);
  later(std::chrono::seconds(15));
  EXPECT_EQ(guessers[5]->next(), error_text(text::unknown_code));
  EXPECT_EQ(pairing.waiting_joins(), 0u);
  // A member that leaves while waiting leaves the queue.
  FakeMember quitter("Q", "192.0.2.99");
  send(quitter, "join-room", R"("123456")");
  EXPECT_EQ(pairing.waiting_joins(), 1u);
  pairing.left(quitter);
  EXPECT_EQ(pairing.waiting_joins(), 0u);
}

TEST_F(GuessingTest, UnjoinedCodesExpireAndTheCreatorMayMakeANewOne) {
  FakeMember a("A", "10.0.0.1"), b("B", "10.0.0.2");
  send(a, "create-room");
  ASSERT_EQ(a.next(), R"(room-created "000042")");
  later(std::chrono::minutes(15) - std::chrono::seconds(1));
  EXPECT_TRUE(a.got.empty());
  later(std::chrono::seconds(1));
  EXPECT_EQ(a.next(), error_text(text::code_expired));
  EXPECT_EQ(pairing.open_rooms(), 0u);
  send(b, "join-room", R"("000042")");
  EXPECT_EQ(b.next(), error_text(text::unknown_code));
  send(a, "create-room");
  EXPECT_EQ(a.next(), R"(room-created "000043")");
  // A joined room is no longer an unjoined code: it never expires.
  send(b, "join-room", R"("000043")");
  EXPECT_EQ(a.next(), R"(peer-joined {"peerId":"B"})");
  later(std::chrono::minutes(20));
  EXPECT_TRUE(a.got.empty() && b.got.empty());
}

TEST_F(GuessingTest, LeavingForAShutdownTellsNoPartner) {
  FakeMember a("A", "10.0.0.1"), b("B", "10.0.0.2");
  send(a, "create-room");
  a.next();
  send(b, "join-room", R"("000042")");
  a.next();
  pairing.left(a, false);
  EXPECT_TRUE(b.got.empty());
  EXPECT_EQ(b.partner, nullptr);
}
