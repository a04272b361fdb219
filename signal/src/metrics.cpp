/*
 * Holds the metric series and writes them out in the Prometheus text format. Registration adds a
 * Series that points at a counter or gauge, or carries a callback; render() later reads the
 * current values through these and groups them by name. Registration and rendering share one
 * mutex. ServerMetrics registers the server's own set in its constructor, and its order there
 * decides the order of the output.
 */
#include "metrics.hpp"

#include <cmath>
#include <cstdio>
#include <set>

namespace dropwave::signal::detail {
namespace {

void append_value(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else if (v == std::floor(v) && std::fabs(v) < 1e15) {
    // Whole numbers are written without a fraction, so 3.0 gives "3". The bound keeps the value
    // well inside long long, where the cast is defined, and within the range a double holds
    // exactly.
    out += std::to_string(static_cast<long long>(v));
  } else {
    char buf[32];
    // 17 significant digits let a reader recover the same double, at the price of 0.1 showing as
    // 0.10000000000000001. The longest result is 24 characters, which fits the buffer.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    out += buf;
  }
}

// HELP text escapes backslash and newline.
void append_help(std::string& out, std::string_view help) {
  // A raw newline would end the HELP line early and leave the rest to be parsed as a sample.
  for (char c : help) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
}

}  // namespace

Counter& Registry::counter(std::string name, std::string help, std::string labels) {
  std::lock_guard lock(mutex_);
  // The series and the caller both keep this element's address, so counters_ must be a container
  // that does not move its elements when it grows. The same holds for gauges_.
  Counter& c = counters_.emplace_back();
  series_.push_back(Series{std::move(name), std::move(help), std::move(labels), true, &c, nullptr, {}});
  return c;
}

Gauge& Registry::gauge(std::string name, std::string help, std::string labels) {
  std::lock_guard lock(mutex_);
  Gauge& g = gauges_.emplace_back();
  series_.push_back(Series{std::move(name), std::move(help), std::move(labels), false, nullptr, &g, {}});
  return g;
}

// read is called at each render with the registry's mutex held, so it should not call back into
// the registry. An empty result leaves the series out of that render.
void Registry::sampled(std::string name, std::string help, Sample read, std::string labels) {
  std::lock_guard lock(mutex_);
  series_.push_back(
      Series{std::move(name), std::move(help), std::move(labels), false, nullptr, nullptr, std::move(read)});
}

std::string Registry::render() const {
  std::lock_guard lock(mutex_);
  std::string out;
  // The views point into the names in series_, which cannot change while the lock is held.
  std::set<std::string_view> described;
  // Series of one family are written together, under one HELP and TYPE, in registration order.
  for (std::size_t i = 0; i < series_.size(); ++i) {
    const auto& family = series_[i];
    // A family is written in full at its first series. With joins_failed_total, the "malformed"
    // entry writes both reasons, and the "unknown" entry is then skipped here.
    if (!described.insert(family.name).second) continue;
    std::string lines;
    for (std::size_t j = i; j < series_.size(); ++j) {
      const auto& s = series_[j];
      if (s.name != family.name) continue;
      std::optional<double> v;
      // Registration sets just one of the three sources, so the order of these tests does not
      // matter.
      if (s.c)
        v = static_cast<double>(s.c->value());
      else if (s.g)
        v = s.g->value();
      else if (s.read)
        v = s.read();
      if (!v) continue;
      lines += s.name;
      if (!s.labels.empty()) lines += "{" + s.labels + "}";
      lines += ' ';
      append_value(lines, *v);
      lines += '\n';
    }
    if (lines.empty()) continue;  // every series of the family is absent
    out += "# HELP " + family.name + ' ';
    append_help(out, family.help);
    // HELP and TYPE come from the first series registered under the name, so series that share a
    // name must be of the same kind.
    out += "\n# TYPE " + family.name + (family.counter ? " counter\n" : " gauge\n");
    out += lines;
  }
  return out;
}

// Members are initialised in the order the class declares them. "malformed" must stay ahead of
// "unknown", whose help is empty, or the family would lose its description.
ServerMetrics::ServerMetrics(Registry& r)
    : connections_accepted(r.counter("dropwave_signal_connections_accepted_total", "TCP connections accepted.")),
      connections_refused(r.counter("dropwave_signal_connections_refused_total",
                                    "TCP connections closed at once: too many in total or from one address.")),
      sessions_opened(r.counter("dropwave_signal_sessions_opened_total", "Engine.IO sessions opened.")),
      rooms_created(r.counter("dropwave_signal_rooms_created_total", "Session codes handed out.")),
      pairs_made(r.counter("dropwave_signal_pairs_made_total", "Pairs formed: a code joined, or a lan joiner seated.")),
      joins_failed_malformed(r.counter("dropwave_signal_joins_failed_total", "Refused join-room requests, by reason.",
                                       "reason=\"malformed\"")),
      joins_failed_unknown(r.counter("dropwave_signal_joins_failed_total", "", "reason=\"unknown\"")),
      joins_slowed(r.counter("dropwave_signal_joins_slowed_total",
                             "join-room requests held back by their address's or network's failed joins.")),
      relayed_messages(r.counter("dropwave_signal_relayed_messages_total",
                                 "Offers, answers and ICE candidates relayed to a partner.")),
      presence_announcements(
          r.counter("dropwave_signal_presence_announcements_total", "presence-announce events taken.")),
      presence_connects(r.counter("dropwave_signal_presence_connects_total", "presence-connect requests taken.")),
      redis_up(r.gauge("dropwave_signal_redis_up", "1 while the shared Redis store answers, 0 while it does not.")) {}

}  // namespace dropwave::signal::detail
