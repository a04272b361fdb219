/*
 * Turns frames into bytes and back: a type byte, a four-byte length and a body, with numbers
 * big-endian. A receiver calls parse_header first, which limits the length by type, then collects
 * that many bytes and gives them to parse_body, which checks the fields themselves. In the other
 * direction encode builds a whole frame, while encode_data_prefix writes just the front of a data
 * frame. The field order in parse_body and encode has to stay the same, as nothing else describes
 * the layout.
 */
#include "direct/frame.hpp"

#include <cstring>

namespace dropwave::direct {
namespace {

// A cursor over borrowed bytes. Each read checks left() before it moves pos_, so a read that fails
// consumes nothing and leaves its output as it was.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool u8(std::uint8_t& v) {
    if (left() < 1) return false;
    v = bytes_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& v) {
    std::uint64_t w = 0;
    if (!be(2, w)) return false;
    v = static_cast<std::uint16_t>(w);
    return true;
  }
  bool u32(std::uint32_t& v) {
    std::uint64_t w = 0;
    if (!be(4, w)) return false;
    v = static_cast<std::uint32_t>(w);
    return true;
  }
  bool u64(std::uint64_t& v) { return be(8, v); }
  bool text(std::size_t n, std::string& out) {
    if (left() < n) return false;
    out.assign(reinterpret_cast<const char*>(bytes_.data() + pos_), n);
    pos_ += n;
    return true;
  }
  bool bytes(std::span<std::uint8_t> out) {
    if (left() < out.size()) return false;
    std::memcpy(out.data(), bytes_.data() + pos_, out.size());
    pos_ += out.size();
    return true;
  }
  // A view, not a copy, and pos_ stays put: it is good only as long as the caller's bytes are.
  std::span<const std::uint8_t> rest() const { return bytes_.subspan(pos_); }
  // Cannot wrap, since pos_ never passes the end.
  std::size_t left() const { return bytes_.size() - pos_; }

 private:
  bool be(int n, std::uint64_t& v) {
    if (left() < static_cast<std::size_t>(n)) return false;
    v = 0;
    // The bytes 0x01 0x2C give (1 << 8) | 0x2C = 300.
    for (int i = 0; i < n; ++i) v = (v << 8) | bytes_[pos_++];
    return true;
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { be(2, v); }
  void u32(std::uint32_t v) { be(4, v); }
  void u64(std::uint64_t v) { be(8, v); }
  void bytes(const void* p, std::size_t n) {
    auto b = static_cast<const std::uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  std::vector<std::uint8_t>& out() { return out_; }

 private:
  void be(int n, std::uint64_t v) {
    for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::vector<std::uint8_t> out_;
};

void put_be(std::uint8_t* p, int n, std::uint64_t v) {
  for (int i = n - 1; i >= 0; --i) *p++ = static_cast<std::uint8_t>(v >> (8 * i));
}

// Bounds of each known type's body: {min, max}.
struct Bounds {
  std::uint32_t min, max;
};
// An empty result is how both parsers learn that a type is unknown, so a new type needs a case
// here as well as in parse_body and encode.
std::optional<Bounds> bounds_of(std::uint8_t type) {
  switch (static_cast<FrameType>(type)) {
    case FrameType::offer:
      // The least offer is 16 bytes: transfer, size and three length fields, with all three texts
      // empty.
      return Bounds{4 + 8 + 2 + 1 + 1, 4 + 8 + 2 + kMaxName + 1 + kMaxMime + 1 + kMaxTransferId};
    case FrameType::data:
      return Bounds{kDataPrefix + 1, kMaxBody};
    case FrameType::end:
      return Bounds{36, 36};
    case FrameType::cancel:
    case FrameType::failed:
      return Bounds{5, 5};
    case FrameType::received:
      return Bounds{4, 4};
    case FrameType::have:
      return Bounds{13, static_cast<std::uint32_t>(13 + 32 * kMaxHashesPerFrame)};
    case FrameType::resume_at:
      return Bounds{12, 12};
    case FrameType::sync_done:
    case FrameType::ping:
    case FrameType::bye:
      return Bounds{0, 0};
  }
  return std::nullopt;
}

}  // namespace

std::optional<Header> parse_header(std::span<const std::uint8_t, kHeaderSize> bytes) {
  Header h;
  h.type = bytes[0];
  // Widened before the shift, because a plain byte would become a signed int and 0x80 or more
  // would not fit after << 24.
  h.length =
      (std::uint32_t{bytes[1]} << 24) | (std::uint32_t{bytes[2]} << 16) | (std::uint32_t{bytes[3]} << 8) | bytes[4];
  auto b = bounds_of(h.type);
  // An unknown type with a modest length still yields a header, so the caller can take its body
  // off the stream and go on.
  if (!b) return h.length <= kMaxUnknownBody ? std::optional<Header>(h) : std::nullopt;
  if (h.length < b->min || h.length > b->max) return std::nullopt;
  return h;
}

// Expects a body whose length parse_header has accepted; the cap on hashes per frame, for one, is
// not checked again here. An unknown type leaves `f` untouched, but a malformed body may leave it
// partly filled.
BodyResult parse_body(std::uint8_t type, std::span<const std::uint8_t> body, Frame& f) {
  if (!bounds_of(type)) return BodyResult::unknown_type;
  f = Frame{};
  f.type = static_cast<FrameType>(type);
  Reader r(body);
  // Zero is refused as a transfer number. The && chains below read in wire order and stop at the
  // first failure.
  auto transfer = [&] { return r.u32(f.transfer) && f.transfer != 0; };
  bool ok = true;
  switch (f.type) {
    case FrameType::offer: {
      std::uint16_t name_len = 0;
      std::uint8_t mime_len = 0, id_len = 0;
      ok = transfer() && r.u64(f.size) && f.size <= kMaxFileSize && r.u16(name_len) && name_len <= kMaxName &&
           r.text(name_len, f.name) && r.u8(mime_len) && r.text(mime_len, f.mime) && r.u8(id_len) &&
           id_len <= kMaxTransferId && r.text(id_len, f.transfer_id);
      break;
    }
    case FrameType::data:
      // The offset is checked first so that the subtraction cannot wrap.
      ok = transfer() && r.u64(f.offset) && f.offset < kMaxFileSize && r.left() <= kMaxFileSize - f.offset;
      f.payload = r.rest();
      // Returns here because rest() leaves the payload unread, and the check for leftover bytes at
      // the end would refuse it.
      return ok ? BodyResult::ok : BodyResult::malformed;
    case FrameType::end:
      ok = transfer() && r.bytes(f.digest);
      break;
    case FrameType::cancel: {
      std::uint8_t side = 0;
      ok = transfer() && r.u8(side) && side <= 1;
      f.side = static_cast<Side>(side);
      break;
    }
    case FrameType::failed: {
      std::uint8_t reason = 0;
      ok = transfer() && r.u8(reason) && reason >= 1 && reason <= 3;
      f.reason = static_cast<FailReason>(reason);
      break;
    }
    case FrameType::received:
      ok = transfer();
      break;
    case FrameType::have: {
      std::uint8_t last = 0;
      // The offset is limited in segments here, not bytes. What is left after 13 bytes must be
      // whole hashes: a body of 77 leaves 64, so two; none at all is accepted.
      ok = transfer() && r.u64(f.offset) && r.u8(last) && last <= 1 && r.left() % 32 == 0 &&
           f.offset <= kMaxFileSize / kSegmentSize;
      f.last = last == 1;
      if (ok) {
        f.hashes.resize(r.left() / 32);
        for (auto& h : f.hashes) r.bytes(h);
      }
      break;
    }
    case FrameType::resume_at:
      // Unlike in a data frame, the offset may equal the largest size, as resuming at the very end
      // is valid.
      ok = transfer() && r.u64(f.offset) && f.offset <= kMaxFileSize;
      break;
    case FrameType::sync_done:
    case FrameType::ping:
    case FrameType::bye:
      break;
  }
  // Leftover bytes make a frame malformed, such as those after an offer's last text, which the
  // length bounds alone let through.
  return ok && r.left() == 0 ? BodyResult::ok : BodyResult::malformed;
}

std::vector<std::uint8_t> encode(const Frame& f) {
  Writer w;
  w.u8(static_cast<std::uint8_t>(f.type));
  w.u32(0);  // length, set below
  switch (f.type) {
    case FrameType::offer:
      w.u32(f.transfer);
      w.u64(f.size);
      w.u16(static_cast<std::uint16_t>(f.name.size()));
      w.bytes(f.name.data(), f.name.size());
      w.u8(static_cast<std::uint8_t>(f.mime.size()));
      w.bytes(f.mime.data(), f.mime.size());
      w.u8(static_cast<std::uint8_t>(f.transfer_id.size()));
      w.bytes(f.transfer_id.data(), f.transfer_id.size());
      break;
    case FrameType::data:
      w.u32(f.transfer);
      w.u64(f.offset);
      w.bytes(f.payload.data(), f.payload.size());
      break;
    case FrameType::end:
      w.u32(f.transfer);
      w.bytes(f.digest.data(), f.digest.size());
      break;
    case FrameType::cancel:
      w.u32(f.transfer);
      w.u8(static_cast<std::uint8_t>(f.side));
      break;
    case FrameType::failed:
      w.u32(f.transfer);
      w.u8(static_cast<std::uint8_t>(f.reason));
      break;
    case FrameType::received:
      w.u32(f.transfer);
      break;
    case FrameType::have:
      w.u32(f.transfer);
      w.u64(f.offset);
      w.u8(f.last ? 1 : 0);
      for (const auto& h : f.hashes) w.bytes(h.data(), h.size());
      break;
    case FrameType::resume_at:
      w.u32(f.transfer);
      w.u64(f.offset);
      break;
    case FrameType::sync_done:
    case FrameType::ping:
    case FrameType::bye:
      break;
  }
  auto& out = w.out();
  // The length leaves out the header: a received frame has 9 bytes in all and says 4.
  put_be(out.data() + 1, 4, out.size() - kHeaderSize);
  // `out` refers to the writer's own buffer, so a plain return would copy it.
  return std::move(out);
}

// Lets the payload be sent from its own buffer without a copy. The length already counts it, so
// exactly payload_length bytes must follow: 1000 gives 12 + 1000 = 1012.
void encode_data_prefix(std::uint32_t transfer, std::uint64_t offset, std::uint32_t payload_length,
                        std::span<std::uint8_t, kHeaderSize + kDataPrefix> out) {
  out[0] = static_cast<std::uint8_t>(FrameType::data);
  put_be(out.data() + 1, 4, kDataPrefix + payload_length);
  put_be(out.data() + 5, 4, transfer);
  put_be(out.data() + 9, 8, offset);
}

}  // namespace dropwave::direct
