/*
 * Checks presence tags from the bottom up: reading an announcement, spending a minute's budget,
 * holding a tag in a local table, then the whole exchange through Pairing with fake members. In
 * the Pairing tests events go in through send(), and what a member hears is read back with next()
 * in the order it was sent, so a message left unread turns up in a later expectation. Time is a
 * value the tests pass in and move forward themselves; retries and timeouts happen when expire()
 * is called.
 */
#include "presence.hpp"

#include "fake_member.hpp"
#include "pairing.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

using namespace dropwave::signal::detail;
using dropwave::signal::Mode;

namespace {

const std::string t1(64, 'a'), t2(64, 'b'), t3(64, 'c');

std::string error(std::string_view text) { return "error-message \"" + std::string(text) + "\""; }

}  // namespace

TEST(PresenceTags, AnnouncementsAreCheckedWhole) {
  struct Case {
    std::string json;
    TagList want;
    // How many tags are left in the output once repeats are gone; 0 for a refused announcement,
    // whose valid tags are not kept either.
    std::size_t tags;
  };
  // Sixty-four entries but only sixteen different ones, as just the last digit changes. The list
  // is left open so that one case can close it and another add a 65th entry. That one is refused
  // with 17 different tags, so the limit counts entries before repeats are dropped.
  std::string tags64 = "[";
  for (int i = 0; i < 64; ++i) tags64 += (i ? ",\"" : "\"") + std::string(63, 'a') + "0123456789abcdef"[i % 16] + "\"";
  const std::vector<Case> cases = {
      {R"({"tags":[]})", TagList::ok, 0},
      {R"({"tags":[")" + t2 + R"(",")" + t1 + R"(",")" + t2 + R"("]})", TagList::ok, 2},  // repeats once
      {R"({"tags":)" + tags64 + "]}", TagList::ok, 16},
      {R"({"tags":)" + tags64 + R"(,")" + t3 + R"("]})", TagList::too_many, 0},
      {R"({"tags":[")" + std::string(64, 'A') + R"("]})", TagList::malformed, 0},  // lowercase only
      {R"({"tags":[")" + std::string(63, 'a') + R"("]})", TagList::malformed, 0},
      {R"({"tags":[")" + t1 + R"(",5]})", TagList::malformed, 0},
      {R"({"tags":")" + t1 + R"("})", TagList::malformed, 0},
      {R"([")" + t1 + R"("])", TagList::malformed, 0},
      {"null", TagList::malformed, 0},
  };
  for (const auto& c : cases) {
    auto v = boost::json::parse(c.json);
    std::vector<std::string> out;
    EXPECT_EQ(parse_tags(&v, out), c.want) << c.json;
    EXPECT_EQ(out.size(), c.tags) << c.json;
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
  }
  EXPECT_EQ(parse_tags(nullptr, *std::make_unique<std::vector<std::string>>()), TagList::malformed);
  EXPECT_EQ(tag_prefix(t1), "aaaaaa...");
}

TEST(PresenceTags, MinuteBudgetRefillsEvenly) {
  MinuteBudget budget(6);
  MinuteBudget::Clock::time_point now{};
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(budget.take(now));
  EXPECT_FALSE(budget.take(now));
  // Six a minute is one every ten seconds. The refused takes cost nothing: the 0.9 gathered by now
  // is still there a second later and grows to a whole one.
  EXPECT_FALSE(budget.take(now + std::chrono::seconds(9)));  // 0.9 back: not yet
  EXPECT_TRUE(budget.take(now + std::chrono::seconds(10)));
  EXPECT_FALSE(budget.take(now + std::chrono::seconds(10)));
  EXPECT_TRUE(budget.take(now + std::chrono::hours(1)));  // whole again, never more
}

TEST(PresenceTags, TableKeepsTwoHoldersATag) {
  LocalTagStore table;
  std::vector<TagStore::HoldAnswer> got;
  // Works only because the local table calls back before hold() returns; otherwise back() would
  // read an older answer or an empty vector.
  auto hold = [&](const std::string& tag, const Holder& h) {
    table.hold(tag, h, [&](TagStore::HoldAnswer a) { got.push_back(a); });
    return got.back();
  };
  Holder a{"n", "A"}, b{"n", "B"}, c{"m", "C"};
  using Kind = TagStore::HoldAnswer::Kind;
  auto first = hold(t1, a);
  EXPECT_EQ(first.kind, Kind::held);
  EXPECT_FALSE(first.other);
  EXPECT_EQ(hold(t1, b).other, a);
  EXPECT_EQ(hold(t1, a).other, b);  // held again: the same
  EXPECT_EQ(hold(t1, c).kind, Kind::full);
  EXPECT_FALSE(hold(t2, c).other);  // other tags are other tables
  table.drop(t1, a);
  EXPECT_EQ(hold(t1, c).other, b);
  table.drop(t1, b);
  table.drop(t1, c);
  table.drop(t2, c);
  table.drop(t2, c);
  EXPECT_EQ(table.size(), 0u);
}

namespace {

struct PresenceTest : ::testing::Test {
  // Each test gets a fresh fixture, so neither time nor spent budgets carry over from one to the
  // next.
  Pairing::Clock::time_point now{};
  Pairing pairing{Mode::public_rooms, 3, [](std::uint32_t) { return 42; }, [](const std::string&) {}};
  FakeMember a{"A", "10.0.0.1"}, b{"B", "10.0.0.2"}, c{"C", "10.0.0.3"};

  void SetUp() override {
    for (auto* m : {&a, &b, &c}) pairing.connected(*m);
  }
  void send(FakeMember& m, std::string_view event, const std::string& json) {
    auto v = boost::json::parse(json);
    pairing.event(m, event, &v, now);
  }
  // A member's list replaces the one it sent before: a tag missing from the new list is given up.
  void announce(FakeMember& m, std::vector<std::string> tags) {
    std::string json = R"({"tags":[)";
    for (std::size_t i = 0; i < tags.size(); ++i) json += (i ? ",\"" : "\"") + tags[i] + "\"";
    send(m, "presence-announce", json + "]}");
  }
  static std::string online(const std::string& tag, bool on) {
    return R"(presence {"tag":")" + tag + R"(","online":)" + (on ? "true" : "false") + "}";
  }
  static std::string refused(const std::string& tag, std::string_view reason, std::string_view message) {
    return R"(presence-result {"tag":")" + tag + R"(","accepted":false,"reason":")" + std::string(reason) +
           R"(","message":")" + std::string(message) + R"("})";
  }
  std::string tagged(const std::string& tag) { return R"({"tag":")" + tag + R"("})"; }
  // Leaves A's request to B open, so that each test decides how it ends. The online messages are
  // cleared first, or b.next() would return one of them instead of the request.
  void connect_both() {
    announce(a, {t1});
    announce(b, {t1});
    a.got.clear();
    b.got.clear();
    send(a, "presence-connect", tagged(t1));
    EXPECT_EQ(b.next(), "presence-request " + tagged(t1));
  }
};

}  // namespace

TEST_F(PresenceTest, TwoHoldersSeeEachOtherAndAThirdWaitsItsTurn) {
  announce(a, {t1, t2});
  EXPECT_TRUE(a.got.empty());  // alone: nothing
  announce(b, {t1});
  EXPECT_EQ(b.next(), online(t1, true));
  EXPECT_EQ(a.next(), online(t1, true));
  announce(c, {t1});  // a third holder hears nothing while both stay
  EXPECT_TRUE(c.got.empty());
  EXPECT_TRUE(a.got.empty());

  announce(a, {t2});  // drops t1
  EXPECT_EQ(b.next(), online(t1, false));
  EXPECT_EQ(a.next(), online(t1, false));
  now += presence_retry;
  pairing.expire(now);  // the third tries again and takes the place
  EXPECT_EQ(c.next(), online(t1, true));
  EXPECT_EQ(b.next(), online(t1, true));

  // C took A's place under t1, so its leaving concerns B alone. What remains is A with t2 and B
  // with t1.
  pairing.left(c);
  EXPECT_EQ(b.next(), online(t1, false));
  EXPECT_TRUE(a.got.empty());
  EXPECT_EQ(pairing.presence_tags(), 2u);
}

TEST_F(PresenceTest, AcceptMakesARoomAsAJoinedCodeDoes) {
  connect_both();
  send(b, "presence-answer", R"({"tag":")" + t1 + R"(","accept":true})");
  // The asker gets the result and the accepter gets peer-joined, which puts B in the place of a
  // room's creator.
  EXPECT_EQ(a.next(), R"(presence-result {"tag":")" + t1 + R"(","accepted":true})");
  EXPECT_EQ(b.next(), R"(peer-joined {"peerId":"A"})");
  send(b, "offer", R"({"target":"A","offer":{"sdp":"x"}})");
  EXPECT_EQ(a.next(), R"(offer-received {"from":"B","offer":{"sdp":"x"}})");
  send(a, "create-room", "null");
  EXPECT_EQ(a.next(), error(text::already_in_session));
  // A member in a session asks for no other.
  send(a, "presence-connect", tagged(t1));
  EXPECT_EQ(a.next(), error(text::already_in_session));
  pairing.left(a);
  EXPECT_EQ(b.next(), online(t1, false));
  EXPECT_EQ(b.next(), "peer-left");
}

TEST_F(PresenceTest, DeclineTimeoutAndTagsHeldAloneAnswerAlike) {
  connect_both();
  send(a, "presence-connect", tagged(t1));  // one at a time
  EXPECT_EQ(a.next(), error(text::already_in_session));
  send(b, "presence-answer", R"({"tag":")" + t1 + R"(","accept":false})");
  EXPECT_EQ(a.next(), refused(t1, "declined", text::join_declined));
  send(b, "presence-answer", R"({"tag":")" + t1 + R"(","accept":true})");  // nothing asked any more
  EXPECT_TRUE(b.got.empty());
  EXPECT_FALSE(a.partner);

  send(a, "presence-connect", tagged(t1));
  EXPECT_EQ(b.next(), "presence-request " + tagged(t1));
  now += presence_answer_time;
  pairing.expire(now);
  EXPECT_EQ(a.next(), refused(t1, "timeout", text::join_unanswered));
  EXPECT_EQ(b.next(), "presence-cancel " + tagged(t1));

  // Held by this side only, by nobody, or not by the asker: the same answer.
  announce(c, {t3});
  // A holds neither tag: t3 has C as its one holder and t2 has none. The answers match, so the
  // asker cannot tell whether somebody holds the tag.
  for (const auto& tag : {t3, t2}) {
    send(a, "presence-connect", tagged(tag));
    EXPECT_EQ(a.next(), refused(tag, "offline", text::presence_offline));
  }
  send(c, "presence-connect", tagged(t1));
  EXPECT_EQ(c.next(), refused(t1, "offline", text::presence_offline));
  EXPECT_TRUE(b.got.empty());
  // Six a minute: what is left of them goes, then the limit answers.
  int answered = 0;
  // The two offline answers above and four more here make six at one moment. The fifth pass uses
  // up the limit's message as it breaks out, so the limit is asked for once more below. The bound
  // of 7 ends the loop if no limit ever answers.
  while (answered < 7) {
    send(a, "presence-connect", tagged(t2));
    if (a.next() != refused(t2, "offline", text::presence_offline)) break;
    ++answered;
  }
  EXPECT_EQ(answered, 4);
  send(a, "presence-connect", tagged(t2));
  EXPECT_EQ(a.next(), error(text::presence_connects_too_often));
}

TEST_F(PresenceTest, AnnouncementLimits) {
  std::string too_many = R"({"tags":[)";
  // i / 16 and i % 16 make the last two digits, 00 to 40, so these 65 tags all differ.
  for (int i = 0; i < 65; ++i)
    too_many +=
        (i ? ",\"" : "\"") + std::string(62, 'a') + "0123456789abcdef"[i / 16] + "0123456789abcdef"[i % 16] + "\"";
  send(a, "presence-announce", too_many + "]}");
  EXPECT_EQ(a.next(), error(text::presence_tags_too_many));
  send(a, "presence-announce", R"({"tags":["x"]})");
  EXPECT_EQ(a.next(), error(text::presence_tags_invalid));
  // The two refused announcements counted as well: with these eight that makes ten.
  for (int i = 0; i < 8; ++i) announce(a, {});
  EXPECT_TRUE(a.got.empty());
  announce(a, {t1});  // the eleventh this minute
  EXPECT_EQ(a.next(), error(text::presence_too_often));
  EXPECT_EQ(pairing.presence_tags(), 0u);
  // Ten a minute gives one back every six seconds.
  now += std::chrono::seconds(6);
  announce(a, {t1});
  EXPECT_EQ(pairing.presence_tags(), 1u);
}
