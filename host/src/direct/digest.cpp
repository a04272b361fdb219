/*
 * Hashes a byte stream segment by segment with SHA-256 and derives one digest for the whole from
 * the list of segment hashes. update() feeds a single OpenSSL context; at each segment's end the
 * hash is stored and the context starts afresh. Stored hashes therefore don't depend on each
 * other, which lets rewind() return to a boundary without rereading earlier bytes.
 */
#include "direct/digest.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

namespace dropwave::direct {

struct SegmentHasher::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(md); }
  void reset() {
    if (!md || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 unavailable");
  }
};

Hash sha256(std::span<const std::uint8_t> bytes) {
  Hash h{};
  unsigned len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), h.data(), &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 unavailable");
  return h;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

SegmentHasher::SegmentHasher(std::uint64_t size) : size_(size), ctx_(std::make_unique<Ctx>()) { ctx_->reset(); }
SegmentHasher::~SegmentHasher() = default;
SegmentHasher::SegmentHasher(SegmentHasher&&) noexcept = default;
SegmentHasher& SegmentHasher::operator=(SegmentHasher&&) noexcept = default;

void SegmentHasher::update(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // With segment size S and a file of 2S+5 bytes, position S+3 gives 2S, and position 2S+1 gives
    // 2S+5, the short last segment.
    std::uint64_t segment_end = std::min(size_, (position_ / kSegmentSize + 1) * kSegmentSize);
    auto take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), segment_end - position_));
    // Zero only once position_ has reached size_; bytes that fitted before it are already hashed.
    if (take == 0) throw std::logic_error("bytes beyond the file's size");
    EVP_DigestUpdate(ctx_->md, bytes.data(), take);
    position_ += take;
    bytes = bytes.subspan(take);
    if (position_ == segment_end) {
      Hash h{};
      unsigned len = 0;
      EVP_DigestFinal_ex(ctx_->md, h.data(), &len);
      segments_.push_back(h);
      ctx_->reset();
    }
  }
}

void SegmentHasher::rewind(std::uint64_t count) {
  count = std::min<std::uint64_t>(count, segments_.size());
  segments_.resize(count);
  // The cap matters when the short last segment is kept: 3 segments of 2S+5 bytes end at 2S+5, not
  // 3S.
  position_ = std::min(size_, count * kSegmentSize);
  ctx_->reset();
}

Hash list_digest(std::span<const Hash> segments) {
  return sha256({reinterpret_cast<const std::uint8_t*>(segments.data()), segments.size() * sizeof(Hash)});
}

Hash SegmentHasher::digest() const { return list_digest(segments_); }

std::uint64_t segments_to_keep(std::span<const Hash> receiver, std::span<const Hash> sender) {
  auto n = std::min(receiver.size(), sender.size());
  std::uint64_t kept = 0;
  while (kept < n && receiver[kept] == sender[kept]) ++kept;
  return kept;
}

}  // namespace dropwave::direct
