/*
 * Converts Engine.IO packets to and from text, singly or as a polling payload of several packets
 * joined by record_separator. Parsing is all or nothing: one bad packet refuses the whole payload.
 * count_payload_packets counts as parse_payload splits, so a caller can charge for packets before
 * decoding them.
 */
#include "dropwave/signal/engineio.hpp"

#include "base64.hpp"

#include <algorithm>

namespace dropwave::signal::engineio {

std::optional<Packet> parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  char head = text.front();
  // A binary packet carries no type digit and is always a message; the rest is base64.
  if (head == 'b') {
    auto bytes = base64::decode(text.substr(1));
    if (!bytes) return std::nullopt;
    return Packet{PacketType::message, std::move(*bytes), true};
  }
  if (head < '0' || head > '6') return std::nullopt;
  return Packet{static_cast<PacketType>(head - '0'), std::string(text.substr(1)), false};
}

// The first character is the type digit or 'b', so the result is never empty, which
// serialize_payload relies on to place its separators.
std::string serialize(const Packet& packet) {
  std::string out;
  if (packet.binary) {
    // Appended to a one-character string: GCC 12 takes the insert of "b" + string as an
    // overlapping copy (-Wrestrict).
    out += 'b';
    out += base64::encode(packet.data);
    return out;
  }
  out.reserve(1 + packet.data.size());
  out += static_cast<char>('0' + static_cast<int>(packet.type));
  out += packet.data;
  return out;
}

std::optional<std::vector<Packet>> parse_payload(std::string_view body) {
  std::vector<Packet> packets;
  while (true) {
    auto end = body.find(record_separator);
    // An empty piece does not parse, so an empty body or a trailing separator gives nullopt.
    auto packet = parse(body.substr(0, end));
    if (!packet) return std::nullopt;
    packets.push_back(std::move(*packet));
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  return packets;
}

std::string serialize_payload(const std::vector<Packet>& packets) {
  std::string out;
  for (const auto& p : packets) {
    if (!out.empty()) out += record_separator;
    out += serialize(p);
  }
  return out;
}

// Two separators mean three packets, and an empty body still counts as one.
std::size_t count_payload_packets(std::string_view body) {
  return 1 + static_cast<std::size_t>(std::count(body.begin(), body.end(), record_separator));
}

Packet open_packet(const Handshake& h) {
  // Ids are base64url, so the sid needs no escaping.
  std::string data = "{\"sid\":\"" + h.sid + "\",\"upgrades\":[" + (h.websocket_upgrade ? "\"websocket\"" : "") +
                     "],\"pingInterval\":" + std::to_string(h.ping_interval_ms) +
                     ",\"pingTimeout\":" + std::to_string(h.ping_timeout_ms) +
                     ",\"maxPayload\":" + std::to_string(h.max_payload) + "}";
  return Packet{PacketType::open, std::move(data), false};
}

}  // namespace dropwave::signal::engineio
