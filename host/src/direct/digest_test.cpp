/*
 * Checks the segmented digest against a plain one-pass calculation, then the two operations a
 * resume rests on. The first test feeds files of sizes around the segment boundary in uneven
 * pieces, the second rewinds a hasher and feeds it again, and the third runs the keep rule over a
 * table of hash lists. The data comes from a fixed generator, so every run hashes the same bytes.
 */
#include "direct/digest.hpp"

#include <gtest/gtest.h>

namespace dropwave::direct {
namespace {

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // The start value must not be zero, because shifts and xors would then yield nothing but zeros.
  std::uint32_t x = 2463534242u;
  for (auto& b : v) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

// The digest spelled out: SHA-256 over the SHA-256 of each 1 MiB segment.
Hash reference_digest(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> joined;
  for (std::size_t at = 0; at < data.size(); at += kSegmentSize) {
    auto end = std::min<std::size_t>(data.size(), at + kSegmentSize);
    auto h = sha256({data.data() + at, end - at});
    joined.insert(joined.end(), h.begin(), h.end());
  }
  return sha256(joined);
}

TEST(DirectDigest, MatchesTheListDigestWhateverThePieces) {
  const std::size_t sizes[] = {0, 1, kSegmentSize - 1, kSegmentSize, kSegmentSize + 1, 5 * kSegmentSize / 2};
  for (auto size : sizes) {
    SCOPED_TRACE(size);
    auto data = pattern(size);
    SegmentHasher h(size);
    std::size_t at = 0, piece = 1;
    while (at < size) {  // odd pieces that straddle segment ends
      auto n = std::min(piece, size - at);
      h.update({data.data() + at, n});
      at += n;
      // Pieces grow as 1, 10, 37, 118 and so on, so they begin and end at uneven places and later
      // ones can span a whole segment.
      piece = piece * 3 + 7;
    }
    EXPECT_EQ(h.position(), size);
    // Rounded up, since a short last segment counts too: 2.5 segments give 3 hashes, and a size of
    // 0 gives none.
    EXPECT_EQ(h.segments().size(), (size + kSegmentSize - 1) / kSegmentSize);
    EXPECT_EQ(h.digest(), reference_digest(data));
  }
  // A file of 0 bytes has no segments: SHA-256 of nothing.
  EXPECT_EQ(to_hex(SegmentHasher(0).digest()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(DirectDigest, RewindForgetsWhatFollowsTheKeptSegments) {
  const std::size_t size = 5 * kSegmentSize / 2;
  auto data = pattern(size);
  SegmentHasher h(size);
  h.update({data.data(), 2 * kSegmentSize + 100});  // two segments and a part
  // Drops the second segment's hash and also the 100 bytes already in the context; feeding resumes
  // at exactly one segment.
  h.rewind(1);
  EXPECT_EQ(h.position(), kSegmentSize);
  EXPECT_EQ(h.segments().size(), 1u);
  h.update({data.data() + kSegmentSize, size - kSegmentSize});
  EXPECT_EQ(h.digest(), reference_digest(data));
  h.rewind(3);  // the whole file, the short last segment included
  // Three full segments would be past the end, so the position is capped at the size of 2.5
  // segments.
  EXPECT_EQ(h.position(), size);
  h.rewind(99);  // never past what it holds
  EXPECT_EQ(h.segments().size(), 3u);
}

TEST(DirectDigest, ResumeKeepsTheMatchingLeadingSegments) {
  Hash a{}, b{}, c{}, x{};
  a.fill(1), b.fill(2), c.fill(3), x.fill(9);
  struct Case {
    const char* what;
    std::vector<Hash> receiver, sender;
    std::uint64_t kept;
  };
  const Case cases[] = {
      {"all held and matching", {a, b, c}, {a, b, c}, 3},
      {"receiver behind", {a, b}, {a, b, c}, 2},
      {"sender behind (it rewound)", {a, b, c}, {a, b}, 2},
      {"mismatch in the middle drops it and the rest", {a, x, c}, {a, b, c}, 1},
      {"first segment damaged", {x, b, c}, {a, b, c}, 0},
      {"nothing held", {}, {a, b}, 0},
      {"nothing hashed yet", {a}, {}, 0},
  };
  for (const auto& k : cases) EXPECT_EQ(segments_to_keep(k.receiver, k.sender), k.kept) << k.what;
}

}  // namespace
}  // namespace dropwave::direct
