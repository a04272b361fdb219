/*
 * Turns environment variables and command-line arguments into one Settings object and builds the
 * help text, both from the same table of options. parse_settings starts from the defaults the
 * Settings constructor left, applies the variables in table order, then the arguments in the order
 * given, and last runs the checks that span several options. Each table row carries a function
 * that checks one text value and stores it, answering with an error text or an empty string.
 */
#include "settings.hpp"
#include "address_match.hpp"
#include "cluster.hpp"
#include "page_site.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>
#include <ostream>
#include <string_view>
#include <vector>

namespace dropwave::signal {
namespace {

// The product's version (the build hands it in), the one the window reports too.
constexpr std::string_view version = DROPWAVE_VERSION;
// The STUN server the window's build defaults to; none in builds that do not set one.
#ifdef DROPWAVE_STUN_URL
constexpr std::string_view default_stun_url = DROPWAVE_STUN_URL;
#else
constexpr std::string_view default_stun_url;
#endif

// What the apply functions write to. A value lands in the caller's Settings at once, even if a
// later option fails; the other two fields are notes that parse_settings acts on after all options
// are read.
struct Parsed {
  Settings& settings;
  bool port_given = false;
  std::string turn_secret_file = {};
};

// Sets the value; returns an error text, or empty.
using Apply = std::string (*)(Parsed&, std::string_view);

// One option as the flag parser, the environment lookup and the help text all see it. A row that
// leaves out the last member gets a null list.
struct Setting {
  std::string_view flag;     // without the leading dashes
  std::string_view metavar;  // empty: a switch, with no value
  std::string_view help;     // lines after the first are indented under it
  Apply apply;
  // Repeatable: the list the values add up in (each may also be a comma list); null otherwise.
  std::vector<std::string>& (*list)(Settings&) = nullptr;
};

// Parses into a wide type before checking the range of T, so that too big a value is refused
// rather than cut down. The whole text must be digits: a sign, a blank, "10ms" or empty text
// fails. For --turn-ttl (32 bits, min 60) both 59 and 4294967296 are refused. On failure `out`
// keeps its old value.
template <typename T>
std::string number(std::string_view text, T& out, T min = 0) {
  unsigned long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > std::numeric_limits<T>::max() ||
      v < static_cast<unsigned long long>(min))
    return "not a valid number";
  out = static_cast<T>(v);
  return {};
}

// An empty text counts as false, so DROPWAVE_SIGNAL_QUIET set to nothing leaves logging on. The
// words match in lower case only; nullopt tells the caller to refuse the text.
std::optional<bool> truth(std::string_view text) {
  if (text == "1" || text == "true" || text == "yes" || text == "on") return true;
  if (text.empty() || text == "0" || text == "false" || text == "no" || text == "off") return false;
  return std::nullopt;
}

// Parses only to check: the parsed networks are dropped and the text is stored as given, so a
// value naming two networks becomes one list element with the comma still in it.
std::string add_networks(std::vector<std::string>& list, std::string_view value) {
  std::vector<detail::Network> parsed;
  if (auto bad = detail::parse_networks({std::string(value)}, parsed); !bad.empty())
    return "\"" + bad + "\" is not an address or ADDR/PREFIX";
  list.emplace_back(value);
  return {};
}

// A comma list of URLs whose scheme is `scheme` or its TLS form (scheme + "s"), with no blanks,
// control characters or any of `refused` in them.
std::string add_urls(std::vector<std::string>& urls, std::string_view value, std::string_view scheme,
                     std::string_view refused, std::string_view form) {
  // The `<=` gives the text after the last comma a turn even when it is empty, so "turn:a," and an
  // empty value are refused. For "turn:a,turn:b" start goes 0, 7, 14, past the size of 13.
  for (std::size_t start = 0; start <= value.size();) {
    // At the last entry find gives npos; min turns it into the end of the text, which keeps `comma
    // + 1` from wrapping to 0 and starting over.
    auto comma = std::min(value.find(',', start), value.size());
    auto url = value.substr(start, comma - start);
    start = comma + 1;
    auto colon = url.find(':');
    auto given = url.substr(0, colon);
    if (colon == std::string_view::npos || colon + 1 == url.size() ||
        (given != scheme && given != std::string(scheme) + "s") || std::any_of(url.begin(), url.end(), [&](char c) {
          return c <= ' ' || c == 0x7f || refused.find(c) != std::string_view::npos;
        }))
      return "\"" + std::string(url) + "\" is not " + std::string(form);
    urls.emplace_back(url);
  }
  return {};
}

// Refuses no extra characters, as a TURN URL may carry a query such as ?transport=udp.
std::string add_turn_urls(std::vector<std::string>& urls, std::string_view value) {
  return add_urls(urls, value, "turn", "", "a turn: or turns: URL");
}

// "none" adds nothing.
std::string add_stun_urls(std::vector<std::string>& urls, std::string_view value) {
  // parse_settings empties the list before the first value of a source, so a lone "none" leaves no
  // server; after another --stun-url it changes nothing.
  if (value == "none") return {};
  return add_urls(urls, value, "stun", "?/\"\\", "a stun:HOST[:PORT] or stuns: URL");
}

// The secret without its trailing line end; nullopt when the file cannot be read.
std::optional<std::string> read_secret(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // An empty file puts `text` in a failed state, yet str() still works, so the caller gets an
  // empty secret and not nullopt.
  text << in.rdbuf();
  std::string secret = text.str();
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
  return secret;
}

// Makes the apply function for one numeric limit. The cast gives `min` the field's own type, as
// number() deduces T from both arguments and they must agree. The lambda captures nothing, so it
// converts to the plain function pointer Apply.
#define LIMIT(field, min)                                                                              \
  [](Parsed& p, std::string_view v) {                                                                  \
    return number(v, p.settings.options.limits.field, decltype(p.settings.options.limits.field)(min)); \
  }

// Built on the first call and shared after that. A new row is enough to give an option its flag,
// its variable and its help entry, in row order. Rules that span options belong at the end of
// parse_settings, where the order of the flags no longer matters.
const std::vector<Setting>& table() {
  static const std::vector<Setting> settings = {
      {"mode", "public|lan",
       "public: rooms with six-digit codes (default);\nlan: the first loopback client shares, one remote pairs with it",
       [](Parsed& p, std::string_view v) -> std::string {
         if (v == "public")
           p.settings.options.mode = Mode::public_rooms;
         else if (v == "lan")
           p.settings.options.mode = Mode::lan;
         else
           return "must be public or lan";
         return {};
       }},
      {"bind", "ADDR", "address to listen on (default 127.0.0.1)",
       [](Parsed& p, std::string_view v) -> std::string {
         p.settings.options.bind = std::string(v);
         return {};
       }},
      {"port", "N", "port to listen on, 0 for any free one (default 3003, lan 3004)",
       [](Parsed& p, std::string_view v) {
         // Marks even 0 as a choice, so that asking for any free port is not overwritten by the
         // mode's default.
         p.port_given = true;
         return number(v, p.settings.options.port);
       }},
      {"tls-cert", "FILE", "serve https and wss with this PEM certificate chain",
       [](Parsed& p, std::string_view v) -> std::string {
         p.settings.options.tls_cert_file = std::string(v);
         return {};
       }},
      {"tls-key", "FILE", "its PEM private key (both or neither)",
       [](Parsed& p, std::string_view v) -> std::string {
         p.settings.options.tls_key_file = std::string(v);
         return {};
       }},
      {"trusted-proxy", "ADDR[/PREFIX]",
       "a proxy whose X-Forwarded-For names the client, who then\n"
       "counts for limits and logs (repeatable, or a comma list)",
       [](Parsed& p, std::string_view v) -> std::string { return add_networks(p.settings.options.trusted_proxies, v); },
       [](Settings& s) -> std::vector<std::string>& { return s.options.trusted_proxies; }},
      {"metrics-allow", "ADDR[/PREFIX]",
       "client addresses served /metrics (repeatable, or a comma\n"
       "list): \"loopback\" (default) is 127.0.0.0/8 and ::1, \"none\" nobody",
       [](Parsed& p, std::string_view v) -> std::string {
         // "none" works by adding nothing to a list that parse_settings has just emptied.
         return v == "none" ? std::string() : add_networks(p.settings.options.metrics_allow, v);
       },
       [](Settings& s) -> std::vector<std::string>& { return s.options.metrics_allow; }},
      {"max-payload", "BYTES", "largest message or polling body (default 100000)", LIMIT(max_payload, 64)},
      {"ping-interval", "MS", "time between server pings (default 25000)", LIMIT(ping_interval_ms, 10)},
      {"ping-timeout", "MS", "time a client has to answer a ping (default 20000)", LIMIT(ping_timeout_ms, 10)},
      {"max-packets-per-second", "N", "per connection, bursts up to twice that (default 50)",
       LIMIT(packets_per_second, 1)},
      {"max-connections-per-address", "N", "TCP connections per address, IPv6 per /64 (default 50)",
       LIMIT(connections_per_address, 1)},
      {"max-connections", "N", "TCP connections in total (default 100000)", LIMIT(max_connections, 1)},
      {"handshake-timeout", "MS", "for request headers and the socket.io connect (default 10000)",
       LIMIT(handshake_timeout_ms, 10)},
      {"upgrade-timeout", "MS", "from the WebSocket probe to the upgrade (default 10000)",
       LIMIT(upgrade_timeout_ms, 10)},
      {"idle-timeout", "MS", "an HTTP connection between requests (default 60000)", LIMIT(idle_timeout_ms, 10)},
      {"max-failed-joins", "N",
       "failed joins per address per minute; beyond it joins wait\ntheir turn instead of being refused (default 10)",
       LIMIT(failed_joins_per_minute, 1)},
      {"max-failed-joins-per-network", "N", "the same per IPv4 /24 or IPv6 /48 (default 30)",
       LIMIT(failed_joins_per_network, 1)},
      {"max-failed-joins-total", "N", "the same server-wide (default 600)", LIMIT(failed_joins_total, 1)},
      {"code-lifetime", "MS", "how long an unjoined session code lives (default 900000)", LIMIT(code_lifetime_ms, 10)},
      {"redis", "URL",
       "public: act as one service with every node on this Redis,\n"
       "redis://[[user]:password@]host[:port][/db]; a password is best\n"
       "given in the environment, out of the process list",
       [](Parsed& p, std::string_view v) -> std::string {
         p.settings.options.redis = std::string(v);
         return {};
       }},
      {"turn-url", "URL",
       "a TURN relay (turn:HOST:PORT[?transport=udp|tcp] or turns:...)\n"
       "whose credentials public pairs get (repeatable, or a comma list)",
       [](Parsed& p, std::string_view v) { return add_turn_urls(p.settings.options.turn.urls, v); },
       [](Settings& s) -> std::vector<std::string>& { return s.options.turn.urls; }},
      {"turn-secret-file", "FILE",
       "the relay's static-auth-secret (coturn use-auth-secret), read from\n"
       "FILE; or DROPWAVE_SIGNAL_TURN_SECRET holds the secret itself",
       [](Parsed& p, std::string_view v) -> std::string {
         p.turn_secret_file = std::string(v);
         return {};
       }},
      {"turn-ttl", "SECONDS", "lifetime of the handed-out relay credentials (default 3600)",
       [](Parsed& p, std::string_view v) { return number<std::uint32_t>(v, p.settings.options.turn.ttl_seconds, 60); }},
      {"page", "on|off", "serve the browser page at / and its settings at\n/page-config.json (default on)",
       [](Parsed& p, std::string_view v) -> std::string {
         // truth() reads an empty text as off; here it is an error, so a variable set to nothing
         // cannot quietly switch the page off.
         auto on = truth(v);
         if (!on || v.empty()) return "must be on or off";
         if (*on && detail::asset_table().empty()) return "this build of dropwave-signal has no page to serve";
         p.settings.options.page.enabled = *on;
         return {};
       }},
      {"stun-url", "URL",
       "STUN server the page's settings name (stun:HOST[:PORT]; repeatable,\n"
       "or a comma list; \"none\" for none; default the window's build default)",
       [](Parsed& p, std::string_view v) { return add_stun_urls(p.settings.options.page.stun_urls, v); },
       [](Settings& s) -> std::vector<std::string>& { return s.options.page.stun_urls; }},
      {"log-format", "text|json", "text lines (default), or one JSON object a line",
       [](Parsed& p, std::string_view v) -> std::string {
         if (v == "text")
           p.settings.log_format = LogFormat::text;
         else if (v == "json")
           p.settings.log_format = LogFormat::json;
         else
           return "must be text or json";
         return {};
       }},
      {"quiet", "", "no log lines",
       [](Parsed& p, std::string_view v) -> std::string {
         auto on = truth(v);
         if (!on) return "must be 1 or 0";
         p.settings.quiet = *on;
         return {};
       }},
  };
  return settings;
}

#undef LIMIT

// Letters are raised by ASCII arithmetic, free of the locale: 'p' is 112 - 97 + 65 = 80, 'P'.
// Digits pass unchanged.
std::string env_name(std::string_view flag) {
  std::string name = "DROPWAVE_SIGNAL_";
  for (char c : flag) name += c == '-' ? '_' : static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return name;
}

}  // namespace

// The page starts out off when the asset table is empty, the same test that makes --page on fail.
Settings::Settings() {
  options.page.enabled = !detail::asset_table().empty();
  if (!default_stun_url.empty()) options.page.stun_urls.emplace_back(default_stun_url);
}

std::string usage() {
  std::string text =
      "Usage: dropwave-signal [options]\n"
      "\n"
      "Socket.IO signaling server that pairs two pages and relays their WebRTC setup.\n"
      "\n";
  constexpr std::size_t column = 37;
  // `used` is how much of the line is taken: "  --max-payload BYTES" has 21 characters, so 16
  // blanks follow. A head of 37 or more gets one blank, where the bare subtraction would give none
  // or wrap.
  auto pad = [&](std::size_t used) { text.append(used < column ? column - used : 1, ' '); };
  for (const auto& s : table()) {
    std::string head = "  --" + std::string(s.flag);
    if (!s.metavar.empty()) head += " " + std::string(s.metavar);
    text += head;
    pad(head.size());
    std::string_view help = s.help;
    for (bool first = true; !help.empty(); first = false) {
      auto nl = help.find('\n');
      if (!first) pad(0);
      text += help.substr(0, nl);
      text += '\n';
      help = nl == std::string_view::npos ? std::string_view{} : help.substr(nl + 1);
    }
  }
  text += "  --help";
  pad(8);
  text += "this text\n";
  text += "  --version";
  pad(11);
  text += "the version, as the window shows it\n";
  text +=
      "\n"
      "Every option can also be set in the environment as DROPWAVE_SIGNAL_<NAME>, the option's name\n"
      "in capitals with '_' for '-' (--max-payload 5000: DROPWAVE_SIGNAL_MAX_PAYLOAD=5000;\n"
      "--quiet: DROPWAVE_SIGNAL_QUIET=1; repeatable options take a comma list). An option on the\n"
      "command line wins over its variable.\n"
      "\n"
      "GET /healthz answers 200 while the server takes new sessions, 503 otherwise; GET /metrics\n"
      "gives Prometheus text to the addresses --metrics-allow names. With --page on, / serves the\n"
      "browser page (docs/browser-page.md).\n"
      "\n"
      "In lan mode, DROPWAVE_LAN_SEAT_SECRET in the environment guards the sharer's seat: only a loopback\n"
      "client presenting it (Socket.IO auth {\"seat\": SECRET}) shares, and browser Origins other than\n"
      "dropwave://app are refused, but for the served page's own (http://ADDRESS:PORT as the client\n"
      "reached the server), which may only join. A lan-mode page gets no STUN servers.\n"
      "\n"
      "Logs one line per connection and room event on standard error; when nobody reads it, lines\n"
      "are dropped and counted rather than holding up the server. Stops on SIGINT, SIGTERM or\n"
      "SIGHUP (on Windows Ctrl+C or Ctrl+Break): closes every connection (WebSocket code 1001)\n"
      "without telling paired pages that their partner left, as their own link carries on.\n";
  return text;
}

// The first error ends the work with status 2 and may leave `settings` half filled, so the result
// is complete only on -1.
int parse_settings(int argc, const char* const* argv, const Environment& env, Settings& settings, std::ostream& out,
                   std::ostream& err) {
  Parsed parsed{settings};
  const auto& all = table();
  std::vector<bool> from_flag(all.size(), false);
  // The environment first, so that flags override it.
  for (const auto& s : all) {
    auto name = env_name(s.flag);
    auto value = env(name);
    if (!value) continue;
    if (s.list) s.list(settings).clear();  // replaces the default
    if (auto why = s.apply(parsed, *value); !why.empty()) {
      err << "dropwave-signal: " << name << ": " << why << "\n";
      return 2;
    }
  }
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      out << usage();
      return 0;
    }
    if (arg == "--version") {
      out << "dropwave-signal " << version << "\n";
      return 0;
    }
    std::string_view value;
    bool has_value = false;
    // Splits at the first '=', so later ones stay in the value. The value must be taken before
    // `arg` is cut short; error messages then name the option without its value.
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    auto it = std::find_if(all.begin(), all.end(),
                           [&](const Setting& s) { return arg.substr(0, 2) == "--" && arg.substr(2) == s.flag; });
    if (it == all.end()) {
      err << "dropwave-signal: unknown option " << arg << "\nTry --help.\n";
      return 2;
    }
    auto bad = [&](std::string_view why) {
      err << "dropwave-signal: " << arg << ": " << why << "\nTry --help.\n";
      return 2;
    };
    // A switch does not take the next argument: in "--quiet 0" the 0 is looked up as an option and
    // refused, while "--quiet=0" works.
    if (it->metavar.empty()) {
      if (!has_value) value = "1";
    } else if (!has_value) {
      // The next argument is the value even if it starts with dashes; ++i keeps the loop from
      // reading it as an option.
      if (i + 1 >= argc) return bad("needs a value");
      value = argv[++i];
    }
    auto index = static_cast<std::size_t>(it - all.begin());
    // With turn:a in the variable, --turn-url turn:b --turn-url turn:c leaves b and c: the first
    // flag clears the list, the second finds its mark set and adds.
    if (it->list && !from_flag[index]) {
      it->list(settings).clear();  // the first flag replaces what the environment or the default gave
    }
    from_flag[index] = true;
    if (auto why = it->apply(parsed, value); !why.empty()) return bad(why);
  }
  // Waits until here because --mode may come after --port, so the mode is final only now.
  if (!parsed.port_given) settings.options.port = settings.options.mode == Mode::lan ? 3004 : 3003;
  auto& o = settings.options;
  if (o.tls_cert_file.empty() != o.tls_key_file.empty()) {
    err << "dropwave-signal: --tls-cert and --tls-key go together\nTry --help.\n";
    return 2;
  }
  // From a file or the environment, never the command line, where any user's process list shows it.
  if (!parsed.turn_secret_file.empty()) {
    // A named file decides alone; DROPWAVE_SIGNAL_TURN_SECRET is then not looked up.
    auto secret = read_secret(parsed.turn_secret_file);
    if (!secret) {
      err << "dropwave-signal: --turn-secret-file: cannot read " << parsed.turn_secret_file << "\n";
      return 2;
    }
    o.turn.secret = std::move(*secret);
  } else if (auto secret = env("DROPWAVE_SIGNAL_TURN_SECRET")) {
    // Taken as it is: a line end in the variable stays part of the secret, whereas read_secret
    // strips it from a file.
    o.turn.secret = std::move(*secret);
  }
  // Comes before the test for a secret, so that lan mode is given as the reason and nobody goes
  // looking for a secret first.
  if (!o.turn.urls.empty() && o.mode == Mode::lan) {
    err << "dropwave-signal: --turn-url: pages on one network need no relay; public mode only\n";
    return 2;
  }
  // An empty file or variable counts as no secret. The reverse, a secret without a relay URL,
  // passes.
  if (!o.turn.urls.empty() && o.turn.secret.empty()) {
    err << "dropwave-signal: --turn-url needs the relay's secret: --turn-secret-file FILE or "
           "DROPWAVE_SIGNAL_TURN_SECRET\n";
    return 2;
  }
  if (auto why = detail::check_redis_setting(o); !why.empty()) {
    err << "dropwave-signal: --redis: " << why << "\nTry --help.\n";
    return 2;
  }
  return -1;
}

}  // namespace dropwave::signal
