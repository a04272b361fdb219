// The browser's record cache for one service type: pure, driven by the
// caller's clock, so expiry and refresh are tested without waiting.
#pragma once

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lan/dns_message.hpp"
#include "lan/service.hpp"

namespace dropwave::lan {

class ServiceCache {
 public:
  using Clock = std::chrono::steady_clock;

  // Bounds: a flood from one sender evicts its own oldest entries, and a
  // full cache evicts the oldest entry of the sender that holds the most,
  // so that a few real devices are never pushed out by many forged ones.
  static constexpr std::size_t kMaxEntries = 1024;
  static constexpr std::size_t kMaxPerSource = 256;
  static constexpr auto kGoodbyeDelay = std::chrono::seconds(1);

  explicit ServiceCache(dns::Name service_type, unsigned seed = 1);

  // Takes the records of one response that belong to the service type:
  // its PTRs, the instances' SRV and TXT, and the A records of their hosts.
  // `source` is the sender's IPv4 address.
  void add_response(const dns::Message& response, Clock::time_point now, std::uint32_t source = 0);

  // Drops what has expired.
  void expire(Clock::time_point now);

  struct Changes {
    std::vector<FoundService> found;
    std::vector<FoundService> lost;
  };
  // Compares the resolved instances with those last reported and updates
  // the report.
  Changes changes();

  // Questions to send now: records at 80, 85, 90 and 95 % of their
  // lifetime, and the missing parts of instances (with back-off).
  std::vector<dns::Question> due_questions(Clock::time_point now);

  // PTR records to list as known answers, with their remaining TTL, while
  // more than half of it is left.
  std::vector<dns::Record> known_answers(Clock::time_point now) const;

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    dns::Record record;
    std::uint32_t source = 0;
    Clock::time_point received;
    Clock::time_point expires;
    bool goodbye = false;
    int refreshes = 0;  // refresh points already passed
    double jitter = 0;  // 0..2 % of the lifetime, so hosts spread their queries
  };
  struct Backoff {
    Clock::time_point next;
    Clock::duration interval;
  };

  bool relevant(const dns::Record& r) const;
  void put(const dns::Record& r, Clock::time_point now, std::uint32_t source);
  void make_room(std::uint32_t source);
  const Entry* latest(const dns::Name& name, std::uint16_t type) const;
  void ask(std::vector<dns::Question>& out, const dns::Name& name, std::uint16_t type, Clock::time_point now);

  dns::Name type_;
  std::vector<Entry> entries_;
  std::map<std::string, FoundService> reported_;
  std::map<std::string, Backoff> resolving_;
  std::minstd_rand rng_;
};

}  // namespace dropwave::lan
