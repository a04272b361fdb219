#include "main/commands.hpp"

#include <cstdio>

#if DROPWAVE_HAVE_LAN
#include "lan/local_ip.hpp"
#include "main/lan_sharing.hpp"
#endif

namespace dropwave::host {

namespace {
LanSharing* lan_sharing = nullptr;
}

std::string get_local_ip() {
#if DROPWAVE_HAVE_LAN
  return lan::get_local_ip();
#else
  return "127.0.0.1";
#endif
}

// One line for every call, whether or not anything was running.
void stop_lan_services() {
  std::fputs("Stopping services...\n", stdout);
  std::fflush(stdout);
#if DROPWAVE_HAVE_LAN
  if (lan_sharing) lan_sharing->stop();
#endif
}

void start_lan_broadcast(const std::string& name) {
#if DROPWAVE_HAVE_LAN
  if (lan_sharing) lan_sharing->announce(name);
#else
  (void)name;
#endif
}

CommandBodies command_bodies(LanSharing* lan) {
  lan_sharing = lan;
  CommandBodies b;
  b.get_local_ip = get_local_ip;
  b.stop_lan_services = stop_lan_services;
  b.start_lan_broadcast = start_lan_broadcast;
#if DROPWAVE_HAVE_LAN
  if (lan) {
    b.share_device = [lan](Reply reply) {
      lan->share_device([reply](boost::json::value result) { reply(CommandResult::result(std::move(result))); });
    };
    b.start_discovery = [lan] { return lan->start_discovery(); };
  }
#endif
  return b;
}

}  // namespace dropwave::host
