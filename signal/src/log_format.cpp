/*
 * Turns a message and a time into one newline-ended log line, as plain text or as a JSON object.
 * The JSON form has no structured input: it finds its level and fields by searching the message's
 * own wording, so rewording a message where it is logged can change its level or lose a field.
 */
#include "log_format.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <charconv>
#include <cstdint>

namespace dropwave::signal {
namespace {

std::string utc_stamp(std::time_t when) {
  std::tm utc{};
#if defined(_WIN32)
  gmtime_s(&utc, &when);
#else
  gmtime_r(&when, &utc);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return stamp;
}

// The word after `key ` in the message, without a trailing ':' or ','; empty if there is none.
std::string_view word_after(std::string_view message, std::string_view key) {
  for (std::size_t at = 0; (at = message.find(key, at)) != std::string_view::npos; at += key.size()) {
    // The key must be a whole word, at the start or after a space and with a space behind it:
    // "room" is not found in "rooms 5".
    if (at > 0 && message[at - 1] != ' ') continue;
    auto rest = message.substr(at + key.size());
    if (rest.empty() || rest.front() != ' ') continue;
    rest.remove_prefix(1);
    auto word = rest.substr(0, rest.find(' '));
    while (!word.empty() && (word.back() == ':' || word.back() == ',')) word.remove_suffix(1);
    if (!word.empty()) return word;
  }
  return {};
}

void number_field(boost::json::object& out, std::string_view message, std::string_view key) {
  auto word = word_after(message, key);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
  // The whole word must be a number that fits 64 bits: "room 12:" gives 12, while "12a" or an
  // overflow leaves the field out.
  if (!word.empty() && ec == std::errc() && end == word.data() + word.size()) out[key] = n;
}

std::string_view level_of(std::string_view message) {
  // "failed attempts" anywhere keeps a message from being an error, so a join slowed for that
  // reason stays at info.
  if (message.find("failed") != std::string_view::npos && message.find("failed attempts") == std::string_view::npos)
    return "error";
  if (message.find("refused") != std::string_view::npos || message.find("dropped") != std::string_view::npos)
    return "warning";
  return "info";
}

}  // namespace

std::string text_line(std::string_view message, std::time_t when) {
  std::string out = utc_stamp(when);
  out += ' ';
  out += message;
  out += '\n';
  return out;
}

std::string json_line(std::string_view message, std::time_t when) {
  boost::json::object out;
  out["time"] = utc_stamp(when);
  out["level"] = level_of(message);
  out["message"] = message;
  number_field(out, message, "session");
  number_field(out, message, "room");
  if (auto address = word_after(message, "from"); !address.empty()) out["address"] = address;
  return boost::json::serialize(out) + '\n';
}

}  // namespace dropwave::signal
