/*
 * Pins the wire format of direct-connection frames from both directions. Fixed frames are encoded
 * and compared with hand-written bytes, then the same bytes go through parse_all, which runs
 * parse_header and parse_body in the order a receiver would, and the fields are compared. Separate
 * tables probe the length limits of parse_header and the field checks of parse_body. A seeded
 * random run then ties parser and encoder together: a body that is accepted has to encode back
 * unchanged, with data frames left out of that last comparison.
 */
#include "direct/frame.hpp"

#include <gtest/gtest.h>

#include <random>

namespace dropwave::direct {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Header then body; EXPECTs that the header passes and returns the body's verdict.
BodyResult parse_all(const Bytes& bytes, Frame& f) {
  // The checks here are EXPECTs because gtest's ASSERT macros return void and cannot be used in a
  // function with a result. A failed one does not stop the function, so callers must pass at least
  // the five header bytes.
  EXPECT_GE(bytes.size(), kHeaderSize);
  auto h = parse_header(std::span<const std::uint8_t, kHeaderSize>(bytes.data(), kHeaderSize));
  EXPECT_TRUE(h.has_value());
  if (!h) return BodyResult::malformed;
  EXPECT_EQ(h->length, bytes.size() - kHeaderSize);
  return parse_body(h->type, {bytes.data() + kHeaderSize, bytes.size() - kHeaderSize}, f);
}

TEST(DirectFrame, OfferByteForByte) {
  Frame f;
  f.type = FrameType::offer;
  f.transfer = 7;
  // Five distinct bytes show both a wrong byte order and a size cut to 32 bits.
  f.size = 0x0102030405;
  f.name = "a.txt";
  f.mime = "text/plain";
  f.transfer_id = "file-1";
  // The body length adds up as 4 (transfer) + 8 (size) + 2 + 5 (name) + 1 + 10 (mime) + 1 + 6 (id)
  // = 37 = 0x25. The name has a two-byte length because it may reach 1024; mime and id fit in one
  // byte.
  const Bytes expected = {
      0x01,                                                           // type: offer
      0x00, 0x00, 0x00, 0x25,                                         // body length 37
      0x00, 0x00, 0x00, 0x07,                                         // transfer 7
      0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05,                 // size
      0x00, 0x05, 'a',  '.',  't',  'x',  't',                        // name
      0x0a, 't',  'e',  'x',  't',  '/',  'p',  'l',  'a', 'i', 'n',  // mime
      0x06, 'f',  'i',  'l',  'e',  '-',  '1',                        // transfer id
  };
  EXPECT_EQ(encode(f), expected);
  Frame g;
  ASSERT_EQ(parse_all(expected, g), BodyResult::ok);
  EXPECT_EQ(g.type, FrameType::offer);
  EXPECT_EQ(g.transfer, 7u);
  EXPECT_EQ(g.size, 0x0102030405u);
  EXPECT_EQ(g.name, "a.txt");
  EXPECT_EQ(g.mime, "text/plain");
  EXPECT_EQ(g.transfer_id, "file-1");
}

TEST(DirectFrame, DataByteForByte) {
  // Sized for the 17 bytes of header and prefix only, so the payload can be appended directly
  // behind them, as a sender does with file bytes.
  Bytes bytes(kHeaderSize + kDataPrefix);
  encode_data_prefix(0x01020304, 0x0000000100000000, 3,
                     std::span<std::uint8_t, kHeaderSize + kDataPrefix>(bytes.data(), bytes.size()));
  bytes.insert(bytes.end(), {'x', 'y', 'z'});
  const Bytes expected = {
      0x02,                                            // type: data
      0x00, 0x00, 0x00, 0x0f,                          // body length 12 + 3
      0x01, 0x02, 0x03, 0x04,                          // transfer
      0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,  // offset 2^32
      'x',  'y',  'z',                                 // payload
  };
  EXPECT_EQ(bytes, expected);
  Frame f;
  ASSERT_EQ(parse_all(bytes, f), BodyResult::ok);
  EXPECT_EQ(f.transfer, 0x01020304u);
  EXPECT_EQ(f.offset, 0x100000000u);
  // The payload is a span into `bytes`, which must therefore outlive `f`. It is copied into a
  // vector here because spans have no equality operator.
  EXPECT_EQ(Bytes(f.payload.begin(), f.payload.end()), Bytes({'x', 'y', 'z'}));
}

TEST(DirectFrame, SmallFramesByteForByte) {
  Hash digest{};
  digest[0] = 0xaa;
  digest[31] = 0x55;
  Hash h1{}, h2{};
  h1.fill(0x11);
  h2.fill(0x22);
  // Types that name no file pass 0 as the transfer, which is also the default a parsed frame
  // keeps.
  auto make = [](FrameType t, std::uint32_t n) {
    Frame f;
    f.type = t;
    f.transfer = n;
    return f;
  };
  Frame end = make(FrameType::end, 2);
  end.digest = digest;
  Frame cancel = make(FrameType::cancel, 3);
  cancel.side = Side::receiver;
  Frame failed = make(FrameType::failed, 4);
  failed.reason = FailReason::storage;
  Frame have = make(FrameType::have, 5);
  have.offset = 9;
  have.last = true;
  have.hashes = {h1, h2};
  Frame resume = make(FrameType::resume_at, 6);
  resume.offset = 3u << 20;

  // The lengths are 4 + 32 = 36 for end, and 4 + 8 + 1 + 2 * 32 = 77 for have: transfer, first
  // segment index, last flag, two hashes.
  Bytes end_bytes = {0x03, 0, 0, 0, 36, 0, 0, 0, 2};
  end_bytes.insert(end_bytes.end(), digest.begin(), digest.end());
  Bytes have_bytes = {0x07, 0, 0, 0, 77, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 9, 1};
  have_bytes.insert(have_bytes.end(), h1.begin(), h1.end());
  have_bytes.insert(have_bytes.end(), h2.begin(), h2.end());
  struct Case {
    Frame frame;
    Bytes bytes;
  };
  // The received case uses transfer 0x01000000 so that its bytes 1, 0, 0, 0 prove the high byte
  // goes first. For resume_at, 3 << 20 is 0x300000, hence the lone 0x30.
  const Case cases[] = {
      {end, end_bytes},
      {cancel, {0x04, 0, 0, 0, 5, 0, 0, 0, 3, 1}},
      {make(FrameType::received, 0x01000000), {0x05, 0, 0, 0, 4, 1, 0, 0, 0}},
      {failed, {0x06, 0, 0, 0, 5, 0, 0, 0, 4, 2}},
      {have, have_bytes},
      {resume, {0x08, 0, 0, 0, 12, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0x30, 0, 0}},
      {make(FrameType::sync_done, 0), {0x09, 0, 0, 0, 0}},
      {make(FrameType::ping, 0), {0x0a, 0, 0, 0, 0}},
      {make(FrameType::bye, 0), {0x0b, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.frame.type));
    EXPECT_EQ(encode(c.frame), c.bytes);
    Frame g;
    ASSERT_EQ(parse_all(c.bytes, g), BodyResult::ok);
    // All these fields are compared for every type, so a parser that writes to a field its type
    // does not carry fails here too: the expected side then holds the default.
    EXPECT_EQ(g.type, c.frame.type);
    EXPECT_EQ(g.transfer, c.frame.transfer);
    EXPECT_EQ(g.offset, c.frame.offset);
    EXPECT_EQ(g.digest, c.frame.digest);
    EXPECT_EQ(g.side, c.frame.side);
    EXPECT_EQ(g.reason, c.frame.reason);
    EXPECT_EQ(g.last, c.frame.last);
    EXPECT_EQ(g.hashes, c.frame.hashes);
  }
}

TEST(DirectFrame, HeaderBounds) {
  struct Case {
    std::uint8_t type;
    std::uint32_t length;
    bool ok;
  };
  // Limits follow from the layouts. An offer needs 4 + 8 + 2 + 1 + 1 = 16 bytes with all strings
  // empty and at most 16 + 1024 + 255 + 128 = 1423. Data starts at 13 because a frame without
  // payload is refused. A have frame may carry no hashes at all, which gives 13, and at most 4096
  // of them.
  const Case cases[] = {
      {1, 16, true},
      {1, 15, false},
      {1, 1423, true},
      {1, 1424, false},
      {2, 13, true},
      {2, 12, false},
      {2, kMaxBody, true},
      {2, kMaxBody + 1, false},
      {3, 36, true},
      {3, 35, false},
      {3, 37, false},
      {4, 5, true},
      {4, 4, false},
      {5, 4, true},
      {5, 5, false},
      {6, 5, true},
      {7, 13, true},
      {7, 13 + 32 * 4096, true},
      {7, 14 + 32 * 4096, false},
      {8, 12, true},
      {8, 11, false},
      {9, 0, true},
      {9, 1, false},
      {10, 0, true},
      {11, 1, false},
      {0, 0, true},  // unknown types: skipped up to 64 KiB
      {200, kMaxUnknownBody, true},
      {200, kMaxUnknownBody + 1, false},
      {2, 0xffffffff, false},
  };
  for (const auto& c : cases) {
    const std::uint8_t b[kHeaderSize] = {c.type, static_cast<std::uint8_t>(c.length >> 24),
                                         static_cast<std::uint8_t>(c.length >> 16),
                                         static_cast<std::uint8_t>(c.length >> 8), static_cast<std::uint8_t>(c.length)};
    EXPECT_EQ(parse_header(std::span<const std::uint8_t, kHeaderSize>(b, kHeaderSize)).has_value(), c.ok)
        << "type " << int(c.type) << " length " << c.length;
  }
}

TEST(DirectFrame, MalformedBodies) {
  // One more than kMaxFileSize, so the smallest value that sizes and offsets must refuse.
  const Bytes max53 = {0x00, 0x20, 0, 0, 0, 0, 0, 0};  // 2^53
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* what;
    std::uint8_t type;
    Bytes body;
    BodyResult result;
  };
  const Bytes t1 = {0, 0, 0, 1};
  // parse_body is called directly, but the total length alone would not catch these cases anyway:
  // the offer with a 1025-byte name is 1041 bytes long, well under 1423. For data the end counts,
  // not just the start: offset 2^53 - 2 with one byte ends at 2^53 - 1 and passes, while offset
  // 2^53 - 1 with two bytes does not.
  const Case cases[] = {
      {"offer ok", 1, cat({t1, Bytes(8, 0), {0, 1, 'n', 0, 0}}), BodyResult::ok},
      {"offer transfer 0", 1, cat({Bytes(4, 0), Bytes(8, 0), {0, 1, 'n', 0, 0}}), BodyResult::malformed},
      {"offer size 2^53", 1, cat({t1, max53, {0, 1, 'n', 0, 0}}), BodyResult::malformed},
      {"offer name past the body", 1, cat({t1, Bytes(8, 0), {0, 9, 'n', 0, 0}}), BodyResult::malformed},
      {"offer name over 1024", 1, cat({t1, Bytes(8, 0), {0x04, 0x01}, Bytes(1025, 'n'), {0, 0}}),
       BodyResult::malformed},
      {"offer id over 128", 1, cat({t1, Bytes(8, 0), {0, 0, 0, 129}, Bytes(129, 'i')}), BodyResult::malformed},
      {"offer trailing byte", 1, cat({t1, Bytes(8, 0), {0, 1, 'n', 0, 0, 0}}), BodyResult::malformed},
      {"data offset 2^53", 2, cat({t1, max53, {1}}), BodyResult::malformed},
      {"data past 2^53", 2, cat({t1, {0, 0x1f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {1, 2}}), BodyResult::malformed},
      {"data at the last byte", 2, cat({t1, {0, 0x1f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}, {1}}), BodyResult::ok},
      {"cancel side 2", 4, cat({t1, {2}}), BodyResult::malformed},
      {"failed reason 0", 6, cat({t1, {0}}), BodyResult::malformed},
      {"failed reason 4", 6, cat({t1, {4}}), BodyResult::malformed},
      {"received transfer 0", 5, Bytes(4, 0), BodyResult::malformed},
      {"have partial hash", 7, cat({t1, Bytes(8, 0), {1}, Bytes(31, 0)}), BodyResult::malformed},
      {"have last flag 2", 7, cat({t1, Bytes(8, 0), {2}}), BodyResult::malformed},
      {"resume_at past 2^53", 8, cat({t1, max53}), BodyResult::malformed},
      {"unknown type", 77, Bytes(10, 0), BodyResult::unknown_type},
  };
  for (const auto& c : cases) {
    Frame f;
    EXPECT_EQ(parse_body(c.type, c.body, f), c.result) << c.what;
  }
}

// Whatever a body of an accepted length holds, parsing never reads outside it,
// and a body that parses encodes back to the very same bytes.
TEST(DirectFrame, RandomBodiesParseCanonically) {
  // A fixed seed makes a failure repeatable.
  std::mt19937 rng(1234);
  // Indexed by frame type, with slot 0 unused. The offer's 1426 lies a little above its limit of
  // 1423, so some headers are refused as well.
  const std::uint32_t max_len[] = {0, 1426, 300, 36, 5, 4, 5, 13 + 32 * 3, 12, 0, 0, 0};
  int parsed = 0;
  for (int round = 0; round < 20000; ++round) {
    auto type = static_cast<std::uint8_t>(1 + rng() % 11);
    Bytes body(rng() % (max_len[type] + 1));
    // About three quarters of the bytes fall in 0 to 3, which makes flags, enum values and string
    // lengths valid often enough to get past the first checks.
    for (auto& b : body) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : rng() % 4);
    // Bytes 12 and 13 hold the name length, after transfer and size. Keeping it below 16 lets
    // parsing reach the mime and id fields behind it.
    if (type == 1 && body.size() >= 14) body[12] = 0, body[13] = static_cast<std::uint8_t>(rng() % 16);
    Bytes framed = {type, 0, 0, 0, 0};
    // Two length bytes are enough, since no body here exceeds 1426 bytes.
    framed[3] = static_cast<std::uint8_t>(body.size() >> 8);
    framed[4] = static_cast<std::uint8_t>(body.size());
    framed.insert(framed.end(), body.begin(), body.end());
    auto h = parse_header(std::span<const std::uint8_t, kHeaderSize>(framed.data(), kHeaderSize));
    if (!h) continue;
    Frame f;
    if (parse_body(type, body, f) != BodyResult::ok) continue;
    ++parsed;
    if (f.type == FrameType::data) continue;  // encoded through encode_data_prefix
    ASSERT_EQ(encode(f), framed) << "type " << int(type);
  }
  // Without this the test would also pass if the parser rejected nearly everything.
  EXPECT_GT(parsed, 1000);
}

}  // namespace
}  // namespace dropwave::direct
