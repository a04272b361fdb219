#include "lan/responder.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "lan/dns_message.hpp"
#include "lan/mdns_worker.hpp"

namespace dropwave::lan {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kProbeInterval = 250ms;
constexpr int kProbeCount = 3;
constexpr int kAnnounceCount = 2;
constexpr int kMaxRenames = 100;
constexpr std::uint32_t kLegacyTtl = 10;
constexpr std::size_t kMaxGathering = 16;  // queriers with known answers still coming

dns::Name join(const dns::Name& first, const dns::Name& rest) {
  dns::Name out(first);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// "Office-PC.local." -> "Office-PC-2.local."
std::string numbered_host(const std::string& base, int n) {
  const std::string suffix = ".local.";
  std::string label = base;
  if (label.size() >= suffix.size() && label.compare(label.size() - suffix.size(), suffix.size(), suffix) == 0)
    label.resize(label.size() - suffix.size());
  return label + "-" + std::to_string(n) + suffix;
}

bool is_unique(const dns::Record& r) { return r.cache_flush; }

struct Registration {
  std::uint64_t id = 0;
  unsigned generation = 0;  // bumped on every restart; stale timers check it
  ServiceDescription desc;  // names as currently used
  std::string base_instance, base_host;
  int instance_number = 1, host_number = 1;
  dns::Name instance, host;
  std::vector<std::uint32_t> addresses;  // of the description; each link answers with its own
  std::vector<dns::Record> records;
  std::vector<Clock::time_point> last_multicast;
  std::vector<std::size_t> reassert;  // records someone said goodbye for, to announce again
  bool reassert_due = false;
  Clock::time_point last_reasserted;
  bool probing = true;
  bool on_wire = false;  // announced at least once: owes goodbyes
  std::deque<Clock::time_point> conflicts;
  std::shared_ptr<std::promise<std::string>> verdict;  // for a caller that waits
};

// Lexicographic order of a record set as the simultaneous-probe tie-break
// compares it: class, type, then the uncompressed data.
std::vector<std::tuple<std::uint16_t, std::uint16_t, std::vector<std::uint8_t>>> probe_order(
    const std::vector<const dns::Record*>& records) {
  std::vector<std::tuple<std::uint16_t, std::uint16_t, std::vector<std::uint8_t>>> out;
  for (const auto* r : records) out.emplace_back(r->rclass, r->type, dns::rdata_bytes(*r));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

class Responder::Worker : public MdnsWorker {
 public:
  explicit Worker(StatusCallback on_status) : on_status_(std::move(on_status)), rng_(std::random_device{}()) {}

  ~Worker() override { stop(); }

  std::string enqueue(const ServiceDescription& description,
                      std::shared_ptr<std::promise<std::string>> verdict = nullptr) {
    try {
      asio::post(io_, [this, description, verdict] { add(description, verdict); });
    } catch (const std::exception& e) {
      return std::string("cannot queue the registration: ") + e.what();
    }
    return "";
  }

  void withdraw_all() {
    if (on_worker_thread()) {
      send_goodbyes();
      return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto sent = done->get_future();
    asio::post(io_, [this, done] {
      send_goodbyes();
      done->set_value();
    });
    sent.wait_for(2s);
  }

 private:
  // Runs fn(reg) later if the registration still exists in the same round.
  template <typename Fn>
  void later(Registration& reg, Clock::duration delay, Fn fn) {
    after(delay, [this, id = reg.id, generation = reg.generation, fn = std::move(fn)] {
      if (Registration* r = find(id); r && r->generation == generation) fn(*r);
    });
  }

  Registration* find(std::uint64_t id) {
    for (auto& r : regs_)
      if (r.id == id) return &r;
    return nullptr;
  }

  Clock::duration random_ms(int low, int high) {
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(low, high)(rng_));
  }

  // The owner hears of it first, then a caller waiting for the verdict.
  void report(RegistrationEvent::Kind kind, Registration& reg, std::string detail) {
    if (on_status_) on_status_(RegistrationEvent{kind, reg.desc.instance_name, reg.desc.host_name, detail});
    if (reg.verdict && kind != RegistrationEvent::Kind::renamed) {
      reg.verdict->set_value(kind == RegistrationEvent::Kind::announced ? std::string() : std::move(detail));
      reg.verdict.reset();
    }
  }

  // Builds the records from the current names; "" or the reason they cannot
  // go on the wire.
  std::string build_records(Registration& reg) {
    const ServiceDescription& d = reg.desc;
    const dns::Name type = dns::name_from_text(d.service_type);
    reg.instance = join({d.instance_name}, type);
    reg.host = dns::name_from_text(d.host_name);
    if (!dns::name_encodable(reg.instance)) return "instance name cannot be a DNS label (empty or over 63 bytes)";
    if (!dns::name_encodable(reg.host)) return "host name cannot be a DNS name (empty label or too long)";
    std::vector<std::uint32_t>& addresses = reg.addresses;
    addresses.clear();
    if (!parse_ipv4_list(d.address, addresses)) return "address is not a list of IPv4 addresses";
    dns::TxtData txt;
    for (const auto& [key, value] : d.txt) {
      txt.strings.push_back(key + "=" + value);
      if (txt.strings.back().size() > 255) return "TXT property longer than 255 bytes";
    }
    auto record = [](dns::Name name, std::uint16_t type, std::uint32_t ttl, bool unique, dns::RecordData data) {
      dns::Record r;
      r.name = std::move(name);
      r.type = type;
      r.ttl = ttl;
      r.cache_flush = unique;
      r.data = std::move(data);
      return r;
    };
    reg.records.clear();
    reg.records.push_back(record(type, dns::kTypePtr, d.other_ttl, false, dns::PtrData{reg.instance}));
    // Service type enumeration, so that generic browsers list the type.
    reg.records.push_back(record(dns::name_from_text("_services._dns-sd._udp.local."), dns::kTypePtr, d.other_ttl,
                                 false, dns::PtrData{type}));
    reg.records.push_back(
        record(reg.instance, dns::kTypeSrv, d.host_ttl, true, dns::SrvData{0, 0, d.port, reg.host}));
    reg.records.push_back(record(reg.instance, dns::kTypeTxt, d.other_ttl, true, txt));
    for (std::uint32_t a : addresses) reg.records.push_back(record(reg.host, dns::kTypeA, d.host_ttl, true, dns::AData{a}));
    reg.last_multicast.assign(reg.records.size(), Clock::time_point{});
    reg.reassert.clear();
    if (dns::serialize(dns::Message{0, 0, {}, reg.records, {}, {}}).empty()) return "records cannot be encoded";
    return "";
  }

  void add(const ServiceDescription& description, std::shared_ptr<std::promise<std::string>> verdict) {
    Registration reg;
    reg.id = ++next_id_;
    reg.verdict = std::move(verdict);
    reg.desc = description;
    reg.base_instance = description.instance_name;
    reg.base_host = description.host_name;
    if (std::string why = build_records(reg); !why.empty()) {
      report(RegistrationEvent::Kind::refused, reg, why);
      return;
    }
    regs_.push_back(std::move(reg));
    start_probing(regs_.back(), random_ms(0, 250));
  }

  void start_probing(Registration& reg, Clock::duration delay) {
    ++reg.generation;
    reg.probing = true;
    reg.reassert.clear();
    reg.reassert_due = false;
    later(reg, delay, [this](Registration& r) { probe(r, 0); });
  }

  // Probes ask for unicast replies (QU) about both names, with the
  // proposed records in the authority section for tie-breaks.
  void probe(Registration& reg, int sent) {
    if (sent == kProbeCount) {
      reg.probing = false;
      announce(reg, 0);
      return;
    }
    dns::Message m;
    for (const dns::Name* name : {&reg.instance, &reg.host})
      m.questions.push_back(dns::Question{*name, dns::kTypeAny, dns::kClassIn, true});
    for (const auto& r : reg.records)
      if (is_unique(r)) m.authorities.push_back(r);
    send_multicast(reg, m);
    later(reg, kProbeInterval, [this, sent](Registration& r) { probe(r, sent + 1); });
  }

  void announce(Registration& reg, int sent) {
    std::vector<std::size_t> all(reg.records.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    multicast(reg, all, {}, 0ms);
    if (sent == 0 && !reg.on_wire) {
      reg.on_wire = true;
      report(RegistrationEvent::Kind::announced, reg, "");
    }
    if (sent + 1 < kAnnounceCount) later(reg, 1s, [this, sent](Registration& r) { announce(r, sent + 1); });
  }

  // Multicasts the given records of reg, each at most once per `min_gap`
  // (one second for answers, a quarter for probe defence).
  void multicast(Registration& reg, const std::vector<std::size_t>& answers, const std::vector<std::size_t>& extra,
                 Clock::duration min_gap) {
    const auto now = Clock::now();
    dns::Message m;
    m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
    for (std::size_t i : answers) {
      if (min_gap > 0ms && now - reg.last_multicast[i] < min_gap) continue;
      reg.last_multicast[i] = now;
      m.answers.push_back(reg.records[i]);
    }
    if (m.answers.empty()) return;
    for (std::size_t i : extra)
      if (std::find(answers.begin(), answers.end(), i) == answers.end()) m.additionals.push_back(reg.records[i]);
    send_multicast(reg, m);
  }

  // The addresses the host name stands for on a link: the link's own (an
  // answer never names an address of another link), or the description's
  // on loopback and where the link is not known.
  std::vector<std::uint32_t> link_addresses(const Registration& reg, const Interface& link) const {
    if (link.addresses.empty() || link.loopback) return reg.addresses;
    return link.addresses;
  }

  // Every address this host answers with on some link.
  std::set<std::uint32_t> own_addresses(const Registration& reg) const {
    std::set<std::uint32_t> out;
    for (const auto& link : socket_.interfaces()) {
      const auto mine = link_addresses(reg, link);
      out.insert(mine.begin(), mine.end());
    }
    if (socket_.interfaces().empty()) out.insert(reg.addresses.begin(), reg.addresses.end());
    return out;
  }

  // The message as it goes out on `link`: the host's A records replaced by
  // that link's addresses, with the same lifetime and flags.
  dns::Message for_link(const Registration& reg, dns::Message m, const Interface& link) const {
    for (auto* section : {&m.answers, &m.authorities, &m.additionals}) {
      auto first = std::find_if(section->begin(), section->end(), [&](const dns::Record& r) {
        return r.type == dns::kTypeA && dns::names_equal(r.name, reg.host);
      });
      if (first == section->end()) continue;
      const dns::Record model = *first;
      const auto at = first - section->begin();
      std::erase_if(*section, [&](const dns::Record& r) {
        return r.type == dns::kTypeA && dns::names_equal(r.name, reg.host);
      });
      std::vector<dns::Record> mine;
      for (std::uint32_t a : link_addresses(reg, link)) {
        dns::Record r = model;
        r.data = dns::AData{a};
        mine.push_back(std::move(r));
      }
      section->insert(section->begin() + std::min<std::ptrdiff_t>(at, std::ssize(*section)), mine.begin(), mine.end());
    }
    return m;
  }

  void send_multicast(const Registration& reg, const dns::Message& m) {
    socket_.send_multicast([&](const Interface& link) { return dns::serialize(for_link(reg, m, link)); });
  }

  void send_goodbyes() {
    for (auto& reg : regs_) {
      if (!reg.on_wire) continue;
      dns::Message m;
      m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
      for (auto r : reg.records) {
        r.ttl = 0;
        r.cache_flush = false;  // a co-owner's identical records stay
        m.answers.push_back(std::move(r));
      }
      send_twice(reg, std::move(m));
    }
    regs_.clear();
  }

  // Sends now and once more a quarter second later, for lossy links, if we
  // are still running by then.
  void send_twice(const Registration& reg, dns::Message m) {
    send_multicast(reg, m);
    auto copy = std::make_shared<std::pair<Registration, dns::Message>>(reg, std::move(m));
    after(250ms, [this, copy] { send_multicast(copy->first, copy->second); });
  }

  // The network changed under us: goodbyes for addresses that went away
  // (kept until a link takes them: the change may have left none); where a
  // link came up or changed, every registration probes and announces again,
  // since the link may lead to hosts that hold our names now.
  void on_interfaces_changed(const InterfaceChange& change) override {
    gone_.insert(change.gone.begin(), change.gone.end());
    bool owed = false, sent = false;
    for (auto& reg : regs_) {
      if (!reg.on_wire) continue;
      const auto own = own_addresses(reg);
      dns::Message m;
      m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
      for (std::uint32_t a : gone_) {
        if (own.count(a)) continue;
        dns::Record r;
        r.name = reg.host;
        r.type = dns::kTypeA;
        r.ttl = 0;
        r.data = dns::AData{a};
        m.answers.push_back(std::move(r));
      }
      if (m.answers.empty()) continue;
      owed = true;
      // Sent as they are: these addresses belong to no link now.
      const auto bytes = std::make_shared<std::vector<std::uint8_t>>(dns::serialize(m));
      sent = socket_.send_multicast(*bytes) || sent;
      after(250ms, [this, bytes] { socket_.send_multicast(*bytes); });
    }
    if (sent || !owed) gone_.clear();
    if (!change.appeared) return;
    for (auto& reg : regs_) start_probing(reg, random_ms(0, 250));
  }

  void on_message(const dns::Message& m, const udp::endpoint& from, const Arrival& arrival) override {
    if (m.is_response())
      on_response(m, arrival);
    else
      on_query(m, from, arrival);
  }

  // One of our records, the A records standing for every address we answer with.
  static bool is_ours(const dns::Record& ours, const dns::Record& theirs, const std::set<std::uint32_t>& own) {
    if (ours.type == dns::kTypeA && theirs.type == dns::kTypeA && ours.rclass == theirs.rclass &&
        dns::names_equal(ours.name, theirs.name)) {
      auto a = std::get_if<dns::AData>(&theirs.data);
      return a && own.count(a->address) != 0;
    }
    return dns::same_record(ours, theirs);
  }

  // Another host's record with our name, type and class but other data.
  static bool conflicts(const Registration& reg, const dns::Record& theirs, const std::set<std::uint32_t>& own) {
    bool same_kind = false;
    for (const auto& ours : reg.records) {
      if (!is_unique(ours) || ours.type != theirs.type || ours.rclass != theirs.rclass ||
          !dns::names_equal(ours.name, theirs.name))
        continue;
      same_kind = true;
      if (is_ours(ours, theirs, own)) return false;
    }
    return same_kind;
  }

  void on_response(const dns::Message& m, const Arrival& arrival) {
    for (auto& reg : regs_) {
      bool instance_conflict = false, host_conflict = false;
      std::vector<std::size_t> refresh;
      const auto own = own_addresses(reg);
      for (const auto* section : {&m.answers, &m.additionals}) {
        for (const auto& theirs : *section) {
          if (theirs.ttl == 0) {
            // Someone said goodbye for a record we still hold: say it again
            // (a goodbye sent to us alone is nobody else's business).
            if (arrival.unicast) continue;
            for (std::size_t i = 0; i < reg.records.size(); ++i)
              if (is_ours(reg.records[i], theirs, own) && std::find(refresh.begin(), refresh.end(), i) == refresh.end())
                refresh.push_back(i);
            continue;
          }
          if (!conflicts(reg, theirs, own)) continue;
          if (dns::names_equal(theirs.name, reg.instance)) instance_conflict = true;
          if (dns::names_equal(theirs.name, reg.host)) host_conflict = true;
        }
      }
      if (instance_conflict || host_conflict) {
        on_conflict(reg, instance_conflict, host_conflict);
        return;  // the list may have changed
      }
      if (!refresh.empty() && !reg.probing) reassert(reg, refresh);
    }
  }

  // Announces again what someone said goodbye for: at most once a second,
  // however many goodbyes come, and never leaving the last one unanswered.
  void reassert(Registration& reg, const std::vector<std::size_t>& records) {
    for (std::size_t i : records)
      if (std::find(reg.reassert.begin(), reg.reassert.end(), i) == reg.reassert.end()) reg.reassert.push_back(i);
    if (reg.reassert_due) return;
    reg.reassert_due = true;
    const auto wait = std::max<Clock::duration>(random_ms(20, 120), reg.last_reasserted + 1s - Clock::now());
    later(reg, wait, [this](Registration& r) {
      r.reassert_due = false;
      r.last_reasserted = Clock::now();
      multicast(r, std::exchange(r.reassert, {}), {}, 0ms);
    });
  }

  void on_conflict(Registration& reg, bool instance, bool host) {
    const auto now = Clock::now();
    reg.conflicts.push_back(now);
    while (!reg.conflicts.empty() && now - reg.conflicts.front() > 10s) reg.conflicts.pop_front();
    // Too many conflicts in a short time: slow down instead of flooding.
    const Clock::duration delay = reg.conflicts.size() >= 15 ? Clock::duration(5s) : random_ms(0, 250);
    if (!reg.probing) {
      // Our announced records are challenged: probe again under the same names.
      start_probing(reg, delay);
      return;
    }
    if (reg.instance_number + reg.host_number > kMaxRenames) {
      report(RegistrationEvent::Kind::refused, reg, "too many name conflicts");
      const auto id = reg.id;
      std::erase_if(regs_, [id](const Registration& r) { return r.id == id; });
      return;
    }
    std::string detail;
    if (instance) {
      reg.desc.instance_name = reg.base_instance + " (" + std::to_string(++reg.instance_number) + ")";
      reg.desc.full_name = reg.desc.instance_name + "." + reg.desc.service_type;
      detail = "instance name in use";
    }
    if (host) {
      reg.desc.host_name = numbered_host(reg.base_host, ++reg.host_number);
      detail += detail.empty() ? "host name in use" : "; host name in use";
    }
    if (std::string why = build_records(reg); !why.empty()) {
      report(RegistrationEvent::Kind::refused, reg, why);
      const auto id = reg.id;
      std::erase_if(regs_, [id](const Registration& r) { return r.id == id; });
      return;
    }
    // The new names have not been on the wire: no goodbyes owed for them
    // until they are announced (the old ones belong to someone else now).
    reg.on_wire = false;
    report(RegistrationEvent::Kind::renamed, reg, detail);
    start_probing(reg, delay);
  }

  // A querier with more known answers than fit one packet sets TC and sends
  // the rest right after: gather them for 400-500 ms before answering.
  void on_query(const dns::Message& m, const udp::endpoint& from, const Arrival& arrival) {
    if (from.port() == kMdnsPort) {
      auto it = std::find_if(gathering_.begin(), gathering_.end(),
                             [&](const Gathering& g) { return g.from == from; });
      if (it != gathering_.end()) {
        auto& q = it->query;
        if (q.questions.size() + q.answers.size() + m.questions.size() + m.answers.size() <= dns::kMaxEntries) {
          q.questions.insert(q.questions.end(), m.questions.begin(), m.questions.end());
          q.answers.insert(q.answers.end(), m.answers.begin(), m.answers.end());
        }
        return;
      }
      if ((m.flags & dns::kFlagTruncated) && gathering_.size() < kMaxGathering) {
        gathering_.push_back(Gathering{from, m});
        after(random_ms(400, 500), [this, from, arrival] {
          auto g = std::find_if(gathering_.begin(), gathering_.end(), [&](const Gathering& x) { return x.from == from; });
          if (g == gathering_.end()) return;
          const dns::Message query = std::move(g->query);
          gathering_.erase(g);
          answer(query, from, arrival);
        });
        return;
      }
    }
    answer(m, from, arrival);
  }

  void answer(const dns::Message& m, const udp::endpoint& from, const Arrival& arrival) {
    const bool legacy = from.port() != kMdnsPort;
    const bool is_probe = !m.authorities.empty();
    if (is_probe && !legacy) tie_break(m, arrival);

    for (auto& reg : regs_) {
      if (reg.probing) continue;
      std::vector<std::size_t> multicast_now, multicast_later, unicast;
      bool defend = false;
      for (const auto& q : m.questions) {
        if (q.qclass != dns::kClassIn && q.qclass != dns::kClassAny) continue;
        for (std::size_t i = 0; i < reg.records.size(); ++i) {
          const auto& r = reg.records[i];
          if ((q.type != r.type && q.type != dns::kTypeAny) || !dns::names_equal(q.name, r.name)) continue;
          if (known(m, r)) continue;
          std::vector<std::size_t>* into = &multicast_later;
          if (legacy) {
            into = &unicast;
          } else if (is_probe && is_unique(r)) {
            // Defend by multicast as well as the unicast reply a QU probe
            // asks for: a unicast datagram to port 5353 reaches only one of
            // the sockets that share the port on the prober's machine.
            into = &multicast_now;
            defend = true;
            if (q.unicast_response && std::find(unicast.begin(), unicast.end(), i) == unicast.end())
              unicast.push_back(i);
          } else if (q.unicast_response && Clock::now() - reg.last_multicast[i] < std::chrono::seconds(r.ttl) / 4) {
            into = &unicast;  // recently multicast: a unicast reply will do
          } else if (is_unique(r)) {
            into = &multicast_now;
          }
          if (std::find(into->begin(), into->end(), i) == into->end()) into->push_back(i);
        }
      }
      if (!unicast.empty()) send_unicast(reg, m, from, unicast, legacy);
      // A shared answer waits a little so that several responders' answers
      // and repeated queries fold together; unique ones go at once.
      if (!multicast_later.empty()) {
        for (std::size_t i : multicast_now)
          if (std::find(multicast_later.begin(), multicast_later.end(), i) == multicast_later.end())
            multicast_later.push_back(i);
        auto extra = additional(reg, multicast_later, m);
        later(reg, random_ms(20, 120), [this, multicast_later, extra](Registration& r) {
          multicast(r, multicast_later, extra, 1s);
        });
      } else if (!multicast_now.empty()) {
        multicast(reg, multicast_now, additional(reg, multicast_now, m), defend ? Clock::duration(250ms) : 1s);
      }
    }
  }

  // Known-answer suppression: the querier holds the record with at least
  // half its lifetime left.
  static bool known(const dns::Message& query, const dns::Record& ours) {
    return std::any_of(query.answers.begin(), query.answers.end(), [&](const dns::Record& k) {
      return k.ttl >= ours.ttl / 2 && dns::same_record(k, ours);
    });
  }

  // What a querier needs next: SRV, TXT and addresses with a PTR, addresses
  // with an SRV.
  std::vector<std::size_t> additional(const Registration& reg, const std::vector<std::size_t>& answers,
                                      const dns::Message& query) {
    std::vector<std::size_t> out;
    auto add = [&](std::size_t i) {
      if (std::find(answers.begin(), answers.end(), i) == answers.end() &&
          std::find(out.begin(), out.end(), i) == out.end() && !known(query, reg.records[i]))
        out.push_back(i);
    };
    for (std::size_t a : answers) {
      const auto type = reg.records[a].type;
      for (std::size_t i = 0; i < reg.records.size(); ++i) {
        const auto& r = reg.records[i];
        const bool of_instance = dns::names_equal(r.name, reg.instance);
        const bool of_host = dns::names_equal(r.name, reg.host);
        if (type == dns::kTypePtr && dns::names_equal(reg.records[a].name, reg.records[0].name) &&
            (of_instance || of_host))
          add(i);
        if (type == dns::kTypeSrv && of_host) add(i);
      }
    }
    return out;
  }

  void send_unicast(Registration& reg, const dns::Message& query, const udp::endpoint& to,
                    const std::vector<std::size_t>& answers, bool legacy) {
    dns::Message m;
    m.id = query.id;
    m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
    auto put = [&](std::size_t i, std::vector<dns::Record>& section) {
      dns::Record r = reg.records[i];
      if (legacy) {
        // A plain DNS resolver: short lifetimes, no mDNS-only class bit.
        r.ttl = std::min(r.ttl, kLegacyTtl);
        r.cache_flush = false;
      }
      section.push_back(std::move(r));
    };
    if (legacy) m.questions = query.questions;
    for (std::size_t i : answers) put(i, m.answers);
    for (std::size_t i : additional(reg, answers, query)) put(i, m.additionals);
    socket_.send_to([&](const Interface& link) { return dns::serialize(for_link(reg, m, link)); }, to);
  }

  // Simultaneous probes for one name: the lexicographically later record
  // set wins; the loser waits a second and probes again. Ours are compared
  // as they went out on the link the probe came from; our own probes coming
  // back (and those of a co-owner with the same records) are no contest.
  void tie_break(const dns::Message& m, const Arrival& arrival) {
    const auto& links = socket_.interfaces();
    auto link =
        std::find_if(links.begin(), links.end(), [&](const Interface& i) { return i.if_index == arrival.if_index; });
    for (auto& reg : regs_) {
      if (!reg.probing) continue;
      const auto own = own_addresses(reg);
      dns::Message mine;
      for (const auto& r : reg.records)
        if (is_unique(r)) mine.authorities.push_back(r);
      mine = for_link(reg, std::move(mine), link != links.end() ? *link : Interface{});
      for (const dns::Name* name : {&reg.instance, &reg.host}) {
        std::vector<const dns::Record*> theirs, ours;
        for (const auto& r : m.authorities)
          if (dns::names_equal(r.name, *name)) theirs.push_back(&r);
        if (theirs.empty()) continue;
        const bool from_us = std::all_of(theirs.begin(), theirs.end(), [&](const dns::Record* t) {
          return std::any_of(reg.records.begin(), reg.records.end(),
                             [&](const dns::Record& o) { return is_ours(o, *t, own); });
        });
        if (from_us) continue;
        for (const auto& r : mine.authorities)
          if (dns::names_equal(r.name, *name)) ours.push_back(&r);
        if (probe_order(ours) < probe_order(theirs)) {
          start_probing(reg, 1s);
          return;
        }
      }
    }
  }

  StatusCallback on_status_;
  std::mt19937 rng_;
  std::vector<Registration> regs_;
  std::uint64_t next_id_ = 0;
  struct Gathering {
    udp::endpoint from;
    dns::Message query;
  };
  std::vector<Gathering> gathering_;
  std::set<std::uint32_t> gone_;  // addresses owed a goodbye
};

std::unique_ptr<Responder> Responder::create(std::string& error, StatusCallback on_status) {
  auto worker = start_worker<Worker>(error, std::move(on_status));
  if (!worker) return nullptr;
  return std::unique_ptr<Responder>(new Responder(std::move(worker)));
}

Responder::Responder(std::unique_ptr<Worker> worker) : worker_(std::move(worker)) {}

Responder::~Responder() = default;

std::string Responder::register_service(const ServiceDescription& description) {
  if (std::string why = check_registration(description); !why.empty()) return why;
  return worker_->enqueue(description);
}

std::string Responder::register_and_wait(const ServiceDescription& description, std::chrono::milliseconds limit) {
  if (std::string why = check_registration(description); !why.empty()) return why;
  auto verdict = std::make_shared<std::promise<std::string>>();
  auto result = verdict->get_future();
  if (std::string why = worker_->enqueue(description, verdict); !why.empty()) return why;
  if (result.wait_for(limit) != std::future_status::ready) return "";
  try {
    return result.get();
  } catch (const std::future_error&) {  // withdrawn or stopped before a verdict
    return "the registration was withdrawn before it was announced";
  }
}

void Responder::withdraw_all() { worker_->withdraw_all(); }

}  // namespace dropwave::lan
