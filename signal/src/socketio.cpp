#include "dropwave/signal/socketio.hpp"

#include "dropwave/signal/websocket.hpp"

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
  static constexpr std::array<std::string_view, 6> names = {"connect",       "connect_error", "disconnect",
                                                            "disconnecting", "newListener",   "removeListener"};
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

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 unit of a "\uXXXX" escape at the start of text, or -1.
int escape_unit(std::string_view text) {
  if (text.size() < 6 || text[0] != '\\' || text[1] != 'u') return -1;
  int unit = 0;
  for (int k = 2; k < 6; ++k) {
    int h = hex_value(text[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

bool high_surrogate(int unit) { return unit >= 0xd800 && unit <= 0xdbff; }
bool surrogate(int unit) { return unit >= 0xd800 && unit <= 0xdfff; }

// JavaScript strings may hold a lone surrogate, and JSON.stringify writes it as an escape, which
// JSON allows. The parser refuses them, so they are carried as their three-byte form inside the
// value (generalised UTF-8) and written back as the same escape. nullopt: nothing to rewrite.
std::optional<std::string> lone_surrogates_to_bytes(std::string_view json) {
  std::optional<std::string> out;
  std::size_t copied = 0;
  for (std::size_t i = json.find('\\'); i != std::string_view::npos && i < json.size(); i = json.find('\\', i)) {
    int unit = escape_unit(json.substr(i));
    if (unit < 0 || !surrogate(unit)) {
      i += 2;  // any other escape, "\\" included
      continue;
    }
    if (high_surrogate(unit)) {
      int low = escape_unit(json.substr(i + 6));
      if (low >= 0xdc00 && low <= 0xdfff) {
        i += 12;  // a proper pair
        continue;
      }
    }
    if (!out) out.emplace();
    out->append(json.substr(copied, i - copied));
    *out += static_cast<char>(0xe0 | (unit >> 12));
    *out += static_cast<char>(0x80 | ((unit >> 6) & 0x3f));
    *out += static_cast<char>(0x80 | (unit & 0x3f));
    i += 6;
    copied = i;
  }
  if (out) out->append(json.substr(copied));
  return out;
}

// Writes the three-byte forms of lone surrogates back as escapes; valid UTF-8 never has ED A0..BF.
void surrogate_bytes_to_escapes(std::string& json) {
  auto i = json.find('\xed');
  if (i == std::string::npos) return;
  std::string out;
  out.reserve(json.size() + 8);
  std::size_t copied = 0;
  for (; i != std::string::npos; i = json.find('\xed', i)) {
    if (i + 2 >= json.size() || (static_cast<std::uint8_t>(json[i + 1]) & 0xe0) != 0xa0) {
      ++i;
      continue;
    }
    int unit = 0xd000 | ((json[i + 1] & 0x3f) << 6) | (json[i + 2] & 0x3f);
    static constexpr char digits[] = "0123456789abcdef";
    out.append(json, copied, i - copied);
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(unit >> shift) & 0xf];
    i += 3;
    copied = i;
  }
  out.append(json, copied);
  json = std::move(out);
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
    std::string_view json = text.substr(i);
    auto rewritten = lone_surrogates_to_bytes(json);
    if (rewritten) {
      // Checked by hand here, as the parser must let the surrogates' bytes through.
      if (!websocket::valid_utf8(json)) return std::nullopt;
      options.allow_invalid_utf8 = true;
      json = *rewritten;
    }
    boost::json::parser parser({}, options);
    boost::system::error_code ec;
    parser.write(json.data(), json.size(), ec);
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
  if (p.data) {
    auto json = boost::json::serialize(*p.data);
    surrogate_bytes_to_escapes(json);
    out += json;
  }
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
