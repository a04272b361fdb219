// Presence tags: opaque strings that two devices derive alike, by which the service tells each that
// the other is connected and lets one ask the other for a room. Nothing here holds a socket.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dropwave::signal::detail {

inline constexpr std::size_t presence_tag_length = 64;  // lowercase hex
inline constexpr std::size_t max_presence_tags = 64;    // per connection
inline constexpr std::uint32_t presence_announces_per_minute = 10;
inline constexpr std::uint32_t presence_connects_per_minute = 6;
inline constexpr std::chrono::seconds presence_answer_time{30};  // then the request counts as declined
inline constexpr std::chrono::seconds presence_retry{5};         // a tag two others hold is tried again
inline constexpr std::chrono::minutes presence_key_life{30};     // a tag's entry in a shared store
inline constexpr std::chrono::minutes presence_refresh{10};      // renewed while held

bool valid_tag(std::string_view tag);

enum class TagList { ok, malformed, too_many };
// An announcement's tags, sorted and without repeats; `out` is left alone unless ok.
TagList parse_tags(const boost::json::value* arg, std::vector<std::string>& out);
// The tag of a payload `{ "tag": ... }`, or an empty view.
std::string_view tag_of(const boost::json::value* arg);
// For the log: a tag is never written in full.
std::string tag_prefix(std::string_view tag);

// So many uses a minute, refilled evenly; starts full.
class MinuteBudget {
 public:
  using Clock = std::chrono::steady_clock;
  explicit MinuteBudget(std::uint32_t per_minute) : per_minute_(per_minute), left_(per_minute) {}
  bool take(Clock::time_point now);

 private:
  double per_minute_;
  double left_;
  std::optional<Clock::time_point> at_;
};

// A connection holding a tag: its node and Socket.IO id.
struct Holder {
  std::string node;
  std::string id;
  bool operator==(const Holder&) const = default;
};

// Who holds which tag. Two holders of a tag see each other; a third is turned away while both stay.
class TagStore {
 public:
  struct HoldAnswer {
    enum class Kind { held, full, unavailable } kind = Kind::unavailable;
    std::optional<Holder> other;  // held: the tag's other holder, if any
  };
  virtual ~TagStore() = default;
  // `done` may run before the call returns (this process) or later (a shared store).
  virtual void hold(const std::string& tag, const Holder& holder, std::function<void(HoldAnswer)> done) = 0;
  virtual void drop(const std::string& tag, const Holder& holder) = 0;
  // Keeps the entries of tags still held from lapsing in a shared store.
  virtual void refresh(const std::vector<std::string>& tags) = 0;
};

class LocalTagStore final : public TagStore {
 public:
  void hold(const std::string& tag, const Holder& holder, std::function<void(HoldAnswer)> done) override;
  void drop(const std::string& tag, const Holder& holder) override;
  void refresh(const std::vector<std::string>&) override {}
  std::size_t size() const { return holders_.size(); }

 private:
  std::unordered_map<std::string, std::vector<Holder>> holders_;
};

// What one connection has told the service about its tags, and its connect requests.
struct PresenceState {
  using Clock = std::chrono::steady_clock;
  struct Tag {
    // pending: the store is deciding; placed: the store counts this connection as a holder;
    // full: two others hold it, tried again later.
    enum class Place { pending, placed, full } place = Place::pending;
    std::optional<Holder> other;  // the other holder, once both are known to be there
  };
  struct Ask {
    std::string tag;
    Holder to;
    Clock::time_point deadline;
  };
  std::map<std::string, Tag> tags;
  MinuteBudget announces{presence_announces_per_minute};
  MinuteBudget connects{presence_connects_per_minute};
  std::optional<Ask> asking;            // this connection's request, waiting for its answer
  std::map<std::string, Holder> asked;  // requests to this connection, by tag: who asks
  Clock::time_point retry_at{};
  Clock::time_point refresh_at{};
};

}  // namespace dropwave::signal::detail
