// dropwave-signal: the signaling server as a standalone service.
#include "dropwave/signal/server.hpp"
#include "log_format.hpp"
#include "log_writer.hpp"
#include "settings.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

using dropwave::signal::Mode;
using dropwave::signal::Options;

// Writes to the descriptor itself: no stdio lock that a blocked write could hold at exit.
void write_stderr(std::string_view line) {
  while (!line.empty()) {
#ifdef _WIN32
    DWORD n = 0;
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(line.size(), 1u << 20));
    if (!WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), size, &n, nullptr) || n == 0) return;
#else
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
#endif
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Idle connections are cheap; descriptors should not be what runs out first. (Windows has no
// such per-process limit on sockets.)
void raise_descriptor_limit() {
#ifndef _WIN32
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
#endif
}

const char* signal_name(int number) {
  switch (number) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
#ifdef SIGHUP
    case SIGHUP:
      return "SIGHUP";
#endif
#ifdef SIGBREAK
    case SIGBREAK:
      return "SIGBREAK";
#endif
    default:
      return "a signal";
  }
}

}  // namespace

int main(int argc, char** argv) {
  dropwave::signal::Settings settings;
  auto from_environment = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  if (int status = dropwave::signal::parse_settings(argc, argv, from_environment, settings, std::cout, std::cerr);
      status >= 0)
    return status;
  Options& options = settings.options;
  auto format = settings.log_format == dropwave::signal::LogFormat::json ? dropwave::signal::json_line
                                                                         : dropwave::signal::text_line;
  // Lines are stamped as they happen and written by the writer's own thread.
  auto stamp = [format](std::string_view line) { return format(line, std::time(nullptr)); };
  dropwave::signal::LogWriter writer([](std::string_view line) { write_stderr(line); }, 2048, stamp);
  auto log_line = [&writer, stamp](std::string_view line) { writer.push(stamp(line)); };
  if (!settings.quiet) options.log = log_line;
  // From the environment, never the command line, where any user's process list shows it.
  if (const char* secret = std::getenv("DROPWAVE_LAN_SEAT_SECRET")) options.lan_seat.secret = secret;

  raise_descriptor_limit();
  // Caught from here on: one that comes while the server starts waits for the loop below.
  boost::asio::io_context signal_loop;
  boost::asio::signal_set stop_signals(signal_loop, SIGINT, SIGTERM);
#ifdef SIGHUP
  stop_signals.add(SIGHUP);
#endif
#ifdef SIGBREAK
  stop_signals.add(SIGBREAK);  // Ctrl+Break in a Windows console
#endif
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif

  dropwave::signal::Server server(options);
  if (auto error = server.start(); !error.empty()) {
    std::cerr << "dropwave-signal: cannot start on " << options.bind << ":" << options.port << ": " << error << "\n";
    return 1;
  }
  log_line("listening on " + options.bind + ":" + std::to_string(server.port()) + " (" +
           (options.mode == Mode::lan ? "lan" : "public") + " mode" + (options.tls_cert_file.empty() ? ")" : ", TLS)"));
  if (options.turn.enabled())
    log_line("handing out relay credentials for " + std::to_string(options.turn.urls.size()) + " TURN URL(s), valid " +
             std::to_string(options.turn.ttl_seconds) + " s");
  int received = 0;
  stop_signals.async_wait([&received](const boost::system::error_code& ec, int number) {
    if (!ec) received = number;
  });
  signal_loop.run();
  log_line(std::string("stopping on ") + signal_name(received));
  server.stop();
  log_line("stopped");
  return 0;
}
