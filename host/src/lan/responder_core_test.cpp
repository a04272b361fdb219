#include "lan/responder_core.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace dropwave::lan {
namespace {

using namespace std::chrono_literals;
using Clock = ResponderCore::Clock;

constexpr std::uint32_t kDesk = 0x0A000005;      // 10.0.0.5, ours on link 2
constexpr std::uint32_t kDeskWifi = 0xC0A80107;  // 192.168.1.7, ours on link 3
constexpr std::uint32_t kOther = 0x0A000009;     // 10.0.0.9, another host on link 2
const Endpoint kPeer{kOther, kMdnsPort};
const Arrival kOnLink2{2, false};

const dns::Name kType = dns::name_from_text(kServiceType);
const dns::Name kInstance = dns::name_from_text(std::string("Desk.") + kServiceType);
const dns::Name kHost = dns::name_from_text("Desk.local.");

int ms(Clock::duration d) { return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

// The core's world: a manual clock whose timers run in order as it is
// advanced, two links, and every datagram kept, parsed back, as it was sent.
class FakeWorld : public ResponderCore::World {
 public:
  struct Sent {
    Clock::duration at;  // since the start
    std::uint32_t link = 0;
    std::optional<Endpoint> to;  // set for unicast
    dns::Message message;
  };

  Clock::time_point now() override { return now_; }
  void after(Clock::duration delay, std::function<void()> fn) override {
    timers_.push_back(Timer{now_ + delay, next_++, std::move(fn)});
  }
  const std::vector<Interface>& links() override { return links_list; }
  bool send_multicast(const DatagramBuilder& build) override {
    for (const auto& link : links_list) keep(build(link), link.if_index, std::nullopt);
    return !links_list.empty();
  }
  void send_to(const DatagramBuilder& build, const Endpoint& to) override {
    auto link = std::find_if(links_list.begin(), links_list.end(), [&](const Interface& l) {
      return (l.addresses[0] & 0xFFFFFF00) == (to.address & 0xFFFFFF00);
    });
    keep(build(link != links_list.end() ? *link : Interface{}), link != links_list.end() ? link->if_index : 0, to);
  }
  int random(int low, int) override { return low; }

  // Runs the next timer, moving the clock to it; false when none is left.
  bool step(Clock::time_point limit = Clock::time_point::max()) {
    auto next = std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
      return std::tie(a.at, a.order) < std::tie(b.at, b.order);
    });
    if (next == timers_.end() || next->at > limit) return false;
    Timer t = std::move(*next);
    timers_.erase(next);
    now_ = std::max(now_, t.at);
    t.fn();
    return true;
  }
  void advance(Clock::duration d) {
    const auto end = now_ + d;
    while (step(end)) {}
    now_ = end;
  }
  Clock::duration elapsed() const { return now_ - start_; }

  // Multicast times (ms since the start) of responses on link 2 that answer with `type`.
  std::vector<int> multicasts_of(std::uint16_t type) const {
    std::vector<int> out;
    for (const auto& s : sent)
      if (s.link == 2 && !s.to && s.message.is_response() &&
          std::any_of(s.message.answers.begin(), s.message.answers.end(),
                      [&](const dns::Record& r) { return r.type == type; }))
        out.push_back(ms(s.at));
    return out;
  }
  int unicasts() const {
    return static_cast<int>(std::count_if(sent.begin(), sent.end(), [](const Sent& s) { return s.to.has_value(); }));
  }

  std::vector<Interface> links_list = {Interface{2, {kDesk}, {0xFFFFFF00}, false},
                                       Interface{3, {kDeskWifi}, {0xFFFFFF00}, false}};
  std::vector<Sent> sent;

 private:
  struct Timer {
    Clock::time_point at;
    std::uint64_t order;
    std::function<void()> fn;
  };
  void keep(const std::vector<std::uint8_t>& bytes, std::uint32_t link, std::optional<Endpoint> to) {
    auto m = dns::parse(bytes);
    ASSERT_TRUE(m) << "unparsable datagram";
    sent.push_back(Sent{elapsed(), link, to, std::move(*m)});
  }

  const Clock::time_point start_ = Clock::time_point{} + 1h;  // "never" lies far behind
  Clock::time_point now_ = start_;
  std::vector<Timer> timers_;
  std::uint64_t next_ = 0;
};

dns::Record srv(const dns::Name& instance, std::uint16_t port, const dns::Name& host = kHost) {
  return dns::Record{instance, dns::kTypeSrv, dns::kClassIn, true, 120, dns::SrvData{0, 0, port, host}};
}
dns::Record txt() {
  return dns::Record{kInstance, dns::kTypeTxt, dns::kClassIn, true, 4500, dns::TxtData{{"name=Desk"}}};
}
dns::Record a(std::uint32_t address, std::uint32_t ttl = 120) {
  return dns::Record{kHost, dns::kTypeA, dns::kClassIn, true, ttl, dns::AData{address}};
}
dns::Record ptr(const dns::Name& instance, std::uint32_t ttl) {
  return dns::Record{kType, dns::kTypePtr, dns::kClassIn, false, ttl, dns::PtrData{instance}};
}

dns::Message query(const dns::Name& name, std::uint16_t type, bool qu = false, std::vector<dns::Record> known = {}) {
  dns::Message m;
  m.questions.push_back(dns::Question{name, type, dns::kClassIn, qu});
  m.answers = std::move(known);
  return m;
}
dns::Message probe(std::vector<dns::Record> proposed) {
  dns::Message m = query(kInstance, dns::kTypeAny, true);
  m.authorities = std::move(proposed);
  return m;
}
dns::Message response(std::vector<dns::Record> records) {
  dns::Message m;
  m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  m.answers = std::move(records);
  return m;
}

std::string type_name(std::uint16_t type) {
  switch (type) {
    case dns::kTypeA:
      return "A";
    case dns::kTypePtr:
      return "PTR";
    case dns::kTypeSrv:
      return "SRV";
    case dns::kTypeTxt:
      return "TXT";
    default:
      return std::to_string(type);
  }
}
// "PTR PTR SRV TXT A": the types of a section, in order.
std::string types(const std::vector<dns::Record>& records) {
  std::string out;
  for (const auto& r : records) out += (out.empty() ? "" : " ") + type_name(r.type);
  return out;
}

std::string event_text(const RegistrationEvent& e) {
  const char* kind = e.kind == RegistrationEvent::Kind::announced ? "announced"
                     : e.kind == RegistrationEvent::Kind::renamed ? "renamed"
                                                                  : "refused";
  return std::string(kind) + " " + e.instance_name + "|" + e.host_name + (e.detail.empty() ? "" : "|" + e.detail);
}

// A core, its world and what it reported.
struct Rig {
  void add_desk() {
    core.add(make_service_description("Desk", "10.0.0.5"), [this](const std::string& v) { verdicts.push_back(v); });
  }
  // Registered, probed and announced twice; the last announcement a second
  // and more behind.
  void announce_desk() {
    add_desk();
    world.advance(3s);
    ASSERT_EQ(events, (std::vector<std::string>{"announced Desk|Desk.local."}));
    world.sent.clear();
    events.clear();
  }
  void from_peer(const dns::Message& m, const Endpoint& from = kPeer, const Arrival& arrival = kOnLink2) {
    core.on_message(m, from, arrival);
  }

  FakeWorld world;
  std::vector<std::string> events;
  std::vector<std::string> verdicts;
  ResponderCore core{world, [this](const RegistrationEvent& e) { events.push_back(event_text(e)); }};
};

class ResponderCoreTest : public ::testing::Test, protected Rig {};

TEST_F(ResponderCoreTest, ProbesThreeTimesThenAnnouncesTwiceWithEachLinksAddress) {
  add_desk();
  world.advance(700ms);
  EXPECT_TRUE(verdicts.empty());
  world.advance(3s);
  EXPECT_EQ(verdicts, (std::vector<std::string>{""}));
  EXPECT_EQ(events, (std::vector<std::string>{"announced Desk|Desk.local."}));

  std::vector<int> probes, announcements;
  for (const auto& s : world.sent) {
    if (s.link == 2) (s.message.is_response() ? announcements : probes).push_back(ms(s.at));
    const std::uint32_t mine = s.link == 2 ? kDesk : kDeskWifi;
    const auto& m = s.message;
    if (m.is_response()) {
      EXPECT_EQ(types(m.answers), "PTR PTR SRV TXT A");
      EXPECT_FALSE(m.answers[0].cache_flush);  // shared
      EXPECT_TRUE(m.answers[2].cache_flush);   // unique
      EXPECT_EQ(std::get<dns::AData>(m.answers[4].data).address, mine) << "link " << s.link;
    } else {
      ASSERT_EQ(m.questions.size(), 2u);
      for (const auto& q : m.questions) EXPECT_TRUE(q.type == dns::kTypeAny && q.unicast_response);
      EXPECT_TRUE(dns::names_equal(m.questions[0].name, kInstance));
      EXPECT_TRUE(dns::names_equal(m.questions[1].name, kHost));
      EXPECT_EQ(types(m.authorities), "SRV TXT A");
      EXPECT_EQ(std::get<dns::AData>(m.authorities[2].data).address, mine) << "link " << s.link;
    }
  }
  EXPECT_EQ(probes, (std::vector<int>{0, 250, 500}));
  EXPECT_EQ(announcements, (std::vector<int>{750, 1750}));
}

// Another host probes for our names while we probe: the later record set,
// compared as ours went out on the link the probe came in on, wins; the
// loser waits a second and starts over.
TEST_F(ResponderCoreTest, SimultaneousProbesTieBreak) {
  struct Case {
    const char* name;
    std::vector<dns::Record> theirs;
    std::uint32_t link;
    bool we_lose;
  };
  const Case cases[] = {
      {"their SRV sorts later", {srv(kInstance, 65535), txt()}, 2, true},
      {"their SRV sorts earlier", {srv(kInstance, 1), txt()}, 2, false},
      {"their address sorts later on this link", {a(kOther)}, 2, true},
      {"ours on the link it came in on sorts later", {a(kOther)}, 3, false},
      {"our own probe from the other link", {a(kDeskWifi)}, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.add_desk();
    rig.world.advance(100ms);
    rig.from_peer(probe(c.theirs), kPeer, Arrival{c.link, false});
    rig.world.advance(3s);
    const auto announced = rig.world.multicasts_of(dns::kTypeSrv);
    ASSERT_FALSE(announced.empty());
    EXPECT_EQ(announced.front(), c.we_lose ? 100 + 1000 + 750 : 750);
  }
}

// A response with our names and other data while we probe: the name in
// conflict takes the next number, and the new names are probed afresh.
TEST_F(ResponderCoreTest, ConflictWhileProbingRenames) {
  struct Case {
    const char* name;
    std::vector<dns::Record> theirs;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"instance",
       {srv(kInstance, 4000)},
       {"renamed Desk (2)|Desk.local.|instance name in use", "announced Desk (2)|Desk.local."}},
      {"host", {a(kOther)}, {"renamed Desk|Desk-2.local.|host name in use", "announced Desk|Desk-2.local."}},
      {"both",
       {a(kOther), srv(kInstance, 4000)},
       {"renamed Desk (2)|Desk-2.local.|instance name in use; host name in use", "announced Desk (2)|Desk-2.local."}},
      {"our address on another link", {a(kDeskWifi)}, {"announced Desk|Desk.local."}},
      {"same records", {srv(kInstance, 3004), txt()}, {"announced Desk|Desk.local."}},
      {"shared record",
       {ptr(dns::name_from_text(std::string("Else.") + kServiceType), 4500)},
       {"announced Desk|Desk.local."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.add_desk();
    rig.world.advance(100ms);
    rig.from_peer(response(c.theirs));
    rig.world.advance(3s);
    EXPECT_EQ(rig.events, c.events);
    // The announcement carries the names the event gives.
    const auto& last = rig.world.sent.back().message;
    ASSERT_TRUE(last.is_response());
    const std::string& announced = c.events.back();
    const auto bar = announced.find('|');
    EXPECT_EQ(dns::name_to_text(last.answers[2].name), announced.substr(10, bar - 10) + "." + kServiceType);
    EXPECT_EQ(dns::name_to_text(std::get<dns::SrvData>(last.answers[2].data).target), announced.substr(bar + 1));
  }
}

TEST_F(ResponderCoreTest, ChallengedAfterAnnouncingProbesAgainUnderTheSameNames) {
  announce_desk();
  from_peer(response({srv(kInstance, 4000)}));
  world.advance(3s);
  EXPECT_TRUE(events.empty());  // neither renamed nor announced anew
  std::vector<int> probes;
  for (const auto& s : world.sent)
    if (s.link == 2 && !s.message.is_response()) {
      probes.push_back(ms(s.at) - 3000);
      EXPECT_TRUE(dns::names_equal(s.message.questions[0].name, kInstance));
    }
  EXPECT_EQ(probes, (std::vector<int>{0, 250, 500}));
  EXPECT_EQ(world.multicasts_of(dns::kTypeSrv), (std::vector<int>{3750, 4750}));
}

// Every probe meets a conflict: after 15 within ten seconds the next probe
// waits five seconds, and the hundredth name is given up on.
TEST_F(ResponderCoreTest, RepeatedConflictsSlowDownAndFinallyRefuse) {
  add_desk();
  std::vector<int> waits;  // from each conflict to the next probe
  for (int i = 0; i < 200 && verdicts.empty(); ++i) {
    world.sent.clear();
    const auto conflict_at = world.elapsed();
    while (world.sent.empty() && world.step()) {}
    if (world.sent.empty()) break;
    if (i > 0) waits.push_back(ms(world.sent.front().at - conflict_at));
    const auto& m = world.sent.front().message;
    ASSERT_FALSE(m.is_response());
    from_peer(response({srv(m.questions[0].name, 4000)}));
  }
  ASSERT_GE(waits.size(), 16u);
  EXPECT_EQ(std::count(waits.begin(), waits.begin() + 14, 0), 14);
  EXPECT_EQ(waits[14], 5000);
  EXPECT_EQ(verdicts, (std::vector<std::string>{"too many name conflicts"}));
  EXPECT_EQ(events.size(), 100u);
  EXPECT_EQ(events[events.size() - 2], "renamed Desk (100)|Desk.local.|instance name in use");
  EXPECT_EQ(events.back(), "refused Desk (100)|Desk.local.|too many name conflicts");
  world.sent.clear();
  world.advance(10s);
  EXPECT_TRUE(world.sent.empty());
}

// What a PTR question with known answers gets: the records the querier
// lacks or holds with under half their lifetime left.
TEST_F(ResponderCoreTest, KnownAnswersAreLeftOut) {
  struct Case {
    const char* name;
    std::vector<dns::Record> known;
    std::string answers, additionals;  // "" when nothing is sent
  };
  const Case cases[] = {
      {"nothing known", {}, "PTR", "SRV TXT A"},
      {"PTR known with its full lifetime", {ptr(kInstance, 4500)}, "", ""},
      {"PTR known with half its lifetime", {ptr(kInstance, 2250)}, "", ""},
      {"PTR known with under half", {ptr(kInstance, 2249)}, "PTR", "SRV TXT A"},
      {"another instance's PTR",
       {ptr(dns::name_from_text(std::string("Else.") + kServiceType), 4500)},
       "PTR",
       "SRV TXT A"},
      {"SRV and A known", {srv(kInstance, 3004), a(kDesk)}, "PTR", "TXT"},
      {"an old A known", {a(kDesk, 59)}, "PTR", "SRV TXT A"},
  };
  announce_desk();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.advance(2s);  // past the once-a-second limit
    world.sent.clear();
    from_peer(query(kType, dns::kTypePtr, false, c.known));
    world.advance(200ms);
    if (c.answers.empty()) {
      EXPECT_TRUE(world.sent.empty());
      continue;
    }
    ASSERT_EQ(world.sent.size(), 2u);  // one on each link
    EXPECT_EQ(types(world.sent[0].message.answers), c.answers);
    EXPECT_EQ(types(world.sent[0].message.additionals), c.additionals);
  }
}

// A truncated query's known answers come in the next packets from the same
// sender; the answer waits for them.
TEST_F(ResponderCoreTest, TruncatedQueryWaitsForItsKnownAnswers) {
  announce_desk();
  dns::Message first = query(kType, dns::kTypePtr);
  first.flags = dns::kFlagTruncated;
  dns::Message rest;
  rest.answers.push_back(ptr(kInstance, 4500));

  from_peer(first);
  world.advance(100ms);
  from_peer(rest, Endpoint{kOther + 1, kMdnsPort});  // another sender's: no part of it
  from_peer(rest);
  world.advance(2s);
  EXPECT_TRUE(world.multicasts_of(dns::kTypePtr).empty());

  // Nothing more comes: answered once the wait is over.
  world.sent.clear();
  const int asked = ms(world.elapsed());
  from_peer(first);
  world.advance(2s);
  EXPECT_EQ(world.multicasts_of(dns::kTypePtr), (std::vector<int>{asked + 400 + 20}));
}

// Two messages a short gap apart; when the record is multicast, and how
// many replies go to the sender alone.
TEST_F(ResponderCoreTest, RateLimits) {
  const dns::Message goodbye = response({ptr(kInstance, 0)});
  const Endpoint legacy{kOther, 40000};
  struct Case {
    const char* name;
    dns::Message message;
    Clock::duration gap;
    std::uint16_t type;
    std::vector<int> multicast_at;  // ms after the first
    int unicasts;
    Endpoint from = kPeer;
    bool unicast_arrival = false;
  };
  const Case cases[] = {
      {"shared answer once a second", query(kType, dns::kTypePtr), 500ms, dns::kTypePtr, {20}, 0},
      {"shared answer again after a second", query(kType, dns::kTypePtr), 1100ms, dns::kTypePtr, {20, 1120}, 0},
      {"unique answer at once, once a second", query(kInstance, dns::kTypeSrv), 500ms, dns::kTypeSrv, {0}, 0},
      {"probe defence once a quarter second", probe({srv(kInstance, 1)}), 100ms, dns::kTypeSrv, {0}, 2},
      {"probe defence again after a quarter", probe({srv(kInstance, 1)}), 300ms, dns::kTypeSrv, {0, 300}, 2},
      {"QU soon after a multicast: unicast", query(kInstance, dns::kTypeSrv, true), 500ms, dns::kTypeSrv, {}, 2},
      {"legacy querier: unicast only", query(kType, dns::kTypePtr), 100ms, dns::kTypePtr, {}, 2, legacy},
      {"goodbyes answered once a second", goodbye, 300ms, dns::kTypePtr, {20, 1020}, 0},
      {"goodbye sent to us alone", goodbye, 300ms, dns::kTypePtr, {}, 0, kPeer, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.announce_desk();
    const Arrival arrival{2, c.unicast_arrival};
    rig.from_peer(c.message, c.from, arrival);
    rig.world.advance(c.gap);
    rig.from_peer(c.message, c.from, arrival);
    rig.world.advance(3s);
    std::vector<int> at = rig.world.multicasts_of(c.type);
    for (int& t : at) t -= 3000;
    EXPECT_EQ(at, c.multicast_at);
    EXPECT_EQ(rig.world.unicasts(), c.unicasts);
  }
}

TEST_F(ResponderCoreTest, LegacyQueryGetsAPlainDnsAnswer) {
  announce_desk();
  dns::Message q = query(kType, dns::kTypePtr);
  q.id = 0xBEEF;
  from_peer(q, Endpoint{0xC0A80120, 40000});  // a querier on link 3
  ASSERT_EQ(world.sent.size(), 1u);
  const auto& reply = world.sent[0];
  EXPECT_EQ(reply.to, (Endpoint{0xC0A80120, 40000}));
  EXPECT_EQ(reply.message.id, 0xBEEF);
  EXPECT_EQ(reply.message.questions.size(), 1u);
  EXPECT_EQ(types(reply.message.answers) + " / " + types(reply.message.additionals), "PTR / SRV TXT A");
  for (const auto* section : {&reply.message.answers, &reply.message.additionals})
    for (const auto& r : *section) {
      EXPECT_LE(r.ttl, 10u);
      EXPECT_FALSE(r.cache_flush);
    }
  EXPECT_EQ(std::get<dns::AData>(reply.message.additionals[2].data).address, kDeskWifi);
}

TEST_F(ResponderCoreTest, WithdrawSaysGoodbyeTwiceForWhatWasAnnounced) {
  announce_desk();
  core.withdraw_all();
  world.advance(1s);
  ASSERT_EQ(world.sent.size(), 4u);  // two links, twice
  for (const auto& s : world.sent) {
    EXPECT_EQ(types(s.message.answers), "PTR PTR SRV TXT A");
    for (const auto& r : s.message.answers) {
      EXPECT_EQ(r.ttl, 0u);
      EXPECT_FALSE(r.cache_flush);  // a co-owner's identical records stay
    }
    EXPECT_EQ(std::get<dns::AData>(s.message.answers[4].data).address, s.link == 2 ? kDesk : kDeskWifi);
  }
  EXPECT_EQ(ms(world.sent[2].at - world.sent[0].at), 250);
  // Gone: no answers any more.
  world.sent.clear();
  from_peer(query(kType, dns::kTypePtr));
  world.advance(1s);
  EXPECT_TRUE(world.sent.empty());

  // Still probing: nothing was on the wire, nothing owed, and no verdict.
  verdicts.clear();
  add_desk();
  world.advance(300ms);
  world.sent.clear();
  core.withdraw_all();
  world.advance(3s);
  EXPECT_TRUE(world.sent.empty());
  EXPECT_TRUE(verdicts.empty());
}

TEST_F(ResponderCoreTest, AddressesThatWentAwayGetGoodbyesOnceALinkCarriesThem) {
  announce_desk();
  // Link 3 goes: its address gets a goodbye on what is left, twice.
  world.links_list.pop_back();
  core.on_interfaces_changed(InterfaceChange{false, {kDeskWifi}});
  world.advance(1s);
  ASSERT_EQ(world.sent.size(), 2u);
  for (const auto& s : world.sent) EXPECT_EQ(types(s.message.answers), "A");
  EXPECT_EQ(world.sent[0].message.answers[0].ttl, 0u);
  EXPECT_EQ(std::get<dns::AData>(world.sent[0].message.answers[0].data).address, kDeskWifi);

  // The link loses its address, then gets another (a DHCP renewal seen in
  // two looks): the old address is owed a goodbye while no link is up, and
  // gets it once the link is back, before fresh probes.
  world.sent.clear();
  world.links_list.clear();
  core.on_interfaces_changed(InterfaceChange{false, {kDesk}});
  world.advance(1s);
  world.links_list.push_back(Interface{2, {0x0A00004D}, {0xFFFFFF00}, false});
  core.on_interfaces_changed(InterfaceChange{true, {}});
  world.advance(100ms);
  ASSERT_GE(world.sent.size(), 2u);
  const auto& bye = world.sent[0].message;
  ASSERT_EQ(types(bye.answers), "A");
  EXPECT_EQ(std::get<dns::AData>(bye.answers[0].data).address, kDesk);
  EXPECT_EQ(bye.answers[0].ttl, 0u);
  EXPECT_FALSE(world.sent[1].message.is_response());  // probing again
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace dropwave::lan
