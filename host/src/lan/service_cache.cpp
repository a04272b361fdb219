#include "lan/service_cache.hpp"

#include <algorithm>
#include <set>

#include "lan/local_ip.hpp"

namespace dropwave::lan {

using namespace std::chrono_literals;

namespace {

// Lower-cases ASCII letters so that names differing only in case share one entry in the maps and
// sets keyed by this text.
std::string key(const dns::Name& name) {
  std::string k = dns::name_to_text(name);
  for (char& c : k)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return k;
}

int type_order(std::uint16_t type) {
  switch (type) {
    case dns::kTypePtr:
      return 0;
    case dns::kTypeSrv:
      return 1;
    case dns::kTypeTxt:
      return 2;
    default:
      return 3;
  }
}

// True for exactly one label in front of the type. The size test also guarantees a first label, so
// begin() + 1 is valid.
bool name_under(const dns::Name& name, const dns::Name& type) {
  if (name.size() != type.size() + 1) return false;
  return dns::names_equal(dns::Name(name.begin() + 1, name.end()), type);
}

}  // namespace

ServiceCache::ServiceCache(dns::Name service_type, unsigned seed) : type_(std::move(service_type)), rng_(seed) {}

bool ServiceCache::relevant(const dns::Record& r) const {
  switch (r.type) {
    case dns::kTypePtr: {
      // Only instances of the type: "<instance>.<type>".
      auto ptr = std::get_if<dns::PtrData>(&r.data);
      return ptr && dns::names_equal(r.name, type_) && name_under(ptr->target, type_);
    }
    case dns::kTypeSrv:
    case dns::kTypeTxt:
      return name_under(r.name, type_);
    case dns::kTypeA:
      return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
        auto srv = std::get_if<dns::SrvData>(&e.record.data);
        return srv && dns::names_equal(srv->target, r.name);
      });
    default:
      return false;
  }
}

void ServiceCache::add_response(const dns::Message& m, Clock::time_point now, std::uint32_t source) {
  // PTRs first, then SRV and TXT, then addresses, whatever the section order:
  // an A record is kept only for a host some SRV names.
  std::vector<const dns::Record*> records;
  for (const auto* section : {&m.answers, &m.additionals})
    for (const auto& r : *section)
      if (r.rclass == dns::kClassIn) records.push_back(&r);
  std::stable_sort(records.begin(), records.end(), [](const dns::Record* a, const dns::Record* b) {
    return type_order(a->type) < type_order(b->type);
  });
  for (const auto* r : records)
    if (relevant(*r)) put(*r, now, source);
}

void ServiceCache::put(const dns::Record& r, Clock::time_point now, std::uint32_t source) {
  if (r.ttl == 0) {
    // Goodbye: keep it one more second, then it goes.
    for (auto& e : entries_)
      if (dns::same_record(e.record, r)) {
        e.goodbye = true;
        // Taking the minimum means a repeated goodbye cannot prolong the entry: after goodbyes at
        // 10 s and 10.5 s it still ends at 11 s.
        e.expires = std::min(e.expires, now + kGoodbyeDelay);
      }
    return;
  }
  // Entries received within the last second are spared, so the records of one response, which
  // share the same time, do not flush each other.
  if (r.cache_flush) {
    // The sender owns the whole set: older members it no longer lists go.
    for (auto& e : entries_)
      if (e.record.type == r.type && e.record.rclass == r.rclass && dns::names_equal(e.record.name, r.name) &&
          now - e.received > 1s && !dns::same_record(e.record, r))
        e.expires = std::min(e.expires, now + kGoodbyeDelay);
  }
  Entry fresh;
  fresh.record = r;
  // The flag is an instruction for this one arrival; left set, it would go out again in the copies
  // known_answers makes.
  fresh.record.cache_flush = false;
  fresh.source = source;
  fresh.received = now;
  fresh.expires = now + std::chrono::seconds(r.ttl);
  fresh.jitter = std::uniform_real_distribution<double>(0.0, 0.02)(rng_);
  for (auto& e : entries_)
    if (dns::same_record(e.record, r)) {
      // Replacing the whole entry restarts its lifetime and refresh count, cancels a pending
      // goodbye and credits the record to the latest sender. The number of entries stays the same,
      // so no room is needed.
      e = std::move(fresh);
      return;
    }
  make_room(source);
  entries_.push_back(std::move(fresh));
}

// Removes at most one entry, enough for the one put is about to add. A sender already holding 256
// loses its own oldest even when the cache has space; otherwise nothing goes until 1024 entries
// are held, and then the sender with the most pays.
void ServiceCache::make_room(std::uint32_t source) {
  std::map<std::uint32_t, std::size_t> per_source;
  for (const auto& e : entries_) ++per_source[e.source];
  std::uint32_t victim = source;
  if (per_source[source] < kMaxPerSource) {
    if (entries_.size() < kMaxEntries) return;
    victim = std::max_element(per_source.begin(), per_source.end(), [](const auto& a, const auto& b) {
               return a.second < b.second;
             })->first;
  }
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (it->source == victim && (oldest == entries_.end() || it->received < oldest->received)) oldest = it;
  if (oldest != entries_.end()) entries_.erase(oldest);
}

void ServiceCache::expire(Clock::time_point now) {
  std::erase_if(entries_, [now](const Entry& e) { return e.expires <= now; });
}

// While a flushed record waits out its last second, old and new coexist and the newer one wins; on
// equal times the later position in entries_ wins. The pointer is good only until entries_ is
// modified.
const ServiceCache::Entry* ServiceCache::latest(const dns::Name& name, std::uint16_t type) const {
  const Entry* best = nullptr;
  for (const auto& e : entries_)
    if (e.record.type == type && dns::names_equal(e.record.name, name) && (!best || e.received >= best->received))
      best = &e;
  return best;
}

// An instance counts as complete with a PTR, an SRV and an A record; a TXT is optional and only
// overrides the name. Each call moves the baseline, so a change is returned once.
ServiceCache::Changes ServiceCache::changes() {
  std::map<std::string, FoundService> now_complete;
  for (const auto& e : entries_) {
    auto ptr = std::get_if<dns::PtrData>(&e.record.data);
    if (!ptr || e.record.type != dns::kTypePtr || ptr->target.empty()) continue;
    const Entry* srv = latest(ptr->target, dns::kTypeSrv);
    if (!srv) continue;
    const auto& srv_data = std::get<dns::SrvData>(srv->record.data);
    const Entry* a = latest(srv_data.target, dns::kTypeA);
    if (!a) continue;
    FoundService s;
    s.instance = ptr->target.front();
    s.name = s.instance;
    if (const Entry* txt = latest(ptr->target, dns::kTypeTxt)) {
      for (const auto& str : std::get<dns::TxtData>(txt->record.data).strings) {
        const auto eq = str.find('=');
        std::string k = str.substr(0, eq);
        for (char& c : k)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        // A bare "name" string must not count: with eq at npos, eq + 1 wraps to 0 and the key
        // itself would become the name.
        if (k == "name" && eq != std::string::npos) {
          s.name = str.substr(eq + 1);
          break;
        }
      }
    }
    s.host = format_ipv4(std::get<dns::AData>(a->record.data).address);
    s.port = srv_data.port;
    now_complete.emplace(key(ptr->target), std::move(s));
  }
  Changes out;
  // Only a vanished key is a loss. An instance whose port, host or name changed appears in found
  // alone.
  for (const auto& [k, s] : reported_)
    if (!now_complete.count(k)) out.lost.push_back(s);
  for (const auto& [k, s] : now_complete) {
    auto it = reported_.find(k);
    if (it == reported_.end() || !(it->second == s)) out.found.push_back(s);
  }
  reported_ = std::move(now_complete);
  return out;
}

// A new key is asked at once, then after waits of 1, 2, 4 seconds and so on up to 60. Polled
// continuously from 0 s, it asks at 0, 1, 3, 7, 15, 31, 63 and 123 s.
void ServiceCache::ask(std::vector<dns::Question>& out, const dns::Name& name, std::uint16_t type,
                       Clock::time_point now) {
  const std::string k = key(name) + "/" + std::to_string(type);
  auto [it, fresh] = resolving_.try_emplace(k, Backoff{now, 1s});
  if (now < it->second.next) return;
  it->second.next = now + it->second.interval;
  it->second.interval = std::min<Clock::duration>(it->second.interval * 2, 60s);
  out.push_back(dns::Question{name, type, dns::kClassIn, false});
}

std::vector<dns::Question> ServiceCache::due_questions(Clock::time_point now) {
  static constexpr double kPoints[] = {0.80, 0.85, 0.90, 0.95};
  std::vector<dns::Question> out;
  std::set<std::string> asked;
  auto push = [&](const dns::Name& name, std::uint16_t type) {
    if (asked.insert(key(name) + "/" + std::to_string(type)).second)
      out.push_back(dns::Question{name, type, dns::kClassIn, false});
  };
  for (auto& e : entries_) {
    if (e.goodbye) continue;
    const auto life = std::chrono::duration<double>(std::chrono::seconds(e.record.ttl));
    // With a TTL of 120 s and no jitter the points fall at 96, 102, 108 and 114 s. A late call
    // that has passed several of them still sends one question, since only the count is compared.
    int passed = 0;
    for (double p : kPoints)
      if (now >= e.received + std::chrono::duration_cast<Clock::duration>(life * (p + e.jitter))) ++passed;
    if (passed > e.refreshes) {
      e.refreshes = passed;
      push(e.record.name, e.record.type);
    }
  }
  // Missing parts of instances, asked with back-off until they arrive.
  std::set<std::string> still_missing;
  for (const auto& e : entries_) {
    auto ptr = std::get_if<dns::PtrData>(&e.record.data);
    if (!ptr || e.record.type != dns::kTypePtr || ptr->target.empty()) continue;
    const Entry* srv = latest(ptr->target, dns::kTypeSrv);
    std::vector<std::pair<dns::Name, std::uint16_t>> wanted;
    if (!srv) wanted.emplace_back(ptr->target, dns::kTypeSrv);
    if (!latest(ptr->target, dns::kTypeTxt)) wanted.emplace_back(ptr->target, dns::kTypeTxt);
    if (srv) {
      const auto& target = std::get<dns::SrvData>(srv->record.data).target;
      if (!latest(target, dns::kTypeA)) wanted.emplace_back(target, dns::kTypeA);
    }
    for (const auto& [name, type] : wanted) {
      // Recorded even when the back-off keeps the question from going out now; otherwise the
      // cleanup below would erase the wait and the next call would ask again.
      still_missing.insert(key(name) + "/" + std::to_string(type));
      std::vector<dns::Question> q;
      ask(q, name, type, now);
      for (const auto& question : q) push(question.name, question.type);
    }
  }
  // A part that arrived, or whose PTR is gone, loses its back-off, so if it goes missing later it
  // is asked at once.
  std::erase_if(resolving_, [&](const auto& kv) { return !still_missing.count(kv.first); });
  return out;
}

std::vector<dns::Record> ServiceCache::known_answers(Clock::time_point now) const {
  std::vector<dns::Record> out;
  for (const auto& e : entries_) {
    if (e.goodbye || e.record.type != dns::kTypePtr) continue;
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(e.expires - now).count();
    // The sign is tested before the unsigned conversion. For a TTL of 4500, 2251 s left is listed
    // and 2250 s is not.
    if (left <= 0 || static_cast<std::uint64_t>(left) * 2 <= e.record.ttl) continue;
    dns::Record r = e.record;
    r.ttl = static_cast<std::uint32_t>(left);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace dropwave::lan
