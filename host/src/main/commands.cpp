#include "main/commands.hpp"

#include <iostream>

#if DROPWAVE_HAVE_LAN
#include "lan/local_address.hpp"
#endif

namespace dropwave::host {

std::string get_local_ip() {
#if DROPWAVE_HAVE_LAN
    return lan::get_local_ip();
#else
    return "127.0.0.1";
#endif
}

void stop_lan_services() {
    std::cout << "Stopping services..." << std::endl;
}

void start_lan_broadcast(const std::string& name) {
    (void)name;
}

CommandBodies command_bodies() {
    CommandBodies b;
    b.get_local_ip = get_local_ip;
    b.stop_lan_services = stop_lan_services;
    b.start_lan_broadcast = start_lan_broadcast;
    return b;
}

}  // namespace dropwave::host
