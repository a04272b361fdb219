/*
 * Feeds byte strings to the WebSocket helpers, with no socket involved. An incoming frame goes
 * through parse_header(), which reports what the bytes say, then check_client_frame(), which
 * returns 0 or the close code to fail with, and then unmask(). The other tests cover outgoing
 * frames, the handshake key, UTF-8 and the answer to a close frame. Strings that hold zero bytes
 * are built with an explicit length, since a bare literal would end at the first one.
 */
#include "dropwave/signal/websocket.hpp"

#include <gtest/gtest.h>

namespace ws = dropwave::signal::websocket;

TEST(WebSocketFrame, ParsesAMaskedClientTextFrame) {
  // RFC 6455 5.7: a masked "Hello".
  const std::string frame(
      "\x81"                   // FIN, text
      "\x85"                   // masked, length 5
      "\x37\xfa\x21\x3d"       // mask
      "\x7f\x9f\x4d\x51\x58",  // payload
      11);
  auto h = ws::parse_header(frame);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->fin);
  EXPECT_EQ(h->rsv, 0);
  EXPECT_EQ(h->opcode, 1);
  EXPECT_TRUE(h->masked);
  EXPECT_EQ(h->payload_length, 5u);
  // Two fixed bytes and four of mask; a length of 5 needs no extra length bytes.
  EXPECT_EQ(h->header_length, 6u);
  EXPECT_EQ(ws::check_client_frame(*h), 0);
  std::string payload = frame.substr(6);
  ws::unmask(payload.data(), payload.size(), h->mask);
  EXPECT_EQ(payload, "Hello");
  // Unmasking in two pieces gives the same bytes.
  std::string split = frame.substr(6);
  ws::unmask(split.data(), 2, h->mask, 0);
  // The last argument is the position in the payload, which picks the mask byte. This piece starts
  // at mask byte 2 and wraps round, so the fifth byte is 0x58 ^ 0x37 = 0x6f, an 'o'.
  ws::unmask(split.data() + 2, 3, h->mask, 2);
  EXPECT_EQ(split, "Hello");
}

TEST(WebSocketFrame, ExtendedLengths) {
  // 16-bit length 256, masked.
  auto h16 = ws::parse_header(std::string("\x82\xfe\x01\x00\x01\x02\x03\x04", 8));
  ASSERT_TRUE(h16);
  EXPECT_EQ(h16->opcode, 2);
  // 0xfe is the mask bit plus 126, which says that two length bytes follow: 0x0100 = 256. The
  // header is 2 + 2 + 4 = 8 bytes.
  EXPECT_EQ(h16->payload_length, 256u);
  EXPECT_EQ(h16->header_length, 8u);
  // 64-bit length 65536, masked.
  auto h64 = ws::parse_header(std::string("\x01\xff\x00\x00\x00\x00\x00\x01\x00\x00\x01\x02\x03\x04", 14));
  ASSERT_TRUE(h64);
  EXPECT_FALSE(h64->fin);
  // 0xff is the mask bit plus 127, for eight length bytes: 2 + 8 + 4 = 14.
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
      {std::string("\x81\x05", 2), ws::close_code::protocol_error},                  // unmasked
      {std::string("\xc1\x80\0\0\0\0", 6), ws::close_code::protocol_error},          // RSV1 (no deflate agreed)
      {std::string("\x83\x80\0\0\0\0", 6), ws::close_code::protocol_error},          // reserved opcode 3
      {std::string("\x09\x80\0\0\0\0", 6), ws::close_code::protocol_error},          // fragmented ping
      {std::string("\x89\xfe\x00\x7e\0\0\0\0", 8), ws::close_code::protocol_error},  // ping of 126 bytes
      {std::string("\x82\xff\x80\0\0\0\0\0\0\0\0\0\0\0", 14), ws::close_code::protocol_error},  // top length bit
      {std::string("\x88\x80\0\0\0\0", 6), 0},                                                  // close: fine
  };
  for (const auto& c : cases) {
    auto h = ws::parse_header(c.bytes);
    // These headers all parse; refusing them is left to check_client_frame().
    ASSERT_TRUE(h);
    EXPECT_EQ(ws::check_client_frame(*h), c.code);
  }
}

TEST(WebSocketFrame, ServerFramesAreUnmasked) {
  // The literal is split because 3 is a hex digit and would be read as part of the escape before
  // it.
  EXPECT_EQ(ws::serialize_frame(ws::Opcode::text, "3probe"), std::string("\x81\x06"
                                                                         "3probe",
                                                                         8));
  // Up to 125 the length fits the second byte; 300 needs the two-byte form, 0x012c.
  std::string mid(300, 'x');
  EXPECT_EQ(ws::serialize_frame(ws::Opcode::text, mid).substr(0, 4), std::string("\x81\x7e\x01\x2c", 4));
  // Past 65,535 the eight-byte form is used: 70,000 = 0x11170.
  std::string big(70000, 'x');
  EXPECT_EQ(ws::serialize_frame(ws::Opcode::binary, big).substr(0, 10),
            std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x11\x70", 10));
  // 1009 = 0x03f1, high byte first, with no reason text after it.
  EXPECT_EQ(ws::close_frame(1009), std::string("\x88\x02\x03\xf1", 4));
}

TEST(WebSocketHandshake, AcceptKeyOfTheRfcExample) {
  // The key is hashed as the text it came as, without decoding its base64.
  EXPECT_EQ(ws::accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketText, Utf8Validation) {
  // A character cut short counts as invalid, so a fragment may fail where the joined message
  // passes.
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", true},  // é ✓ 😀
      {"\xf4\x8f\xbf\xbf", true},                        // U+10FFFF
      {"\xc3\x28", false},                               // bad continuation
      {"\xc0\xaf", false},                               // overlong '/'
      {"\xe0\x80\xaf", false},                           // overlong, three bytes
      {"\xed\xa0\x80", false},                           // a surrogate
      {"\xf4\x90\x80\x80", false},                       // past U+10FFFF
      {"\xe2\x82", false},                               // cut short
      {"\xff", false},
  };
  for (auto [text, ok] : cases) EXPECT_EQ(ws::valid_utf8(text), ok) << testing::PrintToString(std::string(text));
}

TEST(WebSocketClose, RepliesToAClientsCloseFrame) {
  // Puts the high byte of the code first, then the reason: 1000 becomes 03 e8.
  auto body = [](std::uint16_t code, std::string_view reason = {}) {
    std::string s{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    return s + std::string(reason);
  };
  struct Case {
    std::string payload;
    // 0 means that frame is the reply to send; otherwise this is the code to fail with, and frame
    // stays empty.
    std::uint16_t fail;
    std::string frame;
  };
  // Only the code is sent back, not the reason: "bye" is gone from the reply. A reason that is not
  // UTF-8 fails with invalid_data even though its code, 1000, is a good one.
  const Case cases[] = {
      {"", 0, std::string("\x88\x00", 2)},                         // no code: an empty close back
      {body(1000, "bye"), 0, std::string("\x88\x02\x03\xe8", 4)},  // the code is echoed
      {body(1001), 0, std::string("\x88\x02\x03\xe9", 4)},
      {body(4999), 0, std::string("\x88\x02\x13\x87", 4)},
      {"\x03", ws::close_code::protocol_error, ""},  // one byte cannot hold a code
      {body(999), ws::close_code::protocol_error, ""},
      {body(1005), ws::close_code::protocol_error, ""},  // reserved: never on the wire
      {body(1006), ws::close_code::protocol_error, ""},
      {body(1015), ws::close_code::protocol_error, ""},
      {body(2000), ws::close_code::protocol_error, ""},
      {body(1000, "\xff"), ws::close_code::invalid_data, ""},
  };
  for (const auto& c : cases) {
    auto reply = ws::reply_to_close(c.payload);
    EXPECT_EQ(reply.fail_code, c.fail) << testing::PrintToString(c.payload);
    EXPECT_EQ(reply.frame, c.frame) << testing::PrintToString(c.payload);
  }
}
