// Responder and browser over real sockets. Each test runs in a network
// namespace of its own with multicast on loopback, so nothing leaves the
// process's own little network.
#include <gtest/gtest.h>
#include <sched.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "lan/browser.hpp"
#include "lan/dns_message.hpp"
#include "lan/responder.hpp"

namespace dropwave::lan {
namespace {

using namespace std::chrono_literals;

class Events {
 public:
  void push(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    changed_.notify_all();
  }
  // Waits (bounded) for a line; true when it came.
  bool wait_for(const std::string& line, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit,
                             [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

std::string line(const char* what, const FoundService& s) {
  return std::string(what) + " " + s.instance + "|" + s.name + "|" + s.host + "|" + std::to_string(s.port);
}

class Mdns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root for a network namespace";
    ASSERT_EQ(std::system(
                  "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo src 127.0.0.1"),
              0);
  }

  std::unique_ptr<Browser> browse() {
    std::string error;
    auto b = Browser::create(
        kServiceType, [this](const FoundService& s) { events.push(line("found", s)); },
        [this](const FoundService& s) { events.push(line("lost", s)); }, error);
    EXPECT_TRUE(b) << error;
    return b;
  }

  std::unique_ptr<Responder> respond() {
    std::string error;
    auto r = Responder::create(error, [this](const RegistrationEvent& e) {
      events.push((e.kind == RegistrationEvent::Kind::announced ? "announced " : "status ") + e.instance_name + "|" +
                  e.host_name);
    });
    EXPECT_TRUE(r) << error;
    return r;
  }

  Events events;
};

TEST_F(Mdns, BrowserFindsAndLosesAResponder) {
  auto browser = browse();
  auto responder = respond();
  ASSERT_EQ(responder->register_service(make_service_description("Office PC", "127.0.0.1")), "");
  EXPECT_TRUE(events.wait_for("announced Office PC|Office-PC.local."));
  EXPECT_TRUE(events.wait_for("found Office PC|Office PC|127.0.0.1|3004"));
  responder->withdraw_all();
  EXPECT_TRUE(events.wait_for("lost Office PC|Office PC|127.0.0.1|3004", 3000ms));
}

TEST_F(Mdns, LateBrowserFindsAnAnnouncedService) {
  auto responder = respond();
  ASSERT_EQ(responder->register_service(make_service_description("v2.1 Zo\xC3\xAB", "127.0.0.1", 4000)), "");
  ASSERT_TRUE(events.wait_for("announced v2.1 Zo\xC3\xAB|v2.1-Zo\xC3\xAB.local."));
  std::this_thread::sleep_for(1500ms);  // announcements are over: only a query will find it
  auto browser = browse();
  EXPECT_TRUE(events.wait_for("found v2.1 Zo\xC3\xAB|v2.1 Zo\xC3\xAB|127.0.0.1|4000", 3000ms));
}

TEST_F(Mdns, SameNameElsewhereIsRenamed) {
  auto browser = browse();
  auto first = respond();
  ASSERT_EQ(first->register_service(make_service_description("Desk", "127.0.0.1", 3004)), "");
  ASSERT_TRUE(events.wait_for("announced Desk|Desk.local."));
  // Another device with the same name and host name but another address.
  auto second = respond();
  ASSERT_EQ(second->register_service(make_service_description("Desk", "127.0.0.2", 3004)), "");
  EXPECT_TRUE(events.wait_for("announced Desk (2)|Desk-2.local.", 6000ms));
  EXPECT_TRUE(events.wait_for("found Desk (2)|Desk|127.0.0.2|3004"));
  EXPECT_TRUE(events.wait_for("found Desk|Desk|127.0.0.1|3004"));
}

TEST_F(Mdns, IdenticalRegistrationsShareTheName) {
  // Two shares of one device under one name are the same records: no rename.
  auto browser = browse();
  auto first = respond();
  auto second = respond();
  ASSERT_EQ(first->register_service(make_service_description("Same", "127.0.0.1")), "");
  ASSERT_EQ(second->register_service(make_service_description("Same", "127.0.0.1")), "");
  EXPECT_TRUE(events.wait_for("found Same|Same|127.0.0.1|3004"));
  std::this_thread::sleep_for(1500ms);
  for (const auto& l : events.lines()) EXPECT_EQ(l.find("status"), std::string::npos) << l;
  // One of them withdraws: the other answers the goodbye by announcing again,
  // so the browser keeps the entry.
  first->withdraw_all();
  EXPECT_FALSE(events.wait_for("lost Same|Same|127.0.0.1|3004", 2500ms));
}

TEST_F(Mdns, LegacyUnicastQueryGetsShortTtlAndItsId) {
  auto responder = respond();
  ASSERT_EQ(responder->register_service(make_service_description("Legacy", "127.0.0.1")), "");
  ASSERT_TRUE(events.wait_for("announced Legacy|Legacy.local."));

  boost::asio::io_context io;
  boost::asio::ip::udp::socket socket(io, boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v4(), 0));
  dns::Message query;
  query.id = 0xBEEF;
  query.questions.push_back(dns::Question{dns::name_from_text(kServiceType), dns::kTypePtr, dns::kClassIn, false});
  socket.send_to(boost::asio::buffer(dns::serialize(query)),
                 boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("224.0.0.251"), 5353));
  std::vector<std::uint8_t> buffer(9000);
  std::optional<dns::Message> reply;
  for (int i = 0; i < 20 && !reply; ++i) {
    std::this_thread::sleep_for(50ms);
    if (socket.available() == 0) continue;
    boost::asio::ip::udp::endpoint from;
    const auto n = socket.receive_from(boost::asio::buffer(buffer), from);
    EXPECT_EQ(from.port(), 5353);
    reply = dns::parse(std::span(buffer.data(), n));
  }
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, 0xBEEF);
  EXPECT_TRUE(reply->is_response());
  ASSERT_EQ(reply->questions.size(), 1u);  // echoed for a plain resolver
  ASSERT_FALSE(reply->answers.empty());
  EXPECT_EQ(reply->answers[0].type, dns::kTypePtr);
  for (const auto* section : {&reply->answers, &reply->additionals})
    for (const auto& r : *section) {
      EXPECT_LE(r.ttl, 10u);
      EXPECT_FALSE(r.cache_flush);
    }
  EXPECT_EQ(reply->additionals.size(), 3u);  // SRV, TXT, A
}

// A bare mDNS socket on port 5353, as another host's querier would have.
class RawPeer {
 public:
  RawPeer() : socket_(io_) {
    namespace ip = boost::asio::ip;
    socket_.open(ip::udp::v4());
    socket_.set_option(ip::udp::socket::reuse_address(true));
    socket_.set_option(boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
    socket_.bind(ip::udp::endpoint(ip::address_v4::any(), 5353));
    socket_.set_option(ip::multicast::join_group(ip::make_address_v4("224.0.0.251"), ip::make_address_v4("127.0.0.1")));
    socket_.set_option(ip::multicast::outbound_interface(ip::make_address_v4("127.0.0.1")));
  }
  void send(const dns::Message& m) {
    socket_.send_to(boost::asio::buffer(dns::serialize(m)),
                    boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("224.0.0.251"), 5353));
  }
  // Responses that carry a record of `type`, gathered for `limit`.
  int responses_with(std::uint16_t type, std::chrono::milliseconds limit) {
    int count = 0;
    receive_until(limit, [&](const dns::Message& m) {
      if (m.is_response())
        for (const auto& r : m.answers) count += r.type == type ? 1 : 0;
      return false;
    });
    return count;
  }
  // Calls `stop(message)` on each message until it says true; false when
  // `limit` passes first.
  template <typename Fn>
  bool receive_until(std::chrono::milliseconds limit, Fn stop) {
    std::vector<std::uint8_t> buffer(9000);
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(5ms);
      while (socket_.available() > 0) {
        const auto n = socket_.receive(boost::asio::buffer(buffer));
        if (auto m = dns::parse(std::span(buffer.data(), n)); m && stop(*m)) return true;
      }
    }
    return false;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
};

TEST_F(Mdns, KnownAnswerSuppressesTheReply) {
  auto responder = respond();
  ASSERT_EQ(responder->register_service(make_service_description("Known", "127.0.0.1")), "");
  ASSERT_TRUE(events.wait_for("announced Known|Known.local."));
  RawPeer peer;
  peer.responses_with(dns::kTypePtr, 2200ms);  // let both announcements and their second pass
  dns::Message query;
  query.questions.push_back(dns::Question{dns::name_from_text(kServiceType), dns::kTypePtr, dns::kClassIn, false});
  dns::Record known;
  known.name = dns::name_from_text(kServiceType);
  known.type = dns::kTypePtr;
  known.ttl = 4000;
  known.data = dns::PtrData{dns::name_from_text(std::string("Known.") + kServiceType)};
  query.answers.push_back(known);
  peer.send(query);
  EXPECT_EQ(peer.responses_with(dns::kTypePtr, 400ms), 0);
  // With under half its lifetime left the record is sent again.
  query.answers[0].ttl = 2000;
  peer.send(query);
  EXPECT_EQ(peer.responses_with(dns::kTypePtr, 400ms), 1);
  // Asked again at once: at most one multicast of a record per second.
  peer.send(query);
  EXPECT_EQ(peer.responses_with(dns::kTypePtr, 400ms), 0);
}

TEST_F(Mdns, KnownAnswersInAFollowingPacketCount) {
  auto responder = respond();
  ASSERT_EQ(responder->register_service(make_service_description("Split", "127.0.0.1")), "");
  ASSERT_TRUE(events.wait_for("announced Split|Split.local."));
  RawPeer peer;
  peer.responses_with(dns::kTypePtr, 2200ms);  // let the announcements pass
  dns::Message query;
  query.flags = dns::kFlagTruncated;  // more known answers follow
  query.questions.push_back(dns::Question{dns::name_from_text(kServiceType), dns::kTypePtr, dns::kClassIn, false});
  peer.send(query);
  std::this_thread::sleep_for(100ms);
  dns::Message rest;
  rest.answers.push_back(dns::Record{dns::name_from_text(kServiceType), dns::kTypePtr, dns::kClassIn, false, 4500,
                                     dns::PtrData{dns::name_from_text(std::string("Split.") + kServiceType)}});
  peer.send(rest);
  EXPECT_EQ(peer.responses_with(dns::kTypePtr, 900ms), 0);
  // Without the rest, the answer comes once the wait is over.
  peer.send(query);
  EXPECT_EQ(peer.responses_with(dns::kTypePtr, 900ms), 1);
}

// Our probe meets another host's probe for the same names: the record set
// that sorts later wins, the other waits a second and probes again.
class TieBreak : public Mdns, public ::testing::WithParamInterface<std::uint16_t> {};

TEST_P(TieBreak, LaterDataWins) {
  const std::uint16_t their_port = GetParam();  // ours is 3004
  RawPeer peer;
  auto responder = respond();
  const auto desc = make_service_description("Tie", "127.0.0.1");
  const auto instance = dns::name_from_text(desc.full_name);
  ASSERT_EQ(responder->register_service(desc), "");
  std::chrono::steady_clock::time_point first_probe;
  ASSERT_TRUE(peer.receive_until(2000ms, [&](const dns::Message& m) {
    if (m.is_response() || m.authorities.empty()) return false;
    first_probe = std::chrono::steady_clock::now();
    return true;
  }));
  dns::Message theirs;
  theirs.questions.push_back(dns::Question{instance, dns::kTypeAny, dns::kClassIn, true});
  // The same set but for the port: the SRV decides.
  theirs.authorities.push_back(dns::Record{instance, dns::kTypeSrv, dns::kClassIn, true, 120,
                                           dns::SrvData{0, 0, their_port, dns::name_from_text("Tie.local.")}});
  theirs.authorities.push_back(
      dns::Record{instance, dns::kTypeTxt, dns::kClassIn, true, 4500, dns::TxtData{{"name=Tie"}}});
  peer.send(theirs);
  ASSERT_TRUE(peer.receive_until(4000ms, [](const dns::Message& m) {
    if (!m.is_response()) return false;
    for (const auto& r : m.answers)
      if (r.type == dns::kTypeSrv) return true;
    return false;
  }));
  const auto to_announcement = std::chrono::steady_clock::now() - first_probe;
  if (their_port > 3004)
    EXPECT_GT(to_announcement, 1500ms);  // lost: one second's wait, then three probes again
  else
    EXPECT_LT(to_announcement, 1300ms);  // won: the probes went on as planned
}

INSTANTIATE_TEST_SUITE_P(Mdns, TieBreak, ::testing::Values(std::uint16_t{1}, std::uint16_t{65535}));

TEST_F(Mdns, UnencodableNameIsRefusedByTheWorker) {
  auto responder = respond();
  // Queued (the caller learns nothing), then refused: an empty label.
  ASSERT_EQ(responder->register_service(make_service_description("", "127.0.0.1")), "");
  EXPECT_TRUE(events.wait_for("status |.local."));
}

TEST_F(Mdns, WaitingRegistrationGetsTheVerdict) {
  auto responder = respond();
  // A 64-byte host name is legal on Linux, one byte over a DNS label.
  const std::string long_name(64, 'x');
  EXPECT_EQ(responder->register_and_wait(make_service_description(long_name, "127.0.0.1")),
            "instance name cannot be a DNS label (empty or over 63 bytes)");
  // Answered once it is on the wire.
  EXPECT_EQ(responder->register_and_wait(make_service_description("Waited", "127.0.0.1")), "");
  EXPECT_TRUE(events.wait_for("announced Waited|Waited.local.", 0ms));
}

}  // namespace
}  // namespace dropwave::lan
