// libFuzzer entry: parse must never read out of bounds, and what it accepts
// must serialize and read back to the same bytes.
#include <cstdlib>

#include "lan/dns_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dropwave::lan::dns;
  auto message = parse(std::span<const std::uint8_t>(data, size));
  if (!message) return 0;
  const auto once = serialize(*message);
  if (once.empty()) std::abort();  // everything parse accepts can be written
  if (once.size() > kMaxMessageSize) return 0;
  auto again = parse(once);
  if (!again || serialize(*again) != once) std::abort();
  return 0;
}
