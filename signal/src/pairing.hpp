// Who may talk to whom: public rooms with one-join codes, or the lan sharer and one remote.
#pragma once

#include "cluster.hpp"
#include "dropwave/signal/options.hpp"
#include "presence.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace dropwave::signal::detail {

struct ServerMetrics;

// A connected Socket.IO client as pairing sees it.
class Member {
 public:
  virtual ~Member() = default;
  virtual std::string_view id() const = 0;             // the Socket.IO sid, the id peers name as target
  virtual const std::string& address_key() const = 0;  // the address limits count under
  virtual bool loopback() const = 0;
  virtual std::string_view origin() const { return {}; }  // the Origin header of the opening request, if any
  virtual std::string_view host() const { return {}; }    // and its Host header
  // The server's own address and port as this client reached them ("192.168.1.5:3004").
  virtual std::string_view local_authority() const { return {}; }
  virtual std::string_view address() const { return address_key(); }  // the peer's address as text
  virtual std::uint64_t serial() const = 0;                           // for the log
  virtual void emit(std::string_view event) = 0;
  virtual void emit(std::string_view event, const boost::json::value& payload) = 0;

  // A create or join on its way: the store is deciding it, or it waits its turn.
  enum class Pending { none, store, turn };

  Member* partner = nullptr;                // the other member once paired
  std::string room_code;                    // public mode: the unjoined code this member created
  std::optional<std::uint64_t> room;        // public mode: the log number of the member's room
  Pending pending = Pending::none;          // public mode
  std::string device_name;                  // lan: the name a joiner gave in its connect auth, if any
  bool accepted = false;                    // lan: the sharer has sent this joiner something (its offer)
  std::unique_ptr<PresenceState> presence;  // public mode: once it announces presence tags
};

// Tries at a fresh code before giving up: plenty while rooms are few against a million codes.
inline constexpr int code_tries = 64;

// The longest device name a joiner may give; a longer or odd one is dropped, not cut.
inline constexpr std::size_t max_device_name = 64;

// Guessing limits above the single address, and the life of an unjoined code.
struct JoinLimits {
  std::uint32_t failed_per_network = 30;  // per minute, per IPv4 /24 or IPv6 /48
  std::uint32_t failed_total = 600;       // per minute, server-wide
  std::chrono::milliseconds code_lifetime = std::chrono::minutes(15);
};

// The network an address key belongs to: "a.b.c.0/24" for IPv4, the /48 for an IPv6 key.
std::string network_key(std::string_view address_key);

// lan, with the seat secret: what the Origin of a session's opening request allows.
//   app:      none (not a browser) or the window's page origin: the seat or a join, as before;
//   own_page: the browser page this server serves, as the client reached it: the Origin is this
//             server's own origin at local_authority and the Host header names the same place;
//             it may only join. Only while the page is served (scheme not empty).
//   foreign:  anything else: refused.
enum class LanOrigin { app, own_page, foreign };
// Whether `named` (an Origin's or a Host header's authority) is `local` ("ADDRESS:PORT"), ASCII
// case aside; a browser leaves the scheme's default port out.
bool names_place(std::string_view named, std::string_view local, std::string_view scheme);
LanOrigin classify_lan_origin(std::string_view origin, std::string_view host, std::string_view local_authority,
                              std::string_view app_origin, std::string_view page_scheme);

// For the log: never a room code.
std::string room_name(std::uint64_t room);
std::string member_name(const Member& m);
void error_message(Member& m, std::string_view text);

class Pairing : public ClusterEvents {
 public:
  using Clock = std::chrono::steady_clock;
  using Log = std::function<void(const std::string&)>;
  using Random = std::function<std::uint32_t(std::uint32_t)>;  // uniform in [0, n), from a CSPRNG

  Pairing(Mode mode, std::uint32_t failed_joins_per_minute, Random random, Log log, JoinLimits limits = {},
          LanSeat seat = {});

  // lan: whether a new connection may join, given the auth of its connect packet (or null);
  // on refusal, the text for the connect error.
  bool admit(Member& member, const boost::json::value* auth, std::string& refusal);
  bool admit(Member& member, std::string& refusal) { return admit(member, nullptr, refusal); }
  void connected(Member& member);
  void event(Member& member, std::string_view name, const boost::json::value* arg, Clock::time_point now);
  // tell_partner false: the server is stopping, and a partner's peer link does not need it any more.
  void left(Member& member, bool tell_partner = true);

  // Ends unjoined codes past their lifetime and lets waiting joins through as the limits refill.
  void expire(Clock::time_point now);
  std::size_t open_rooms() const { return codes_.size(); }

  // public: the "ice-servers" payload for one member of a new pair (relay credentials); unset
  // when there is no relay, and then nothing is sent.
  using IceServers = std::function<boost::json::object(const Member&)>;
  void set_ice_servers(IceServers make) { ice_servers_ = std::move(make); }
  void set_metrics(ServerMetrics* metrics) { metrics_ = metrics; }
  // lan: the scheme ("http") of the page this server serves, whose own origin may join; empty: none.
  void set_page_scheme(std::string scheme) { page_scheme_ = std::move(scheme); }
  // lan: while the device does not share, every connect is refused.
  void set_sharing(bool sharing) { sharing_ = sharing; }
  std::size_t waiting_joins() const;
  std::size_t remote_pairs() const { return remote_.size(); }  // members here whose partner is on another node
  std::size_t presence_tags() const;                           // tags held by members here

  // public: rooms, limits and relays shared with other nodes; null for a node on its own, whose
  // codes and limits stay in this process.
  void set_cluster(Cluster* cluster);
  void on_cluster_message(const boost::json::object& message) override;
  void on_node_gone(const std::string& node) override;
  void on_isolated() override;
  void on_cluster_ready(Clock::time_point now) override;

 private:
  struct Waiting {
    Member* member;
    std::string code;
    Clock::time_point ready;  // not asked again before
  };
  using Remote = Holder;  // where the partner is connected, and its Socket.IO id
  // A connect request waiting for its answer counts, as a join waiting its turn does.
  bool busy(const Member& member) const {
    return member.room || member.partner || member.pending != Member::Pending::none ||
           (member.presence && member.presence->asking);
  }

  void create_room(Member& member, Clock::time_point now);
  void claim_code(Member& member, int tries, Clock::time_point now);
  void open_room(Member& member, const std::string& code, Clock::time_point now);
  void join_room(Member& member, const boost::json::value* arg, Clock::time_point now);
  void ask_store(Member& member, std::string code, Clock::time_point now);
  void answered(Member& member, const std::string& code, const RoomStore::JoinAnswer& answer, Clock::time_point now);
  void unheard(const RoomStore::JoinAnswer& answer, const std::string& id, const std::string& code);
  void fill_room(Member& member, const std::string& code, const std::string& creator_id);
  void end_code(Member& creator, std::string_view why, std::string_view tell);
  void forget(Member& member, const std::string& id, bool tell_partner);
  void relay(Member& member, std::string_view name, const boost::json::value* arg);
  void decline(Member& member, const boost::json::value* arg);
  void wait_turn(Member& member, std::string code, Clock::time_point ready);
  void refill(Clock::time_point now);
  void release_waiting(Clock::time_point now);
  void stop_waiting(Member& member);

  bool holds_seat_secret(const boost::json::value* auth) const;
  std::string random_code();

  // Across nodes (cluster_pairing.cpp).
  void pair_remote(Member& member, Remote partner, const std::string& code);
  void end_remote(Member& member, bool tell);
  void tell_node(const Remote& to, std::string_view type, std::string_view from, boost::json::object message = {});
  Member* by_id(std::string_view id) const;
  void remember(Member& member);  // found by its id from now on, until it leaves
  const Remote* remote_of(const Member& member) const;
  static ServerMetrics* uncounted();  // where counts go without a registry of the server's

  // Presence tags and connect requests (presence_pairing.cpp).
  PresenceState& presence_of(Member& member);
  Holder holder_of(const Member& member) const { return Holder{store_->node(), id_of_.at(&member)}; }
  void announce(Member& member, const boost::json::value* arg, Clock::time_point now);
  void hold_tag(Member& member, const std::string& tag);
  void held(Member& member, const std::string& tag, const TagStore::HoldAnswer& answer);
  void see_other(Member& member, const std::string& tag, const Holder& other, bool tell);
  void other_gone(Member& member, const std::string& tag);
  void drop_tag(Member& member, const std::string& tag, bool tell_member);
  void connect_tag(Member& member, const boost::json::value* arg, Clock::time_point now);
  void answer_tag(Member& member, const boost::json::value* arg);
  void end_ask(Member& member, std::string_view reason, bool tell_answerer);
  void presence_left(Member& member);
  void presence_tick(Clock::time_point now);
  void presence_nodes_gone(const std::function<bool(const std::string&)>& gone);
  void on_presence_message(std::string_view type, Member* to, const Holder& from, const boost::json::object& message);
  void tell_holder(const Holder& to, std::string_view type, const Member& from, boost::json::object message);
  void presence_room(Member& asker, Member& answerer, const std::string& tag);

  Mode mode_;
  LanSeat seat_;
  std::uint32_t failed_joins_per_minute_;
  JoinLimits limits_;
  Random random_;
  Log log_;
  IceServers ice_servers_;
  struct Room {
    Member* creator;
    Clock::time_point born;
  };
  std::unordered_map<std::string, Room> codes_;         // public: our rooms waiting for their one join
  std::map<std::string, std::deque<Waiting>> waiting_;  // joins held back by a limit, per network
  std::string last_served_;                             // the network whose join went last: turns go round
  double budget_ = 0;                                   // failed joins the server may still answer now
  Clock::time_point budget_at_{};
  LocalRoomStore local_;
  RoomStore* store_ = &local_;  // codes, owners and limits: local_, or the cluster's shared store
  Cluster* cluster_ = nullptr;
  std::unordered_map<std::string, Member*> by_id_;        // connected members by Socket.IO id
  std::unordered_map<const Member*, std::string> id_of_;  // and back, as a leaving member has no id any more
  std::unordered_map<const Member*, Remote> remote_;      // members whose partner is on another node
  Member* sharer_ = nullptr;                              // lan
  LocalTagStore local_tags_;
  TagStore* tags_ = &local_tags_;                 // local_tags_, or the cluster's shared store
  std::unordered_set<Member*> presence_members_;  // members with presence state
  Clock::time_point presence_tick_at_{};
  std::string page_scheme_;  // lan
  bool sharing_ = true;      // lan
  std::uint64_t next_room_ = 1;
  ServerMetrics* metrics_ = uncounted();
};

namespace text {
inline constexpr std::string_view already_in_session = "You are already in a session.";
inline constexpr std::string_view invalid_code = "Invalid session code.";
inline constexpr std::string_view unknown_code = "Session not found. Check the code and try again.";
inline constexpr std::string_view code_expired = "Your session code has expired. Create a new one.";
inline constexpr std::string_view no_free_code = "Could not create a session. Try again later.";
inline constexpr std::string_view not_sharing = "No device is sharing here.";
inline constexpr std::string_view sharer_busy = "This device is already in a session.";
inline constexpr std::string_view already_sharing = "This device is already sharing.";
inline constexpr std::string_view origin_refused = "This page may not connect here.";
inline constexpr std::string_view seat_refused = "Only this device's own window may share it.";
inline constexpr std::string_view join_declined = "The other device declined the connection.";
inline constexpr std::string_view unavailable = "The service is temporarily unavailable. Try again in a moment.";
inline constexpr std::string_view join_unanswered = "The other device did not answer the connection request.";
inline constexpr std::string_view presence_tags_invalid = "Invalid presence tags.";
inline constexpr std::string_view presence_tags_too_many = "Too many presence tags: at most 64.";
inline constexpr std::string_view presence_too_often = "Too many presence updates. Try again in a minute.";
inline constexpr std::string_view presence_tag_invalid = "Invalid presence tag.";
inline constexpr std::string_view presence_connects_too_often = "Too many connection requests. Try again in a minute.";
inline constexpr std::string_view presence_offline = "The other device is not online.";
inline constexpr std::string_view presence_busy = "The other device is already in a session.";
}  // namespace text

}  // namespace dropwave::signal::detail
