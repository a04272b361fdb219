/*
 * Names a JSON value by its kind, adding the value itself for booleans, numbers and strings but
 * not for containers.
 */
#include "main/json_text.hpp"

#include <boost/json/serialize.hpp>

#include <charconv>
#include <string>

namespace dropwave::host {

namespace {

// Plain decimal (never an exponent), shortest round-trip digits, ".0" on whole numbers.
std::string format_double(double d) {
  // Fixed notation needs the room: the largest double has 309 digits before the point, the
  // smallest over 320 places after it.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s = r.ec == std::errc() ? std::string(buf, r.ptr) : std::to_string(d);
  // 5.0 comes out as "5" and becomes "5.0"; "inf" and "nan" are caught by the letter search and
  // stay bare.
  if (s.find('.') == std::string::npos && s.find_first_of("ni") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string describe_json_value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return std::string("boolean `") + (v.get_bool() ? "true" : "false") + "`";
    case boost::json::kind::int64:
      return "integer `" + std::to_string(v.get_int64()) + "`";
    case boost::json::kind::uint64:
      return "integer `" + std::to_string(v.get_uint64()) + "`";
    case boost::json::kind::double_:
      return "floating point `" + format_double(v.get_double()) + "`";
    case boost::json::kind::string:
      // serialize supplies the quotes and escapes.
      return "string " + boost::json::serialize(v);
    case boost::json::kind::array:
      return "sequence";
    case boost::json::kind::object:
      return "map";
  }
  return "unknown";
}

}  // namespace dropwave::host
