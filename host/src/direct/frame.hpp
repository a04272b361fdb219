// Frames on an established direct connection: a 5-byte header (type, body
// length) and a body whose layout the type fixes. Pure codec: no socket, no
// clock. docs/direct-transfer.md gives the layout byte for byte.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace dropwave::direct {

using Hash = std::array<std::uint8_t, 32>;

enum class FrameType : std::uint8_t {
  offer = 1,
  data = 2,
  end = 3,
  cancel = 4,
  received = 5,
  failed = 6,
  have = 7,
  resume_at = 8,
  sync_done = 9,
  ping = 10,
  bye = 11,
};

enum class Side : std::uint8_t { sender = 0, receiver = 1 };
enum class FailReason : std::uint8_t { damaged = 1, storage = 2, protocol = 3 };

inline constexpr std::size_t kHeaderSize = 5;
inline constexpr std::size_t kDataPrefix = 12;  // transfer, offset
inline constexpr std::uint32_t kMaxPayload = 1u << 20;
inline constexpr std::uint64_t kSegmentSize = 1u << 20;
inline constexpr std::uint64_t kMaxFileSize = (std::uint64_t{1} << 53) - 1;
inline constexpr std::size_t kMaxName = 1024;
inline constexpr std::size_t kMaxMime = 255;
inline constexpr std::size_t kMaxTransferId = 128;
inline constexpr std::size_t kMaxHashesPerFrame = 4096;
inline constexpr std::uint32_t kMaxUnknownBody = 65536;  // a frame type we do not know is skipped up to this size
inline constexpr std::uint32_t kMaxBody = kDataPrefix + kMaxPayload;

struct Frame {
  FrameType type = FrameType::ping;
  std::uint32_t transfer = 0;               // every type naming a file; never 0
  std::uint64_t offset = 0;                 // data, resume_at: byte offset; have: index of the first hash's segment
  std::uint64_t size = 0;                   // offer
  std::string name, mime, transfer_id;      // offer
  std::span<const std::uint8_t> payload;    // data: a view into the parsed body
  Hash digest{};                            // end
  Side side = Side::sender;                 // cancel: the role of the side that cancels
  FailReason reason = FailReason::damaged;  // failed
  bool last = false;                        // have: this frame ends the list
  std::vector<Hash> hashes;                 // have
};

struct Header {
  std::uint8_t type = 0;
  std::uint32_t length = 0;
};

// Nullopt when the length is beyond what the type may carry (the connection
// is then unusable: no later frame boundary can be trusted).
std::optional<Header> parse_header(std::span<const std::uint8_t, kHeaderSize> bytes);

enum class BodyResult { ok, unknown_type, malformed };
// Fills `out` from a body whose length passed parse_header. An unknown type
// is not an error: the caller skips it.
BodyResult parse_body(std::uint8_t type, std::span<const std::uint8_t> body, Frame& out);

// Every type but data; data goes through encode_data_prefix so that file
// bytes are read straight behind the header.
std::vector<std::uint8_t> encode(const Frame& frame);
void encode_data_prefix(std::uint32_t transfer, std::uint64_t offset, std::uint32_t payload_length,
                        std::span<std::uint8_t, kHeaderSize + kDataPrefix> out);

}  // namespace dropwave::direct
