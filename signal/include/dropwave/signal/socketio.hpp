// Socket.IO protocol 5 wire codec: the packets carried inside Engine.IO messages.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dropwave::signal::socketio {

enum class PacketType : std::uint8_t { connect = 0, disconnect, event, ack, connect_error, binary_event, binary_ack };

struct Packet {
  PacketType type = PacketType::event;
  std::string nsp = "/";
  std::optional<std::uint64_t> id;  // acknowledgement id
  std::uint32_t attachments = 0;    // binary packets only
  std::optional<boost::json::value> data;
  bool operator==(const Packet&) const = default;
};

// nullopt on malformed text, on JSON nested deeper than max_json_depth, and on a payload
// that the packet type does not allow (an event must be an array led by a name, ...).
inline constexpr std::size_t max_json_depth = 32;
std::optional<Packet> parse(std::string_view text);
std::string serialize(const Packet& packet);

// Shorthands for what the server sends.
std::string event(std::string_view name);
std::string event(std::string_view name, const boost::json::value& arg);

}  // namespace dropwave::signal::socketio
