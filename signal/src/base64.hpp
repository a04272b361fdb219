// Standard base64 (RFC 4648, with padding), strict on decode.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dropwave::signal::base64 {

std::string encode(std::string_view bytes);
// nullopt on a character outside the alphabet, a bad length or misplaced padding.
std::optional<std::string> decode(std::string_view text);

}  // namespace dropwave::signal::base64
