// One hiredis asynchronous connection driven by Asio on the server's thread: no locks, no threads.
#pragma once

#include "cluster.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dropwave::signal::detail {

class RedisLink {
 public:
  using Clock = std::chrono::steady_clock;
  // The reply, or null when none will come (the link went down or never was up).
  using Done = std::function<void(const redisReply*)>;
  // up: the link answered its opening commands; down: with the reason, once per loss.
  using State = std::function<void(bool up, const std::string& why)>;

  RedisLink(boost::asio::io_context& io, RedisAddress address, State state);
  ~RedisLink();
  RedisLink(const RedisLink&) = delete;
  RedisLink& operator=(const RedisLink&) = delete;

  // One attempt: resolve, connect, authenticate, select the database. Ignored while one is on its way.
  void connect(std::chrono::milliseconds timeout);
  bool up() const { return up_; }
  bool idle() const { return !ctx_ && !resolving_; }
  void command(std::initializer_list<std::string_view> args, Done done) {
    command(std::vector<std::string_view>(args), std::move(done));
  }
  void command(const std::vector<std::string>& args, Done done) {
    command(std::vector<std::string_view>(args.begin(), args.end()), std::move(done));
  }
  void command(const std::vector<std::string_view>& args, Done done);
  // Subscribed for the link's life; each message's payload goes to on_message, the confirmation to
  // on_subscribed.
  void subscribe(const std::string& channel, std::function<void(std::string_view)> on_message,
                 std::function<void()> on_subscribed);
  // Replies awaited for longer than this: the store is stalled.
  bool stalled(Clock::time_point now, Clock::duration limit) const {
    return pending_ > 0 && now - waiting_since_ > limit;
  }
  // Closes once the replies on their way are in.
  void disconnect();
  // Closes now; no callback runs after this.
  void drop(const std::string& why);

 private:
  struct Watch;
  static void on_reply(redisAsyncContext* c, void* reply, void* privdata);
  static void on_message(redisAsyncContext* c, void* reply, void* privdata);
  static void on_connect(const redisAsyncContext* c, int status);
  static void on_disconnect(const redisAsyncContext* c, int status);
  void start(const std::string& ip);
  void lost(const std::string& why);
  // Sends whether or not the link is up yet: the opening commands go before it is.
  void send(const std::vector<std::string_view>& args, Done done);

  boost::asio::io_context& io_;
  RedisAddress address_;
  State state_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::steady_timer deadline_;
  redisAsyncContext* ctx_ = nullptr;
  std::shared_ptr<Watch> watch_;
  std::function<void(std::string_view)> subscriber_;
  std::function<void()> subscribed_;
  bool resolving_ = false;
  bool up_ = false;
  bool quiet_ = false;  // dropping on purpose: no callbacks
  std::size_t pending_ = 0;
  std::shared_ptr<char> life_ = std::make_shared<char>();  // handlers still queued check it
  Clock::time_point waiting_since_{};
};

}  // namespace dropwave::signal::detail
