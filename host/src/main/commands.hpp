#pragma once
// The host commands, each a free function bearing the command's name.
#include "main/dispatcher.hpp"

#include <string>

namespace dropwave::host {

std::string get_local_ip();
void stop_lan_services();
void start_lan_broadcast(const std::string& name);

// The bodies the dispatcher runs in this build.
CommandBodies command_bodies();

}  // namespace dropwave::host
