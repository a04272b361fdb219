// libFuzzer entry for the receive path: parse must never read out of
// bounds, what it accepts must serialize and read back to the same bytes,
// and the browser's cache must take any accepted message.
#include <cstdlib>

#include "lan/dns_message.hpp"
#include "lan/service_cache.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dropwave::lan;
  auto message = dns::parse(std::span<const std::uint8_t>(data, size));
  if (!message) return 0;
  const auto once = dns::serialize(*message);
  if (once.empty()) std::abort();  // everything parse accepts can be written
  if (once.size() <= dns::kMaxMessageSize) {
    auto again = dns::parse(once);
    if (!again || dns::serialize(*again) != once) std::abort();
  }
  // Short names so that random input can hit the service type.
  static const dns::Name type = {"_t", "_tcp", "local"};
  ServiceCache cache(type);
  const auto now = ServiceCache::Clock::now();
  cache.add_response(*message, now);
  cache.add_response(*message, now + std::chrono::seconds(2));
  cache.changes();
  cache.due_questions(now + std::chrono::seconds(100));
  cache.expire(now + std::chrono::seconds(121));
  cache.changes();
  return 0;
}
