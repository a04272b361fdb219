// The addresses a peer may dial us on: every IPv4 address of an interface
// that is up, global and unique-local IPv6 addresses, and loopback last.
#pragma once

#include <string>
#include <vector>

namespace dropwave::direct {

std::vector<std::string> local_addresses();

}  // namespace dropwave::direct
