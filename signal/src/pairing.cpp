#include "pairing.hpp"
#include "metrics.hpp"

#include <boost/asio/ip/address_v6.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

namespace dropwave::signal::detail {
namespace {

constexpr std::uint32_t code_space = 1'000'000;

bool six_digits(const boost::json::value* arg) {
  if (!arg || !arg->is_string()) return false;
  const auto& s = arg->as_string();
  return s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A joiner's own name for its device, from its connect auth: plain text of bounded length, or nothing.
std::string offered_device_name(const boost::json::value* auth) {
  const auto* object = auth ? auth->if_object() : nullptr;
  const auto* name = object ? object->if_contains("name") : nullptr;
  if (!name || !name->is_string()) return {};
  const auto& s = name->as_string();
  if (s.empty() || s.size() > max_device_name) return {};
  if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return {};
  return std::string(s);
}

bool same_ascii(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

bool names_place(std::string_view named, std::string_view local, std::string_view scheme) {
  if (same_ascii(named, local)) return true;
  auto colon = local.rfind(':');
  if (colon == std::string_view::npos) return false;
  auto port = local.substr(colon + 1);
  const bool default_port = (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
  return default_port && same_ascii(named, local.substr(0, colon));
}

LanOrigin classify_lan_origin(std::string_view origin, std::string_view host, std::string_view local_authority,
                              std::string_view app_origin, std::string_view page_scheme) {
  if (origin.empty() || origin == app_origin) return LanOrigin::app;
  if (page_scheme.empty() || local_authority.empty()) return LanOrigin::foreign;
  const std::string prefix = std::string(page_scheme) + "://";
  if (origin.size() <= prefix.size() || !same_ascii(origin.substr(0, prefix.size()), prefix)) return LanOrigin::foreign;
  if (!names_place(origin.substr(prefix.size()), local_authority, page_scheme)) return LanOrigin::foreign;
  if (!names_place(host, local_authority, page_scheme)) return LanOrigin::foreign;
  return LanOrigin::own_page;
}

std::string room_name(std::uint64_t room) { return "room " + std::to_string(room); }
std::string member_name(const Member& m) { return "session " + std::to_string(m.serial()); }
void error_message(Member& m, std::string_view text) { m.emit("error-message", boost::json::value(text)); }

std::string network_key(std::string_view address_key) {
  auto slash = address_key.find('/');
  auto address = address_key.substr(0, slash);
  if (address.find(':') == std::string_view::npos) {
    auto dot = address.rfind('.');
    return std::string(address.substr(0, dot)) + ".0/24";
  }
  boost::system::error_code ec;
  auto v6 = boost::asio::ip::make_address_v6(std::string(address), ec);
  if (ec) return std::string(address_key);
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 6, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/48";
}

Pairing::Pairing(Mode mode, std::uint32_t failed_joins_per_minute, Random random, Log log, JoinLimits limits,
                 LanSeat seat)
    : mode_(mode),
      seat_(std::move(seat)),
      failed_joins_per_minute_(failed_joins_per_minute),
      limits_(limits),
      random_(std::move(random)),
      log_(std::move(log)),
      budget_(limits.failed_total) {}

ServerMetrics* Pairing::uncounted() {
  static Registry registry;
  static ServerMetrics metrics(registry);
  return &metrics;
}

// Compared in full whatever the first difference, so timing tells nothing about the secret.
bool Pairing::holds_seat_secret(const boost::json::value* auth) const {
  const auto* object = auth ? auth->if_object() : nullptr;
  const auto* seat = object ? object->if_contains("seat") : nullptr;
  if (!seat || !seat->is_string() || seat->as_string().size() != seat_.secret.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < seat_.secret.size(); ++i)
    diff |= static_cast<unsigned char>(seat->as_string()[i] ^ seat_.secret[i]);
  return diff == 0;
}

bool Pairing::admit(Member& member, const boost::json::value* auth, std::string& refusal) {
  if (mode_ != Mode::lan) return true;
  if (!sharing_) {
    refusal = text::not_sharing;
    return false;
  }
  const bool guarded = !seat_.secret.empty();
  // A browser always names its page's origin: the window's, or the page served here as the
  // client reached it; a web page elsewhere must not reach the pair.
  const LanOrigin origin = guarded ? classify_lan_origin(member.origin(), member.host(), member.local_authority(),
                                                         seat_.page_origin, page_scheme_)
                                   : LanOrigin::app;
  if (origin == LanOrigin::foreign) {
    refusal = text::origin_refused;
    return false;
  }
  // The served page only ever joins: on this device it would be after the seat.
  if (origin == LanOrigin::own_page && member.loopback()) {
    refusal = text::seat_refused;
    return false;
  }
  if (member.loopback()) {
    if (guarded && !holds_seat_secret(auth)) {
      refusal = text::seat_refused;
      return false;
    }
    if (!sharer_) return true;
    refusal = text::already_sharing;
    return false;
  }
  if (!sharer_) {
    refusal = text::not_sharing;
    return false;
  }
  if (sharer_->partner) {
    refusal = text::sharer_busy;
    return false;
  }
  member.device_name = offered_device_name(auth);
  return true;
}

void Pairing::set_cluster(Cluster* cluster) {
  cluster_ = cluster;
  store_ = cluster ? static_cast<RoomStore*>(cluster) : &local_;
  tags_ = cluster ? static_cast<TagStore*>(cluster) : &local_tags_;
}

void Pairing::connected(Member& member) {
  remember(member);
  if (mode_ != Mode::lan) return;
  member.emit("server-ready");
  if (member.loopback()) {
    sharer_ = &member;
    log_(member_name(member) + " is the sharer");
    return;
  }
  // admit() made sure the sharer is here and free.
  sharer_->partner = &member;
  member.partner = sharer_;
  log_(member_name(member) + " paired with the sharer " + member_name(*sharer_));
  metrics_->pairs_made.inc();
  // Who is asking, so that the sharer's person can accept or decline before any link exists.
  boost::json::object payload;
  payload["peerId"] = member.id();
  payload["address"] = member.address();
  if (!member.device_name.empty()) payload["name"] = member.device_name;
  sharer_->emit("peer-joined", payload);
}

void Pairing::event(Member& member, std::string_view name, const boost::json::value* arg, Clock::time_point now) {
  if (name == "offer" || name == "answer" || name == "ice-candidate") {
    relay(member, name, arg);
  } else if (mode_ == Mode::lan && name == "decline-peer") {
    decline(member, arg);
  } else if (mode_ == Mode::public_rooms && name == "create-room") {
    create_room(member, now);
  } else if (mode_ == Mode::public_rooms && name == "join-room") {
    join_room(member, arg, now);
  } else if (mode_ == Mode::public_rooms && name == "presence-announce") {
    announce(member, arg, now);
  } else if (mode_ == Mode::public_rooms && name == "presence-connect") {
    connect_tag(member, arg, now);
  } else if (mode_ == Mode::public_rooms && name == "presence-answer") {
    answer_tag(member, arg);
  }
  // Anything else is not ours to answer.
}

void Pairing::create_room(Member& member, Clock::time_point now) {
  if (busy(member)) return error_message(member, text::already_in_session);
  claim_code(member, 0, now);
}

// Codes of our own rooms are skipped here; the store settles clashes with other nodes.
void Pairing::claim_code(Member& member, int tries, Clock::time_point now) {
  if (!store_->available()) return error_message(member, text::unavailable);
  std::string code;
  do {
    if (tries++ == code_tries) {
      log_("no free room code for " + member_name(member));
      return error_message(member, text::no_free_code);
    }
    code = random_code();
  } while (codes_.count(code));
  remember(member);
  member.pending = Member::Pending::store;
  std::string id(member.id());
  store_->claim(code, id, limits_.code_lifetime, [this, id, code, tries, now](RoomStore::Claim claim) {
    Member* m = by_id(id);
    if (!m || m->pending != Member::Pending::store) {
      if (claim == RoomStore::Claim::claimed) store_->release(code, id);
      return;
    }
    m->pending = Member::Pending::none;
    if (claim == RoomStore::Claim::unavailable) return error_message(*m, text::unavailable);
    if (claim == RoomStore::Claim::taken || codes_.count(code)) return claim_code(*m, tries, now);
    open_room(*m, code, now);
  });
}

void Pairing::open_room(Member& member, const std::string& code, Clock::time_point now) {
  codes_.emplace(code, Room{&member, now});
  member.room = next_room_++;
  member.room_code = code;
  log_(room_name(*member.room) + " created by " + member_name(member));
  metrics_->rooms_created.inc();
  member.emit("room-created", boost::json::value(code));
}

std::string Pairing::random_code() {
  std::string code = std::to_string(random_(code_space));
  code.insert(0, 6 - code.size(), '0');
  return code;
}

void Pairing::join_room(Member& member, const boost::json::value* arg, Clock::time_point now) {
  if (busy(member)) return error_message(member, text::already_in_session);
  // Something that is no code names no room: answered at once, counted against the address.
  if (!six_digits(arg)) return ask_store(member, {}, now);
  // Joins whose wait is over go first; those still waiting on their address or network hold
  // nobody else back.
  release_waiting(now);
  std::string code(arg->as_string());
  if (budget_ >= 1) return ask_store(member, std::move(code), now);
  // Too many failed joins server-wide: joins wait for the budget to refill, taking turns by network,
  // so that a right code still gets through while a search is slowed down.
  wait_turn(member, std::move(code), now);
}

// A six-digit code holds one failure of the server-wide budget until the answer shows whether it failed.
void Pairing::ask_store(Member& member, std::string code, Clock::time_point now) {
  if (!store_->available()) return error_message(member, text::unavailable);
  const std::string& key = member.address_key();
  RoomStore::JoinAsk ask{key, network_key(key), failed_joins_per_minute_, limits_.failed_per_network, code};
  const bool counted = !code.empty();
  if (counted) budget_ -= 1;
  remember(member);
  member.pending = Member::Pending::store;
  store_->join(
      ask, now,
      [this, id = std::string(member.id()), code = std::move(code), counted, now](RoomStore::JoinAnswer answer) {
        if (counted && answer.kind != RoomStore::JoinAnswer::Kind::unknown)
          budget_ = std::min<double>(limits_.failed_total, budget_ + 1);
        Member* m = by_id(id);
        if (!m || m->pending != Member::Pending::store) return unheard(answer, id, code);
        m->pending = Member::Pending::none;
        answered(*m, code, answer, now);
      });
}

// What a join's answer means to its joiner: the one place for its text, its count and its log line.
void Pairing::answered(Member& member, const std::string& code, const RoomStore::JoinAnswer& answer,
                       Clock::time_point now) {
  using Kind = RoomStore::JoinAnswer::Kind;
  switch (answer.kind) {
    case Kind::found:
      if (answer.node != store_->node()) return pair_remote(member, Remote{answer.node, answer.id}, code);
      return fill_room(member, code, answer.id);
    case Kind::unknown:
      log_("join refused for " + member_name(member) + ": unknown code");
      metrics_->joins_failed_unknown.inc();
      return error_message(member, text::unknown_code);
    case Kind::invalid:
      log_("join refused for " + member_name(member) + ": malformed code");
      metrics_->joins_failed_malformed.inc();
      return error_message(member, text::invalid_code);
    case Kind::wait:
      log_("join for " + member_name(member) + " slowed: many failed attempts from " + member.address_key() +
           " or its network");
      metrics_->joins_slowed.inc();
      return wait_turn(member, code, now + answer.wait);
    case Kind::unavailable:
      return error_message(member, text::unavailable);
  }
}

// A code taken for a joiner that is gone: its creator hears of a join and a parting.
void Pairing::unheard(const RoomStore::JoinAnswer& answer, const std::string& id, const std::string& code) {
  if (answer.kind != RoomStore::JoinAnswer::Kind::found) return;
  if (answer.node != store_->node()) {
    Remote creator{answer.node, answer.id};
    boost::json::object join;
    join["code"] = code;
    tell_node(creator, "join", id, std::move(join));
    tell_node(creator, "left", id);
    return;
  }
  auto it = codes_.find(code);
  if (it == codes_.end()) return;
  Member& creator = *it->second.creator;
  codes_.erase(it);
  creator.room_code.clear();
  creator.room.reset();
  creator.emit("peer-left");
}

// A code is good for one join: the room leaves the table as it fills.
void Pairing::fill_room(Member& member, const std::string& code, const std::string& creator_id) {
  auto it = codes_.find(code);
  if (it == codes_.end() || it->second.creator->id() != creator_id) {
    log_("join refused for " + member_name(member) + ": its creator is gone");
    return error_message(member, text::unknown_code);
  }
  Member& creator = *it->second.creator;
  codes_.erase(it);
  creator.room_code.clear();
  member.room = creator.room;
  creator.partner = &member;
  member.partner = &creator;
  log_(room_name(*creator.room) + " joined by " + member_name(member));
  // Each member learns its relay before it needs one: the joiner before the offer reaches it,
  // the creator before it starts the link.
  if (ice_servers_) {
    member.emit("ice-servers", ice_servers_(member));
    creator.emit("ice-servers", ice_servers_(creator));
  }
  metrics_->pairs_made.inc();
  boost::json::object payload;
  payload["peerId"] = member.id();
  creator.emit("peer-joined", payload);
}

void Pairing::relay(Member& member, std::string_view name, const boost::json::value* arg) {
  Member* other = member.partner;
  const Remote* remote = other ? nullptr : remote_of(member);
  if ((!other && !remote) || !arg || !arg->is_object()) return;
  const auto& in = arg->as_object();
  const auto* target = in.if_contains("target");
  if (!target || !target->is_string() || target->as_string() != (other ? other->id() : std::string_view(remote->id)))
    return;
  // lan: nothing of the joiner's reaches the sharer before the sharer accepted it by sending first.
  if (mode_ == Mode::lan && other) {
    if (&member == sharer_)
      other->accepted = true;
    else if (!member.accepted)
      return;
  }
  std::string_view field = name == "offer" ? "offer" : name == "answer" ? "answer" : "candidate";
  const auto* value = in.if_contains(field);
  if (!value) return;
  boost::json::object out;
  if (name == "offer") out["from"] = member.id();
  out[field] = *value;
  std::string event(name);
  event += "-received";
  if (remote) {
    boost::json::object message;
    message["event"] = event;
    message["data"] = std::move(out);
    return tell_node(*remote, "relay", member.id(), std::move(message));
  }
  other->emit(event, out);
  metrics_->relayed_messages.inc();
}

// The sharer turns its joiner away: the joiner hears why, and the seat is free for the next.
void Pairing::decline(Member& member, const boost::json::value* arg) {
  Member* joiner = member.partner;
  if (&member != sharer_ || !joiner || !arg || !arg->is_object()) return;
  const auto& in = arg->as_object();
  const auto* target = in.if_contains("target");
  if (!target || !target->is_string() || target->as_string() != joiner->id()) return;
  const auto* reason = in.if_contains("reason");
  const bool unanswered = reason && reason->is_string() && reason->as_string() == "timeout";
  member.partner = nullptr;
  joiner->partner = nullptr;
  log_(member_name(*joiner) + (unanswered ? " not answered by the sharer" : " declined by the sharer"));
  boost::json::object out;
  out["reason"] = unanswered ? "timeout" : "declined";
  out["message"] = unanswered ? text::join_unanswered : text::join_declined;
  joiner->emit("join-declined", out);
}

void Pairing::left(Member& member, bool tell_partner) {
  presence_left(member);
  if (member.pending == Member::Pending::turn) stop_waiting(member);
  member.pending = Member::Pending::none;
  if (auto id = id_of_.find(&member); id != id_of_.end()) {
    forget(member, id->second, tell_partner);
    by_id_.erase(id->second);
    id_of_.erase(id);
  }
  codes_.erase(member.room_code);
  member.room_code.clear();
  if (member.room) log_(room_name(*member.room) + " closed");
  if (Member* other = member.partner) {
    other->partner = nullptr;
    other->room.reset();
    if (tell_partner) other->emit("peer-left");
  }
  member.partner = nullptr;
  member.room.reset();
  if (sharer_ == &member) {
    sharer_ = nullptr;
    log_(member_name(member) + " stopped sharing");
  }
}

// What the store and other nodes hold for a member that leaves: its unjoined code, its pair.
void Pairing::forget(Member& member, const std::string& id, bool tell_partner) {
  if (!member.room_code.empty()) store_->release(member.room_code, id);
  if (auto it = remote_.find(&member); it != remote_.end()) {
    // Stopping: the partner's page keeps its link, so its node forgets the pair without a word.
    boost::json::object parting;
    if (!tell_partner) parting["quiet"] = true;
    tell_node(it->second, "left", id, std::move(parting));
    end_remote(member, false);
  }
}

void Pairing::wait_turn(Member& member, std::string code, Clock::time_point ready) {
  member.pending = Member::Pending::turn;
  auto& queue = waiting_[network_key(member.address_key())];
  // One address's joins go in the order they came: a later one is never ready before an earlier
  // one, though their waits were rounded apart. Other addresses of the network keep their own times.
  for (auto it = queue.rbegin(); it != queue.rend(); ++it) {
    if (it->member->address_key() != member.address_key()) continue;
    ready = std::max(ready, it->ready);
    break;
  }
  queue.push_back(Waiting{&member, std::move(code), ready});
  log_("join for " + member_name(member) + " waits its turn");
}

void Pairing::refill(Clock::time_point now) {
  if (budget_at_ == Clock::time_point{}) budget_at_ = now;
  double minutes = std::chrono::duration<double, std::ratio<60>>(now - budget_at_).count();
  budget_at_ = now;
  budget_ = std::min<double>(limits_.failed_total, budget_ + minutes * limits_.failed_total);
}

// Networks take turns; in each, the first join whose wait is over goes. A join asked again may be
// told to wait once more, for later: each is asked at most once here.
void Pairing::release_waiting(Clock::time_point now) {
  refill(now);
  std::vector<std::string> turns;
  for (auto it = waiting_.upper_bound(last_served_); it != waiting_.end(); ++it) turns.push_back(it->first);
  for (auto it = waiting_.begin(); it != waiting_.end() && it->first <= last_served_; ++it) turns.push_back(it->first);
  for (bool moved = true; moved;) {
    moved = false;
    for (const auto& network : turns) {
      if (budget_ < 1) return;
      auto it = waiting_.find(network);
      if (it == waiting_.end()) continue;
      auto& queue = it->second;
      auto ready = std::find_if(queue.begin(), queue.end(), [now](const Waiting& w) { return w.ready <= now; });
      if (ready == queue.end()) continue;
      Waiting next = std::move(*ready);
      queue.erase(ready);
      if (queue.empty()) waiting_.erase(it);
      last_served_ = network;
      moved = true;
      next.member->pending = Member::Pending::none;
      ask_store(*next.member, std::move(next.code), now);
    }
  }
}

void Pairing::stop_waiting(Member& member) {
  auto it = waiting_.find(network_key(member.address_key()));
  if (it == waiting_.end()) return;
  auto& queue = it->second;
  std::erase_if(queue, [&](const Waiting& w) { return w.member == &member; });
  if (queue.empty()) waiting_.erase(it);
}

std::size_t Pairing::waiting_joins() const {
  std::size_t n = 0;
  for (const auto& [network, queue] : waiting_) n += queue.size();
  return n;
}

// Ends a creator's unjoined code: it hears why, and may create another.
void Pairing::end_code(Member& creator, std::string_view why, std::string_view tell) {
  log_(room_name(*creator.room) + " " + std::string(why));
  codes_.erase(creator.room_code);
  creator.room_code.clear();
  creator.room.reset();
  error_message(creator, tell);
}

void Pairing::expire(Clock::time_point now) {
  local_.expire(now);
  // An unjoined code does not live on just because its creator stays connected.
  std::vector<Member*> ended;
  for (auto& [code, room] : codes_)
    if (now - room.born >= limits_.code_lifetime) ended.push_back(room.creator);
  for (Member* creator : ended) {
    if (auto id = id_of_.find(creator); id != id_of_.end()) store_->release(creator->room_code, id->second);
    end_code(*creator, "expired unjoined", text::code_expired);
  }
  release_waiting(now);
  presence_tick(now);
}

}  // namespace dropwave::signal::detail
