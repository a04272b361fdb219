/*
 * Converts DNS messages between wire bytes and structures, and builds and compares names. parse()
 * moves a bounds-checked cursor through the datagram and gives up on the whole message at the
 * first malformed entry. serialize() goes the other way, shortening repeated names with pointers;
 * a part that cannot be encoded marks the writer as failed, and the result is then empty. The same
 * writer without compression gives record data in a form that can be compared.
 */
#include "lan/dns_message.hpp"

#include <algorithm>
#include <map>

namespace dropwave::lan::dns {
namespace {

// Folds ASCII letters only, whatever the locale; bytes of UTF-8 labels pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool u8(std::uint8_t& v) {
    if (pos_ + 1 > bytes_.size()) return false;
    v = bytes_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (pos_ + 2 > bytes_.size()) return false;
    v = static_cast<std::uint16_t>(bytes_[pos_] << 8 | bytes_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    std::uint16_t hi = 0, lo = 0;
    if (!u16(hi) || !u16(lo)) return false;
    v = static_cast<std::uint32_t>(hi) << 16 | lo;
    return true;
  }

  // Reads a possibly compressed name at the cursor. Pointers must point
  // backwards and are followed at most kMaxPointerHops times, so a loop or a
  // forward chain cannot spin.
  bool name(Name& out) {
    out.clear();
    std::size_t at = pos_;
    std::size_t resume = 0;
    bool jumped = false;
    int hops = 0;
    // Counts the name's uncompressed length, starting with the closing zero byte, so pointers
    // cannot build a name longer than the limit.
    std::size_t wire = 1;
    for (;;) {
      if (at >= bytes_.size()) return false;
      std::uint8_t len = bytes_[at];
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= bytes_.size()) return false;
        // The low 14 bits are an offset from the start of the message: bytes C0 0C point to 12.
        std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | bytes_[at + 1];
        if (target >= at || ++hops > kMaxPointerHops) return false;
        // Only the first pointer sets where reading goes on, two bytes after it; later jumps
        // happen elsewhere in the message.
        if (!jumped) resume = at + 2;
        jumped = true;
        at = target;
        continue;
      }
      if ((len & 0xC0) != 0) return false;  // extended label types are not used
      if (len == 0) {
        pos_ = jumped ? resume : at + 1;
        return true;
      }
      if (at + 1 + len > bytes_.size()) return false;
      wire += 1 + len;
      if (wire > kMaxNameWire) return false;
      out.emplace_back(reinterpret_cast<const char*>(bytes_.data() + at + 1), len);
      at += 1 + len;
    }
  }

  bool bytes(std::size_t n, std::vector<std::uint8_t>& out) {
    if (pos_ + n > bytes_.size()) return false;
    out.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_),
               bytes_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return true;
  }

  std::size_t pos() const { return pos_; }
  void seek(std::size_t p) { pos_ = p; }
  std::span<const std::uint8_t> data() const { return bytes_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

bool read_question(Reader& r, Question& q) {
  std::uint16_t cls = 0;
  if (!r.name(q.name) || !r.u16(q.type) || !r.u16(cls)) return false;
  // mDNS uses the top bit of the class as a flag: 0x8001 is class 1 with a unicast reply wanted.
  q.unicast_response = (cls & 0x8000) != 0;
  q.qclass = cls & 0x7FFF;
  return true;
}

bool read_record(Reader& r, Record& rec) {
  std::uint16_t cls = 0, rdlength = 0;
  if (!r.name(rec.name) || !r.u16(rec.type) || !r.u16(cls) || !r.u32(rec.ttl) || !r.u16(rdlength)) return false;
  rec.cache_flush = (cls & 0x8000) != 0;
  rec.rclass = cls & 0x7FFF;
  const std::size_t start = r.pos();
  const std::size_t end = start + rdlength;
  if (end > r.data().size()) return false;
  switch (rec.type) {
    case kTypeA: {
      AData a;
      if (rdlength != 4 || !r.u32(a.address)) return false;
      rec.data = a;
      break;
    }
    case kTypePtr: {
      PtrData p;
      // The name must end exactly where the record's data does, or the next record would be read
      // from the wrong place.
      if (!r.name(p.target) || r.pos() != end) return false;
      rec.data = std::move(p);
      break;
    }
    case kTypeSrv: {
      SrvData s;
      if (!r.u16(s.priority) || !r.u16(s.weight) || !r.u16(s.port) || !r.name(s.target) || r.pos() != end) return false;
      rec.data = std::move(s);
      break;
    }
    case kTypeTxt: {
      TxtData t;
      // Each string has to fit within this record, not just the datagram. Empty strings are
      // skipped, so data of a single zero byte gives no strings.
      while (r.pos() < end) {
        std::uint8_t len = 0;
        std::vector<std::uint8_t> s;
        if (!r.u8(len) || r.pos() + len > end || !r.bytes(len, s)) return false;
        if (len > 0) t.strings.emplace_back(s.begin(), s.end());
      }
      rec.data = std::move(t);
      break;
    }
    default: {
      RawData raw;
      if (!r.bytes(rdlength, raw.bytes)) return false;
      rec.data = std::move(raw);
      break;
    }
  }
  return true;
}

// Errors do not stop the writing; they set ok_ to false, and take() then returns nothing.
class Writer {
 public:
  explicit Writer(bool compress) : compress_(compress) {}

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void raw(const void* p, std::size_t n) {
    auto b = static_cast<const std::uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }

  void name(const Name& n) {
    if (!name_encodable(n)) {
      ok_ = false;
      return;
    }
    // Tries the whole name first, then ever shorter tails. After "a.local" has been written,
    // "b.local" becomes the label "b" and a pointer to the earlier "local".
    for (std::size_t i = 0; i < n.size(); ++i) {
      Name suffix;
      if (compress_) {
        for (std::size_t j = i; j < n.size(); ++j) suffix.push_back(n[j]);  // exact bytes: keeps case
        auto it = offsets_.find(suffix);
        if (it != offsets_.end()) {
          u16(static_cast<std::uint16_t>(0xC000 | it->second));
          return;
        }
        // A pointer has 14 bits for the offset, so tails further into the message are not
        // remembered.
        if (out_.size() < 0x3FFF) offsets_.emplace(std::move(suffix), static_cast<std::uint16_t>(out_.size()));
      }
      u8(static_cast<std::uint8_t>(n[i].size()));
      raw(n[i].data(), n[i].size());
    }
    u8(0);
  }

  void rdata(const Record& rec) {
    std::visit(
        [this](const auto& d) {
          using T = std::decay_t<decltype(d)>;
          if constexpr (std::is_same_v<T, AData>) {
            u32(d.address);
          } else if constexpr (std::is_same_v<T, PtrData>) {
            name(d.target);
          } else if constexpr (std::is_same_v<T, SrvData>) {
            u16(d.priority);
            u16(d.weight);
            u16(d.port);
            name(d.target);
          } else if constexpr (std::is_same_v<T, TxtData>) {
            // An empty TXT record still holds one empty string.
            if (d.strings.empty()) u8(0);
            for (const auto& s : d.strings) {
              if (s.size() > 255) {
                ok_ = false;
                return;
              }
              u8(static_cast<std::uint8_t>(s.size()));
              raw(s.data(), s.size());
            }
          } else {
            raw(d.bytes.data(), d.bytes.size());
          }
        },
        rec.data);
  }

  void record(const Record& rec) {
    name(rec.name);
    u16(rec.type);
    u16(static_cast<std::uint16_t>(rec.rclass | (rec.cache_flush ? 0x8000 : 0)));
    u32(rec.ttl);
    const std::size_t len_at = out_.size();
    // Holds the place of the length, which is known only after the data is written, as compression
    // can shorten names in it.
    u16(0);
    rdata(rec);
    // The two length bytes themselves do not count: an address record adds 6 bytes from len_at,
    // giving 4.
    const std::size_t len = out_.size() - len_at - 2;
    if (len > 0xFFFF) {
      ok_ = false;
      return;
    }
    out_[len_at] = static_cast<std::uint8_t>(len >> 8);
    out_[len_at + 1] = static_cast<std::uint8_t>(len);
  }

  std::vector<std::uint8_t> take() { return ok_ ? std::move(out_) : std::vector<std::uint8_t>{}; }

 private:
  bool compress_;
  bool ok_ = true;
  std::vector<std::uint8_t> out_;
  std::map<Name, std::uint16_t> offsets_;
};

}  // namespace

std::optional<Message> parse(std::span<const std::uint8_t> bytes) {
  // Twelve bytes are the fixed header, so the six reads below cannot run short and their results
  // need no check.
  if (bytes.size() < 12 || bytes.size() > kMaxMessageSize) return std::nullopt;
  Reader r(bytes);
  Message m;
  std::uint16_t qd = 0, an = 0, ns = 0, ar = 0;
  r.u16(m.id);
  r.u16(m.flags);
  r.u16(qd);
  r.u16(an);
  r.u16(ns);
  r.u16(ar);
  // Added as size_t, so large counts cannot wrap around 16 bits and slip under the limit.
  if (static_cast<std::size_t>(qd) + an + ns + ar > kMaxEntries) return std::nullopt;
  for (int i = 0; i < qd; ++i) {
    Question q;
    if (!read_question(r, q)) return std::nullopt;
    m.questions.push_back(std::move(q));
  }
  // The order is that of the wire; the sections follow each other without markers, so only the
  // counts separate them.
  const std::pair<std::uint16_t, std::vector<Record>*> sections[] = {
      {an, &m.answers}, {ns, &m.authorities}, {ar, &m.additionals}};
  for (auto [count, section] : sections) {
    for (int i = 0; i < count; ++i) {
      Record rec;
      if (!read_record(r, rec)) return std::nullopt;
      section->push_back(std::move(rec));
    }
  }
  return m;
}

std::vector<std::uint8_t> serialize(const Message& m) {
  Writer w(true);
  w.u16(m.id);
  w.u16(m.flags);
  for (std::size_t n : {m.questions.size(), m.answers.size(), m.authorities.size(), m.additionals.size()}) {
    // The header has 16 bits for each count.
    if (n > 0xFFFF) return {};
    w.u16(static_cast<std::uint16_t>(n));
  }
  for (const auto& q : m.questions) {
    w.name(q.name);
    w.u16(q.type);
    w.u16(static_cast<std::uint16_t>(q.qclass | (q.unicast_response ? 0x8000 : 0)));
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
    for (const auto& rec : *section) w.record(rec);
  return w.take();
}

std::vector<std::uint8_t> rdata_bytes(const Record& record) {
  // Without compression the bytes do not depend on where in a message the record stood.
  Writer w(false);
  w.rdata(record);
  return w.take();
}

Name name_from_text(std::string_view dotted) {
  Name out;
  // A closing dot is optional: "_ipp._tcp.local." and "_ipp._tcp.local" both give three labels.
  if (!dotted.empty() && dotted.back() == '.') dotted.remove_suffix(1);
  if (dotted.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = dotted.find('.', start);
    // Two dots in a row give an empty label, which name_encodable() refuses later.
    out.emplace_back(dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::string name_to_text(const Name& name) {
  std::string out;
  for (const auto& label : name) {
    out += label;
    out += '.';
  }
  return out.empty() ? "." : out;
}

bool names_equal(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (std::size_t j = 0; j < a[i].size(); ++j)
      if (lower(a[i][j]) != lower(b[i][j])) return false;
  }
  return true;
}

bool name_encodable(const Name& name) {
  std::size_t wire = 1;
  for (const auto& label : name) {
    if (label.empty() || label.size() > kMaxLabel) return false;
    // Each label costs a length byte and its text: "local" takes 6, and 7 with the closing zero.
    wire += 1 + label.size();
  }
  return wire <= kMaxNameWire;
}

bool same_record(const Record& a, const Record& b) {
  // The TTL and the cache-flush bit are left out. Owner names match in any letter case, while the
  // data must match byte for byte.
  return a.type == b.type && a.rclass == b.rclass && names_equal(a.name, b.name) && rdata_bytes(a) == rdata_bytes(b);
}

}  // namespace dropwave::lan::dns
