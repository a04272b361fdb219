// The sha256-1mib-list digest, kept segment by segment so that a receiver can
// say which segments it holds and a sender can check them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "direct/frame.hpp"

namespace dropwave::direct {

Hash sha256(std::span<const std::uint8_t> bytes);
std::string to_hex(std::span<const std::uint8_t> bytes);
// The file's digest from its segment hashes, in order.
Hash list_digest(std::span<const Hash> segments);

class SegmentHasher {
 public:
  explicit SegmentHasher(std::uint64_t size);
  ~SegmentHasher();
  SegmentHasher(SegmentHasher&&) noexcept;
  SegmentHasher& operator=(SegmentHasher&&) noexcept;

  // Bytes in file order from position(); a segment's hash is kept as soon as
  // it is complete (the last one at the file's size).
  void update(std::span<const std::uint8_t> bytes);
  std::uint64_t position() const { return position_; }
  const std::vector<Hash>& segments() const { return segments_; }
  // Back to the start of segment `count` (no more than segments().size()),
  // forgetting what came after it.
  void rewind(std::uint64_t count);
  // Valid once position() equals the size: SHA-256 over the segment hashes.
  Hash digest() const;

 private:
  std::uint64_t size_;
  std::uint64_t position_ = 0;
  std::vector<Hash> segments_;
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// The resume rule: how many leading segments the receiver keeps. A segment is
// kept when the sender has hashed it too and both hashes match; the first
// mismatch and everything after it move again.
std::uint64_t segments_to_keep(std::span<const Hash> receiver, std::span<const Hash> sender);

}  // namespace dropwave::direct
