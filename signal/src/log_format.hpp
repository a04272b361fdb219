// How dropwave-signal writes a log line: "TIME message" text, or one JSON object a line with
// time, level, message and the fields the message names (session, room, address).
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace dropwave::signal {

std::string text_line(std::string_view message, std::time_t when);
std::string json_line(std::string_view message, std::time_t when);

}  // namespace dropwave::signal
