#include "dropwave/signal/socketio.hpp"

#include <boost/json/array.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>

#include <array>
#include <cmath>

namespace dropwave::signal::socketio {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Names the client reserves for itself; an event may not carry them.
bool reserved_name(std::string_view name) {
  static constexpr std::array<std::string_view, 6> names = {"connect",    "connect_error",  "disconnect",
                                                            "disconnecting", "newListener", "removeListener"};
  for (auto n : names)
    if (n == name) return true;
  return false;
}

// JSON has no infinities, yet a huge exponent parses to one and would go out as "Infinity",
// which no client can read back.
bool finite(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::double_:
      return std::isfinite(v.get_double());
    case boost::json::kind::array:
      for (const auto& e : v.get_array())
        if (!finite(e)) return false;
      return true;
    case boost::json::kind::object:
      for (const auto& kv : v.get_object())
        if (!finite(kv.value())) return false;
      return true;
    default:
      return true;
  }
}

bool payload_allowed(PacketType type, const std::optional<boost::json::value>& data) {
  switch (type) {
    case PacketType::connect:
      return !data || data->is_object();
    case PacketType::disconnect:
      return !data;
    case PacketType::connect_error:
      return data && (data->is_object() || data->is_string());
    case PacketType::event:
    case PacketType::binary_event: {
      if (!data || !data->is_array() || data->as_array().empty()) return false;
      const auto& first = data->as_array().front();
      if (first.is_number()) return true;
      return first.is_string() && !reserved_name(first.as_string());
    }
    case PacketType::ack:
    case PacketType::binary_ack:
      return data && data->is_array();
  }
  return false;
}

}  // namespace

std::optional<Packet> parse(std::string_view text) {
  if (text.empty() || text[0] < '0' || text[0] > '6') return std::nullopt;
  Packet p;
  p.type = static_cast<PacketType>(text[0] - '0');
  std::size_t i = 1;
  bool binary = p.type == PacketType::binary_event || p.type == PacketType::binary_ack;
  if (binary) {
    std::size_t start = i;
    std::uint64_t n = 0;
    while (i < text.size() && is_digit(text[i]) && i - start < 6) n = n * 10 + static_cast<unsigned>(text[i++] - '0');
    if (i == start || i >= text.size() || text[i] != '-') return std::nullopt;
    p.attachments = static_cast<std::uint32_t>(n);
    ++i;
  }
  if (i < text.size() && text[i] == '/') {
    auto comma = text.find(',', i);
    auto end = comma == std::string_view::npos ? text.size() : comma;
    p.nsp.assign(text.substr(i, end - i));
    i = comma == std::string_view::npos ? text.size() : comma + 1;
  }
  if (i < text.size() && is_digit(text[i])) {
    std::size_t start = i;
    std::uint64_t id = 0;
    while (i < text.size() && is_digit(text[i])) {
      if (i - start >= 15) return std::nullopt;  // beyond what a JavaScript number holds exactly
      id = id * 10 + static_cast<unsigned>(text[i++] - '0');
    }
    p.id = id;
  }
  if (i < text.size()) {
    boost::json::parse_options options;
    options.max_depth = max_json_depth;
    boost::json::parser parser({}, options);
    boost::system::error_code ec;
    parser.write(text.data() + i, text.size() - i, ec);
    if (ec) return std::nullopt;
    p.data = parser.release();
    if (!finite(*p.data)) return std::nullopt;
  }
  if (!payload_allowed(p.type, p.data)) return std::nullopt;
  return p;
}

std::string serialize(const Packet& p) {
  std::string out(1, static_cast<char>('0' + static_cast<int>(p.type)));
  if (p.type == PacketType::binary_event || p.type == PacketType::binary_ack) {
    out += std::to_string(p.attachments);
    out += '-';
  }
  if (p.nsp != "/") {
    out += p.nsp;
    out += ',';
  }
  if (p.id) out += std::to_string(*p.id);
  if (p.data) out += boost::json::serialize(*p.data);
  return out;
}

std::string event(std::string_view name) {
  boost::json::array args;
  args.emplace_back(name);
  return serialize(Packet{PacketType::event, "/", std::nullopt, 0, boost::json::value(std::move(args))});
}

std::string event(std::string_view name, const boost::json::value& arg) {
  boost::json::array args;
  args.emplace_back(name);
  args.push_back(arg);
  return serialize(Packet{PacketType::event, "/", std::nullopt, 0, boost::json::value(std::move(args))});
}

}  // namespace dropwave::signal::socketio
