// dropwave-signal: the signaling server as a standalone service.
#include "dropwave/signal/server.hpp"
#include "log_writer.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <algorithm>
#include <charconv>
#include <optional>
#include <fstream>
#include <iostream>
#include <sstream>
#include <limits>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <pthread.h>
#include <unistd.h>

namespace {

using dropwave::signal::Limits;
using dropwave::signal::Mode;
using dropwave::signal::Options;

constexpr const char* usage =
    "Usage: dropwave-signal [options]\n"
    "\n"
    "Socket.IO signaling server that pairs two pages and relays their WebRTC setup.\n"
    "\n"
    "  --mode public|lan                  public: rooms with six-digit codes (default);\n"
    "                                     lan: the first loopback client shares, one remote pairs with it\n"
    "  --bind ADDR                        address to listen on (default 127.0.0.1)\n"
    "  --port N                           port to listen on, 0 for any free one (default 3003, lan 3004)\n"
    "  --max-payload BYTES                largest message or polling body (default 100000)\n"
    "  --ping-interval MS                 time between server pings (default 25000)\n"
    "  --ping-timeout MS                  time a client has to answer a ping (default 20000)\n"
    "  --max-packets-per-second N         per connection, bursts up to twice that (default 50)\n"
    "  --max-connections-per-address N    TCP connections per address, IPv6 per /64 (default 50)\n"
    "  --max-connections N                TCP connections in total (default 100000)\n"
    "  --handshake-timeout MS             for request headers and the socket.io connect (default 10000)\n"
    "  --upgrade-timeout MS               from the WebSocket probe to the upgrade (default 10000)\n"
    "  --idle-timeout MS                  an HTTP connection between requests (default 60000)\n"
    "  --max-failed-joins N               failed joins per address per minute (default 10)\n"
    "  --max-failed-joins-per-network N   failed joins per IPv4 /24 or IPv6 /48 per minute (default 30)\n"
    "  --max-failed-joins-total N         failed joins per minute server-wide; beyond it joins wait\n"
    "                                     their turn instead of being refused (default 600)\n"
    "  --code-lifetime MS                 how long an unjoined session code lives (default 900000)\n"
    "  --turn-url URL                     a TURN relay (turn:HOST:PORT[?transport=udp|tcp] or turns:...)\n"
    "                                     whose credentials public pairs get; repeat or give a comma list\n"
    "  --turn-secret-file FILE            the relay's static-auth-secret (coturn use-auth-secret), read\n"
    "                                     from FILE; or DROPWAVE_SIGNAL_TURN_SECRET in the environment\n"
    "  --turn-ttl SECONDS                 lifetime of the handed-out relay credentials (default 3600)\n"
    "  --quiet                            no log lines\n"
    "  --help                             this text\n"
    "\n"
    "In lan mode, DROPWAVE_LAN_SEAT_SECRET in the environment guards the sharer's seat: only a loopback\n"
    "client presenting it (Socket.IO auth {\"seat\": SECRET}) shares, and browser Origins other than\n"
    "dropwave://app are refused.\n"
    "\n"
    "Logs one line per connection and room event on standard error; when nobody reads it, lines\n"
    "are dropped and counted rather than holding up the server. Stops on SIGINT, SIGTERM or\n"
    "SIGHUP: closes every connection (WebSocket code 1001) without telling paired pages that\n"
    "their partner left, as their own link carries on.\n";

template <typename T>
bool parse_number(std::string_view text, T& out, T min = 0) {
  unsigned long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if (v > std::numeric_limits<T>::max() || v < static_cast<unsigned long long>(min)) return false;
  out = static_cast<T>(v);
  return true;
}

bool turn_url(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon + 1 == url.size()) return false;
  auto scheme = url.substr(0, colon);
  if (scheme != "turn" && scheme != "turns") return false;
  return std::none_of(url.begin(), url.end(), [](char c) { return c <= ' ' || c == 0x7f || c == ','; });
}

// The secret without a trailing line end; nullopt when the file cannot be read.
std::optional<std::string> read_secret(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  std::string secret = text.str();
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
  return secret;
}

// Writes to the descriptor itself: no stdio lock that a blocked write could hold at exit.
void write_stderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string stamped(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string out(stamp);
  out += ' ';
  out += line;
  out += '\n';
  return out;
}

// Idle connections are cheap; descriptors should not be what runs out first.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool quiet = false;
  bool port_given = false;
  std::string turn_secret_file;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    bool has_value = false;
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    auto need = [&]() -> bool {
      if (has_value) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    auto bad = [&](std::string_view why) {
      std::cerr << "dropwave-signal: " << arg << ": " << why << "\n" << "Try --help.\n";
      return 2;
    };
    Limits& l = options.limits;
    bool ok = true;
    if (arg == "--help" || arg == "-h") {
      std::cout << usage;
      return 0;
    } else if (arg == "--quiet") {
      quiet = true;
      continue;
    }
    if (!need()) return bad("needs a value");
    if (arg == "--mode") {
      if (value == "public") options.mode = Mode::public_rooms;
      else if (value == "lan") options.mode = Mode::lan;
      else return bad("must be public or lan");
    } else if (arg == "--bind") {
      options.bind = std::string(value);
    } else if (arg == "--port") {
      ok = parse_number(value, options.port);
      port_given = true;
    } else if (arg == "--max-payload") {
      ok = parse_number<std::size_t>(value, l.max_payload, 64);
    } else if (arg == "--ping-interval") {
      ok = parse_number<std::uint32_t>(value, l.ping_interval_ms, 10);
    } else if (arg == "--ping-timeout") {
      ok = parse_number<std::uint32_t>(value, l.ping_timeout_ms, 10);
    } else if (arg == "--max-packets-per-second") {
      ok = parse_number<std::uint32_t>(value, l.packets_per_second, 1);
    } else if (arg == "--max-connections-per-address") {
      ok = parse_number<std::uint32_t>(value, l.connections_per_address, 1);
    } else if (arg == "--max-connections") {
      ok = parse_number<std::uint32_t>(value, l.max_connections, 1);
    } else if (arg == "--handshake-timeout") {
      ok = parse_number<std::uint32_t>(value, l.handshake_timeout_ms, 10);
    } else if (arg == "--upgrade-timeout") {
      ok = parse_number<std::uint32_t>(value, l.upgrade_timeout_ms, 10);
    } else if (arg == "--idle-timeout") {
      ok = parse_number<std::uint32_t>(value, l.idle_timeout_ms, 10);
    } else if (arg == "--max-failed-joins") {
      ok = parse_number<std::uint32_t>(value, l.failed_joins_per_minute, 1);
    } else if (arg == "--max-failed-joins-per-network") {
      ok = parse_number<std::uint32_t>(value, l.failed_joins_per_network, 1);
    } else if (arg == "--max-failed-joins-total") {
      ok = parse_number<std::uint32_t>(value, l.failed_joins_total, 1);
    } else if (arg == "--code-lifetime") {
      ok = parse_number<std::uint32_t>(value, l.code_lifetime_ms, 10);
    } else if (arg == "--turn-url") {
      for (std::size_t start = 0; start <= value.size();) {
        auto comma = std::min(value.find(',', start), value.size());
        auto url = value.substr(start, comma - start);
        if (!turn_url(url)) return bad("not a turn: or turns: URL");
        options.turn.urls.emplace_back(url);
        start = comma + 1;
      }
    } else if (arg == "--turn-secret-file") {
      turn_secret_file = std::string(value);
    } else if (arg == "--turn-ttl") {
      ok = parse_number<std::uint32_t>(value, options.turn.ttl_seconds, 60);
    } else {
      std::cerr << "dropwave-signal: unknown option " << arg << "\nTry --help.\n";
      return 2;
    }
    if (!ok) return bad("not a valid number");
  }
  // From a file or the environment, never the command line, where any user's process list shows it.
  if (!turn_secret_file.empty()) {
    auto secret = read_secret(turn_secret_file);
    if (!secret) {
      std::cerr << "dropwave-signal: --turn-secret-file: cannot read " << turn_secret_file << "\n";
      return 2;
    }
    options.turn.secret = std::move(*secret);
  } else if (const char* secret = std::getenv("DROPWAVE_SIGNAL_TURN_SECRET")) {
    options.turn.secret = secret;
  }
  if (!options.turn.urls.empty()) {
    if (options.mode == Mode::lan) {
      std::cerr << "dropwave-signal: --turn-url: pages on one network need no relay; public mode only\n";
      return 2;
    }
    if (options.turn.secret.empty()) {
      std::cerr << "dropwave-signal: --turn-url needs the relay's secret: --turn-secret-file FILE or "
                   "DROPWAVE_SIGNAL_TURN_SECRET\n";
      return 2;
    }
  }
  if (!port_given) options.port = options.mode == Mode::lan ? 3004 : 3003;
  // Lines are stamped as they happen and written by the writer's own thread.
  dropwave::signal::LogWriter writer([](std::string_view line) { write_stderr(line); }, 2048);
  auto log_line = [&writer](std::string_view line) { writer.push(stamped(line)); };
  if (!quiet) options.log = log_line;
  // From the environment, never the command line, where any user's process list shows it.
  if (const char* secret = std::getenv("DROPWAVE_LAN_SEAT_SECRET")) options.lan_seat.secret = secret;

  raise_descriptor_limit();
  // The server thread inherits this mask, so the signals reach only sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  dropwave::signal::Server server(options);
  if (auto error = server.start(); !error.empty()) {
    std::cerr << "dropwave-signal: cannot listen on " << options.bind << ":" << options.port << ": " << error << "\n";
    return 1;
  }
  log_line("listening on " + options.bind + ":" + std::to_string(server.port()) + " (" +
           (options.mode == Mode::lan ? "lan" : "public") + " mode)");
  if (options.turn.enabled())
    log_line("handing out relay credentials for " + std::to_string(options.turn.urls.size()) +
             " TURN URL(s), valid " + std::to_string(options.turn.ttl_seconds) + " s");
  int received = 0;
  sigwait(&signals, &received);
  log_line(std::string("stopping on ") + (received == SIGINT ? "SIGINT" : received == SIGHUP ? "SIGHUP" : "SIGTERM"));
  server.stop();
  log_line("stopped");
  return 0;
}
