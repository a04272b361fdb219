/*
 * Checks the DNS codec against wire bytes written out by hand, so that serialize and parse cannot
 * pass by sharing the same mistake. kAnnouncement and announcement() hold one message as bytes and
 * as a struct: one test serializes the struct, another parses the bytes, and a third cuts the
 * bytes short. The rejection tests wrap a fault in otherwise valid bytes, with pointer_chain and
 * with_question building the surroundings. Compression pointers count from the start of the
 * message, so the 12-byte header puts the first name at offset 12.
 */
#include "lan/dns_message.hpp"

#include <gtest/gtest.h>

namespace dropwave::lan::dns {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each value is cut to its low 8 bits, so entries must lie in 0 to 255 to reach the message as
// written.
Bytes bytes_of(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// "_t._tcp.local." PTR -> "A b", with SRV, TXT and A: the shape of an announcement.
const Bytes kAnnouncement = bytes_of({
    0x00,
    0x00,
    0x84,
    0x00,  // id 0; response, authoritative
    0x00,
    0x00,
    0x00,
    0x04,
    0x00,
    0x00,
    0x00,
    0x00,  // 0 questions, 4 answers
    // @12 PTR: 2 "_t" 4 "_tcp" 5 "local" 0
    0x02,
    '_',
    't',
    0x04,
    '_',
    't',
    'c',
    'p',
    0x05,
    'l',
    'o',
    'c',
    'a',
    'l',
    0x00,
    0x00,
    0x0C,
    0x00,
    0x01,
    0x00,
    0x00,
    0x11,
    0x94,  // PTR, IN, TTL 4500
    0x00,
    0x06,
    0x03,
    'A',
    ' ',
    'b',
    0xC0,
    0x0C,  // @37 "A b" + pointer to @12
    // @43 SRV on @37, cache-flush, TTL 120
    0xC0,
    0x25,
    0x00,
    0x21,
    0x80,
    0x01,
    0x00,
    0x00,
    0x00,
    0x78,
    0x00,
    0x0A,
    0x00,
    0x00,
    0x00,
    0x00,
    0x0B,
    0xBC,  // priority 0, weight 0, port 3004
    0x01,
    'h',
    0xC0,
    0x14,  // @61 "h" + pointer to "local" @20
    // @65 TXT on @37, cache-flush, TTL 4500
    0xC0,
    0x25,
    0x00,
    0x10,
    0x80,
    0x01,
    0x00,
    0x00,
    0x11,
    0x94,
    0x00,
    0x09,
    0x08,
    'n',
    'a',
    'm',
    'e',
    '=',
    'A',
    ' ',
    'b',
    // @86 A on "h.local." @61, cache-flush, TTL 120, 192.168.1.20
    0xC0,
    0x3D,
    0x00,
    0x01,
    0x80,
    0x01,
    0x00,
    0x00,
    0x00,
    0x78,
    0x00,
    0x04,
    0xC0,
    0xA8,
    0x01,
    0x14,
});

// The order of the answers fixes the bytes, because a pointer can only refer to a name already
// written. The SRV target puts "h" at 61, so the A record's owner shrinks to 0xC0 0x3D (0x3D =
// 61). Reordering the records here means recomputing the offsets in kAnnouncement.
Message announcement() {
  const Name type = {"_t", "_tcp", "local"};
  const Name instance = {"A b", "_t", "_tcp", "local"};
  const Name host = {"h", "local"};
  Message m;
  m.flags = kFlagResponse | kFlagAuthoritative;
  m.answers.push_back(Record{type, kTypePtr, kClassIn, false, 4500, PtrData{instance}});
  m.answers.push_back(Record{instance, kTypeSrv, kClassIn, true, 120, SrvData{0, 0, 3004, host}});
  m.answers.push_back(Record{instance, kTypeTxt, kClassIn, true, 4500, TxtData{{"name=A b"}}});
  m.answers.push_back(Record{host, kTypeA, kClassIn, true, 120, AData{0xC0A80114}});
  return m;
}

// Pins the compression too: the PTR target reuses the type name at 12, so it takes 4 + 2 = 6 bytes
// instead of 4 + 15 = 19.
TEST(DnsMessage, SerializesAnnouncementByteForByte) { EXPECT_EQ(serialize(announcement()), kAnnouncement); }

TEST(DnsMessage, ParsesAnnouncement) {
  auto m = parse(kAnnouncement);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 0);
  EXPECT_TRUE(m->is_response());
  EXPECT_TRUE(m->questions.empty());
  // Must stop the test on a wrong count, since the indexing below would run past the vector.
  ASSERT_EQ(m->answers.size(), 4u);
  const auto& ptr = m->answers[0];
  EXPECT_EQ(ptr.name, (Name{"_t", "_tcp", "local"}));
  EXPECT_EQ(ptr.type, kTypePtr);
  EXPECT_FALSE(ptr.cache_flush);
  EXPECT_EQ(ptr.ttl, 4500u);
  // std::get throws when the variant holds another alternative, so these reads also check which
  // data type parse chose.
  EXPECT_EQ(std::get<PtrData>(ptr.data).target, (Name{"A b", "_t", "_tcp", "local"}));
  const auto& srv = m->answers[1];
  // The class on the wire is 0x8001: its top bit becomes cache_flush and the remaining 1 is
  // kClassIn.
  EXPECT_TRUE(srv.cache_flush);
  EXPECT_EQ(srv.rclass, kClassIn);
  EXPECT_EQ(std::get<SrvData>(srv.data).port, 3004);
  EXPECT_EQ(std::get<SrvData>(srv.data).target, (Name{"h", "local"}));
  EXPECT_EQ(std::get<TxtData>(m->answers[2].data).strings, std::vector<std::string>{"name=A b"});
  EXPECT_EQ(m->answers[3].name, (Name{"h", "local"}));
  EXPECT_EQ(std::get<AData>(m->answers[3].data).address, 0xC0A80114u);
}

TEST(DnsMessage, QueryWithUnicastResponseBit) {
  const Bytes query = bytes_of({
      0x12, 0x34, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // id 0x1234, 1 question
      0x02, '_',  't',  0x04, '_',  't',  'c',  'p',  0x05, 'l',  'o',  'c',
      'a',  'l',  0x00, 0x00, 0xFF, 0x80, 0x01,  // ANY, QU + IN
  });
  Message m;
  m.id = 0x1234;
  // In a question the top class bit asks for a unicast reply, so kClassIn with true is written as
  // 0x80 0x01 and has to be split again on reading.
  m.questions.push_back(Question{{"_t", "_tcp", "local"}, kTypeAny, kClassIn, true});
  EXPECT_EQ(serialize(m), query);
  auto parsed = parse(query);
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->is_response());
  ASSERT_EQ(parsed->questions.size(), 1u);
  EXPECT_TRUE(parsed->questions[0].unicast_response);
  EXPECT_EQ(parsed->questions[0].qclass, kClassIn);
  EXPECT_EQ(parsed->questions[0].type, kTypeAny);
}

TEST(DnsMessage, LabelsKeepDotsAndUtf8) {
  Message m;
  // The header defines no constant for type 99, so its data travels as RawData and must come back
  // unchanged.
  m.answers.push_back(Record{{"v1.2 Zo\xC3\xAB", "_t", "_tcp", "local"}, 99, kClassIn, false, 10, RawData{{1, 2, 3}}});
  m.answers.push_back(Record{{"x"}, kTypeTxt, kClassIn, false, 10, TxtData{}});
  auto parsed = parse(serialize(m));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->answers[0].name[0], "v1.2 Zo\xC3\xAB");
  EXPECT_EQ(std::get<RawData>(parsed->answers[0].data).bytes, (Bytes{1, 2, 3}));
  EXPECT_EQ(rdata_bytes(m.answers[1]), Bytes{0});  // empty TXT is one empty string
}

TEST(DnsMessage, EveryTruncationIsRejected) {
  // Runs over the lengths 0 to 101 of the 102-byte message. A cut at 43 ends exactly after the
  // first record, yet the header still promises four answers, so it must fail as well.
  for (std::size_t n = 0; n < kAnnouncement.size(); ++n) EXPECT_FALSE(parse(std::span(kAnnouncement.data(), n))) << n;
}

// A record whose name is reached through a chain of `chain` pointers, each
// pointing at the one before, the first at "abc" inside an opaque record.
Bytes pointer_chain(int chain) {
  Bytes b = bytes_of({0, 0, 0x84, 0, 0, 0, 0, 2, 0, 0, 0, 0});
  // Five bytes for the label "abc" with its end marker, plus two for each pointer. The length is
  // stored in a single byte below, so chain may be at most 125.
  const int rdlength = 5 + 2 * chain;
  b.insert(b.end(), {0x00, 0x00, 99, 0x00, 0x01, 0, 0, 0, 0, 0x00, static_cast<std::uint8_t>(rdlength)});
  // 12 header bytes and 11 bytes of record fields put the label at offset 23, so the first pointer
  // is 0xC0 0x17.
  const std::size_t label = b.size();
  b.insert(b.end(), {3, 'a', 'b', 'c', 0});
  std::size_t previous = label;
  for (int i = 0; i < chain; ++i) {
    const std::size_t here = b.size();
    b.push_back(static_cast<std::uint8_t>(0xC0 | previous >> 8));
    b.push_back(static_cast<std::uint8_t>(previous));
    previous = here;
  }
  // The second record's owner name is itself a pointer, so reading it takes chain + 1 hops.
  b.push_back(static_cast<std::uint8_t>(0xC0 | previous >> 8));
  b.push_back(static_cast<std::uint8_t>(previous));
  b.insert(b.end(), {0x00, 0x01, 0x00, 0x01, 0, 0, 0, 10, 0x00, 0x04, 10, 0, 0, 5});
  return b;
}

TEST(DnsMessage, PointerHopLimit) {
  // 15 links plus the owner's own pointer make 16 hops, exactly the limit; one more link makes 17
  // and is refused.
  auto ok = parse(pointer_chain(kMaxPointerHops - 1));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->answers[1].name, Name{"abc"});
  EXPECT_FALSE(parse(pointer_chain(kMaxPointerHops)));
}

TEST(DnsMessage, MalformedNamesAreRejected) {
  // The count of one question makes parse read the name at offset 12, which is what the pointers
  // to 12 below rely on.
  const Bytes header = bytes_of({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  auto with_question = [&](Bytes name) {
    Bytes b = header;
    b.insert(b.end(), name.begin(), name.end());
    b.insert(b.end(), {0, 1, 0, 1});
    return b;
  };
  // A well-formed name passes first, which shows that the refusals below come from the names and
  // not from the bytes around them.
  EXPECT_TRUE(parse(with_question({1, 'a', 0})));
  EXPECT_FALSE(parse(with_question({0xC0, 12})));          // points at itself
  EXPECT_FALSE(parse(with_question({1, 'a', 0xC0, 12})));  // loops back to its own start
  EXPECT_FALSE(parse(with_question({0xC0, 40})));          // points forward
  // The top two bits of a length byte are 00 for a label and 11 for a pointer; 0x40 and 0x80 carry
  // the other two patterns.
  EXPECT_FALSE(parse(with_question({0x40, 'a', 0})));      // extended label type
  EXPECT_FALSE(parse(with_question({0x80, 'a', 0})));
  // Each 63-byte label is legal by itself. Five of them take 5 * 64 + 1 = 321 bytes, so only the
  // limit on the whole name can refuse them.
  Bytes long_name;
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'x');
  }
  long_name.push_back(0);
  EXPECT_FALSE(parse(with_question(long_name)));  // over 255 bytes
}

TEST(DnsMessage, CapsAndLengths) {
  // Counts far beyond what the bytes hold are refused before any reading.
  EXPECT_FALSE(parse(bytes_of({0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})));
  Bytes big(kMaxMessageSize + 1, 0);
  EXPECT_FALSE(parse(big));
  // An A record must hold exactly four bytes; rdlength past the end is refused.
  Bytes a = bytes_of({0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 'h', 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 3, 1, 2, 3});
  // All three data bytes are present, so the message is not truncated; the length is wrong only
  // for type A.
  EXPECT_FALSE(parse(a));
  Bytes txt = bytes_of({0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 'h', 0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 2, 5, 'a'});
  // The string claims 5 bytes while the record's 2 bytes leave room for one.
  EXPECT_FALSE(parse(txt));  // string length beyond the record
}

TEST(DnsMessage, UnencodableNamesGiveNothing) {
  Message m;
  m.questions.push_back(Question{{"", "local"}, kTypeA, kClassIn, false});
  EXPECT_TRUE(serialize(m).empty());
  // One byte over kMaxLabel.
  m.questions[0].name = {std::string(64, 'x')};
  EXPECT_TRUE(serialize(m).empty());
  EXPECT_EQ(name_from_text("a.b.local."), (Name{"a", "b", "local"}));
  // A leading dot yields an empty label, which serialize refuses, while the final dot adds none.
  EXPECT_EQ(name_from_text(".local."), (Name{"", "local"}));
  EXPECT_EQ(name_to_text({"a b", "local"}), "a b.local.");
  EXPECT_TRUE(names_equal({"Office-PC", "LOCAL"}, {"office-pc", "local"}));
  EXPECT_FALSE(names_equal({"Zo\xC3\xAB"}, {"ZO\xC3\x8B"}));  // only ASCII folds
}

}  // namespace
}  // namespace dropwave::lan::dns
