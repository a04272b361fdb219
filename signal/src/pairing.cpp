#include "pairing.hpp"
#include "metrics.hpp"

#include <boost/asio/ip/address_v6.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

namespace dropwave::signal::detail {
namespace {

constexpr std::uint32_t code_space = 1'000'000;
constexpr auto join_window = std::chrono::minutes(1);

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

}  // namespace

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
  const bool guarded = !seat_.secret.empty();
  // A browser always names the page's origin: a web page elsewhere must not reach the pair.
  if (guarded && !member.origin().empty() && member.origin() != seat_.page_origin) {
    refusal = text::origin_refused;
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

void Pairing::connected(Member& member) {
  if (cluster_) cluster_connected(member);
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
  }
  // Anything else is not ours to answer.
}

void Pairing::create_room(Member& member, Clock::time_point now) {
  if (member.room || member.partner) {
    error_message(member, text::already_in_session);
    return;
  }
  if (cluster_) return cluster_create(member, 0);
  for (int i = 0; i < code_tries; ++i) {
    std::string code = random_code();
    if (codes_.count(code)) continue;
    codes_.emplace(code, Room{&member, now});
    member.room = next_room_++;
    member.room_code = code;
    log_(room_name(member.room) + " created by " + member_name(member));
    metrics_->rooms_created.inc();
    member.emit("room-created", boost::json::value(code));
    return;
  }
  log_("no free room code for " + member_name(member));
  error_message(member, text::no_free_code);
}

std::string Pairing::random_code() {
  std::string code = std::to_string(random_(code_space));
  code.insert(0, 6 - code.size(), '0');
  return code;
}

void Pairing::join_room(Member& member, const boost::json::value* arg, Clock::time_point now) {
  if (member.room || member.partner) {
    error_message(member, text::already_in_session);
    return;
  }
  const std::string& key = member.address_key();
  // A cluster counts failed joins in the shared store.
  if (cluster_ && !six_digits(arg)) return cluster_join(member, {});
  if (!cluster_ && (join_blocked(key, failed_joins_per_minute_, now) ||
                    join_blocked(network_key(key), limits_.failed_per_network, now))) {
    log_("join refused for " + member_name(member) + ": too many failed attempts from " + key);
    metrics_->joins_failed_limited.inc();
    error_message(member, text::too_many_joins);
    return;
  }
  if (!six_digits(arg)) {
    join_failed(key, now);
    log_("join refused for " + member_name(member) + ": malformed code");
    metrics_->joins_failed_malformed.inc();
    error_message(member, text::invalid_code);
    return;
  }
  refill(now);
  std::string code(arg->as_string());
  if (waiting_.empty() && budget_ >= 1) return try_join(member, code, now);
  // Too many failed joins server-wide: joins wait for the budget to refill, taking turns by network,
  // so that a right code still gets through while a search is slowed down.
  member.room = waiting_room;
  waiting_[network_key(key)].push_back(Waiting{&member, std::move(code)});
  log_("join for " + member_name(member) + " waits its turn");
}

void Pairing::try_join(Member& member, const std::string& code, Clock::time_point now) {
  if (cluster_) return cluster_join(member, code);
  const std::string& key = member.address_key();
  auto network = network_key(key);
  if (join_blocked(key, failed_joins_per_minute_, now) || join_blocked(network, limits_.failed_per_network, now)) {
    log_("join refused for " + member_name(member) + ": too many failed attempts from " + key);
    metrics_->joins_failed_limited.inc();
    error_message(member, text::too_many_joins);
    return;
  }
  auto it = codes_.find(code);
  if (it == codes_.end()) {
    join_failed(key, now);
    join_failed(network, now);
    budget_ = std::max(0.0, budget_ - 1);
    log_("join refused for " + member_name(member) + ": unknown code");
    metrics_->joins_failed_unknown.inc();
    error_message(member, text::unknown_code);
    return;
  }
  fill_room(code, member);
}

// A code is good for one join: the room leaves the table as it fills.
void Pairing::fill_room(const std::string& code, Member& member) {
  auto it = codes_.find(code);
  Member& creator = *it->second.creator;
  codes_.erase(it);
  creator.room_code.clear();
  member.room = creator.room;
  creator.partner = &member;
  member.partner = &creator;
  log_(room_name(creator.room) + " joined by " + member_name(member));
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
  const Remote* remote = other || !cluster_ ? nullptr : remote_of(member);
  if ((!other && !remote) || !arg || !arg->is_object()) return;
  const auto& in = arg->as_object();
  const auto* target = in.if_contains("target");
  if (!target || !target->is_string() || target->as_string() != (other ? other->id() : std::string_view(remote->id)))
    return;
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
  if (member.room == waiting_room) stop_waiting(member);
  if (cluster_) cluster_left(member, tell_partner);
  if (!member.room_code.empty()) {
    codes_.erase(member.room_code);
    member.room_code.clear();
  }
  if (member.room) log_(room_name(member.room) + " closed");
  if (Member* other = member.partner) {
    other->partner = nullptr;
    other->room = 0;
    if (tell_partner) other->emit("peer-left");
  }
  member.partner = nullptr;
  member.room = 0;
  if (sharer_ == &member) {
    sharer_ = nullptr;
    log_(member_name(member) + " stopped sharing");
  }
}

bool Pairing::join_blocked(const std::string& key, std::uint32_t limit, Clock::time_point now) {
  auto it = failed_joins_.find(key);
  if (it == failed_joins_.end()) return false;
  auto& times = it->second;
  times.erase(std::remove_if(times.begin(), times.end(), [&](auto t) { return now - t >= join_window; }), times.end());
  return times.size() >= limit;
}

void Pairing::join_failed(const std::string& key, Clock::time_point now) {
  failed_joins_[key].push_back(now);
}

void Pairing::refill(Clock::time_point now) {
  if (budget_at_ == Clock::time_point{}) budget_at_ = now;
  double minutes = std::chrono::duration<double, std::ratio<60>>(now - budget_at_).count();
  budget_at_ = now;
  budget_ = std::min<double>(limits_.failed_total, budget_ + minutes * limits_.failed_total);
}

void Pairing::release_waiting(Clock::time_point now) {
  refill(now);
  while (budget_ >= 1 && !waiting_.empty()) {
    auto it = waiting_.upper_bound(last_served_);
    if (it == waiting_.end()) it = waiting_.begin();
    last_served_ = it->first;
    Waiting next = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) waiting_.erase(it);
    next.member->room = 0;
    try_join(*next.member, next.code, now);
  }
}

void Pairing::stop_waiting(Member& member) {
  member.room = 0;
  auto it = waiting_.find(network_key(member.address_key()));
  if (it == waiting_.end()) return;
  auto& queue = it->second;
  queue.erase(std::remove_if(queue.begin(), queue.end(), [&](const Waiting& w) { return w.member == &member; }), queue.end());
  if (queue.empty()) waiting_.erase(it);
}

std::size_t Pairing::waiting_joins() const {
  std::size_t n = 0;
  for (const auto& [network, queue] : waiting_) n += queue.size();
  return n;
}

void Pairing::expire(Clock::time_point now) {
  for (auto it = failed_joins_.begin(); it != failed_joins_.end();) {
    auto& times = it->second;
    times.erase(std::remove_if(times.begin(), times.end(), [&](auto t) { return now - t >= join_window; }), times.end());
    it = times.empty() ? failed_joins_.erase(it) : std::next(it);
  }
  // An unjoined code does not live on just because its creator stays connected.
  for (auto it = codes_.begin(); it != codes_.end();) {
    if (now - it->second.born < limits_.code_lifetime) {
      ++it;
      continue;
    }
    Member& creator = *it->second.creator;
    it = codes_.erase(it);
    log_(room_name(creator.room) + " expired unjoined");
    creator.room_code.clear();
    creator.room = 0;
    error_message(creator, text::code_expired);
  }
  release_waiting(now);
}

}  // namespace dropwave::signal::detail
