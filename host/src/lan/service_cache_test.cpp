/*
 * Exercises the record cache with hand-built responses and times counted from a t0, so nothing
 * here sleeps. response() supplies the four records that make an instance complete, and flood()
 * supplies many lone PTRs from chosen senders. The tests then move time forward through the
 * arguments of expire, due_questions and known_answers, and compare what the cache reports. Where
 * a loss by time is expected, expire comes before changes.
 */
#include "lan/service_cache.hpp"

#include <gtest/gtest.h>

namespace dropwave::lan {
namespace {

using namespace std::chrono_literals;
using Clock = ServiceCache::Clock;

const dns::Name kType = {"_t", "_tcp", "local"};

dns::Name instance(const std::string& label) { return {label, "_t", "_tcp", "local"}; }

// A ttl_scale of 0 turns all four records into goodbyes. An empty txt_name puts the label itself
// into the TXT.
dns::Message response(const std::string& label, const std::string& host, std::uint16_t port, std::uint32_t address,
                      std::uint32_t ttl_scale = 1, const std::string& txt_name = "") {
  dns::Message m;
  m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  const dns::Name h = {host, "local"};
  // Addresses first: the cache must not depend on the section order.
  m.additionals.push_back(dns::Record{h, dns::kTypeA, dns::kClassIn, true, 120 * ttl_scale, dns::AData{address}});
  // All instances share the PTR's name, so its flush flag stays off; set, one device's response
  // would age out the PTRs other devices sent more than a second earlier.
  m.answers.push_back(
      dns::Record{kType, dns::kTypePtr, dns::kClassIn, false, 4500 * ttl_scale, dns::PtrData{instance(label)}});
  m.additionals.push_back(
      dns::Record{instance(label), dns::kTypeSrv, dns::kClassIn, true, 120 * ttl_scale, dns::SrvData{0, 0, port, h}});
  m.additionals.push_back(dns::Record{instance(label), dns::kTypeTxt, dns::kClassIn, true, 4500 * ttl_scale,
                                      dns::TxtData{{"name=" + (txt_name.empty() ? label : txt_name)}}});
  return m;
}

TEST(ServiceCache, ResolvesOnceAndReportsChanges) {
  ServiceCache cache(kType);
  const auto t0 = Clock::now();
  cache.add_response(response("Office PC", "Office-PC", 3004, 0x0A000005), t0);
  auto c = cache.changes();
  ASSERT_EQ(c.found.size(), 1u);
  EXPECT_EQ(c.found[0], (FoundService{"Office PC", "Office PC", "10.0.0.5", 3004}));
  // The same announcement again: nothing new to report.
  cache.add_response(response("Office PC", "Office-PC", 3004, 0x0A000005), t0 + 1s);
  EXPECT_TRUE(cache.changes().found.empty());
  // A new port replaces the old SRV: reported again, not lost.
  cache.add_response(response("Office PC", "Office-PC", 3005, 0x0A000005), t0 + 3s);
  // The old SRV was last received at t0 + 1s, so at 2 s old it is flushed and due to go at t0 +
  // 4s. Both SRVs are cached here, and the newer one supplies the port.
  c = cache.changes();
  ASSERT_EQ(c.found.size(), 1u);
  EXPECT_EQ(c.found[0].port, 3005);
  EXPECT_TRUE(c.lost.empty());
  cache.expire(t0 + 5s);  // the flushed SRV has gone by now
  EXPECT_TRUE(cache.changes().found.empty());
}

// Forged instances, one PTR each, from one sender or spread over many.
void flood(ServiceCache& cache, Clock::time_point t, int count, std::uint32_t first_source, int sources) {
  // One millisecond between arrivals gives every forged entry its own age, so which one is oldest
  // is never a tie.
  for (int i = 0; i < count; ++i) {
    dns::Message m;
    m.flags = dns::kFlagResponse;
    m.answers.push_back(dns::Record{kType, dns::kTypePtr, dns::kClassIn, false, 4500,
                                    dns::PtrData{instance("forged-" + std::to_string(i))}});
    cache.add_response(m, t + std::chrono::milliseconds(i), first_source + static_cast<std::uint32_t>(i % sources));
  }
}

TEST(ServiceCache, FloodsEvictTheirOwnOldestEntries) {
  // The two cases reach different limits. One sender is held at 256 entries, far from a full
  // cache; eight senders fill all 1024 with about 128 each, so the sender holding the most must
  // give way.
  for (int sources : {1, 8}) {
    ServiceCache cache(kType);
    const auto t0 = Clock::now();
    cache.add_response(response("Early", "early", 3004, 0x0A000005), t0, 0x0A000005);
    flood(cache, t0 + 1s, 3000, 0x0A000100, sources);
    EXPECT_LE(cache.size(), ServiceCache::kMaxEntries);
    // A device that arrives after the flood finds room, and the one before it stays.
    cache.add_response(response("Late", "late", 3004, 0x0A000006), t0 + 10s, 0x0A000006);
    std::vector<std::string> found;
    for (const auto& s : cache.changes().found) found.push_back(s.instance);
    // The order is fixed because found follows the sorted lower-case keys, "early" before "late".
    EXPECT_EQ(found, (std::vector<std::string>{"Early", "Late"})) << sources << " forging sources";
  }
}

// The label and the displayed name are separate: instance keeps the label, while the TXT value is
// taken over byte for byte, UTF-8 included.
TEST(ServiceCache, NameComesFromTxt) {
  ServiceCache cache(kType);
  cache.add_response(response("inst", "h", 3004, 0x0A000005, 1, "Zo\xC3\xAB's laptop"), Clock::now());
  auto c = cache.changes();
  ASSERT_EQ(c.found.size(), 1u);
  EXPECT_EQ(c.found[0].instance, "inst");
  EXPECT_EQ(c.found[0].name, "Zo\xC3\xAB's laptop");
}

TEST(ServiceCache, GoodbyeDropsAfterOneSecond) {
  ServiceCache cache(kType);
  const auto t0 = Clock::now();
  cache.add_response(response("A", "a", 3004, 0x0A000005), t0);
  cache.changes();
  auto bye = response("A", "a", 3004, 0x0A000005, 0);
  for (auto* s : {&bye.answers, &bye.additionals})
    for (auto& r : *s) r.cache_flush = false;
  // The goodbye cuts every remaining lifetime to t0 + 11s, from t0 + 120s for the SRV and A and
  // from t0 + 4500s for the PTR and TXT.
  cache.add_response(bye, t0 + 10s);
  cache.expire(t0 + 10s + 900ms);
  EXPECT_TRUE(cache.changes().lost.empty());
  // An entry goes when its end time equals now, so exactly 11 s is enough.
  cache.expire(t0 + 11s);
  auto c = cache.changes();
  ASSERT_EQ(c.lost.size(), 1u);
  EXPECT_EQ(c.lost[0].instance, "A");
  EXPECT_EQ(cache.size(), 0u);
}

TEST(ServiceCache, ExpiryOfTheHostRecordsLosesTheInstance) {
  ServiceCache cache(kType);
  const auto t0 = Clock::now();
  cache.add_response(response("A", "a", 3004, 0x0A000005), t0);
  cache.changes();
  cache.expire(t0 + 119s);
  EXPECT_TRUE(cache.changes().lost.empty());
  cache.expire(t0 + 120s);  // SRV and A gone, PTR still there
  // The PTR alone does not keep an instance reported, since a complete one also needs its SRV and
  // A.
  EXPECT_EQ(cache.changes().lost.size(), 1u);
}

TEST(ServiceCache, NewAddressFlushesTheOld) {
  ServiceCache cache(kType);
  const auto t0 = Clock::now();
  cache.add_response(response("A", "a", 3004, 0x0A000005), t0);
  cache.changes();
  cache.add_response(response("A", "a", 3004, 0x0A000006), t0 + 5s);
  auto c = cache.changes();
  ASSERT_EQ(c.found.size(), 1u);
  // The old A is 5 s old when the new one arrives, so it is flushed but stays until t0 + 6s; the
  // newer address is reported meanwhile.
  EXPECT_EQ(c.found[0].host, "10.0.0.6");
  cache.expire(t0 + 6s + 1ms);
  // PTR, SRV and TXT were replaced in place, so with the new A four entries remain.
  EXPECT_EQ(cache.size(), 4u);  // the old A went
}

TEST(ServiceCache, AsksForMissingPartsWithBackoff) {
  ServiceCache cache(kType);
  const auto t0 = Clock::now();
  dns::Message only_ptr;
  only_ptr.flags = dns::kFlagResponse;
  only_ptr.answers.push_back(
      dns::Record{kType, dns::kTypePtr, dns::kClassIn, false, 4500, dns::PtrData{instance("A")}});
  cache.add_response(only_ptr, t0);
  EXPECT_TRUE(cache.changes().found.empty());
  auto q = cache.due_questions(t0);
  // No A question yet: the host's name is known only once an SRV arrives. The PTR adds none
  // either, as its first refresh point is 3600 s away.
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].type, dns::kTypeSrv);
  EXPECT_EQ(q[1].type, dns::kTypeTxt);
  EXPECT_EQ(q[0].name, instance("A"));
  EXPECT_TRUE(cache.due_questions(t0 + 500ms).empty());
  // This ask sets the next wait to 2 s, which is why 2.5 s is silent and 3 s asks again.
  EXPECT_EQ(cache.due_questions(t0 + 1s).size(), 2u);
  EXPECT_TRUE(cache.due_questions(t0 + 2500ms).empty());  // next after 2 s more
  EXPECT_EQ(cache.due_questions(t0 + 3s).size(), 2u);
  // An A record for a host nobody named is not kept.
  dns::Message stray;
  stray.flags = dns::kFlagResponse;
  stray.answers.push_back(dns::Record{{"x", "local"}, dns::kTypeA, dns::kClassIn, true, 120, dns::AData{1}});
  // Nor a PTR of the type that points outside it.
  stray.answers.push_back(
      dns::Record{kType, dns::kTypePtr, dns::kClassIn, false, 4500, dns::PtrData{{"x", "_other", "_tcp", "local"}}});
  cache.add_response(stray, t0 + 3s);
  // Only the first PTR is left; both stray records were refused before storage.
  EXPECT_EQ(cache.size(), 1u);
}

TEST(ServiceCache, RefreshesAtEightyPercentAndOffersKnownAnswers) {
  ServiceCache cache(kType);
  const auto t0 = Clock::now();
  cache.add_response(response("A", "a", 3004, 0x0A000005), t0);
  // The earliest refresh point is 96 s, 80 % of 120 s with no jitter.
  EXPECT_TRUE(cache.due_questions(t0 + 95s).empty());
  // With the largest jitter the first point is at 98.4 s, so 99 s is past it for any seed, and
  // still before the second point at 102 s or later.
  auto q = cache.due_questions(t0 + 99s);  // past 80-82 % of 120 s: SRV and A
  ASSERT_EQ(q.size(), 2u);
  EXPECT_TRUE(cache.due_questions(t0 + 100s).empty());
  // The second point is at 104.4 s at the latest, again independent of the jitter drawn.
  EXPECT_EQ(cache.due_questions(t0 + 105s).size(), 2u);  // past 85-87 %
  auto known = cache.known_answers(t0 + 100s);
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known[0].type, dns::kTypePtr);
  EXPECT_EQ(known[0].ttl, 4400u);
  // 2200 s are left, and twice that is 4400, below the TTL of 4500.
  EXPECT_TRUE(cache.known_answers(t0 + 2300s).empty());  // under half left
}

}  // namespace
}  // namespace dropwave::lan
