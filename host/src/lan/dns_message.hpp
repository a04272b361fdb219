// DNS message codec for mDNS / DNS-SD: pure functions, no sockets or clocks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dropwave::lan::dns {

// A name as its labels, root excluded. Labels are raw bytes: an instance
// name may hold dots or any UTF-8, and the wire format is length-prefixed.
using Name = std::vector<std::string>;

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeSrv = 33;
inline constexpr std::uint16_t kTypeNsec = 47;
inline constexpr std::uint16_t kTypeAny = 255;
inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::uint16_t kClassAny = 255;

inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;
inline constexpr std::uint16_t kFlagTruncated = 0x0200;
inline constexpr std::uint16_t kOpcodeMask = 0x7800;
inline constexpr std::uint16_t kRcodeMask = 0x000F;

// Receive limits: mDNS allows datagrams up to 9000 bytes; beyond the entry
// cap a message is dropped rather than partly read.
inline constexpr std::size_t kMaxMessageSize = 9000;
inline constexpr std::size_t kMaxEntries = 512;
inline constexpr int kMaxPointerHops = 16;
inline constexpr std::size_t kMaxLabel = 63;
inline constexpr std::size_t kMaxNameWire = 255;

struct Question {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t qclass = kClassIn;  // without the unicast-response bit
  bool unicast_response = false;    // top bit of the class (QU)
};

struct AData {
  std::uint32_t address = 0;
};  // host byte order
struct PtrData {
  Name target;
};
struct SrvData {
  std::uint16_t priority = 0, weight = 0, port = 0;
  Name target;
};
struct TxtData {
  std::vector<std::string> strings;
};
struct RawData {
  std::vector<std::uint8_t> bytes;
};
using RecordData = std::variant<RawData, AData, PtrData, SrvData, TxtData>;

struct Record {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t rclass = kClassIn;  // without the cache-flush bit
  bool cache_flush = false;
  std::uint32_t ttl = 0;
  RecordData data;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool is_response() const { return (flags & kFlagResponse) != 0; }
};

// Any fault (truncation, bad label, pointer loop, oversize) gives nullopt.
std::optional<Message> parse(std::span<const std::uint8_t> bytes);

// Names are compressed. Gives an empty vector when a name or TXT string
// cannot be encoded (empty or over-long label, name over 255 bytes).
std::vector<std::uint8_t> serialize(const Message& message);

// Record data without compression, for comparing records (conflicts,
// known answers, probe tie-breaks).
std::vector<std::uint8_t> rdata_bytes(const Record& record);

Name name_from_text(std::string_view dotted);    // splits on '.', trailing '.' optional
std::string name_to_text(const Name& name);      // labels joined by '.', with a final '.'
bool names_equal(const Name& a, const Name& b);  // ASCII case-insensitive
bool name_encodable(const Name& name);
bool same_record(const Record& a, const Record& b);  // name, type, class and data

}  // namespace dropwave::lan::dns
