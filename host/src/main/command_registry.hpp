#pragma once
// The host's commands, as each module registers them: a name, the rules of its arguments and
// its handler. Dispatching matches the name exactly, checks the arguments against the rules in
// order, runs the handler and gives exactly one answer (a result or an error text). Modules also
// declare the events they send, so that the whole surface the page sees can be listed.
#include "main/host_events.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace dropwave::host {

struct CommandResult {
  bool ok = true;
  boost::json::value value;  // the result, or the error text as a JSON string
  bool later = false;        // the answer comes through the call's reply instead

  static CommandResult result(boost::json::value v) { return {true, std::move(v)}; }
  static CommandResult error(std::string text) { return {false, boost::json::value(std::move(text))}; }
  static CommandResult answered_later() { return {true, nullptr, true}; }
};

// How a command that answers later gives its one answer.
using Reply = std::function<void(CommandResult)>;

// One argument: its key, what it must hold, and whether it may be left out.
struct ArgRule {
  enum class Kind { string, strings, whole };

  std::string key;
  Kind kind = Kind::string;
  bool required = true;
  std::uint64_t min = 0;  // whole numbers: the bounds, and the words for them in errors
  std::uint64_t max = 0;
  std::string expected;
  std::vector<std::string> one_of;  // strings: the only values taken (empty: any)

  static ArgRule string(std::string key) { return make(std::move(key), Kind::string); }
  static ArgRule optional_string(std::string key) {
    ArgRule r = make(std::move(key), Kind::string);
    r.required = false;
    return r;
  }
  static ArgRule strings(std::string key) { return make(std::move(key), Kind::strings); }
  static ArgRule whole(std::string key, std::uint64_t min, std::uint64_t max, std::string expected) {
    ArgRule r = make(std::move(key), Kind::whole);
    r.min = min;
    r.max = max;
    r.expected = std::move(expected);
    return r;
  }
  static ArgRule choice(std::string key, std::vector<std::string> values) {
    ArgRule r = make(std::move(key), Kind::string);
    r.one_of = std::move(values);
    return r;
  }

  // The type as the bridge's docs write it: "string", "optional string", "array of strings",
  // "1..65535", "\"outgoing\" or \"incoming\"".
  std::string doc_type() const;

 private:
  static ArgRule make(std::string key, Kind kind) {
    ArgRule r;
    r.key = std::move(key);
    r.kind = kind;
    return r;
  }
};

// A call whose arguments met the rules: the handler reads them from here.
class Call {
 public:
  Call(std::string_view command, const boost::json::object& args, const Reply& reply)
      : command_(command), args_(args), reply_(reply) {}

  std::string_view command() const { return command_; }
  bool has(std::string_view key) const { return args_.contains(key); }
  // An optional argument left out reads as "" (or none).
  std::string string(std::string_view key) const;
  std::vector<std::string> strings(std::string_view key) const;
  std::uint64_t whole(std::string_view key) const;
  // Given to the commands that answer later; it may run before the handler returns.
  const Reply& reply() const { return reply_; }

  // The argument error for a string the command refuses after the rules took it.
  CommandResult refuse_value(std::string_view key, std::string_view expected) const;

 private:
  std::string_view command_;
  const boost::json::object& args_;
  const Reply& reply_;
};

using Handler = std::function<CommandResult(const Call&)>;

struct Command {
  std::string name;
  std::vector<ArgRule> args;
  Handler run;
  // Answers through the call's reply: it does not exist for a caller that has none.
  bool answers_later = false;
};

class CommandRegistry {
 public:
  // A name registered twice is a mistake in the program: std::logic_error.
  void add(Command command);
  void emits(std::initializer_list<HostEvent> sent);
  // Replaces the handler of a registered command, rules kept (tests stand in for a module).
  void handle(std::string_view name, Handler run);

  const Command* find(std::string_view name) const;
  const std::vector<Command>& commands() const { return commands_; }
  const std::vector<HostEvent>& events() const { return events_; }
  bool declares(HostEvent event) const;

  // `reply` carries the answer of a command that answers later (the result says `later`).
  CommandResult dispatch(std::string_view command, const boost::json::value& args, const Reply& reply = {}) const;
  // Same, with the arguments as JSON text; text that is not JSON reads as no arguments.
  CommandResult dispatch_json(std::string_view command, std::string_view args_json, const Reply& reply = {}) const;

 private:
  std::vector<Command> commands_;
  std::vector<HostEvent> events_;
};

}  // namespace dropwave::host
