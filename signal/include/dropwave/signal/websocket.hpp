// RFC 6455 framing, server side: frame headers, unmasking, server frames, the accept key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dropwave::signal::websocket {

enum class Opcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

struct FrameHeader {
  bool fin = true;
  std::uint8_t rsv = 0;  // the three reserved bits; no extension is negotiated, so they must be 0
  std::uint8_t opcode = 0;
  bool masked = false;
  std::array<std::uint8_t, 4> mask{};
  std::uint64_t payload_length = 0;
  std::size_t header_length = 0;
  bool operator==(const FrameHeader&) const = default;
};

// The header at the start of bytes; nullopt while it is incomplete.
std::optional<FrameHeader> parse_header(std::string_view bytes);

// Why a client frame is refused (a close status code), or 0 when it is acceptable.
std::uint16_t check_client_frame(const FrameHeader& header);

// Unmasks in place; offset is the position of data[0] within the frame payload.
void unmask(char* data, std::size_t size, const std::array<std::uint8_t, 4>& mask, std::uint64_t offset = 0);

// Whether a text payload is well-formed UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
bool valid_utf8(std::string_view text);

// What a client's close frame asks of us: the close frame to send back, or the code to fail
// the connection with when its payload is malformed (RFC 6455 5.5.1, 7.4).
struct CloseReply {
  std::uint16_t fail_code = 0;  // nonzero: fail with this code instead of echoing
  std::string frame;            // the close frame to send back
};
CloseReply reply_to_close(std::string_view payload);

// An unmasked server frame with FIN set.
std::string serialize_frame(Opcode opcode, std::string_view payload);
std::string close_frame(std::uint16_t code);

// Sec-WebSocket-Accept for a Sec-WebSocket-Key.
std::string accept_key(std::string_view key);

namespace close_code {
inline constexpr std::uint16_t normal = 1000;
inline constexpr std::uint16_t going_away = 1001;
inline constexpr std::uint16_t protocol_error = 1002;
inline constexpr std::uint16_t unsupported_data = 1003;
inline constexpr std::uint16_t invalid_data = 1007;
inline constexpr std::uint16_t policy_violation = 1008;
inline constexpr std::uint16_t too_big = 1009;
}  // namespace close_code

}  // namespace dropwave::signal::websocket
