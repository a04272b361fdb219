#include "pairing.hpp"

#include <boost/json/object.hpp>

#include <algorithm>

namespace dropwave::signal::detail {
namespace {

constexpr std::uint32_t code_space = 1'000'000;
constexpr int code_tries = 64;
constexpr auto join_window = std::chrono::minutes(1);

bool six_digits(const boost::json::value* arg) {
  if (!arg || !arg->is_string()) return false;
  const auto& s = arg->as_string();
  return s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string room_name(std::uint64_t room) { return "room " + std::to_string(room); }
std::string member_name(const Member& m) { return "session " + std::to_string(m.serial()); }

}  // namespace

Pairing::Pairing(Mode mode, std::uint32_t failed_joins_per_minute, Random random, Log log, LanSeat seat)
    : mode_(mode),
      seat_(std::move(seat)),
      failed_joins_per_minute_(failed_joins_per_minute),
      random_(std::move(random)),
      log_(std::move(log)) {}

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
  return true;
}

void Pairing::connected(Member& member) {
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
  boost::json::object payload;
  payload["peerId"] = member.id();
  sharer_->emit("peer-joined", payload);
}

void Pairing::event(Member& member, std::string_view name, const boost::json::value* arg, Clock::time_point now) {
  if (name == "offer" || name == "answer" || name == "ice-candidate") {
    relay(member, name, arg);
  } else if (mode_ == Mode::public_rooms && name == "create-room") {
    create_room(member);
  } else if (mode_ == Mode::public_rooms && name == "join-room") {
    join_room(member, arg, now);
  }
  // Anything else is not ours to answer.
}

void Pairing::create_room(Member& member) {
  if (member.room || member.partner) {
    member.emit("error-message", boost::json::value(text::already_in_session));
    return;
  }
  for (int i = 0; i < code_tries; ++i) {
    std::string code = std::to_string(random_(code_space));
    code.insert(0, 6 - code.size(), '0');
    if (codes_.count(code)) continue;
    codes_.emplace(code, &member);
    member.room = next_room_++;
    member.room_code = code;
    log_(room_name(member.room) + " created by " + member_name(member));
    member.emit("room-created", boost::json::value(code));
    return;
  }
  log_("no free room code for " + member_name(member));
  member.emit("error-message", boost::json::value(text::no_free_code));
}

void Pairing::join_room(Member& member, const boost::json::value* arg, Clock::time_point now) {
  if (member.room || member.partner) {
    member.emit("error-message", boost::json::value(text::already_in_session));
    return;
  }
  const std::string& key = member.address_key();
  if (join_blocked(key, now)) {
    log_("join refused for " + member_name(member) + ": too many failed attempts from " + key);
    member.emit("error-message", boost::json::value(text::too_many_joins));
    return;
  }
  if (!six_digits(arg)) {
    join_failed(key, now);
    log_("join refused for " + member_name(member) + ": malformed code");
    member.emit("error-message", boost::json::value(text::invalid_code));
    return;
  }
  auto it = codes_.find(std::string(arg->as_string()));
  if (it == codes_.end()) {
    join_failed(key, now);
    log_("join refused for " + member_name(member) + ": unknown code");
    member.emit("error-message", boost::json::value(text::unknown_code));
    return;
  }
  // A code is good for one join: the room leaves the table as it fills.
  Member& creator = *it->second;
  codes_.erase(it);
  creator.room_code.clear();
  member.room = creator.room;
  creator.partner = &member;
  member.partner = &creator;
  log_(room_name(creator.room) + " joined by " + member_name(member));
  boost::json::object payload;
  payload["peerId"] = member.id();
  creator.emit("peer-joined", payload);
}

void Pairing::relay(Member& member, std::string_view name, const boost::json::value* arg) {
  Member* other = member.partner;
  if (!other || !arg || !arg->is_object()) return;
  const auto& in = arg->as_object();
  const auto* target = in.if_contains("target");
  if (!target || !target->is_string() || target->as_string() != other->id()) return;
  std::string_view field = name == "offer" ? "offer" : name == "answer" ? "answer" : "candidate";
  const auto* value = in.if_contains(field);
  if (!value) return;
  boost::json::object out;
  if (name == "offer") out["from"] = member.id();
  out[field] = *value;
  std::string event(name);
  event += "-received";
  other->emit(event, out);
}

void Pairing::left(Member& member) {
  if (!member.room_code.empty()) {
    codes_.erase(member.room_code);
    member.room_code.clear();
  }
  if (member.room) log_(room_name(member.room) + " closed");
  if (Member* other = member.partner) {
    other->partner = nullptr;
    other->room = 0;
    other->emit("peer-left");
  }
  member.partner = nullptr;
  member.room = 0;
  if (sharer_ == &member) {
    sharer_ = nullptr;
    log_(member_name(member) + " stopped sharing");
  }
}

bool Pairing::join_blocked(const std::string& key, Clock::time_point now) {
  auto it = failed_joins_.find(key);
  if (it == failed_joins_.end()) return false;
  auto& times = it->second;
  times.erase(std::remove_if(times.begin(), times.end(), [&](auto t) { return now - t >= join_window; }), times.end());
  return times.size() >= failed_joins_per_minute_;
}

void Pairing::join_failed(const std::string& key, Clock::time_point now) {
  failed_joins_[key].push_back(now);
}

void Pairing::expire(Clock::time_point now) {
  for (auto it = failed_joins_.begin(); it != failed_joins_.end();) {
    auto& times = it->second;
    times.erase(std::remove_if(times.begin(), times.end(), [&](auto t) { return now - t >= join_window; }), times.end());
    it = times.empty() ? failed_joins_.erase(it) : std::next(it);
  }
}

}  // namespace dropwave::signal::detail
