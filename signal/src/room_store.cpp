/*
 * Keeps room codes in memory and rations failed joins with one allowance per address and one per
 * network. A join must find at least one left in both before its code is looked up; a miss then
 * costs one in each, while a hit costs nothing and removes the code. Allowances are worked out
 * from the time elapsed whenever they are read, so no timer refills them.
 */
#include "room_store.hpp"

#include <algorithm>
#include <cmath>

namespace dropwave::signal::detail {
namespace {

using Minutes = std::chrono::duration<double, std::ratio<60>>;

}  // namespace

// limit is both the ceiling and the refill per minute: with limit 10, left 4 and 30 seconds gone,
// this gives min(10, 4 + 0.5 * 10) = 9.
double JoinAllowance::now_left(RoomStore::Clock::time_point now) const {
  return std::min(limit, left + Minutes(now - at).count() * limit);
}

std::chrono::milliseconds JoinAllowance::until_one(RoomStore::Clock::time_point now) const {
  if (has_one(now)) return std::chrono::milliseconds(0);
  double missing = 1 - now_left(now);
  // Rounded up so that the wait is never too short: limit 10 with 0.25 left gives 0.75 * 60000 /
  // 10 = 4500 ms.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(missing * 60'000 / limit)));
}

void LocalRoomStore::claim(const std::string& code, std::string_view owner, std::chrono::milliseconds,
                           std::function<void(Claim)> done) {
  // Pairing ends its unjoined codes itself: no lifetime kept here.
  auto [it, fresh] = codes_.emplace(code, owner);
  done(fresh || it->second == owner ? Claim::claimed : Claim::taken);
}

void LocalRoomStore::release(const std::string& code, std::string_view owner) {
  if (auto it = codes_.find(code); it != codes_.end() && it->second == owner) codes_.erase(it);
}

JoinAllowance& LocalRoomStore::allowance(const std::string& key, std::uint32_t limit, Clock::time_point now) {
  auto [it, fresh] = allowances_.try_emplace(key);
  if (fresh) it->second = JoinAllowance{double(limit), now, double(limit)};
  // Set on each call, so a changed limit also reaches an entry made earlier.
  it->second.limit = limit;
  return it->second;
}

void LocalRoomStore::spend(JoinAllowance& a, Clock::time_point now) {
  a.left = std::max(0.0, a.now_left(now) - 1);
  a.at = now;
}

void LocalRoomStore::join(const JoinAsk& ask, Clock::time_point now, std::function<void(JoinAnswer)> done) {
  JoinAnswer out;
  auto& address = allowance(ask.address_key, ask.per_address, now);
  if (ask.code.empty()) {
    spend(address, now);
    out.kind = JoinAnswer::Kind::invalid;
    return done(out);
  }
  // This may insert and rehash the map, but unordered_map keeps references to its elements valid,
  // so address still holds.
  auto& network = allowance(ask.network_key, ask.per_network, now);
  // Over a limit the code is not looked at: a live one waits like any other.
  if (!address.has_one(now) || !network.has_one(now)) {
    out.kind = JoinAnswer::Kind::wait;
    out.wait = std::max(address.until_one(now), network.until_one(now));
    return done(out);
  }
  if (auto it = codes_.find(ask.code); it != codes_.end()) {
    out.kind = JoinAnswer::Kind::found;
    out.node = node_;
    out.id = std::move(it->second);
    codes_.erase(it);
    return done(out);
  }
  spend(address, now);
  spend(network, now);
  out.kind = JoinAnswer::Kind::unknown;
  done(out);
}

void LocalRoomStore::expire(Clock::time_point now) {
  // Nothing is lost by erasing a full entry: allowance() would create it again just as full.
  std::erase_if(allowances_, [now](const auto& entry) { return entry.second.now_left(now) >= entry.second.limit; });
}

}  // namespace dropwave::signal::detail
