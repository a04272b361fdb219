// dropwave-signal's settings: command-line options, each also readable from the environment
// as DROPWAVE_SIGNAL_<NAME> (--max-payload: DROPWAVE_SIGNAL_MAX_PAYLOAD). Options given on the
// command line win over the environment.
#pragma once

#include "dropwave/signal/options.hpp"

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

namespace dropwave::signal {

enum class LogFormat { text, json };

struct Settings {
  // The service's defaults where they differ from the library's: the page served, pages told
  // of the STUN server the window is built with.
  Settings();
  Options options;
  bool quiet = false;
  LogFormat log_format = LogFormat::text;
};

using Environment = std::function<std::optional<std::string>(const std::string& name)>;

// Fills `settings`; returns -1 to go on serving, or the exit status after printing the help text
// to `out` or an error to `err`.
int parse_settings(int argc, const char* const* argv, const Environment& env, Settings& settings, std::ostream& out,
                   std::ostream& err);

// The text of --help.
std::string usage();

}  // namespace dropwave::signal
