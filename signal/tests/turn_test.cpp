/*
 * Follows a relay credential from the hash up: SHA-1, the HMAC built on it, the username and
 * credential, and the payload that carries them to a member. The last test runs Pairing with two
 * recording members to see when such a payload goes out. The time and the random number are passed
 * in as fixed values, so results can be compared as whole strings.
 */
#include "dropwave/signal/turn.hpp"

#include "pairing.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <deque>

using dropwave::signal::TurnRelay;

namespace {

std::string hex(std::string_view bytes) {
  std::string out;
  // unsigned char matters: as a signed char, a byte from 0x80 up would be negative and index
  // before the digits. 0xda gives d, then a.
  for (unsigned char b : bytes) out += "0123456789abcdef"[b >> 4], out += "0123456789abcdef"[b & 15];
  return out;
}

}  // namespace

TEST(Sha1, FipsVectorsAcrossBlockBoundaries) {
  struct Case {
    std::string message, digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      // 56 bytes: the length no longer fits the first block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1'000'000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  // Names a failing case by its size, since one message is a million bytes long. That one fills
  // 15,625 blocks of 64 exactly, so its padding needs a block of its own.
  for (const auto& c : cases) EXPECT_EQ(hex(dropwave::signal::sha1(c.message)), c.digest) << c.message.size();
}

// RFC 2202, section 3.
TEST(HmacSha1, Rfc2202Vectors) {
  struct Case {
    std::string key, data, digest;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  // The 80-byte keys are longer than SHA-1's 64-byte block, so they are hashed to 20 bytes before
  // use.
  for (const auto& c : cases) EXPECT_EQ(hex(dropwave::signal::hmac_sha1(c.key, c.data)), c.digest) << c.data;
}

TEST(TurnCredentials, RestSchemeWithAFixedVector) {
  TurnRelay relay{
      {"turn:relay.example:3478?transport=udp", "turn:relay.example:3478?transport=tcp"}, "north-wind", 86'400};
  auto c = dropwave::signal::turn_credentials(relay, 1'700'000'000, "0123abcd");
  // The name starts with the moment it expires: 1,700,000,000 + 86,400 = 1,700,086,400.
  EXPECT_EQ(c.username, "1700086400:0123abcd");
  // base64(HMAC-SHA1("north-wind", username)), as coturn computes it for use-auth-secret.
  EXPECT_EQ(c.credential, "Mg1QNSbp8q5E+O3uk6coKzRuOS4=");
  EXPECT_EQ(
      boost::json::serialize(dropwave::signal::ice_servers_payload(relay, 1'700'000'000, "0123abcd")),
      R"({"iceServers":[{"urls":["turn:relay.example:3478?transport=udp","turn:relay.example:3478?transport=tcp"],)"
      R"("username":"1700086400:0123abcd","credential":"Mg0PNOws1a8A+M6pk2xtFgWqOD4="}],"ttl":86400})");
  // A relay needs both a URL and a secret. The extra parentheses keep the macro from splitting its
  // argument at the commas inside the braces.
  EXPECT_FALSE((TurnRelay{{"turn:a"}, "", 60}).enabled());
  EXPECT_FALSE((TurnRelay{{}, "s", 60}).enabled());
}

namespace {

using dropwave::signal::detail::Member;
using dropwave::signal::detail::Pairing;

struct Recorder : Member {
  explicit Recorder(std::string id) : id_(std::move(id)) {}
  std::string_view id() const override { return id_; }
  // The id serves as the address too, so recorders with different ids have different addresses.
  const std::string& address_key() const override { return id_; }
  bool loopback() const override { return false; }
  std::uint64_t serial() const override { return 1; }
  void emit(std::string_view event) override { got.emplace_back(event); }
  void emit(std::string_view event, const boost::json::value& payload) override {
    got.push_back(std::string(event) + " " + boost::json::serialize(payload));
  }
  std::string id_;
  std::deque<std::string> got;
};

}  // namespace

// Each member hears its relay before the event that makes it need one; without a relay the
// pairing says nothing more than before.
TEST(TurnHandOff, BothMembersGetServersBeforeTheLinkStarts) {
  for (bool relay : {true, false}) {
    Pairing pairing(
        dropwave::signal::Mode::public_rooms, 10, [](std::uint32_t) { return 7u; }, [](const std::string&) {});
    // Echoes the member's id, so a payload made for the wrong member shows.
    if (relay) pairing.set_ice_servers([](const Member& m) { return boost::json::object{{"for", m.id()}}; });
    Recorder a("A"), b("B");
    Pairing::Clock::time_point now{};
    pairing.event(a, "create-room", nullptr, now);
    boost::json::value code("000007");
    pairing.event(b, "join-room", &code, now);
    // The number 7 becomes the code 000007. With a relay, the creator's servers belong between its
    // two events, hence begin() + 1; the joiner hears nothing but its servers.
    std::deque<std::string> creator{R"(room-created "000007")", R"(peer-joined {"peerId":"B"})"};
    std::deque<std::string> joiner;
    if (relay) {
      creator.insert(creator.begin() + 1, R"(ice-servers {"for":"A"})");
      joiner.push_back(R"(ice-servers {"for":"B"})");
    }
    EXPECT_EQ(a.got, creator);
    EXPECT_EQ(b.got, joiner);
  }
}
