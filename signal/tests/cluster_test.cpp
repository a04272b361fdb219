/*
 * Runs two Pairing objects, each behind its own fake Cluster, over one in-memory store, and checks
 * that rooms, relayed offers, partings and presence work between them. Claims, joins, tag calls
 * and messages are only queued in the store, and happen when a test calls Store::run, so the test
 * decides what has arrived by the time the next event is sent. Members record what they are sent,
 * and the tests read that record back in order. The first two tests stand apart and check Redis
 * URL parsing and the naming of keys and owners.
 */
#include "cluster.hpp"

#include "fake_member.hpp"
#include "pairing.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <map>

using namespace dropwave::signal::detail;
using dropwave::signal::Mode;

TEST(RedisUrl, ParsesWhatOperatorsWriteAndRefusesTheRest) {
  struct Case {
    const char* url;
    bool ok;
    const char* host = "";  // the rest only where the URL is taken
    unsigned port = 0;
    const char* user = "";
    const char* password = "";
    unsigned db = 0;
  };
  const Case cases[] = {
      {"redis://127.0.0.1", true, "127.0.0.1", 6379, "", "", 0},
      {"redis://127.0.0.1:6380/2", true, "127.0.0.1", 6380, "", "", 2},
      {"redis://:s3cr%40t@redis.internal:7000/0", true, "redis.internal", 7000, "", "s3cr@t", 0},
      {"redis://alone@h", true, "h", 6379, "", "alone", 0},  // a lone user part is the password
      {"redis://app:pw:with:colons@h/", true, "h", 6379, "app", "pw:with:colons", 0},
      {"redis://[::1]:6379/1", true, "::1", 6379, "", "", 1},
      {"rediss://h", false},  // TLS: not spoken
      {"http://h", false},
      {"redis://", false},
      {"redis://h:", false},
      {"redis://h:0", false},
      {"redis://h:99999", false},
      {"redis://h/x", false},
      {"redis://:bad%4@h", false},
      {"redis://[::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto a = parse_redis_url(c.url);
    // ASSERT ends the test on a mismatch, because the lines below dereference the result.
    ASSERT_EQ(a.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->user, c.user);
    EXPECT_EQ(a->password, c.password);
    EXPECT_EQ(a->db, c.db);
    // An empty string is found at position 0 of any text, so a case without a password searches
    // for the byte 0x01 instead, which none of these URLs contains.
    EXPECT_EQ(a->redacted().find(c.password[0] ? c.password : "\x01"), std::string::npos) << "no password in the log";
  }
  // User, port and database stay readable, and the IPv6 host gets back the brackets that parsing
  // took off.
  EXPECT_EQ(parse_redis_url("redis://u:p@[::1]:7/3")->redacted(), "redis://u:***@[::1]:7/3");
}

TEST(ClusterNames, KeysAndOwners) {
  EXPECT_EQ(cluster_keys::code("004217"), "dropwave:code:004217");
  // Address and network counters never share a key.
  EXPECT_NE(cluster_keys::failed("10.0.0.1"), cluster_keys::failed(network_key("10.0.0.1")));
  EXPECT_EQ(cluster_keys::failed(network_key("10.0.0.1")), "dropwave:failed:10.0.0.0/24");
  EXPECT_EQ(cluster_keys::alive("N1"), "dropwave:alive:N1");
  EXPECT_EQ(cluster_keys::channel("N1"), "dropwave:node:N1");
  std::string node, id;
  // Written and split again in one go, so the test does not depend on how the two halves are
  // joined.
  ASSERT_TRUE(split_owner(owner_value("N1", "abc-_"), node, id));
  EXPECT_EQ(node, "N1");
  EXPECT_EQ(id, "abc-_");
  // Refused are a missing half on either side, no separator at all, and a second space that would
  // make the split ambiguous.
  for (const char* bad : {"", "N1", "N1 ", " x", "a b c"}) EXPECT_FALSE(split_owner(bad, node, id)) << bad;
}

namespace {

using Peer = FakeMember;

// Two nodes on one fake store: requests answered when the test says so, messages delivered likewise.
struct Store;
// claim, join, hold, drop and send queue their work in the store; release, watch and unwatch act
// at once. The queued functions capture this object, so it must still exist when Store::run is
// called. `up` only changes what available() answers: the fake's own calls do not look at it.
struct FakeCluster : Cluster {
  FakeCluster(Store& s, std::string n) : store(s), name(std::move(n)) {}
  const std::string& node() const override { return name; }
  bool available() const override { return up; }
  void claim(const std::string& code, std::string_view owner, std::chrono::milliseconds,
             std::function<void(Claim)> done) override;
  void release(const std::string& code, std::string_view owner) override;
  void join(const JoinAsk& ask, Clock::time_point now, std::function<void(JoinAnswer)> done) override;
  void send(const std::string& node, const boost::json::object& message) override;
  void hold(const std::string& tag, const Holder& holder, std::function<void(HoldAnswer)> done) override;
  void drop(const std::string& tag, const Holder& holder) override;
  void refresh(const std::vector<std::string>&) override {}
  // Counted per node, since several pairs can share a partner node: two watches need two unwatches
  // before the entry goes.
  void watch(const std::string& n) override { ++watched[n]; }
  // An unwatch without a watch leaves an entry at -1, so a check that `watched` is empty catches a
  // surplus call as well as a forgotten one.
  void unwatch(const std::string& n) override {
    if (--watched[n] == 0) watched.erase(n);
  }
  void start() override {}
  void shutdown() override {}
  Store& store;
  std::string name;
  bool up = true;
  std::map<std::string, int> watched;
};

// The state both nodes share: open codes with their owner values, presence tags, the queue of
// outstanding work, and the Pairing behind each node name, which send needs for delivery.
struct Store {
  std::map<std::string, std::string> codes;
  LocalTagStore tags;
  std::deque<std::function<void()>> due;
  std::map<std::string, Pairing*> nodes;
  // Goes on until the queue is empty, including work added by the functions it runs. A join, the
  // message it causes and the answer to that message are thus all done in one call.
  void run() {
    while (!due.empty()) {
      auto f = std::move(due.front());
      due.pop_front();
      f();
    }
  }
};

void FakeCluster::claim(const std::string& code, std::string_view owner, std::chrono::milliseconds,
                        std::function<void(Claim)> done) {
  // Built before queueing, because `owner` is a view that need not be valid any more when the
  // queue runs.
  auto value = owner_value(name, owner);
  store.due.push_back([this, code, value, done] {
    // emplace leaves an existing entry alone and returns it, so the comparison is with whoever
    // holds the code now. Claiming again with the same owner answers claimed; a code held by
    // another answers taken.
    done(store.codes.emplace(code, value).first->second == value ? Claim::claimed : Claim::taken);
  });
}
void FakeCluster::release(const std::string& code, std::string_view owner) {
  // Erases only the caller's own entry, so a late release cannot free a code that another member
  // has claimed since. count comes first because operator[] would insert a missing code.
  if (store.codes.count(code) && store.codes[code] == owner_value(name, owner)) store.codes.erase(code);
}
// Looks the code up when the queue runs, not when asked, so a test can change the store in
// between. A found code is erased in the same step: it admits one joiner, and a second ask gets
// unknown.
void FakeCluster::join(const JoinAsk& ask, Clock::time_point, std::function<void(JoinAnswer)> done) {
  store.due.push_back([this, ask, done] {
    JoinAnswer a;
    auto it = store.codes.find(ask.code);
    if (ask.code.empty())
      a.kind = JoinAnswer::Kind::invalid;
    else if (it == store.codes.end())
      a.kind = JoinAnswer::Kind::unknown;
    else {
      a.kind = JoinAnswer::Kind::found;
      split_owner(it->second, a.node, a.id);
      store.codes.erase(it);
    }
    done(a);
  });
}
void FakeCluster::hold(const std::string& tag, const Holder& holder, std::function<void(HoldAnswer)> done) {
  store.due.push_back([this, tag, holder, done] { store.tags.hold(tag, holder, done); });
}
void FakeCluster::drop(const std::string& tag, const Holder& holder) {
  store.due.push_back([this, tag, holder] { store.tags.drop(tag, holder); });
}
void FakeCluster::send(const std::string& node, const boost::json::object& message) {
  // The target is looked up on delivery, and at() throws for a name that SetUp did not register.
  store.due.push_back([this, node, message] { store.nodes.at(node)->on_cluster_message(message); });
}

// Members are built in the order written, so `store` must stay above the clusters that refer to
// it, and `random` above the two pairings that are given it.
struct TwoNodes : ::testing::Test {
  Store store;
  std::uint32_t next_random = 7;
  // Ignores the bound and counts up from 7. Both nodes draw from the same counter, so no value
  // comes twice.
  Pairing::Random random = [this](std::uint32_t) { return next_random++; };
  Pairing one{Mode::public_rooms, 3, random, [](const std::string&) {}};
  Pairing two{Mode::public_rooms, 3, random, [](const std::string&) {}};
  FakeCluster c1{store, "N1"}, c2{store, "N2"};
  Peer a{"A", "10.0.0.1"}, b{"B", "10.0.0.2"};
  Pairing::Clock::time_point now{};

  void SetUp() override {
    one.set_cluster(&c1);
    two.set_cluster(&c2);
    store.nodes = {{"N1", &one}, {"N2", &two}};
    one.connected(a);
    two.connected(b);
  }
  void send(Pairing& p, Peer& m, std::string_view event, std::string_view json = {}) {
    // Without JSON the event gets a null payload, as a client sending no argument would cause.
    // Otherwise the pointer is to a local value and is good only during the call.
    if (json.empty()) return p.event(m, event, nullptr, now);
    auto v = boost::json::parse(json);
    p.event(m, event, &v, now);
  }
  // Pairs a on node one with b on node two and returns the code used. The "peer-joined" for a is
  // left unread in its record, so callers have to take it before they look for anything later.
  std::string pair() {
    send(one, a, "create-room");
    store.run();
    auto created = a.next();
    // The record reads room-created "NNNNNN": 12 characters of event name, a space and a quote, so
    // the six digits start at index 14.
    std::string code = created.substr(14, 6);
    send(two, b, "join-room", "\"" + code + "\"");
    store.run();
    return code;
  }
};

}  // namespace

TEST_F(TwoNodes, JoinRelaysAndPartingCrossNodesAndOnlyThePartnerIsHeard) {
  pair();
  EXPECT_EQ(a.next(), R"(peer-joined {"peerId":"B"})");
  // Each side watches the other's node while the pair lasts, which is how it learns of that node's
  // end.
  EXPECT_EQ(c1.watched.count("N2"), 1u);
  EXPECT_EQ(c2.watched.count("N1"), 1u);

  send(one, a, "offer", R"({"target":"B","offer":{"sdp":"x"}})");
  send(two, b, "answer", R"({"target":"A","answer":{"sdp":"y"}})");
  send(one, a, "offer", R"({"target":"Z","offer":{}})");  // not its partner: dropped
  store.run();
  EXPECT_EQ(b.next(), R"(offer-received {"from":"A","offer":{"sdp":"x"}})");
  EXPECT_EQ(b.next(), "<nothing>");
  EXPECT_EQ(a.next(), R"(answer-received {"answer":{"sdp":"y"}})");

  // A third node cannot speak for the partner, nor make us emit other events.
  boost::json::object forged{{"type", "relay"},
                             {"node", "N3"},
                             {"from", "B"},
                             {"to", "A"},
                             {"event", "offer-received"},
                             {"data", boost::json::object{}}};
  // Passed in directly, so no run is needed. Each of the two messages has just one thing wrong,
  // first the node and then the event, so that one check cannot cover for the other.
  one.on_cluster_message(forged);
  forged["node"] = "N2";
  forged["event"] = "room-created";
  one.on_cluster_message(forged);
  EXPECT_EQ(a.next(), "<nothing>");

  two.left(b);
  store.run();
  EXPECT_EQ(a.next(), "peer-left");
  // The parting must also give back the watch, or node one would keep watching a node it has no
  // pair with.
  EXPECT_TRUE(c1.watched.empty());
  send(one, a, "create-room");  // free again
  store.run();
  EXPECT_EQ(a.next().substr(0, 12), "room-created");
}

TEST_F(TwoNodes, DeadNodeEndsItsPairsAndAStoppingNodePartsQuietly) {
  pair();
  a.next();
  // A node that is gone cannot send a parting, so node one has to end the pair by itself:
  // "peer-left" is there without a run.
  one.on_node_gone("N2");
  EXPECT_EQ(a.next(), "peer-left");

  Peer c{"C", "10.0.0.3"};
  one.connected(c);
  send(one, c, "create-room");
  store.run();
  std::string code = c.next().substr(14, 6);
  Peer d{"D", "10.0.0.4"};
  two.connected(d);
  send(two, d, "join-room", "\"" + code + "\"");
  store.run();
  EXPECT_EQ(c.next(), R"(peer-joined {"peerId":"D"})");
  two.left(d, false);  // the server stops: no "peer-left"
  store.run();
  EXPECT_EQ(c.next(), "<nothing>");
  // The quiet parting still crossed over and ended the pair on node one; only the event to c was
  // left out.
  EXPECT_TRUE(c1.watched.empty());
}

TEST_F(TwoNodes, StoreUnreachableRefusesNewRoomsAndCreatorLeavingFreesItsCode) {
  c1.up = false;
  send(one, a, "create-room");
  send(one, a, "join-room", R"("123456")");
  // Both refusals are there before any run: with the store unavailable, nothing is queued to wait
  // for.
  EXPECT_EQ(a.next(), std::string("error-message \"") + std::string(text::unavailable) + "\"");
  EXPECT_EQ(a.next(), std::string("error-message \"") + std::string(text::unavailable) + "\"");
  c1.up = true;

  send(one, a, "create-room");
  store.run();
  a.next();
  EXPECT_EQ(store.codes.size(), 1u);
  one.left(a);
  // Empty without a run, as the fake's release is not queued.
  EXPECT_TRUE(store.codes.empty());

  // A joiner whose creator left as the code was taken hears that its partner is gone.
  Peer c{"C", "10.0.0.3"};
  one.connected(c);
  send(one, c, "create-room");
  store.run();
  std::string code = c.next().substr(14, 6);
  send(two, b, "join-room", "\"" + code + "\"");
  one.left(c);                                        // before the join reaches node one
  // Leaving has already erased the entry, so it is put back for the queued join to find. The join
  // then names C on N1, who is no longer there, and b's new pair ends within the same run.
  store.codes.emplace(code, owner_value("N1", "C"));  // as if released after the take
  store.run();
  EXPECT_EQ(b.next(), "peer-left");
}

TEST_F(TwoNodes, CodesAreClaimedAgainWhenTheStoreComesBackEmpty) {
  Peer c{"C", "10.0.0.3"};
  one.connected(c);
  send(one, a, "create-room");
  send(one, c, "create-room");
  store.run();
  std::string code_a = a.next().substr(14, 6), code_c = c.next().substr(14, 6);
  store.codes.clear();                                  // restarted without its data
  store.codes.emplace(code_c, owner_value("N2", "X"));  // and another node took one code meanwhile
  // Each open code is claimed anew. For code_a the store has no entry, so the claim succeeds and a
  // hears nothing; code_c now belongs to X on N2, so the claim answers taken and c is told that
  // its code has expired.
  one.on_cluster_ready(now);
  store.run();
  EXPECT_EQ(store.codes[code_a], owner_value("N1", "A"));
  EXPECT_EQ(a.next(), "<nothing>");
  EXPECT_EQ(c.next(), std::string("error-message \"") + std::string(text::code_expired) + "\"");
  // The code a was first given still works, so a need not be told of the restart.
  send(two, b, "join-room", "\"" + code_a + "\"");
  store.run();
  EXPECT_EQ(a.next(), R"(peer-joined {"peerId":"B"})");
}

TEST_F(TwoNodes, PresenceAcrossNodesMatchesConnectsAndEndsWithTheNode) {
  const std::string tag(64, 'e');
  const std::string tags = R"({"tags":[")" + tag + R"("]})", tagged = R"({"tag":")" + tag + R"("})";
  const std::string on = R"(presence {"tag":")" + tag + R"(","online":true})";
  const std::string off = R"(presence {"tag":")" + tag + R"(","online":false})";
  send(one, a, "presence-announce", tags);
  store.run();
  // A lone holder of a tag has nobody to be online for, so nothing is sent until b announces the
  // same tag.
  EXPECT_TRUE(a.got.empty());
  send(two, b, "presence-announce", tags);
  store.run();
  EXPECT_EQ(a.next(), on);
  EXPECT_EQ(b.next(), on);
  EXPECT_EQ(c1.watched.count("N2"), 1u);

  send(two, b, "presence-connect", tagged);
  store.run();
  EXPECT_EQ(a.next(), "presence-request " + tagged);
  send(one, a, "presence-answer", R"({"tag":")" + tag + R"(","accept":true})");
  store.run();
  // The member that accepts takes the creator's place: it hears "peer-joined" and makes the offer,
  // while the asker gets the result.
  EXPECT_EQ(a.next(), R"(peer-joined {"peerId":"B"})");
  EXPECT_EQ(b.next(), R"(presence-result {"tag":")" + tag + R"(","accepted":true})");
  send(one, a, "offer", R"({"target":"B","offer":{"sdp":"x"}})");
  store.run();
  EXPECT_EQ(b.next(), R"(offer-received {"from":"A","offer":{"sdp":"x"}})");

  // One call ends both things b had with N1, first the pair and then the presence, and no watch on
  // N1 may remain from either.
  two.on_node_gone("N1");
  EXPECT_EQ(b.next(), "peer-left");
  EXPECT_EQ(b.next(), off);
  EXPECT_EQ(c2.watched.count("N1"), 0u);
}

TEST_F(TwoNodes, AnAcceptReachingAGoneAskerEndsTheAnswerersPair) {
  const std::string tag(64, 'f');
  const std::string tags = R"({"tags":[")" + tag + R"("]})";
  send(one, a, "presence-announce", tags);
  send(two, b, "presence-announce", tags);
  store.run();
  send(two, b, "presence-connect", R"({"tag":")" + tag + R"("})");
  store.run();
  // Drops the presence and request events read in the test above, so the next entry is the one
  // caused by accepting.
  a.got.clear();
  two.left(b);  // its parting is on the way as a accepts
  send(one, a, "presence-answer", R"({"tag":")" + tag + R"(","accept":true})");
  // Read before the run: node one has not heard of b's leaving yet, so it pairs a at once.
  EXPECT_EQ(a.next(), R"(peer-joined {"peerId":"B"})");
  store.run();
  EXPECT_EQ(a.next(), R"(presence {"tag":")" + tag + R"(","online":false})");
  EXPECT_EQ(a.next(), "peer-left");  // answered by the asker's node
  EXPECT_FALSE(a.room);
  // Neither the short-lived pair nor the ended presence may leave a watch on N2 behind.
  EXPECT_EQ(c1.watched.count("N2"), 0u);
}
