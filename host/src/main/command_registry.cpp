/*
 * Holds the table of commands and checks each call's arguments before its handler sees them.
 * dispatch_json() parses the text and passes on to dispatch(), which finds the command, runs
 * check() on its rules in order and only then builds the Call for the handler. The Call accessors
 * read members without testing their type again, so they depend on that check having passed.
 * Refusals come back as error results, while mistakes in registering throw.
 */
#include "main/command_registry.hpp"

#include "main/json_text.hpp"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace dropwave::host {

namespace {

// Takes the key before the command, the reverse of the helpers below that call it. Both are string
// views, so a swap would compile and only garble the message.
std::string argument_error(std::string_view key, std::string_view command, const std::string& detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + detail;
}

std::string missing_key(std::string_view command, std::string_view key) {
  return argument_error(key, command, "command " + std::string(command) + " missing required key " + std::string(key));
}

std::string wrong_type(std::string_view command, std::string_view key, const boost::json::value& found,
                       std::string_view expected) {
  return argument_error(key, command,
                        "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected));
}

std::string refused_string(std::string_view command, std::string_view key, std::string_view value,
                           std::string_view expected) {
  return argument_error(key, command,
                        "invalid value: string `" + std::string(value) + "`, expected " + std::string(expected));
}

// A whole number as JSON holds it, or nothing for a negative or fractional one.
std::optional<std::uint64_t> whole_number(const boost::json::value& v) {
  // The parser holds a whole number as int64 where it fits and as uint64 above that, so both are
  // read. 5.0 is held as a double and gives nothing.
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

// With a double quote as `quote`, {outgoing, incoming} becomes "outgoing" or "incoming", as in the
// docs; error texts pass an empty quote.
std::string joined_choices(const std::vector<std::string>& values, std::string_view quote) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += " or ";
    out += std::string(quote) + values[i] + std::string(quote);
  }
  return out;
}

// The error text for `member` (null: left out) against `rule`; "" when it meets the rule.
std::string check(std::string_view command, const ArgRule& rule, const boost::json::value* member) {
  // Only an absent key counts as left out. A JSON null is a member, so it fails the type check
  // below even for an optional argument.
  if (!member) return rule.required ? missing_key(command, rule.key) : std::string();
  switch (rule.kind) {
    case ArgRule::Kind::string: {
      if (!member->is_string()) return wrong_type(command, rule.key, *member, "a string");
      const std::string_view value = member->get_string();
      if (!rule.one_of.empty() && std::find(rule.one_of.begin(), rule.one_of.end(), value) == rule.one_of.end())
        return refused_string(command, rule.key, value, joined_choices(rule.one_of, ""));
      return {};
    }
    case ArgRule::Kind::strings:
      if (!member->is_array()) return wrong_type(command, rule.key, *member, "a sequence of strings");
      // The error describes the first element that is not a string, not the array. An empty array
      // passes.
      for (const auto& v : member->get_array())
        if (!v.is_string()) return wrong_type(command, rule.key, v, "a string");
      return {};
    case ArgRule::Kind::whole: {
      const auto n = whole_number(*member);
      // Separates a wrong type from a wrong value. For 1..65535, 1.5 and "80" stop here as a wrong
      // type; -1 is an int64, so it goes on and is refused below as an invalid value, like 70000.
      if (!member->is_number() || (!n && !member->is_int64())) {
        return wrong_type(command, rule.key, *member, rule.expected);
      }
      if (!n || *n < rule.min || *n > rule.max) {
        return argument_error(rule.key, command,
                              "invalid value: " + describe_json_value(*member) + ", expected " + rule.expected);
      }
      return {};
    }
  }
  return {};
}

}  // namespace

// Built from the fields that check() enforces, so the docs test compares the real limits;
// `expected` serves the error texts only.
std::string ArgRule::doc_type() const {
  std::string type;
  switch (kind) {
    case Kind::string:
      type = one_of.empty() ? "string" : joined_choices(one_of, "\"");
      break;
    case Kind::strings:
      type = "array of strings";
      break;
    case Kind::whole:
      type = std::to_string(min) + ".." + std::to_string(max);
      break;
  }
  return required ? type : "optional " + type;
}

// Meant for keys that the command has a string rule for: members without a rule reach the handler
// unchecked.
std::string Call::string(std::string_view key) const {
  const boost::json::value* v = args_.if_contains(key);
  return v ? std::string(v->get_string()) : std::string();
}

std::vector<std::string> Call::strings(std::string_view key) const {
  std::vector<std::string> out;
  if (const boost::json::value* v = args_.if_contains(key)) {
    for (const auto& s : v->get_array()) out.emplace_back(s.get_string());
  }
  return out;
}

// Gives 0 for an argument left out, so a caller that must tell it from a real 0 asks has() first.
std::uint64_t Call::whole(std::string_view key) const {
  const boost::json::value* v = args_.if_contains(key);
  return v ? whole_number(*v).value_or(0) : 0;
}

CommandResult Call::refuse_value(std::string_view key, std::string_view expected) const {
  return CommandResult::error(refused_string(command_, key, string(key), expected));
}

// The check comes before the push, so a refused command leaves the registry as it was.
void CommandRegistry::add(Command command) {
  if (find(command.name)) throw std::logic_error("command " + command.name + " registered twice");
  commands_.push_back(std::move(command));
}

// Unlike add(), takes repeats quietly, so several modules may declare the same event.
void CommandRegistry::emits(std::initializer_list<HostEvent> sent) {
  for (HostEvent e : sent)
    if (!declares(e)) events_.push_back(e);
}

// Only `run` changes. answers_later stays, so the new handler has to answer in the same way as the
// old one.
void CommandRegistry::handle(std::string_view name, Handler run) {
  auto it = std::find_if(commands_.begin(), commands_.end(), [name](const Command& c) { return c.name == name; });
  if (it == commands_.end()) throw std::logic_error("no command " + std::string(name) + " to handle");
  it->run = std::move(run);
}

// The pointer leads into the vector and may dangle after a later add().
const Command* CommandRegistry::find(std::string_view name) const {
  auto it = std::find_if(commands_.begin(), commands_.end(), [name](const Command& c) { return c.name == name; });
  return it == commands_.end() ? nullptr : &*it;
}

bool CommandRegistry::declares(HostEvent event) const {
  return std::find(events_.begin(), events_.end(), event) != events_.end();
}

CommandResult CommandRegistry::dispatch(std::string_view command, const boost::json::value& args,
                                        const Reply& reply) const {
  const Command* c = find(command);
  // An unknown name, an empty handler and a later answer with no reply to carry it all look the
  // same to the caller.
  if (!c || !c->run || (c->answers_later && !reply)) {
    return CommandResult::error("command " + std::string(command) + " not found");
  }
  static const boost::json::object kNoArgs;
  const boost::json::object* obj = args.if_object();
  // Arguments that are not an object, such as null or an array, read as none, so required ones are
  // reported missing.
  const boost::json::object& members = obj ? *obj : kNoArgs;
  for (const ArgRule& rule : c->args) {
    // The first broken rule decides the error, so the order of `args` shows in what the caller
    // reads.
    if (std::string error = check(command, rule, members.if_contains(rule.key)); !error.empty()) {
      return CommandResult::error(std::move(error));
    }
  }
  // The Call only refers to `members` and `reply`, so a handler that answers later must copy what
  // it needs before it returns.
  return c->run(Call(command, members, reply));
}

CommandResult CommandRegistry::dispatch_json(std::string_view command, std::string_view args_json,
                                             const Reply& reply) const {
  boost::system::error_code ec;
  boost::json::value args = boost::json::parse(args_json, ec);
  if (ec) args = boost::json::object();
  return dispatch(command, args, reply);
}

}  // namespace dropwave::host
