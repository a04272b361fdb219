/*
 * Reads and writes WebSocket frames as plain functions on bytes that keep no state between calls.
 * An incoming frame is meant to pass parse_header, then check_client_frame, then unmask with the
 * header's mask; reply_to_close judges a close payload and builds the answer through close_frame
 * and serialize_frame. Buffering and joining fragments are left to the caller.
 */
#include "dropwave/signal/websocket.hpp"

#include "base64.hpp"

#include <boost/beast/core/detail/sha1.hpp>

namespace dropwave::signal::websocket {

// nullopt means that more bytes are needed, not that the frame is bad, so the caller can try again
// from the same start. The bytes 81 FE 01 2C and a four-byte mask give a final text frame of 300
// bytes (0x012C) and a header length of 8.
std::optional<FrameHeader> parse_header(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  auto b0 = static_cast<std::uint8_t>(bytes[0]);
  auto b1 = static_cast<std::uint8_t>(bytes[1]);
  FrameHeader h;
  h.fin = (b0 & 0x80) != 0;
  h.rsv = static_cast<std::uint8_t>((b0 >> 4) & 0x07);
  h.opcode = b0 & 0x0f;
  h.masked = (b1 & 0x80) != 0;
  std::uint64_t len = b1 & 0x7f;
  std::size_t pos = 2;
  if (len == 126) {
    if (bytes.size() < pos + 2) return std::nullopt;
    len = (std::uint64_t(std::uint8_t(bytes[pos])) << 8) | std::uint8_t(bytes[pos + 1]);
    pos += 2;
  } else if (len == 127) {
    if (bytes.size() < pos + 8) return std::nullopt;
    len = 0;
    for (int k = 0; k < 8; ++k) len = (len << 8) | std::uint8_t(bytes[pos + k]);
    pos += 8;
  }
  if (h.masked) {
    if (bytes.size() < pos + 4) return std::nullopt;
    for (int k = 0; k < 4; ++k) h.mask[k] = static_cast<std::uint8_t>(bytes[pos + k]);
    pos += 4;
  }
  h.payload_length = len;
  h.header_length = pos;
  return h;
}

// Returns 0 for an acceptable frame, otherwise the close code. Control frames (8 to 10) must be
// whole and short, as they may arrive between the fragments of a message.
std::uint16_t check_client_frame(const FrameHeader& h) {
  if (h.rsv != 0 || !h.masked) return close_code::protocol_error;
  switch (h.opcode) {
    case 0:
    case 1:
    case 2:
      if (h.payload_length >> 63) return close_code::protocol_error;  // the top bit must be 0
      return 0;
    case 8:
    case 9:
    case 10:
      if (!h.fin || h.payload_length > 125) return close_code::protocol_error;
      return 0;
    default:
      return close_code::protocol_error;
  }
}

// `offset` is the place of data[0] in the payload, so a payload can be unmasked in pieces: at
// offset 5 the first byte takes mask[1].
void unmask(char* data, std::size_t size, const std::array<std::uint8_t, 4>& mask, std::uint64_t offset) {
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(data[i] ^ mask[(offset + i) & 3]);
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    auto c = static_cast<std::uint8_t>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xbf;  // the range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0)
        lo = 0xa0;  // overlong
      else if (c == 0xed)
        hi = 0x9f;  // surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0)
        lo = 0x90;  // overlong
      else if (c == 0xf4)
        hi = 0x8f;  // past U+10FFFF
    } else {
      return false;
    }
    // A character cut off at the end is invalid, so a fragment cannot be checked by itself.
    if (n - i < len) return false;
    auto c1 = static_cast<std::uint8_t>(text[i + 1]);
    if (c1 < lo || c1 > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((static_cast<std::uint8_t>(text[i + k]) & 0xc0) != 0x80) return false;
    i += len;
  }
  return true;
}

// A nonzero code names the error and comes with no frame; 0 comes with the close frame to send
// back. Payload 03 E8 is code 1000, echoed without any reason text.
CloseReply reply_to_close(std::string_view payload) {
  if (payload.empty()) return {0, serialize_frame(Opcode::close, {})};
  if (payload.size() == 1) return {close_code::protocol_error, {}};
  std::uint16_t code = static_cast<std::uint16_t>((std::uint8_t(payload[0]) << 8) | std::uint8_t(payload[1]));
  // Codes a peer may send: 1000-1003, 1007-1011, and the registered and private ranges 3000-4999.
  bool allowed = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
  if (!allowed) return {close_code::protocol_error, {}};
  if (!valid_utf8(payload.substr(2))) return {close_code::invalid_data, {}};
  return {0, close_frame(code)};
}

std::string serialize_frame(Opcode opcode, std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 10);
  out += static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode));
  std::uint64_t n = payload.size();
  // Takes the shortest length form, with the mask bit clear as server frames need: 300 becomes
  // 126, 1, 44.
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n <= 0xffff) {
    out += static_cast<char>(126);
    out += static_cast<char>((n >> 8) & 0xff);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(127);
    for (int k = 7; k >= 0; --k) out += static_cast<char>((n >> (8 * k)) & 0xff);
  }
  out += payload;
  return out;
}

std::string close_frame(std::uint16_t code) {
  // High byte first, whatever the machine's own order.
  char body[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  return serialize_frame(Opcode::close, std::string_view(body, 2));
}

std::string accept_key(std::string_view key) {
  static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  boost::beast::detail::sha1_context ctx;
  boost::beast::detail::init(ctx);
  // The key is hashed as sent, not base64-decoded, and the protocol's fixed GUID must follow it
  // for the client to accept the answer.
  boost::beast::detail::update(ctx, key.data(), key.size());
  boost::beast::detail::update(ctx, guid.data(), guid.size());
  char digest[boost::beast::detail::sha1_context::digest_size];
  boost::beast::detail::finish(ctx, &digest[0]);
  return base64::encode(std::string_view(digest, sizeof(digest)));
}

}  // namespace dropwave::signal::websocket
