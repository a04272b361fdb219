// The same answers from the store a node on its own keeps and from the Redis store a cluster shares.
#include "cluster.hpp"
#include "pairing.hpp"
#include "room_store.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#ifndef _WIN32
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace dropwave::signal::detail;
using namespace std::chrono_literals;
using Kind = RoomStore::JoinAnswer::Kind;

namespace {

// Runs the store's work until `done` holds.
using Settle = std::function<void(const std::function<bool()>& done)>;

RoomStore::JoinAnswer ask(RoomStore& store, const Settle& settle, const std::string& address, const std::string& code,
                          RoomStore::Clock::time_point now) {
  // Filled by reference: the local store answers inside join(), the cluster later while settle
  // runs its work, so this variable must stay alive until settle returns.
  std::optional<RoomStore::JoinAnswer> answer;
  store.join({address, network_key(address), 2, 3, code}, now, [&](RoomStore::JoinAnswer a) { answer = std::move(a); });
  settle([&] { return answer.has_value(); });
  return *answer;
}

RoomStore::Claim claim(RoomStore& store, const Settle& settle, const std::string& code, const std::string& owner) {
  std::optional<RoomStore::Claim> result;
  store.claim(code, owner, 60s, [&](RoomStore::Claim c) { result = c; });
  settle([&] { return result.has_value(); });
  return *result;
}

// Two failed joins a minute per address, three per /24, everything at one moment.
void answers_as_documented(RoomStore& store, const Settle& settle, RoomStore::Clock::time_point now) {
  ASSERT_EQ(claim(store, settle, "111111", "owner-1"), RoomStore::Claim::claimed);
  EXPECT_EQ(claim(store, settle, "111111", "owner-2"), RoomStore::Claim::taken);
  EXPECT_EQ(claim(store, settle, "111111", "owner-1"), RoomStore::Claim::claimed);  // claimed again by its owner
  EXPECT_EQ(claim(store, settle, "222222", "owner-2"), RoomStore::Claim::claimed);
  // release() reports nothing back; the next claim shows whether it took effect.
  store.release("222222", "owner-1");  // not its owner: kept
  EXPECT_EQ(claim(store, settle, "222222", "owner-3"), RoomStore::Claim::taken);
  store.release("222222", "owner-2");
  // This claim stays in place, and the local test joins 222222 through it later.
  EXPECT_EQ(claim(store, settle, "222222", "owner-3"), RoomStore::Claim::claimed);

  struct Case {
    const char* what;
    const char* address;
    const char* code;
    Kind kind;
    std::chrono::milliseconds wait = 0ms;
  };
  const Case cases[] = {
      {"malformed", "10.0.0.1", "", Kind::invalid},
      {"unknown", "10.0.0.1", "999999", Kind::unknown},
      {"the address has had its two: even a live code waits", "10.0.0.1", "111111", Kind::wait, 30s},
      {"a neighbour's guess", "10.0.0.2", "999998", Kind::unknown},
      {"the /24's third", "10.0.0.3", "999997", Kind::unknown},
      {"a fresh neighbour with a live code waits for the /24, is not refused", "10.0.0.4", "111111", Kind::wait, 20s},
      {"malformed is answered at once, over the limit too", "10.0.0.4", "", Kind::invalid},
      {"another /24", "10.0.1.9", "111111", Kind::found},
      {"a code is good for one join", "10.0.1.9", "111111", Kind::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = ask(store, settle, c.address, c.code, now);
    EXPECT_EQ(answer.kind, c.kind);
    if (c.kind == Kind::found) {
      // The claim was made through this same store, so the room is on its own node.
      EXPECT_EQ(answer.node, store.node());
      EXPECT_EQ(answer.id, "owner-1");
    }
    // The store's clock may have moved on a little by the time it answers.
    if (c.kind == Kind::wait) {
      EXPECT_LE(answer.wait, c.wait);
      // For a wait of 30s, anything over 29s and up to 30s passes.
      EXPECT_GT(answer.wait, c.wait - 1s);
    }
  }
}

}  // namespace

TEST(RoomStores, LocalAnswersAsDocumentedAndRefillsOverAMinute) {
  LocalRoomStore store;
  Settle settle = [](const std::function<bool()>& done) { ASSERT_TRUE(done()); };  // answers before returning
  auto now = RoomStore::Clock::time_point{} + 1h;
  answers_as_documented(store, settle, now);
  // One failure's worth comes back every third of a minute per /24; the address's own every half.
  EXPECT_EQ(ask(store, settle, "10.0.0.4", "222222", now + 19s).kind, Kind::wait);
  EXPECT_EQ(ask(store, settle, "10.0.0.4", "222222", now + 20s).kind, Kind::found);
  // At 29s the address is just short of its 30s. By 40s the /24 has had two back as well, of which
  // the join at 20s can have used one at most.
  EXPECT_EQ(ask(store, settle, "10.0.0.1", "999999", now + 29s).kind, Kind::wait);
  EXPECT_EQ(ask(store, settle, "10.0.0.1", "999999", now + 40s).kind, Kind::unknown);
}

#ifndef _WIN32
namespace {

struct NoEvents : ClusterEvents {
  void on_cluster_message(const boost::json::object&) override {}
  void on_node_gone(const std::string&) override {}
  void on_isolated() override {}
  void on_cluster_ready(std::chrono::steady_clock::time_point) override {}
};

// redis-server on a free port, nothing persisted; gone with the object.
struct RedisServer {
  pid_t pid = -1;
  std::uint16_t port = 0;
  RedisServer() {
    {
      boost::asio::io_context io;
      // Port 0 lets the system pick a free port; the block closes the probe again so that the
      // server can bind it.
      boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
      port = probe.local_endpoint().port();
    }
    pid = fork();
    if (pid == 0) {
      int quiet = open("/dev/null", O_WRONLY);
      dup2(quiet, STDOUT_FILENO);
      dup2(quiet, STDERR_FILENO);
      auto p = std::to_string(port);
      execlp("redis-server", "redis-server", "--port", p.c_str(), "--bind", "127.0.0.1", "--save", "", "--appendonly",
             "no", "--loglevel", "warning", static_cast<char*>(nullptr));
      // Reached only if redis-server could not be started. _exit() skips the exit handlers and
      // buffered output copied from the test process.
      _exit(127);
    }
  }
  ~RedisServer() {
    // A failed fork leaves -1 here, and kill() with -1 would signal every process this user may
    // signal.
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    // Collects the child, which would otherwise stay a zombie while the tests run on.
    waitpid(pid, nullptr, 0);
  }
};

}  // namespace

TEST(RoomStores, RedisAnswersAsTheLocalOne) {
  if (!redis_supported()) GTEST_SKIP() << "built without Redis support";
  if (std::system("command -v redis-server > /dev/null") != 0) GTEST_SKIP() << "no redis-server here";
  // Declared before the cluster, as are io and events, so that all three outlive it.
  RedisServer server;
  boost::asio::io_context io;
  NoEvents events;
  RedisAddress address;
  address.host = "127.0.0.1";
  address.port = server.port;
  auto cluster = make_redis_cluster(
      io, address, events, "N1", [](const std::string&) {}, [](bool) {});
  cluster->start();
  Settle settle = [&io](const std::function<bool()>& done) {
    // The work runs one step at a time, for at most 100ms each, so that done() and the deadline
    // are looked at in between.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(100ms);
    ASSERT_TRUE(done());
  };
  settle([&] { return cluster->available(); });  // it retries until the server listens
  answers_as_documented(*cluster, settle, RoomStore::Clock::now());
  cluster->shutdown();
  // Handlers still queued after shutdown() get up to a second to run before the objects go.
  io.run_for(1s);
}
#endif
