#pragma once
// How a JSON value is named in argument errors: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "sequence", "map" (and "string \"x\"" for completeness).
#include <boost/json/value.hpp>

#include <string>

namespace dropwave::host {

std::string describe_json_value(const boost::json::value& v);

}  // namespace dropwave::host
