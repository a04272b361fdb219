#pragma once
// The host commands, each a free function bearing the command's name.
#include "main/dispatcher.hpp"

#include <string>

namespace dropwave::host {

class LanSharing;

std::string get_local_ip();
void stop_lan_services();
void start_lan_broadcast(const std::string& name);

// The bodies the dispatcher runs in this build; with LAN sharing, the LAN commands too.
CommandBodies command_bodies(LanSharing* lan = nullptr);

}  // namespace dropwave::host
