// A small metrics registry rendered in the Prometheus text exposition format (0.0.4).
// Series are registered once and keep their address, so code holds a reference and counts
// with one line (`metrics.relayed_messages.inc();`). Values are atomics: any thread may count.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace dropwave::signal::detail {

class Counter {
 public:
  void inc(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// A gauge may be absent: an absent gauge is left out of the exposition (a feature not configured).
class Gauge {
 public:
  void set(double v) {
    value_.store(v, std::memory_order_relaxed);
    present_.store(true, std::memory_order_relaxed);
  }
  void clear() { present_.store(false, std::memory_order_relaxed); }
  std::optional<double> value() const {
    if (!present_.load(std::memory_order_relaxed)) return std::nullopt;
    return value_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<double> value_{0};
  std::atomic<bool> present_{false};
};

class Registry {
 public:
  using Sample = std::function<std::optional<double>()>;  // read when rendered; nullopt: absent

  // `labels` is the inside of the braces, e.g. `reason="unknown"`; series of one name share its help.
  Counter& counter(std::string name, std::string help, std::string labels = {});
  Gauge& gauge(std::string name, std::string help, std::string labels = {});  // absent until set
  void sampled(std::string name, std::string help, Sample read, std::string labels = {});

  std::string render() const;

 private:
  struct Series {
    std::string name, help, labels;
    bool counter = false;
    Counter* c = nullptr;
    Gauge* g = nullptr;
    Sample read;
  };
  mutable std::mutex mutex_;
  std::deque<Counter> counters_;
  std::deque<Gauge> gauges_;
  std::deque<Series> series_;
};

// The server's own series. Gauges of things the server holds (connections, sessions, rooms,
// pairs) are sampled when rendered; events are counted where they happen.
struct ServerMetrics {
  explicit ServerMetrics(Registry& r);

  Counter& connections_accepted;
  Counter& connections_refused;
  Counter& sessions_opened;
  Counter& rooms_created;
  Counter& pairs_made;
  Counter& joins_failed_malformed;
  Counter& joins_failed_unknown;
  Counter& joins_slowed;  // held back by the failed joins of their address or network
  Counter& relayed_messages;
  Counter& presence_announcements;
  Counter& presence_connects;
  // 1 while the shared store answers, 0 while it does not; absent when none is configured.
  // /healthz reports it too.
  Gauge& redis_up;
};

}  // namespace dropwave::signal::detail
