#include "dropwave/signal/websocket.hpp"

#include "base64.hpp"

#include <boost/beast/core/detail/sha1.hpp>

namespace dropwave::signal::websocket {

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

std::uint16_t check_client_frame(const FrameHeader& h) {
  if (h.rsv != 0 || !h.masked) return close_code::protocol_error;
  switch (h.opcode) {
    case 0: case 1: case 2:
      if (h.payload_length >> 63) return close_code::protocol_error;  // the top bit must be 0
      return 0;
    case 8: case 9: case 10:
      if (!h.fin || h.payload_length > 125) return close_code::protocol_error;
      return 0;
    default:
      return close_code::protocol_error;
  }
}

void unmask(char* data, std::size_t size, const std::array<std::uint8_t, 4>& mask, std::uint64_t offset) {
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(data[i] ^ mask[(offset + i) & 3]);
}

std::string serialize_frame(Opcode opcode, std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 10);
  out += static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode));
  std::uint64_t n = payload.size();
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
  char body[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  return serialize_frame(Opcode::close, std::string_view(body, 2));
}

std::string accept_key(std::string_view key) {
  static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  boost::beast::detail::sha1_context ctx;
  boost::beast::detail::init(ctx);
  boost::beast::detail::update(ctx, key.data(), key.size());
  boost::beast::detail::update(ctx, guid.data(), guid.size());
  char digest[boost::beast::detail::sha1_context::digest_size];
  boost::beast::detail::finish(ctx, &digest[0]);
  return base64::encode(std::string_view(digest, sizeof(digest)));
}

}  // namespace dropwave::signal::websocket
