#pragma once
// The LAN commands. The three of the local device exist in every build; with LAN sharing
// (`lan` not null) also the two of LAN mode, and its events.
#include "main/command_registry.hpp"

namespace dropwave::host {

class LanSharing;

void add_lan_commands(CommandRegistry& registry, LanSharing* lan);

}  // namespace dropwave::host
