#include "lan/responder_core.hpp"

#include <algorithm>
#include <deque>
#include <memory>
#include <tuple>
#include <utility>

namespace dropwave::lan {

using Clock = ResponderCore::Clock;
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

template <typename T>
bool contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

template <typename T>
void add_once(std::vector<T>& list, const T& value) {
  if (!contains(list, value)) list.push_back(value);
}

dns::Record make_record(dns::Name name, std::uint16_t type, std::uint32_t ttl, bool unique, dns::RecordData data) {
  dns::Record r;
  r.name = std::move(name);
  r.type = type;
  r.ttl = ttl;
  r.cache_flush = unique;
  r.data = std::move(data);
  return r;
}

// Lexicographic order of a record set as the simultaneous-probe tie-break
// compares it: class, type, then the uncompressed data.
std::vector<std::tuple<std::uint16_t, std::uint16_t, std::vector<std::uint8_t>>> probe_order(
    const std::vector<const dns::Record*>& records) {
  std::vector<std::tuple<std::uint16_t, std::uint16_t, std::vector<std::uint8_t>>> out;
  for (const auto* r : records) out.emplace_back(r->rclass, r->type, dns::rdata_bytes(*r));
  std::sort(out.begin(), out.end());
  return out;
}

// One of our records, the A records standing for every address we answer with.
bool is_ours(const dns::Record& ours, const dns::Record& theirs, const std::set<std::uint32_t>& own) {
  if (ours.type == dns::kTypeA && theirs.type == dns::kTypeA && ours.rclass == theirs.rclass &&
      dns::names_equal(ours.name, theirs.name)) {
    auto a = std::get_if<dns::AData>(&theirs.data);
    return a && own.count(a->address) != 0;
  }
  return dns::same_record(ours, theirs);
}

// Known-answer suppression: the querier holds the record with at least
// half its lifetime left.
bool known(const dns::Message& query, const dns::Record& ours) {
  return std::any_of(query.answers.begin(), query.answers.end(),
                     [&](const dns::Record& k) { return k.ttl >= ours.ttl / 2 && dns::same_record(k, ours); });
}

}  // namespace

struct ResponderCore::Registration {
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
  Verdict verdict;  // for a caller that waits

  // Builds the records from the current names; "" or the reason they cannot
  // go on the wire.
  std::string build_records() {
    const ServiceDescription& d = desc;
    const dns::Name type = dns::name_from_text(d.service_type);
    instance = join({d.instance_name}, type);
    host = dns::name_from_text(d.host_name);
    if (!dns::name_encodable(instance)) return "instance name cannot be a DNS label (empty or over 63 bytes)";
    if (!dns::name_encodable(host)) return "host name cannot be a DNS name (empty label or too long)";
    addresses.clear();
    if (!parse_ipv4_list(d.address, addresses)) return "address is not a list of IPv4 addresses";
    dns::TxtData txt;
    for (const auto& [key, value] : d.txt) {
      txt.strings.push_back(key + "=" + value);
      if (txt.strings.back().size() > 255) return "TXT property longer than 255 bytes";
    }
    records.clear();
    records.push_back(make_record(type, dns::kTypePtr, d.other_ttl, false, dns::PtrData{instance}));
    // Service type enumeration, so that generic browsers list the type.
    records.push_back(make_record(dns::name_from_text("_services._dns-sd._udp.local."), dns::kTypePtr, d.other_ttl,
                                  false, dns::PtrData{type}));
    records.push_back(make_record(instance, dns::kTypeSrv, d.host_ttl, true, dns::SrvData{0, 0, d.port, host}));
    records.push_back(make_record(instance, dns::kTypeTxt, d.other_ttl, true, txt));
    for (std::uint32_t a : addresses)
      records.push_back(make_record(host, dns::kTypeA, d.host_ttl, true, dns::AData{a}));
    last_multicast.assign(records.size(), Clock::time_point{});
    reassert.clear();
    if (dns::serialize(dns::Message{0, 0, {}, records, {}, {}}).empty()) return "records cannot be encoded";
    return "";
  }

  std::vector<dns::Record> unique_records() const {
    std::vector<dns::Record> out;
    for (const auto& r : records)
      if (is_unique(r)) out.push_back(r);
    return out;
  }

  // The addresses the host name stands for on a link: the link's own (an
  // answer never names an address of another link), or the description's
  // on loopback and where the link is not known.
  const std::vector<std::uint32_t>& link_addresses(const Interface& link) const {
    if (link.addresses.empty() || link.loopback) return addresses;
    return link.addresses;
  }

  // The message as it goes out on `link`: the host's A records replaced by
  // that link's addresses, with the same lifetime and flags.
  dns::Message for_link(dns::Message m, const Interface& link) const {
    auto of_host = [&](const dns::Record& r) { return r.type == dns::kTypeA && dns::names_equal(r.name, host); };
    for (auto* section : {&m.answers, &m.authorities, &m.additionals}) {
      auto first = std::find_if(section->begin(), section->end(), of_host);
      if (first == section->end()) continue;
      const dns::Record model = *first;
      const auto at = first - section->begin();
      std::erase_if(*section, of_host);
      std::vector<dns::Record> mine;
      for (std::uint32_t a : link_addresses(link)) {
        dns::Record r = model;
        r.data = dns::AData{a};
        mine.push_back(std::move(r));
      }
      section->insert(section->begin() + std::min<std::ptrdiff_t>(at, std::ssize(*section)), mine.begin(), mine.end());
    }
    return m;
  }

  // Another host's record with our name, type and class but other data.
  bool conflicts_with(const dns::Record& theirs, const std::set<std::uint32_t>& own) const {
    bool same_kind = false;
    for (const auto& ours : records) {
      if (!is_unique(ours) || ours.type != theirs.type || ours.rclass != theirs.rclass ||
          !dns::names_equal(ours.name, theirs.name))
        continue;
      same_kind = true;
      if (is_ours(ours, theirs, own)) return false;
    }
    return same_kind;
  }

  // What a querier needs next: SRV, TXT and addresses with a PTR, addresses
  // with an SRV.
  std::vector<std::size_t> additional(const std::vector<std::size_t>& answers, const dns::Message& query) const {
    std::vector<std::size_t> out;
    auto add = [&](std::size_t i) {
      if (!contains(answers, i) && !contains(out, i) && !known(query, records[i])) out.push_back(i);
    };
    for (std::size_t a : answers) {
      const auto type = records[a].type;
      for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        const bool of_instance = dns::names_equal(r.name, instance);
        const bool of_host = dns::names_equal(r.name, host);
        if (type == dns::kTypePtr && dns::names_equal(records[a].name, records[0].name) && (of_instance || of_host))
          add(i);
        if (type == dns::kTypeSrv && of_host) add(i);
      }
    }
    return out;
  }
};

// Which records of one registration answer a query, and how they go.
struct ResponderCore::Plan {
  std::vector<std::size_t> multicast_now, multicast_later, unicast;
  bool defend = false;
};

// What a response says about one registration.
struct ResponderCore::Scan {
  bool instance_conflict = false, host_conflict = false;
  std::vector<std::size_t> refresh;  // ours, said goodbye for by someone
};

ResponderCore::ResponderCore(World& world, StatusCallback on_status)
    : world_(world), on_status_(std::move(on_status)) {}

ResponderCore::~ResponderCore() = default;

// Runs fn(reg) later if the registration still exists in the same round.
template <typename Fn>
void ResponderCore::later(Registration& reg, Clock::duration delay, Fn fn) {
  world_.after(delay, [this, id = reg.id, generation = reg.generation, fn = std::move(fn)] {
    if (Registration* r = find(id); r && r->generation == generation) fn(*r);
  });
}

ResponderCore::Registration* ResponderCore::find(std::uint64_t id) {
  for (auto& r : regs_)
    if (r.id == id) return &r;
  return nullptr;
}

Clock::duration ResponderCore::random_ms(int low, int high) {
  return std::chrono::milliseconds(world_.random(low, high));
}

// The owner hears of it first, then a caller waiting for the verdict.
void ResponderCore::report(RegistrationEvent::Kind kind, Registration& reg, std::string detail) {
  if (on_status_) on_status_(RegistrationEvent{kind, reg.desc.instance_name, reg.desc.host_name, detail});
  if (reg.verdict && kind != RegistrationEvent::Kind::renamed) {
    std::exchange(reg.verdict, {})(kind == RegistrationEvent::Kind::announced ? std::string() : std::move(detail));
  }
}

void ResponderCore::drop(Registration& reg, std::string why) {
  report(RegistrationEvent::Kind::refused, reg, std::move(why));
  const auto id = reg.id;
  std::erase_if(regs_, [id](const Registration& r) { return r.id == id; });
}

void ResponderCore::add(const ServiceDescription& description, Verdict verdict) {
  Registration reg;
  reg.id = ++next_id_;
  reg.verdict = std::move(verdict);
  reg.desc = description;
  reg.base_instance = description.instance_name;
  reg.base_host = description.host_name;
  if (std::string why = reg.build_records(); !why.empty()) {
    report(RegistrationEvent::Kind::refused, reg, why);
    return;
  }
  regs_.push_back(std::move(reg));
  start_probing(regs_.back(), random_ms(0, 250));
}

void ResponderCore::start_probing(Registration& reg, Clock::duration delay) {
  ++reg.generation;
  reg.probing = true;
  reg.reassert.clear();
  reg.reassert_due = false;
  later(reg, delay, [this](Registration& r) { probe(r, 0); });
}

// Probes ask for unicast replies (QU) about both names, with the proposed
// records in the authority section for tie-breaks.
void ResponderCore::probe(Registration& reg, int sent) {
  if (sent == kProbeCount) {
    reg.probing = false;
    announce(reg, 0);
    return;
  }
  dns::Message m;
  for (const dns::Name* name : {&reg.instance, &reg.host})
    m.questions.push_back(dns::Question{*name, dns::kTypeAny, dns::kClassIn, true});
  m.authorities = reg.unique_records();
  send_multicast(reg, m);
  later(reg, kProbeInterval, [this, sent](Registration& r) { probe(r, sent + 1); });
}

void ResponderCore::announce(Registration& reg, int sent) {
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
void ResponderCore::multicast(Registration& reg, const std::vector<std::size_t>& answers,
                              const std::vector<std::size_t>& extra, Clock::duration min_gap) {
  const auto now = world_.now();
  dns::Message m;
  m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  for (std::size_t i : answers) {
    if (min_gap > 0ms && now - reg.last_multicast[i] < min_gap) continue;
    reg.last_multicast[i] = now;
    m.answers.push_back(reg.records[i]);
  }
  if (m.answers.empty()) return;
  for (std::size_t i : extra)
    if (!contains(answers, i)) m.additionals.push_back(reg.records[i]);
  send_multicast(reg, m);
}

// Every address this host answers with on some link.
std::set<std::uint32_t> ResponderCore::own_addresses(const Registration& reg) const {
  std::set<std::uint32_t> out;
  const auto& links = world_.links();
  for (const auto& link : links) {
    const auto& mine = reg.link_addresses(link);
    out.insert(mine.begin(), mine.end());
  }
  if (links.empty()) out.insert(reg.addresses.begin(), reg.addresses.end());
  return out;
}

void ResponderCore::send_multicast(const Registration& reg, const dns::Message& m) {
  world_.send_multicast([&](const Interface& link) { return dns::serialize(reg.for_link(m, link)); });
}

void ResponderCore::withdraw_all() {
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

// Sends now and once more a quarter second later, for lossy links, if we are
// still running by then.
void ResponderCore::send_twice(const Registration& reg, dns::Message m) {
  send_multicast(reg, m);
  // The copy holds what for_link needs once the registration is gone.
  Registration names;
  names.host = reg.host;
  names.addresses = reg.addresses;
  auto copy = std::make_shared<std::pair<Registration, dns::Message>>(std::move(names), std::move(m));
  world_.after(250ms, [this, copy] { send_multicast(copy->first, copy->second); });
}

// The network changed under us: goodbyes for addresses that went away (kept
// until a link takes them: the change may have left none); where a link came
// up or changed, every registration probes and announces again, since the
// link may lead to hosts that hold our names now.
void ResponderCore::on_interfaces_changed(const InterfaceChange& change) {
  gone_.insert(change.gone.begin(), change.gone.end());
  if (say_goodbye_to_gone()) gone_.clear();
  if (!change.appeared) return;
  for (auto& reg : regs_) start_probing(reg, random_ms(0, 250));
}

// True when nothing is owed any more: sent on some link, or owed by nobody.
bool ResponderCore::say_goodbye_to_gone() {
  bool owed = false, sent = false;
  for (auto& reg : regs_) {
    if (!reg.on_wire) continue;
    // With no link up, none of them is ours any more: the description's
    // address may be the one that went, and must not pass for still held.
    const auto own = world_.links().empty() ? std::set<std::uint32_t>{} : own_addresses(reg);
    dns::Message m;
    m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
    for (std::uint32_t a : gone_)
      if (!own.count(a)) m.answers.push_back(make_record(reg.host, dns::kTypeA, 0, false, dns::AData{a}));
    if (m.answers.empty()) continue;
    owed = true;
    // Sent as they are: these addresses belong to no link now.
    const auto bytes = std::make_shared<std::vector<std::uint8_t>>(dns::serialize(m));
    auto same = [bytes](const Interface&) { return *bytes; };
    sent = world_.send_multicast(same) || sent;
    world_.after(250ms, [this, same] { world_.send_multicast(same); });
  }
  return sent || !owed;
}

void ResponderCore::on_message(const dns::Message& m, const Endpoint& from, const Arrival& arrival) {
  if (m.is_response())
    on_response(m, arrival);
  else
    on_query(m, from, arrival);
}

ResponderCore::Scan ResponderCore::scan(const Registration& reg, const dns::Message& m, const Arrival& arrival) const {
  Scan out;
  const auto own = own_addresses(reg);
  for (const auto* section : {&m.answers, &m.additionals}) {
    for (const auto& theirs : *section) {
      if (theirs.ttl == 0) {
        // Someone said goodbye for a record we still hold: say it again (a
        // goodbye sent to us alone is nobody else's business).
        if (arrival.unicast) continue;
        for (std::size_t i = 0; i < reg.records.size(); ++i)
          if (is_ours(reg.records[i], theirs, own)) add_once(out.refresh, i);
        continue;
      }
      if (!reg.conflicts_with(theirs, own)) continue;
      if (dns::names_equal(theirs.name, reg.instance)) out.instance_conflict = true;
      if (dns::names_equal(theirs.name, reg.host)) out.host_conflict = true;
    }
  }
  return out;
}

void ResponderCore::on_response(const dns::Message& m, const Arrival& arrival) {
  for (auto& reg : regs_) {
    const Scan s = scan(reg, m, arrival);
    if (s.instance_conflict || s.host_conflict) {
      on_conflict(reg, s.instance_conflict, s.host_conflict);
      return;  // the list may have changed
    }
    if (!s.refresh.empty() && !reg.probing) reassert(reg, s.refresh);
  }
}

// Announces again what someone said goodbye for: at most once a second,
// however many goodbyes come, and never leaving the last one unanswered.
void ResponderCore::reassert(Registration& reg, const std::vector<std::size_t>& records) {
  for (std::size_t i : records) add_once(reg.reassert, i);
  if (reg.reassert_due) return;
  reg.reassert_due = true;
  const auto wait = std::max<Clock::duration>(random_ms(20, 120), reg.last_reasserted + 1s - world_.now());
  later(reg, wait, [this](Registration& r) {
    r.reassert_due = false;
    r.last_reasserted = world_.now();
    multicast(r, std::exchange(r.reassert, {}), {}, 0ms);
  });
}

void ResponderCore::on_conflict(Registration& reg, bool instance, bool host) {
  const auto now = world_.now();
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
    drop(reg, "too many name conflicts");
    return;
  }
  const std::string detail = rename(reg, instance, host);
  if (std::string why = reg.build_records(); !why.empty()) {
    drop(reg, why);
    return;
  }
  // The new names have not been on the wire: no goodbyes owed for them until
  // they are announced (the old ones belong to someone else now).
  reg.on_wire = false;
  report(RegistrationEvent::Kind::renamed, reg, detail);
  start_probing(reg, delay);
}

// Takes the next number for each name in conflict; says which.
std::string ResponderCore::rename(Registration& reg, bool instance, bool host) {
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
  return detail;
}

// A querier with more known answers than fit one packet sets TC and sends
// the rest right after: gather them for 400-500 ms before answering.
void ResponderCore::on_query(const dns::Message& m, const Endpoint& from, const Arrival& arrival) {
  if (from.port == kMdnsPort) {
    auto it = std::find_if(gathering_.begin(), gathering_.end(), [&](const Gathering& g) { return g.from == from; });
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
      world_.after(random_ms(400, 500), [this, from, arrival] {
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

void ResponderCore::answer(const dns::Message& m, const Endpoint& from, const Arrival& arrival) {
  const bool legacy = from.port != kMdnsPort;
  const bool is_probe = !m.authorities.empty();
  if (is_probe && !legacy) tie_break(m, arrival);

  for (auto& reg : regs_) {
    if (reg.probing) continue;
    Plan p = plan(reg, m, legacy, is_probe);
    if (!p.unicast.empty()) send_unicast(reg, m, from, p.unicast, legacy);
    // A shared answer waits a little so that several responders' answers and
    // repeated queries fold together; unique ones go at once.
    if (!p.multicast_later.empty()) {
      for (std::size_t i : p.multicast_now) add_once(p.multicast_later, i);
      auto extra = reg.additional(p.multicast_later, m);
      later(reg, random_ms(20, 120),
            [this, all = std::move(p.multicast_later), extra](Registration& r) { multicast(r, all, extra, 1s); });
    } else if (!p.multicast_now.empty()) {
      multicast(reg, p.multicast_now, reg.additional(p.multicast_now, m), p.defend ? Clock::duration(250ms) : 1s);
    }
  }
}

ResponderCore::Plan ResponderCore::plan(const Registration& reg, const dns::Message& m, bool legacy,
                                        bool is_probe) const {
  Plan p;
  for (const auto& q : m.questions) {
    if (q.qclass != dns::kClassIn && q.qclass != dns::kClassAny) continue;
    for (std::size_t i = 0; i < reg.records.size(); ++i) {
      const auto& r = reg.records[i];
      if ((q.type != r.type && q.type != dns::kTypeAny) || !dns::names_equal(q.name, r.name)) continue;
      if (known(m, r)) continue;
      std::vector<std::size_t>* into = &p.multicast_later;
      if (legacy) {
        into = &p.unicast;
      } else if (is_probe && is_unique(r)) {
        // Defend by multicast as well as the unicast reply a QU probe asks
        // for: a unicast datagram to port 5353 reaches only one of the
        // sockets that share the port on the prober's machine.
        into = &p.multicast_now;
        p.defend = true;
        if (q.unicast_response) add_once(p.unicast, i);
      } else if (q.unicast_response && world_.now() - reg.last_multicast[i] < std::chrono::seconds(r.ttl) / 4) {
        into = &p.unicast;  // recently multicast: a unicast reply will do
      } else if (is_unique(r)) {
        into = &p.multicast_now;
      }
      add_once(*into, i);
    }
  }
  return p;
}

void ResponderCore::send_unicast(Registration& reg, const dns::Message& query, const Endpoint& to,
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
  for (std::size_t i : reg.additional(answers, query)) put(i, m.additionals);
  world_.send_to([&](const Interface& link) { return dns::serialize(reg.for_link(m, link)); }, to);
}

// Simultaneous probes for one name: the lexicographically later record set
// wins; the loser waits a second and probes again.
void ResponderCore::tie_break(const dns::Message& m, const Arrival& arrival) {
  const auto& links = world_.links();
  auto link =
      std::find_if(links.begin(), links.end(), [&](const Interface& i) { return i.if_index == arrival.if_index; });
  const Interface from = link != links.end() ? *link : Interface{};
  for (auto& reg : regs_) {
    if (reg.probing && loses_tie_break(reg, m, from)) {
      start_probing(reg, 1s);
      return;
    }
  }
}

// Ours are compared as they went out on the link the probe came from; our
// own probes coming back (and those of a co-owner with the same records) are
// no contest.
bool ResponderCore::loses_tie_break(const Registration& reg, const dns::Message& m, const Interface& link) const {
  const auto own = own_addresses(reg);
  dns::Message mine;
  mine.authorities = reg.unique_records();
  mine = reg.for_link(std::move(mine), link);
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
    if (probe_order(ours) < probe_order(theirs)) return true;
  }
  return false;
}

}  // namespace dropwave::lan
