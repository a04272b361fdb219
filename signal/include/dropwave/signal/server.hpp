// Signaling server: Engine.IO 4 / Socket.IO 5 on the namespace "/", pairing two pages
// either through six-digit room codes (public) or a loopback sharer (lan).
#pragma once

#include "dropwave/signal/options.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace dropwave::signal {

class Server {
 public:
  explicit Server(Options options);
  ~Server();  // stops and joins; never throws
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving on its own thread; returns an empty string on success or a
  // human-readable error ("address already in use", ...) on failure. Port 0 picks a free port.
  std::string start();
  std::uint16_t port() const;  // the bound port after start()
  void stop();                 // idempotent, thread-safe, joins the worker thread

  // lan: whether this device shares (Options::sharing at the start). While it does not, every
  // Socket.IO connect is refused with "No device is sharing here.", the sessions open when it
  // stopped are closed (telling no partner: paired pages keep their own link), and / answers a
  // short notice saying so instead of the page. Thread-safe; takes effect on the server's thread.
  void set_sharing(bool sharing);

  // Whether this build embeds the browser page that Options::page serves.
  static bool has_page();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dropwave::signal
