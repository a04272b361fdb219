// Who may talk to whom: public rooms with one-join codes, or the lan sharer and one remote.
#pragma once

#include "dropwave/signal/server.hpp"

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dropwave::signal::detail {

// A connected Socket.IO client as pairing sees it.
class Member {
 public:
  virtual ~Member() = default;
  virtual std::string_view id() const = 0;             // the Socket.IO sid, the id peers name as target
  virtual const std::string& address_key() const = 0;  // the address limits count under
  virtual bool loopback() const = 0;
  virtual std::string_view origin() const { return {}; }  // the Origin header of the opening request, if any
  virtual std::uint64_t serial() const = 0;            // for the log
  virtual void emit(std::string_view event) = 0;
  virtual void emit(std::string_view event, const boost::json::value& payload) = 0;

  Member* partner = nullptr;  // the other member once paired
  std::string room_code;      // public mode: the code of the room this member waits in
  std::uint64_t room = 0;     // public mode: the room's log number, 0 when in none
};

class Pairing {
 public:
  using Clock = std::chrono::steady_clock;
  using Log = std::function<void(const std::string&)>;
  using Random = std::function<std::uint32_t(std::uint32_t)>;  // uniform in [0, n), from a CSPRNG

  Pairing(Mode mode, std::uint32_t failed_joins_per_minute, Random random, Log log, LanSeat seat = {});

  // lan: whether a new connection may join, given the auth of its connect packet (or null);
  // on refusal, the text for the connect error.
  bool admit(Member& member, const boost::json::value* auth, std::string& refusal);
  bool admit(Member& member, std::string& refusal) { return admit(member, nullptr, refusal); }
  void connected(Member& member);
  void event(Member& member, std::string_view name, const boost::json::value* arg, Clock::time_point now);
  void left(Member& member);

  void expire(Clock::time_point now);  // forgets failed joins older than a minute
  std::size_t open_rooms() const { return codes_.size(); }

 private:
  void create_room(Member& member);
  void join_room(Member& member, const boost::json::value* arg, Clock::time_point now);
  void relay(Member& member, std::string_view name, const boost::json::value* arg);
  bool join_blocked(const std::string& key, Clock::time_point now);
  void join_failed(const std::string& key, Clock::time_point now);

  bool holds_seat_secret(const boost::json::value* auth) const;

  Mode mode_;
  LanSeat seat_;
  std::uint32_t failed_joins_per_minute_;
  Random random_;
  Log log_;
  std::unordered_map<std::string, Member*> codes_;  // public: rooms waiting for their one join
  std::unordered_map<std::string, std::vector<Clock::time_point>> failed_joins_;
  Member* sharer_ = nullptr;  // lan
  std::uint64_t next_room_ = 1;
};

namespace text {
inline constexpr std::string_view already_in_session = "You are already in a session.";
inline constexpr std::string_view invalid_code = "Invalid session code.";
inline constexpr std::string_view unknown_code = "Session not found. Check the code and try again.";
inline constexpr std::string_view too_many_joins = "Too many failed attempts. Try again in a minute.";
inline constexpr std::string_view no_free_code = "Could not create a session. Try again later.";
inline constexpr std::string_view not_sharing = "No device is sharing here.";
inline constexpr std::string_view sharer_busy = "This device is already in a session.";
inline constexpr std::string_view already_sharing = "This device is already sharing.";
inline constexpr std::string_view origin_refused = "This page may not connect here.";
inline constexpr std::string_view seat_refused = "Only this device's own window may share it.";
}  // namespace text

}  // namespace dropwave::signal::detail
