/*
 * Builds the page origin from its scheme and host, and parses strict three-part versions.
 */
#include "main/app_config.hpp"

#include <charconv>

namespace dropwave::host {

std::string page_origin() { return std::string(kPageScheme) + "://" + std::string(kPageHost); }

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
    // A lone zero is fine, but not one before another digit: "1.0.3" parses, "1.02.3" does not.
    if (p == end || (*p == '0' && p + 1 != end && p[1] >= '0' && p[1] <= '9')) return std::nullopt;
    // Takes no sign or space for an unsigned, and reports overflow as an error.
    auto r = std::from_chars(p, end, *parts[i]);
    if (r.ec != std::errc()) return std::nullopt;
    p = r.ptr;
  }
  if (p != end) return std::nullopt;
  return v;
}

}  // namespace dropwave::host
