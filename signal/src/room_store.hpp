// Codes, their owners and the failed-join limits. A node on its own keeps them in this process
// (LocalRoomStore); nodes that act as one service keep them in a shared store (Cluster).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace dropwave::signal::detail {

class RoomStore {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Claim { claimed, taken, unavailable };

  // A join as the store decides it, guessing limits included.
  struct JoinAsk {
    std::string address_key;        // the joiner's address as limits count it
    std::string network_key;        // its /24 or /48
    std::uint32_t per_address = 0;  // failed joins a minute
    std::uint32_t per_network = 0;
    std::string code;  // empty: malformed, counts as a failure of the address alone
  };
  struct JoinAnswer {
    enum class Kind { found, unknown, invalid, wait, unavailable } kind = Kind::unavailable;
    std::string node;  // found: where the creator is connected
    std::string id;    // found: the creator's Socket.IO id
    // wait: the address or its network has no failure left this minute; ask again after this.
    // Nothing about the code is learnt from it.
    std::chrono::milliseconds wait{0};
  };

  virtual ~RoomStore() = default;
  virtual const std::string& node() const = 0;
  // New rooms and joins may go ahead.
  virtual bool available() const = 0;
  // claimed: the code was free or already this owner's; taken: another owner holds it.
  // `done` may run before the call returns (this process) or later (a shared store).
  virtual void claim(const std::string& code, std::string_view owner, std::chrono::milliseconds life,
                     std::function<void(Claim)> done) = 0;
  // Drops an unjoined code, if it is still this owner's.
  virtual void release(const std::string& code, std::string_view owner) = 0;
  // A found code is used up. now: this process's clock; a shared store keeps time by its own.
  virtual void join(const JoinAsk& ask, Clock::time_point now, std::function<void(JoinAnswer)> done) = 0;
};

// How many failed joins an address or network may still make: spent one a failure, refilled
// evenly to its limit over a minute.
struct JoinAllowance {
  double left = 0;
  RoomStore::Clock::time_point at{};
  double limit = 0;

  double now_left(RoomStore::Clock::time_point now) const;
  bool has_one(RoomStore::Clock::time_point now) const { return now_left(now) >= 1 - 1e-9; }
  std::chrono::milliseconds until_one(RoomStore::Clock::time_point now) const;  // zero when one is left
};

class LocalRoomStore final : public RoomStore {
 public:
  const std::string& node() const override { return node_; }
  bool available() const override { return true; }
  void claim(const std::string& code, std::string_view owner, std::chrono::milliseconds life,
             std::function<void(Claim)> done) override;
  void release(const std::string& code, std::string_view owner) override;
  void join(const JoinAsk& ask, Clock::time_point now, std::function<void(JoinAnswer)> done) override;
  // Forgets the allowances that are whole again.
  void expire(Clock::time_point now);

 private:
  JoinAllowance& allowance(const std::string& key, std::uint32_t limit, Clock::time_point now);
  static void spend(JoinAllowance& a, Clock::time_point now);

  std::string node_ = "local";
  std::unordered_map<std::string, std::string> codes_;         // code -> owner
  std::unordered_map<std::string, JoinAllowance> allowances_;  // per address and per network
};

}  // namespace dropwave::signal::detail
