// Rooms, guessing limits and relays shared by several nodes that act as one public service.
// Pairing talks to this interface; the Redis implementation lives in redis_cluster.cpp.
#pragma once

#include "dropwave/signal/options.hpp"
#include "presence.hpp"
#include "room_store.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace dropwave::signal::detail {

// What the cluster tells its owner; always called on the server's thread, never from inside a call
// the owner made.
class ClusterEvents {
 public:
  virtual ~ClusterEvents() = default;
  virtual void on_cluster_message(const boost::json::object& message) = 0;
  // A node that holds partners of ours stopped refreshing its heartbeat.
  virtual void on_node_gone(const std::string& node) = 0;
  // This node lost the shared store long enough for the others to count it gone.
  virtual void on_isolated() = 0;
  // The store is reachable (again): what this node holds there may need claiming anew.
  virtual void on_cluster_ready(std::chrono::steady_clock::time_point now) = 0;
};

// The shared store, with each node's channel and heartbeat.
class Cluster : public RoomStore, public TagStore {
 public:
  // To the node's channel; lost without a word when the store is unreachable.
  virtual void send(const std::string& node, const boost::json::object& message) = 0;
  // Counted: a node is checked while anyone watches it.
  virtual void watch(const std::string& node) = 0;
  virtual void unwatch(const std::string& node) = 0;
  virtual void start() = 0;
  // The server is stopping: send what is queued, take the heartbeat away and close.
  virtual void shutdown() = 0;
};

// Names in the store, all under "dropwave:".
namespace cluster_keys {
std::string code(std::string_view code);           // an unjoined code, value: its owner
std::string failed(std::string_view address_key);  // failed joins an address or network may still make
std::string alive(std::string_view node);          // a node's heartbeat
std::string channel(std::string_view node);        // where a node's messages go
std::string tag(std::string_view tag);             // a presence tag's holders
}  // namespace cluster_keys

// A code's owner as the store holds it: "<node> <id>".
std::string owner_value(std::string_view node, std::string_view id);
bool split_owner(std::string_view value, std::string& node, std::string& id);

// Where the store is: redis://[[user]:password@]host[:port][/db]. Only the host is required.
struct RedisAddress {
  std::string host;
  std::uint16_t port = 6379;
  std::string user;
  std::string password;
  unsigned db = 0;
  std::string redacted() const;  // for the log: never the password
};
std::optional<RedisAddress> parse_redis_url(std::string_view url);

// The Redis implementation; null when this build has no Redis support.
// up: told true when the store becomes usable, false when it stops being so.
std::unique_ptr<Cluster> make_redis_cluster(boost::asio::io_context& io, const RedisAddress& address,
                                            ClusterEvents& events, std::string node,
                                            std::function<void(const std::string&)> log, std::function<void(bool)> up);
bool redis_supported();
// Why the Redis setting cannot be used, or an empty string.
std::string check_redis_setting(const Options& options);

}  // namespace dropwave::signal::detail
