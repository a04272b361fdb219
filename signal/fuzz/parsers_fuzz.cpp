// Every parser of outside input, with the invariants that must hold whatever the bytes.
#include "dropwave/signal/engineio.hpp"
#include "dropwave/signal/socketio.hpp"
#include "dropwave/signal/websocket.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace eio = dropwave::signal::engineio;
namespace sio = dropwave::signal::socketio;
namespace ws = dropwave::signal::websocket;

// Aborting makes the fuzzer record the input as a crash; unlike assert, it also works with NDEBUG
// defined.
#define CHECK(x) \
  if (!(x)) std::abort()

namespace {

// Boost.JSON reads long decimal numbers to within an ulp, not always correctly rounded:
// doubles count as the same when that close.
bool same(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_double() && b.is_double()) {
    double x = a.get_double(), y = b.get_double();
    // The equality test comes first because two equal infinities would give NaN when subtracted.
    return x == y || std::fabs(x - y) <= 1e-12 * std::max(std::fabs(x), std::fabs(y));
  }
  // Different kinds can still be equal: Boost.JSON compares signed and unsigned integers by value.
  if (a.kind() != b.kind()) return a == b;
  if (a.is_array()) {
    const auto &p = a.get_array(), &q = b.get_array();
    if (p.size() != q.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
      if (!same(p[i], q[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const auto &p = a.get_object(), &q = b.get_object();
    if (p.size() != q.size()) return false;
    // Keys are unique and the sizes match, so looking up one side's keys in the other is enough.
    for (const auto& kv : p) {
      const auto* other = q.if_contains(kv.key());
      if (!other || !same(kv.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

bool same(const sio::Packet& a, const sio::Packet& b) {
  if (a.type != b.type || a.nsp != b.nsp || a.id != b.id || a.attachments != b.attachments) return false;
  if (a.data.has_value() != b.data.has_value()) return false;
  return !a.data || same(*a.data, *b.data);
}

}  // namespace

// The first byte modulo 4 picks the parser and the rest is its input. Rejected input ends the run
// quietly; accepted input must survive being written out and parsed again.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      if (auto p = eio::parse(in)) {
        auto again = eio::parse(eio::serialize(*p));
        CHECK(again && *again == *p);
        // A text packet must also reproduce its input byte for byte; a binary one need only decode
        // to the same packet.
        if (!p->binary) CHECK(eio::serialize(*p) == in);
      }
      break;
    }
    case 1: {
      if (auto packets = eio::parse_payload(in)) {
        // The cheap count must agree with the full decoding.
        CHECK(packets->size() == eio::count_payload_packets(in));
        auto again = eio::parse_payload(eio::serialize_payload(*packets));
        CHECK(again && *again == *packets);
      }
      break;
    }
    case 2: {
      if (auto p = sio::parse(in)) {
        auto again = sio::parse(sio::serialize(*p));
        CHECK(again && same(*again, *p));
      }
      break;
    }
    case 3: {
      if (auto h = ws::parse_header(in)) {
        // Two fixed bytes, up to eight of extended length and four of mask make 14 at most. This
        // check also keeps the subtraction below from wrapping.
        CHECK(h->header_length <= in.size() && h->header_length >= 2 && h->header_length <= 14);
        if (ws::check_client_frame(*h) == 0 && in.size() - h->header_length >= h->payload_length) {
          std::string payload(in.substr(h->header_length, static_cast<std::size_t>(h->payload_length)));
          std::string copy = payload;
          // Masking is an XOR, so applying it twice must restore the payload.
          ws::unmask(payload.data(), payload.size(), h->mask);
          ws::unmask(payload.data(), payload.size(), h->mask);
          CHECK(payload == copy);
          auto frame = ws::serialize_frame(static_cast<ws::Opcode>(h->opcode), payload);
          auto back = ws::parse_header(frame);
          // Frames from the server carry no mask.
          CHECK(back && back->payload_length == payload.size() && !back->masked);
        }
      }
      break;
    }
  }
  return 0;
}
