/*
 * Checks the Engine.IO text format in both directions: single packets, payloads of several
 * packets, and the handshake body. Most accepted inputs are parsed and then serialized again, and
 * the result must equal the input byte for byte; malformed ones must give an empty result.
 */
#include "dropwave/signal/engineio.hpp"

#include <gtest/gtest.h>

namespace eio = dropwave::signal::engineio;
using eio::Packet;
using eio::PacketType;

TEST(EngineIoPacket, ParsesEachTypeByItsLeadingDigit) {
  struct Case {
    std::string_view text;
    PacketType type;
    std::string_view data;
  };
  // Only the first character is the type: "42[..." is a message whose data begins with the 2. The
  // byte 0x1f inside it is plain data, though it lies next to the separator 0x1e.
  const Case cases[] = {
      {"0{\"sid\":\"a\"}", PacketType::open, "{\"sid\":\"a\"}"},
      {"1", PacketType::close, ""},
      {"2probe", PacketType::ping, "probe"},  // ping with data (the upgrade probe)
      {"3", PacketType::pong, ""},
      {"4hello", PacketType::message, "hello"},
      {"4", PacketType::message, ""},
      {"5", PacketType::upgrade, ""},
      {"6", PacketType::noop, ""},
      {"42[\"a\",\"\x1f\"]", PacketType::message, "2[\"a\",\"\x1f\"]"},
  };
  for (const auto& c : cases) {
    auto p = eio::parse(c.text);
    ASSERT_TRUE(p) << c.text;
    EXPECT_EQ(p->type, c.type) << c.text;
    EXPECT_EQ(p->data, c.data) << c.text;
    EXPECT_FALSE(p->binary);
    EXPECT_EQ(eio::serialize(*p), c.text);  // byte for byte back
  }
}

TEST(EngineIoPacket, BinaryIsBase64BehindB) {
  // 'b' marks binary; "AQID/w==" is the bytes 01 02 03 ff.
  auto p = eio::parse("bAQID/w==");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->type, PacketType::message);
  EXPECT_TRUE(p->binary);
  EXPECT_EQ(p->data, std::string("\x01\x02\x03\xff", 4));
  EXPECT_EQ(eio::serialize(*p), "bAQID/w==");
  // Two bytes fill only three Base64 characters, so one "=" pads the group; empty data leaves the
  // bare marker.
  EXPECT_EQ(eio::serialize(Packet{PacketType::message, "ab", true}), "bYWI=");
  EXPECT_EQ(eio::serialize(Packet{PacketType::message, "", true}), "b");
}

TEST(EngineIoPacket, RefusesMalformed) {
  // Among the binary ones, "bAQ" lacks its padding, and "bAQ=I" goes on after it.
  for (std::string_view bad : {"", "7", "9x", "a", "x4", "bAQ", "bAQ=I", "b====", "b@@@@", "bAQID/w=x"})
    EXPECT_FALSE(eio::parse(bad)) << bad;
}

// The literals are split after each \x1e because a hex escape takes in all hex digits that follow:
// "\x1e2" would be read as one escape.
TEST(EngineIoPayload, SplitsOnRecordSeparator) {
  // "4hello" RS "2" RS "4world" RS "bAQI=" (binary 01 02)
  auto packets = eio::parse_payload(
      "4hello\x1e"
      "2\x1e"
      "4world\x1e"
      "bAQI=");
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 4u);
  EXPECT_EQ((*packets)[0], (Packet{PacketType::message, "hello", false}));
  EXPECT_EQ((*packets)[1], (Packet{PacketType::ping, "", false}));
  EXPECT_EQ((*packets)[2], (Packet{PacketType::message, "world", false}));
  EXPECT_EQ((*packets)[3], (Packet{PacketType::message, "\x01\x02", true}));
  EXPECT_EQ(eio::serialize_payload(*packets),
            "4hello\x1e"
            "2\x1e"
            "4world\x1e"
            "bAQI=");
  EXPECT_EQ(eio::count_payload_packets("4hello\x1e"
                                       "2\x1e"
                                       "4world\x1e"
                                       "bAQI="),
            4u);
}

TEST(EngineIoPayload, RefusesAnEmptyOrBadItem) {
  // A separator at the start, at the end or doubled makes an empty item, and one bad item refuses
  // the whole payload.
  for (std::string_view bad : {"", "\x1e", "4a\x1e",
                               "\x1e"
                               "4a",
                               "4a\x1e\x1e"
                               "4b",
                               "4a\x1e"
                               "z"})
    EXPECT_FALSE(eio::parse_payload(bad)) << bad;
}

TEST(EngineIoOpen, HandshakeBodyByteForByte) {
  eio::Handshake h{"abc_-1", true, 25000, 20000, 1000000};
  EXPECT_EQ(
      eio::serialize(eio::open_packet(h)),
      R"(0{"sid":"abc_-1","upgrades":["websocket"],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})");
  // Without the upgrade the list is written empty, not left out.
  h.websocket_upgrade = false;
  h.ping_interval_ms = 300;
  h.ping_timeout_ms = 200;
  h.max_payload = 100;
  EXPECT_EQ(eio::serialize(eio::open_packet(h)),
            R"(0{"sid":"abc_-1","upgrades":[],"pingInterval":300,"pingTimeout":200,"maxPayload":100})");
}
