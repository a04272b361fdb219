#include "dropwave/signal/websocket.hpp"

#include <gtest/gtest.h>

namespace ws = dropwave::signal::websocket;

TEST(WebSocketFrame, ParsesAMaskedClientTextFrame) {
  // RFC 6455 5.7: a masked "Hello".
  const std::string frame("\x81"                  // FIN, text
                          "\x85"                  // masked, length 5
                          "\x37\xfa\x21\x3d"      // mask
                          "\x7f\x9f\x4d\x51\x58",  // payload
                          11);
  auto h = ws::parse_header(frame);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->fin);
  EXPECT_EQ(h->rsv, 0);
  EXPECT_EQ(h->opcode, 1);
  EXPECT_TRUE(h->masked);
  EXPECT_EQ(h->payload_length, 5u);
  EXPECT_EQ(h->header_length, 6u);
  EXPECT_EQ(ws::check_client_frame(*h), 0);
  std::string payload = frame.substr(6);
  ws::unmask(payload.data(), payload.size(), h->mask);
  EXPECT_EQ(payload, "Hello");
  // Unmasking in two pieces gives the same bytes.
  std::string split = frame.substr(6);
  ws::unmask(split.data(), 2, h->mask, 0);
  ws::unmask(split.data() + 2, 3, h->mask, 2);
  EXPECT_EQ(split, "Hello");
}

TEST(WebSocketFrame, ExtendedLengths) {
  // 16-bit length 256, masked.
  auto h16 = ws::parse_header(std::string("\x82\xfe\x01\x00\x01\x02\x03\x04", 8));
  ASSERT_TRUE(h16);
  EXPECT_EQ(h16->opcode, 2);
  EXPECT_EQ(h16->payload_length, 256u);
  EXPECT_EQ(h16->header_length, 8u);
  // 64-bit length 65536, masked.
  auto h64 = ws::parse_header(std::string("\x01\xff\x00\x00\x00\x00\x00\x01\x00\x00\x01\x02\x03\x04", 14));
  ASSERT_TRUE(h64);
  EXPECT_FALSE(h64->fin);
  EXPECT_EQ(h64->payload_length, 65536u);
  EXPECT_EQ(h64->header_length, 14u);
  // Every truncation of a header is incomplete, never misread.
  std::string full("\x01\xff\x00\x00\x00\x00\x00\x01\x00\x00\x01\x02\x03\x04", 14);
  for (std::size_t n = 0; n < full.size(); ++n) EXPECT_FALSE(ws::parse_header(full.substr(0, n))) << n;
}

TEST(WebSocketFrame, RefusesWhatAClientMayNotSend) {
  struct Case {
    std::string bytes;
    std::uint16_t code;
  };
  const Case cases[] = {
      {std::string("\x81\x05", 2), ws::close_code::protocol_error},                      // unmasked
      {std::string("\xc1\x80\0\0\0\0", 6), ws::close_code::protocol_error},             // RSV1 (no deflate agreed)
      {std::string("\x83\x80\0\0\0\0", 6), ws::close_code::protocol_error},             // reserved opcode 3
      {std::string("\x09\x80\0\0\0\0", 6), ws::close_code::protocol_error},             // fragmented ping
      {std::string("\x89\xfe\x00\x7e\0\0\0\0", 8), ws::close_code::protocol_error},     // ping of 126 bytes
      {std::string("\x82\xff\x80\0\0\0\0\0\0\0\0\0\0\0", 14), ws::close_code::protocol_error},  // top length bit
      {std::string("\x88\x80\0\0\0\0", 6), 0},                                          // close: fine
  };
  for (const auto& c : cases) {
    auto h = ws::parse_header(c.bytes);
    ASSERT_TRUE(h);
    EXPECT_EQ(ws::check_client_frame(*h), c.code);
  }
}

TEST(WebSocketFrame, ServerFramesAreUnmasked) {
  EXPECT_EQ(ws::serialize_frame(ws::Opcode::text, "3probe"), std::string("\x81\x06" "3probe", 8));
  std::string mid(300, 'x');
  EXPECT_EQ(ws::serialize_frame(ws::Opcode::text, mid).substr(0, 4), std::string("\x81\x7e\x01\x2c", 4));
  std::string big(70000, 'x');
  EXPECT_EQ(ws::serialize_frame(ws::Opcode::binary, big).substr(0, 10),
            std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x11\x70", 10));
  EXPECT_EQ(ws::close_frame(1009), std::string("\x88\x02\x03\xf1", 4));
}

TEST(WebSocketHandshake, AcceptKeyOfTheRfcExample) {
  EXPECT_EQ(ws::accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}
