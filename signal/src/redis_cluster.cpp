// The cluster on one Redis: codes and failed-join counters as keys, one channel per node, heartbeats.
#include "cluster.hpp"
#include "redis_link.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <charconv>
#include <map>

namespace dropwave::signal::detail {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto beat_period = 1s;
constexpr auto alive_ttl = 5s;  // a node not heard of for this long is gone
constexpr auto connect_timeout = 2s;
constexpr auto stall_limit = 3s;
constexpr std::size_t max_unsent_drops =
    65536;  // past it, entries wait for their key's life to end  // replies awaited this long: the store is stalled, reconnect

// KEYS: failed joins left to the address, to the network, the code.
// ARGV: failed joins a minute for the address, for the network, "1" when the code is malformed.
// What is left is kept as "<left> <ms>": spent one a failure, refilled evenly to the limit over a
// minute by the store's clock, gone once whole. Over a limit the code is not looked at: the
// answer is how long to wait.
constexpr std::string_view join_script = R"(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local function left(key, limit)
  local v = redis.call('GET', key)
  if not v then return limit end
  local l, at = string.match(v, '^(%S+) (%d+)$')
  if not l then return math.max(0, limit - (tonumber(v) or limit)) end
  return math.min(limit, tonumber(l) + (now - tonumber(at)) * limit / 60000)
end
local function spend(key, limit, l)
  l = math.max(0, l - 1)
  redis.call('SET', key, string.format('%.6f %d', l, now), 'PX', math.ceil((limit - l) * 60000 / limit))
end
local alimit, nlimit = tonumber(ARGV[1]), tonumber(ARGV[2])
local a = left(KEYS[1], alimit)
if ARGV[3] == '1' then spend(KEYS[1], alimit, a) return {'invalid'} end
local n = left(KEYS[2], nlimit)
if a < 1 or n < 1 then
  return {'wait', tostring(math.ceil(math.max((1 - a) * 60000 / alimit, (1 - n) * 60000 / nlimit)))}
end
local owner = redis.call('GETDEL', KEYS[3])
if owner then return {'found', owner} end
spend(KEYS[1], alimit, a)
spend(KEYS[2], nlimit, n)
return {'unknown'}
)";

// KEYS: the code; ARGV: its owner, its life in ms. A code that is free or already this owner's is
// claimed (the second case when a node claims its codes again after the store came back).
constexpr std::string_view claim_script = R"(
local owner = redis.call('GET', KEYS[1])
if owner and owner ~= ARGV[1] then return 0 end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
return 1
)";

// KEYS: the code; ARGV: its owner.
constexpr std::string_view release_script = R"(
if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end
return 0
)";

// KEYS: the tag's holders (a set of "<node> <id>"); ARGV: the holder, the set's life in ms, the
// prefix of the nodes' heartbeat keys. Holders on nodes whose heartbeat is gone are dropped first;
// a tag two others hold is not taken.
constexpr std::string_view hold_script = R"(
local others = {}
for _, h in ipairs(redis.call('SMEMBERS', KEYS[1])) do
  if h ~= ARGV[1] then
    local node = string.match(h, '^(%S+) ')
    if node and redis.call('EXISTS', ARGV[3] .. node) == 1 then
      table.insert(others, h)
    else
      redis.call('SREM', KEYS[1], h)
    end
  end
end
if #others >= 2 and redis.call('SISMEMBER', KEYS[1], ARGV[1]) == 0 then return {'full'} end
redis.call('SADD', KEYS[1], ARGV[1])
redis.call('PEXPIRE', KEYS[1], ARGV[2])
return {'held', others[1] or ''}
)";

bool whole_ms(std::string_view text, std::chrono::milliseconds& out) {
  std::int64_t ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || ms < 0) return false;
  out = std::chrono::milliseconds(ms);
  return true;
}

std::string_view text_of(const redisReply* r) {
  return r && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS) ? std::string_view(r->str, r->len)
                                                                               : std::string_view{};
}

class RedisCluster final : public Cluster {
 public:
  RedisCluster(asio::io_context& io, const RedisAddress& address, ClusterEvents& events, std::string node,
               std::function<void(const std::string&)> log, std::function<void(bool)> up)
      : address_(address),
        events_(events),
        node_(std::move(node)),
        log_(std::move(log)),
        up_(std::move(up)),
        cmd_(io, address, [this](bool up, const std::string& why) { on_link(up, why); }),
        sub_(io, address, [this](bool up, const std::string& why) { on_link(up, why); }),
        beat_(io) {}

  ~RedisCluster() override {
    stopping_ = true;
    beat_.cancel();
  }

  const std::string& node() const override { return node_; }
  bool available() const override { return available_; }

  void claim(const std::string& code, std::string_view owner, std::chrono::milliseconds life,
             std::function<void(Claim)> done) override {
    auto ms = std::to_string(std::max<std::int64_t>(1, life.count()));
    cmd_.command({"EVAL", claim_script, "1", cluster_keys::code(code), owner_value(node_, owner), ms},
                 [done = std::move(done)](const redisReply* r) {
                   if (!r || r->type != REDIS_REPLY_INTEGER) return done(Claim::unavailable);
                   done(r->integer == 1 ? Claim::claimed : Claim::taken);
                 });
  }

  void release(const std::string& code, std::string_view owner) override {
    if (!cmd_.up()) return;  // the code lapses by itself
    cmd_.command({"EVAL", release_script, "1", cluster_keys::code(code), owner_value(node_, owner)},
                 [](const redisReply*) {});
  }

  void join(const JoinAsk& ask, RoomStore::Clock::time_point, std::function<void(JoinAnswer)> done) override {
    const bool malformed = ask.code.empty();
    cmd_.command({"EVAL", join_script, "3", cluster_keys::failed(ask.address_key),
                  cluster_keys::failed(ask.network_key), cluster_keys::code(malformed ? "-" : ask.code),
                  std::to_string(ask.per_address), std::to_string(ask.per_network), malformed ? "1" : "0"},
                 [done = std::move(done)](const redisReply* r) { done(read_join(r)); });
  }

  static JoinAnswer read_join(const redisReply* r) {
    JoinAnswer out;
    if (!r || r->type != REDIS_REPLY_ARRAY || r->elements == 0) return out;
    auto kind = text_of(r->element[0]);
    using Kind = JoinAnswer::Kind;
    if (kind == "found" && r->elements == 2 && split_owner(text_of(r->element[1]), out.node, out.id))
      out.kind = Kind::found;
    else if (kind == "unknown")
      out.kind = Kind::unknown;
    else if (kind == "invalid")
      out.kind = Kind::invalid;
    else if (kind == "wait" && r->elements == 2 && whole_ms(text_of(r->element[1]), out.wait))
      out.kind = Kind::wait;
    return out;
  }

  void hold(const std::string& tag, const Holder& holder, std::function<void(HoldAnswer)> done) override {
    if (!available_) return done(HoldAnswer{});
    cmd_.command({"EVAL", hold_script, "1", cluster_keys::tag(tag), owner_value(holder.node, holder.id),
                  std::to_string(std::chrono::milliseconds(presence_key_life).count()), cluster_keys::alive("")},
                 [done = std::move(done)](const redisReply* r) { done(read_hold(r)); });
  }

  static HoldAnswer read_hold(const redisReply* r) {
    HoldAnswer out;
    if (!r || r->type != REDIS_REPLY_ARRAY || r->elements == 0) return out;
    auto kind = text_of(r->element[0]);
    if (kind == "full") {
      out.kind = HoldAnswer::Kind::full;
    } else if (kind == "held" && r->elements == 2) {
      out.kind = HoldAnswer::Kind::held;
      Holder other;
      if (split_owner(text_of(r->element[1]), other.node, other.id)) out.other = std::move(other);
    }
    return out;
  }

  void drop(const std::string& tag, const Holder& holder) override {
    // The node stays alive, so its entry would not count as gone: it goes once the store is back.
    if (!cmd_.up()) {
      if (unsent_drops_.size() < max_unsent_drops)
        unsent_drops_.emplace_back(cluster_keys::tag(tag), owner_value(holder.node, holder.id));
      return;
    }
    cmd_.command({"SREM", cluster_keys::tag(tag), owner_value(holder.node, holder.id)}, [](const redisReply*) {});
  }

  void refresh(const std::vector<std::string>& tags) override {
    if (!available_) return;
    auto ms = std::to_string(std::chrono::milliseconds(presence_key_life).count());
    for (const auto& tag : tags) cmd_.command({"PEXPIRE", cluster_keys::tag(tag), ms}, [](const redisReply*) {});
  }

  void send(const std::string& node, const boost::json::object& message) override {
    if (!available_) return;
    cmd_.command({"PUBLISH", cluster_keys::channel(node), boost::json::serialize(message)}, [](const redisReply*) {});
  }

  void watch(const std::string& node) override { ++watched_[node]; }
  void unwatch(const std::string& node) override {
    auto it = watched_.find(node);
    if (it != watched_.end() && --it->second == 0) watched_.erase(it);
  }

  void start() override {
    lost_since_ = Clock::now();
    connect();
    tick();
  }

  void shutdown() override {
    stopping_ = true;
    beat_.cancel();
    // Other nodes hear of our stop from the heartbeat's end, after the partings queued before it.
    if (cmd_.up()) cmd_.command({"DEL", cluster_keys::alive(node_)}, [](const redisReply*) {});
    available_ = false;
    sub_.drop("stopping");
    cmd_.disconnect();
  }

 private:
  using Clock = RedisLink::Clock;

  void connect() {
    if (!cmd_.idle() || !sub_.idle()) return;
    subscribed_ = false;
    cmd_.connect(connect_timeout);
    sub_.connect(connect_timeout);
  }

  void on_link(bool up, const std::string& why) {
    if (stopping_) return;
    if (up) {
      settle();
      return;
    }
    const bool was = available_;
    available_ = false;
    subscribed_ = false;
    subscribing_ = false;
    if (was) {
      lost_since_ = Clock::now();
      up_(false);
    }
    if (!down_logged_) {
      down_logged_ = true;
      log_(std::string("redis ") + address_.redacted() + (was ? " lost: " : " unreachable: ") + why +
           "; refusing new rooms and joins until it is back");
    }
    // One link down takes the other with it, so that both come back together.
    cmd_.drop(why);
    sub_.drop(why);
  }

  void subscribe() {
    if (subscribing_ || subscribed_ || !sub_.up()) return;
    subscribing_ = true;
    sub_.subscribe(
        cluster_keys::channel(node_), [this](std::string_view payload) { on_message(payload); },
        [this] {
          subscribing_ = false;
          subscribed_ = true;
          settle();
        });
  }

  void settle() {
    if (!sub_.up()) subscribing_ = false;
    if (sub_.up()) subscribe();
    if (available_ || !cmd_.up() || !subscribed_) return;
    available_ = true;
    isolated_ = false;
    down_logged_ = false;
    log_(std::string("redis ") + address_.redacted() + " connected; node " + node_);
    up_(true);
    for (const auto& [key, owner] : unsent_drops_) cmd_.command({"SREM", key, owner}, [](const redisReply*) {});
    unsent_drops_.clear();
    heartbeat();
    events_.on_cluster_ready(Clock::now());
  }

  void on_message(std::string_view payload) {
    boost::system::error_code ec;
    auto value = boost::json::parse(payload, ec);
    if (ec || !value.is_object()) return;
    events_.on_cluster_message(value.as_object());
  }

  void heartbeat() {
    cmd_.command({"SET", cluster_keys::alive(node_), "1", "PX", std::to_string(alive_ttl / 1ms)},
                 [](const redisReply*) {});
    if (watched_.empty()) return;
    std::vector<std::string> nodes;
    std::vector<std::string> args{"MGET"};
    for (auto& [node, count] : watched_) {
      nodes.push_back(node);
      args.push_back(cluster_keys::alive(node));
    }
    cmd_.command(args, [this, nodes](const redisReply* r) {
      if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != nodes.size()) return;
      for (std::size_t i = 0; i < nodes.size(); ++i)
        if (r->element[i]->type == REDIS_REPLY_NIL && watched_.count(nodes[i])) events_.on_node_gone(nodes[i]);
    });
  }

  void tick() {
    if (stopping_) return;
    auto now = Clock::now();
    if (available_) {
      if (cmd_.stalled(now, stall_limit)) {
        on_link(false, "no answer for " + std::to_string(stall_limit / 1s) + " s");
      } else {
        heartbeat();
      }
    }
    if (!available_) {
      // The other nodes have counted us gone by now: our pairs across nodes are over.
      if (!isolated_ && now - lost_since_ >= alive_ttl) {
        isolated_ = true;
        events_.on_isolated();
      }
      connect();
    }
    beat_.expires_after(beat_period);
    beat_.async_wait([this](boost::system::error_code ec) {
      if (!ec) tick();
    });
  }

  RedisAddress address_;
  ClusterEvents& events_;
  std::string node_;
  std::function<void(const std::string&)> log_;
  std::function<void(bool)> up_;
  RedisLink cmd_;
  RedisLink sub_;
  asio::steady_timer beat_;
  std::map<std::string, int> watched_;
  std::vector<std::pair<std::string, std::string>> unsent_drops_;  // tag key, holder
  Clock::time_point lost_since_{};
  bool available_ = false;
  bool subscribed_ = false;
  bool subscribing_ = false;
  bool down_logged_ = false;
  bool isolated_ = false;
  bool stopping_ = false;
};

}  // namespace

std::unique_ptr<Cluster> make_redis_cluster(asio::io_context& io, const RedisAddress& address, ClusterEvents& events,
                                            std::string node, std::function<void(const std::string&)> log,
                                            std::function<void(bool)> up) {
  return std::make_unique<RedisCluster>(io, address, events, std::move(node), std::move(log), std::move(up));
}

bool redis_supported() { return true; }

}  // namespace dropwave::signal::detail
