// The responder's rules: probing, announcing, the simultaneous-probe
// tie-break, conflicts and renaming, answers with known-answer suppression
// and their rate limits, goodbyes. Pure: the clock, timers, the joined
// links, sending and random numbers come through `World`, so the rules run
// the same over a real socket and under a test's manual clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "lan/dns_message.hpp"
#include "lan/mdns_link.hpp"
#include "lan/service.hpp"

namespace dropwave::lan {

struct RegistrationEvent {
  enum class Kind { renamed, announced, refused };
  Kind kind = Kind::announced;
  std::string instance_name;  // as announced (after any rename)
  std::string host_name;
  std::string detail;  // reason of a refusal or a rename
};

class ResponderCore {
 public:
  using Clock = std::chrono::steady_clock;

  class World {
   public:
    virtual ~World() = default;
    virtual Clock::time_point now() = 0;
    // Runs fn once after `delay`, on the thread that drives the core.
    virtual void after(Clock::duration delay, std::function<void()> fn) = 0;
    // The links joined now.
    virtual const std::vector<Interface>& links() = 0;
    // On every joined link; false when it reached none.
    virtual bool send_multicast(const DatagramBuilder& build) = 0;
    // Built for the link whose subnet holds `to` (an empty one otherwise).
    virtual void send_to(const DatagramBuilder& build, const Endpoint& to) = 0;
    // Uniform in [low, high].
    virtual int random(int low, int high) = 0;
  };

  using StatusCallback = std::function<void(const RegistrationEvent&)>;
  // Told once: "" when announced, else why it was refused. Dropped unsaid
  // when the registration goes first.
  using Verdict = std::function<void(const std::string&)>;

  ResponderCore(World& world, StatusCallback on_status);
  ~ResponderCore();
  ResponderCore(const ResponderCore&) = delete;
  ResponderCore& operator=(const ResponderCore&) = delete;

  // Probes and announces the description's records, renaming on conflict.
  void add(const ServiceDescription& description, Verdict verdict = {});
  // Goodbyes for everything announced; drops every registration.
  void withdraw_all();

  void on_message(const dns::Message& message, const Endpoint& from, const Arrival& arrival);
  void on_interfaces_changed(const InterfaceChange& change);

 private:
  struct Registration;
  struct Plan;
  struct Scan;

  template <typename Fn>
  void later(Registration& reg, Clock::duration delay, Fn fn);
  Registration* find(std::uint64_t id);
  Clock::duration random_ms(int low, int high);
  void report(RegistrationEvent::Kind kind, Registration& reg, std::string detail);
  void drop(Registration& reg, std::string why);

  void start_probing(Registration& reg, Clock::duration delay);
  void probe(Registration& reg, int sent);
  void announce(Registration& reg, int sent);
  void multicast(Registration& reg, const std::vector<std::size_t>& answers, const std::vector<std::size_t>& extra,
                 Clock::duration min_gap);
  std::set<std::uint32_t> own_addresses(const Registration& reg) const;
  void send_multicast(const Registration& reg, const dns::Message& m);
  void send_twice(const Registration& reg, dns::Message m);
  bool say_goodbye_to_gone();

  void on_response(const dns::Message& m, const Arrival& arrival);
  Scan scan(const Registration& reg, const dns::Message& m, const Arrival& arrival) const;
  void reassert(Registration& reg, const std::vector<std::size_t>& records);
  void on_conflict(Registration& reg, bool instance, bool host);
  std::string rename(Registration& reg, bool instance, bool host);

  void on_query(const dns::Message& m, const Endpoint& from, const Arrival& arrival);
  void answer(const dns::Message& m, const Endpoint& from, const Arrival& arrival);
  Plan plan(const Registration& reg, const dns::Message& m, bool legacy, bool is_probe) const;
  void send_unicast(Registration& reg, const dns::Message& query, const Endpoint& to,
                    const std::vector<std::size_t>& answers, bool legacy);
  void tie_break(const dns::Message& m, const Arrival& arrival);
  bool loses_tie_break(const Registration& reg, const dns::Message& m, const Interface& link) const;

  World& world_;
  StatusCallback on_status_;
  std::vector<Registration> regs_;
  std::uint64_t next_id_ = 0;
  struct Gathering {
    Endpoint from;
    dns::Message query;
  };
  std::vector<Gathering> gathering_;
  std::set<std::uint32_t> gone_;  // addresses owed a goodbye
};

}  // namespace dropwave::lan
