/*
 * Turns the Redis setting into an address and builds the names and values that nodes share in the
 * store. parse_redis_url fills a RedisAddress, redacted() writes it back with the password masked,
 * and check_redis_setting gives the reason a setting is refused. owner_value and split_owner undo
 * each other as long as both parts are non-empty and free of spaces. A build without Redis gets
 * stubs at the end, so callers link either way.
 */
#include "cluster.hpp"

#include <charconv>

namespace dropwave::signal::detail {
namespace {

// %XX escapes, as a URL's user part may carry them; nullopt for a broken escape.
std::optional<std::string> percent_decoded(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    unsigned value = 0;
    // Two digits must follow: for "%4" i + 2 equals the size, so from_chars is never given a range
    // past the end.
    if (i + 2 >= in.size()) return std::nullopt;
    auto [end, ec] = std::from_chars(in.data() + i + 1, in.data() + i + 3, value, 16);
    // "%4g" parses as 4 but stops one character short, which only the comparison of end catches.
    if (ec != std::errc() || end != in.data() + i + 3) return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

// True only if the entire text is a number that fits T: "6379x" stops early and "70000" overflows
// a 16-bit port. out may have been written even when the result is false.
template <typename T>
bool whole_number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

namespace cluster_keys {
// Each kind of key has its own prefix, so a code and a tag with the same text stay separate.
std::string code(std::string_view code) { return "dropwave:code:" + std::string(code); }
std::string failed(std::string_view address_key) { return "dropwave:failed:" + std::string(address_key); }
std::string alive(std::string_view node) { return "dropwave:alive:" + std::string(node); }
std::string channel(std::string_view node) { return "dropwave:node:" + std::string(node); }
std::string tag(std::string_view tag) { return "dropwave:tag:" + std::string(tag); }
}  // namespace cluster_keys

std::string owner_value(std::string_view node, std::string_view id) {
  std::string out(node);
  out += ' ';
  out += id;
  return out;
}

// "n1 " and " abc" fail before the outputs are touched, but "n1 a b" fails after both are set: use
// node and id only when this returns true.
bool split_owner(std::string_view value, std::string& node, std::string& id) {
  auto space = value.find(' ');
  if (space == std::string_view::npos || space == 0 || space + 1 == value.size()) return false;
  node = value.substr(0, space);
  id = value.substr(space + 1);
  return id.find(' ') == std::string::npos;
}

std::optional<RedisAddress> parse_redis_url(std::string_view url) {
  constexpr std::string_view scheme = "redis://";
  if (!url.starts_with(scheme)) return std::nullopt;
  url.remove_prefix(scheme.size());
  RedisAddress out;
  auto slash = url.find('/');
  // The first slash ends the authority, so a slash inside a password has to arrive as %2F.
  std::string_view authority = url.substr(0, slash);
  if (slash != std::string_view::npos) {
    auto db = url.substr(slash + 1);
    if (!db.empty() && !whole_number(db, out.db)) return std::nullopt;
  }
  // The last @ counts, so a password may hold a plain one. User and password are split before
  // decoding, which lets a user name carry a colon as %3A.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    auto userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    auto colon = userinfo.find(':');
    auto user = percent_decoded(userinfo.substr(0, colon));
    if (!user) return std::nullopt;
    out.user = *user;
    if (colon != std::string_view::npos) {
      auto password = percent_decoded(userinfo.substr(colon + 1));
      if (!password) return std::nullopt;
      out.password = *password;
    } else {
      // redis://secret@host: a lone user part is the password, as most clients read it.
      out.password = std::move(out.user);
      out.user.clear();
    }
  }
  std::string_view port;
  // An IPv6 host has colons of its own, so brackets mark its end: "[::1]:6380" gives host "::1"
  // and port "6380".
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = authority.substr(1, close - 1);
    auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    auto colon = authority.find(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
  }
  if (out.host.empty()) return std::nullopt;
  if (!port.empty() && (!whole_number(port, out.port) || out.port == 0)) return std::nullopt;
  return out;
}

std::string RedisAddress::redacted() const {
  std::string out = "redis://";
  if (!user.empty() || !password.empty()) out += user + (password.empty() ? "@" : ":***@");
  // Appended piece by piece: GCC 12 takes the insert of "[" + string as an overlapping copy
  // (-Wrestrict). An IPv6 host goes in brackets.
  const bool v6 = host.find(':') != std::string::npos;
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
  out += ':';
  out += std::to_string(port);
  out += '/';
  out += std::to_string(db);
  return out;
}

std::string check_redis_setting(const Options& options) {
  if (options.redis.empty()) return {};
  if (options.mode != Mode::public_rooms) return "a Redis store is for public mode only";
  if (!redis_supported()) return "this build has no Redis support";
  if (!parse_redis_url(options.redis))
    return "the Redis setting is not a URL of the form redis://[[user]:password@]host[:port][/db]";
  return {};
}

#if !DROPWAVE_SIGNAL_REDIS
// Null is the answer for any address; check_redis_setting reports the lack of support beforehand.
std::unique_ptr<Cluster> make_redis_cluster(boost::asio::io_context&, const RedisAddress&, ClusterEvents&, std::string,
                                            std::function<void(const std::string&)>, std::function<void(bool)>) {
  return nullptr;
}
bool redis_supported() { return false; }
#endif

}  // namespace dropwave::signal::detail
