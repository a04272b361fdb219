/*
 * Takes a command by name with its JSON arguments, checks the arguments and runs the matching
 * std::function from CommandBodies. Text enters through dispatch_json, which parses it and calls
 * dispatch; dispatch goes through its own commands in order and passes the direct ones to
 * dispatch_direct once is_direct_command has found a body for them. The readers in between fill an
 * error text and return nothing when an argument does not fit, so a refused call returns before
 * its body runs. Nothing is kept from one call to the next.
 */
#include "main/dispatcher.hpp"

#include "main/app_config.hpp"
#include "main/json_text.hpp"

#include <boost/json/parse.hpp>

#include <optional>

namespace dropwave::host {

namespace {

// The common frame of the argument errors: a bad port reads "invalid args `port` for command
// `direct_connect`: " and then the detail. Tests compare these texts whole, so a change of wording
// here shows in each of them.
std::string argument_error(std::string_view key, std::string_view command, const std::string& detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + detail;
}

// Reads a required string argument, or gives the argument error text.
std::optional<std::string> read_string(const boost::json::value& args, std::string_view command, std::string_view key,
                                       std::string& error) {
  // Arguments that are valid JSON but no object, such as a list, leave obj null and so are
  // reported as a missing key.
  const boost::json::object* obj = args.if_object();
  const boost::json::value* member = obj ? obj->if_contains(key) : nullptr;
  if (!member) {
    error =
        argument_error(key, command, "command " + std::string(command) + " missing required key " + std::string(key));
    return std::nullopt;
  }
  // A key that is present with null gets past the check above and is refused here as the wrong
  // type. An empty string is accepted.
  if (!member->is_string()) {
    error = argument_error(key, command, "invalid type: " + describe_json_value(*member) + ", expected a string");
    return std::nullopt;
  }
  // A copy, so the string stays valid after the JSON arguments are gone.
  return std::string(member->get_string());
}

// Null when the key is missing or the arguments are no object. A key given as null still yields a
// pointer, so callers that use this to test for an optional argument go on to read it and refuse
// it.
const boost::json::value* member_of(const boost::json::value& args, std::string_view key) {
  const boost::json::object* obj = args.if_object();
  return obj ? obj->if_contains(key) : nullptr;
}

std::string missing_key(std::string_view command, std::string_view key) {
  return argument_error(key, command, "command " + std::string(command) + " missing required key " + std::string(key));
}

// For a value of the wrong JSON kind. A value of the right kind that is out of range says "invalid
// value" instead, built where it is checked.
std::string wrong_type(std::string_view command, std::string_view key, const boost::json::value& found,
                       std::string_view expected) {
  return argument_error(key, command,
                        "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected));
}

// A required whole number from 0 (or 1) to `max`; anything else gives the argument error.
std::optional<std::uint64_t> read_uint(const boost::json::value& args, std::string_view command, std::string_view key,
                                       std::uint64_t min, std::uint64_t max, std::string_view expected,
                                       std::string& error) {
  const boost::json::value* member = member_of(args, key);
  if (!member) {
    error = missing_key(command, key);
    return std::nullopt;
  }
  // Stays empty for whatever is not a whole number from 0 up; the two checks below then decide
  // which error fits.
  std::optional<std::uint64_t> n;
  if (member->is_uint64()) n = member->get_uint64();
  // Boost.JSON's parser stores a whole number as int64 when it fits and as uint64 only above that,
  // so an ordinary 443 arrives here and not in the line above.
  if (member->is_int64() && member->get_int64() >= 0) n = static_cast<std::uint64_t>(member->get_int64());
  // A fraction such as 80.5 is a number but neither integer kind, so it is a wrong type. A
  // negative integer passes this check with n still empty, so that -1 is reported below as a bad
  // value.
  if (!member->is_number() || (!n && !member->is_int64())) {
    error = wrong_type(command, key, *member, expected);
    return std::nullopt;
  }
  // Both bounds are included: with 1 and 65535, a port of 0 or 65536 is refused.
  if (!n || *n < min || *n > max) {
    error = argument_error(key, command,
                           "invalid value: " + describe_json_value(*member) + ", expected " + std::string(expected));
    return std::nullopt;
  }
  return n;
}

// A required array of strings.
std::optional<std::vector<std::string>> read_strings(const boost::json::value& args, std::string_view command,
                                                     std::string_view key, std::string& error) {
  const boost::json::value* member = member_of(args, key);
  if (!member) {
    error = missing_key(command, key);
    return std::nullopt;
  }
  if (!member->is_array()) {
    error = wrong_type(command, key, *member, "a sequence of strings");
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const auto& v : member->get_array()) {
    // One element of another kind refuses the entire list. The error carries the list's key but
    // describes the element, as in "invalid type: integer `7`, expected a string". An empty list
    // is accepted.
    if (!v.is_string()) {
      error = wrong_type(command, key, v, "a string");
      return std::nullopt;
    }
    out.emplace_back(v.get_string());
  }
  return out;
}

// Calls the bodies without testing that they are set, and an empty std::function throws when
// called. The caller must have asked is_direct_command first.
CommandResult dispatch_direct(std::string_view command, const boost::json::value& args, const CommandBodies& bodies) {
  std::string error;
  // Moves the error text out, so it is called only right after something has filled it.
  auto fail = [&] { return CommandResult::error(std::move(error)); };
  if (command == "direct_offer") return bodies.direct_offer();
  if (command == "direct_end") return bodies.direct_end();
  if (command == "direct_stats") return bodies.direct_stats();
  if (command == "direct_choose_folder") return bodies.direct_choose_folder();
  if (command == "direct_connect") {
    // Each argument is read before the peer is filled in. With several bad arguments, the first in
    // reading order is the one reported.
    DirectPeer peer;
    auto fingerprint = read_string(args, command, "fingerprint", error);
    if (!fingerprint) return fail();
    auto token = read_string(args, command, "token", error);
    if (!token) return fail();
    auto port = read_uint(args, command, "port", 1, 65535, "a port from 1 to 65535", error);
    if (!port) return fail();
    auto addresses = read_strings(args, command, "addresses", error);
    if (!addresses) return fail();
    peer.fingerprint = std::move(*fingerprint);
    peer.token = std::move(*token);
    // Loses nothing, as read_uint has held the port to 65535.
    peer.port = static_cast<std::uint16_t>(*port);
    peer.addresses = std::move(*addresses);
    // The link may be left out and then stays empty, but if it is given it must be a string.
    if (member_of(args, "link")) {
      auto link = read_string(args, command, "link", error);
      if (!link) return fail();
      peer.link = std::move(*link);
    }
    return bodies.direct_connect(peer);
  }
  if (command == "direct_send") {
    auto file = read_string(args, command, "file", error);
    if (!file) return fail();
    auto transfer_id = read_string(args, command, "transferId", error);
    if (!transfer_id) return fail();
    std::string mime;
    if (member_of(args, "mime")) {
      auto m = read_string(args, command, "mime", error);
      if (!m) return fail();
      mime = std::move(*m);
    }
    return bodies.direct_send(*file, *transfer_id, mime);
  }
  if (command == "direct_cancel") {
    auto direction = read_string(args, command, "direction", error);
    if (!direction) return fail();
    // The two words are matched exactly, because the call below turns whatever is not "incoming"
    // into outgoing.
    if (*direction != "outgoing" && *direction != "incoming") {
      error = argument_error("direction", command,
                             "invalid value: string `" + *direction + "`, expected outgoing or incoming");
      return fail();
    }
    // The upper bound keeps the cast below exact: 4294967296 would otherwise wrap to transfer 0.
    auto transfer = read_uint(args, command, "transfer", 1, 0xffffffffu, "a transfer number", error);
    if (!transfer) return fail();
    return bodies.direct_cancel(*direction == "incoming", static_cast<std::uint32_t>(*transfer));
  }
  if (command == "direct_save") {
    auto key = read_string(args, command, "key", error);
    if (!key) return fail();
    return bodies.direct_save(*key);
  }
  return CommandResult::error("command " + std::string(command) + " not found");
}

// A direct command exists only while its body is set; without it the caller answers "not found",
// as for an unknown name. A new direct command needs an entry here and a branch in
// dispatch_direct.
bool is_direct_command(std::string_view command, const CommandBodies& b) {
  return (command == "direct_offer" && b.direct_offer) || (command == "direct_connect" && b.direct_connect) ||
         (command == "direct_send" && b.direct_send) || (command == "direct_cancel" && b.direct_cancel) ||
         (command == "direct_end" && b.direct_end) || (command == "direct_save" && b.direct_save) ||
         (command == "direct_stats" && b.direct_stats) || (command == "direct_choose_folder" && b.direct_choose_folder);
}

}  // namespace

// The first three commands answer even when their body is not set. The others are matched together
// with their body, so one without a body falls through to "not found" at the end.
CommandResult dispatch(std::string_view command, const boost::json::value& args, const CommandBodies& bodies,
                       const Reply& reply) {
  if (command == "get_local_ip") {
    return CommandResult::result(boost::json::value(bodies.get_local_ip ? bodies.get_local_ip() : "127.0.0.1"));
  }
  if (command == "stop_lan_services") {
    if (bodies.stop_lan_services) bodies.stop_lan_services();
    return CommandResult::result(nullptr);
  }
  if (command == "start_lan_broadcast") {
    std::string error;
    auto name = read_string(args, command, "name", error);
    if (!name) return CommandResult::error(std::move(error));
    if (bodies.start_lan_broadcast) bodies.start_lan_broadcast(*name);
    return CommandResult::result(nullptr);
  }
  // The spelling with hyphens is a different command from the one with underscores above. It also
  // needs a reply to answer through; without one it falls through to "not found".
  if (command == "start-lan-broadcast" && bodies.share_device && reply) {
    bodies.share_device(reply);
    return CommandResult::answered_later();
  }
  if (command == "start-lan-discovery" && bodies.start_discovery) {
    return CommandResult::result(bodies.start_discovery());
  }
  if ((command == "open_download" && bodies.open_download) ||
      (command == "show_download_in_folder" && bodies.show_download)) {
    std::string error;
    auto path = read_string(args, command, "path", error);
    if (!path) return CommandResult::error(std::move(error));
    // The condition above has made sure that the body chosen here is set. A returned text means
    // failure, and nothing means success.
    auto failure = command == "open_download" ? bodies.open_download(*path) : bodies.show_download(*path);
    return failure ? CommandResult::error(std::move(*failure)) : CommandResult::result(nullptr);
  }
  if (command == "save_folder" && bodies.save_folder) {
    std::string error;
    auto url = read_string(args, command, "url", error);
    if (!url) return CommandResult::error(std::move(error));
    auto name = read_string(args, command, "name", error);
    if (!name) return CommandResult::error(std::move(error));
    // Only the page's own object URLs: nothing it names elsewhere is taken for a folder.
    const std::string origin = std::string(kPageScheme) + "://" + std::string(kPageHost);
    // The closing slash belongs to the match: it keeps out an origin that merely starts with the
    // same letters. The size check below also refuses the bare prefix with nothing after it.
    const std::string prefix = "blob:" + origin + "/";
    if (url->size() <= prefix.size() || url->compare(0, prefix.size(), prefix) != 0) {
      return CommandResult::error(
          argument_error("url", command, "invalid value: string `" + *url + "`, expected a blob: URL of " + origin));
    }
    bodies.save_folder(*url, *name);
    return CommandResult::result(nullptr);
  }
  if (command == "set_close_guard" && bodies.set_close_guard) {
    std::string error;
    auto reason = read_string(args, command, "reason", error);
    if (!reason) return CommandResult::error(std::move(error));
    bodies.set_close_guard(*reason);
    return CommandResult::result(nullptr);
  }
  if (command == "close_window" && bodies.close_window) {
    bodies.close_window();
    return CommandResult::result(nullptr);
  }
  if (is_direct_command(command, bodies)) return dispatch_direct(command, args, bodies);
  return CommandResult::error("command " + std::string(command) + " not found");
}

CommandResult dispatch_json(std::string_view command, std::string_view args_json, const CommandBodies& bodies,
                            const Reply& reply) {
  boost::system::error_code ec;
  boost::json::value args = boost::json::parse(args_json, ec);
  // Unreadable text becomes an empty object, so commands without arguments still run and the
  // others report their first required key as missing.
  if (ec) args = boost::json::object();
  return dispatch(command, args, bodies, reply);
}

}  // namespace dropwave::host
