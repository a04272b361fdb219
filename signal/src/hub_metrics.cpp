// What the hub reports to /metrics and /healthz.
#include "connections.hpp"

namespace dropwave::signal::detail {

// Sampled when /metrics is rendered, which happens on the server's own thread.
void Hub::sample_gauges() {
  // Registers callbacks, not values: they read the hub at each render, so the hub must outlive any
  // rendering of the registry.
  auto& r = registry_;
  r.sampled("dropwave_signal_connections", "Open TCP connections (HTTP and WebSocket).",
            [this]() -> std::optional<double> { return connections_; });
  // Builds one callback per transport. The inner lambda copies its flag and this, so it stays
  // valid after this local helper is gone.
  auto sessions = [this](bool websocket) {
    return [this, websocket]() -> std::optional<double> {
      std::size_t n = 0;
      for (const auto& [sid, session] : sessions_) n += session->on_websocket() == websocket;
      return static_cast<double>(n);
    };
  };
  r.sampled("dropwave_signal_sessions", "Open Engine.IO sessions, by transport.", sessions(false),
            "transport=\"polling\"");
  // The help is left empty because render() takes it from the family's first series, registered
  // just above.
  r.sampled("dropwave_signal_sessions", "", sessions(true), "transport=\"websocket\"");
  r.sampled("dropwave_signal_rooms", "Session codes waiting for their join.",
            [this]() -> std::optional<double> { return pairing_.open_rooms(); });
  r.sampled("dropwave_signal_joins_waiting",
            "Joins waiting their turn, held back by the failed joins of their address, network or the server.",
            [this]() -> std::optional<double> { return pairing_.waiting_joins(); });
  r.sampled("dropwave_signal_presence_tags", "Presence tags held by connections on this server.",
            [this]() -> std::optional<double> { return pairing_.presence_tags(); });
  r.sampled("dropwave_signal_pairs", "Pairs with a member on this server.", [this]() -> std::optional<double> {
    // A pair of two local sessions is seen from both sides.
    double pairs = 0;
    // Two paired local sessions add 0.5 each and make 1. A partner that is not a Session adds a
    // whole pair, as its other side is not in sessions_.
    for (const auto& [sid, session] : sessions_) {
      if (!session->partner) continue;
      pairs += dynamic_cast<const Session*>(session->partner) ? 0.5 : 1.0;
    }
    return pairs + static_cast<double>(pairing_.remote_pairs());
  });
}

// Stopping overrides the store's state. Without a redis_up value the store is left out of both
// verdict and text; with a value of 0 the text is "unavailable" followed by "redis: down".
bool Hub::healthy(std::string& text) const {
  if (stopping_) {
    text = "stopping\n";
    return false;
  }
  auto redis = metrics_.redis_up.value();
  bool ok = !redis || *redis != 0;
  text = ok ? "ok\n" : "unavailable\n";
  if (redis) text += *redis != 0 ? "redis: up\n" : "redis: down\n";
  return ok;
}

}  // namespace dropwave::signal::detail
