// Engine.IO protocol 4 wire codec: packets and polling payloads. No sockets, no clocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dropwave::signal::engineio {

enum class PacketType : std::uint8_t { open = 0, close, ping, pong, message, upgrade, noop };

struct Packet {
  PacketType type = PacketType::noop;
  std::string data;     // text, or the raw bytes of a binary message
  bool binary = false;  // only for message packets
  bool operator==(const Packet&) const = default;
};

// Packets in a polling body are joined by this record separator.
inline constexpr char record_separator = '\x1e';

// One packet in its text form (a polling item or a WebSocket text frame);
// "b<base64>" is a binary message. nullopt on anything malformed.
std::optional<Packet> parse(std::string_view text);
std::string serialize(const Packet& packet);

// A polling body: one or more packets joined by the record separator.
std::optional<std::vector<Packet>> parse_payload(std::string_view body);
std::string serialize_payload(const std::vector<Packet>& packets);

// Number of packets a polling body holds, counted without decoding it.
std::size_t count_payload_packets(std::string_view body);

struct Handshake {
  std::string sid;
  bool websocket_upgrade = true;
  std::uint32_t ping_interval_ms = 25'000;
  std::uint32_t ping_timeout_ms = 20'000;
  std::size_t max_payload = 1'000'000;
};

// The open packet: 0{"sid":...,"upgrades":[...],"pingInterval":...,"pingTimeout":...,"maxPayload":...}
Packet open_packet(const Handshake& handshake);

}  // namespace dropwave::signal::engineio
