/*
 * Converts between raw bytes and base64 text, three bytes to four characters, through a 24-bit
 * integer. Both directions derive from one alphabet: encode indexes it, and decode uses the
 * reverse table built from it at compile time.
 */
#include "base64.hpp"

#include <array>
#include <cstdint>

namespace dropwave::signal::base64 {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each character to its 6-bit value, or -1 outside the alphabet. '=' is also -1, which is how
// decode refuses padding in the wrong place.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto table = make_table();

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts through uint8_t matter where char is signed: a byte of 0x80 or more would
    // otherwise sign-extend and overwrite its neighbours' bits.
    std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                      std::uint8_t(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One byte left gives 8 bits, so two characters and "==": "M" (0x4D) splits into 19 and 16,
  // "TQ==". Two bytes left give three characters and one '=': "Ma" becomes "TWE=".
  if (rest == 1) {
    std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Only the last `pad` positions of the final group skip the table. The shift still happens,
      // so the data bits end up at the same place as in a full group: "TQ==" gives 0x4D0000, whose
      // top byte is "M".
      if (last && k >= 4 - pad) {
        v <<= 6;  // padding: checked below to sit only at the very end
        continue;
      }
      std::int8_t d = table[static_cast<unsigned char>(c)];
      if (d < 0) return std::nullopt;
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out += static_cast<char>((v >> 16) & 0xff);
    // Each '=' stands for one output byte that does not exist, so it is dropped here.
    if (!(last && pad == 2)) out += static_cast<char>((v >> 8) & 0xff);
    if (!(last && pad >= 1)) out += static_cast<char>(v & 0xff);
  }
  return out;
}

}  // namespace dropwave::signal::base64
