/*
 * Registers the LAN commands with handlers that capture the raw LanSharing pointer, so that object
 * has to live as long as they can be dispatched. Without LAN support the address is the loopback
 * one and the start and stop commands just answer null.
 */
#include "main/commands.hpp"

#include <cstdio>

#if DROPWAVE_HAVE_LAN
#include "lan/local_ip.hpp"
#include "main/lan_sharing.hpp"
#endif

namespace dropwave::host {

namespace {

std::string local_ip() {
#if DROPWAVE_HAVE_LAN
  return lan::get_local_ip();
#else
  return "127.0.0.1";
#endif
}

}  // namespace

void add_lan_commands(CommandRegistry& r, LanSharing* lan) {
  r.add({"get_local_ip", {}, [](const Call&) { return CommandResult::result(boost::json::value(local_ip())); }});
  // One line for every call, whether or not anything was running.
  r.add({"stop_lan_services", {}, [lan](const Call&) {
           std::fputs("Stopping services...\n", stdout);
           // Makes the line appear at once even when stdout is a pipe and fully buffered.
           std::fflush(stdout);
#if DROPWAVE_HAVE_LAN
           if (lan) lan->stop();
#else
           (void)lan;
#endif
           return CommandResult::result(nullptr);
         }});
  r.add({"start_lan_broadcast", {ArgRule::string("name")}, [lan](const Call& call) {
#if DROPWAVE_HAVE_LAN
           if (lan) lan->announce(call.string("name"));
#else
           (void)lan;
           (void)call;
#endif
           return CommandResult::result(nullptr);
         }});
#if DROPWAVE_HAVE_LAN
  // The handlers below use `lan` without a null check, so they may only be registered past this
  // point.
  if (!lan) return;
  // Names match exactly, so the hyphens alone keep this apart from start_lan_broadcast.
  r.add({"start-lan-broadcast",
         {},
         [lan](const Call& call) {
           // The reply is copied into the callback because the Call's reference may end with the
           // dispatch.
           lan->share_device(
               [reply = call.reply()](boost::json::value result) { reply(CommandResult::result(std::move(result))); });
           return CommandResult::answered_later();
         },
         /*answers_later=*/true});
  r.add({"start-lan-discovery", {}, [lan](const Call&) { return CommandResult::result(lan->start_discovery()); }});
  r.add({"lan-page-links", {}, [lan](const Call&) { return CommandResult::result(lan->page_links()); }});
  r.emits({events::peer_found, events::peer_lost, events::lan_broadcast_dropped});
#endif
}

}  // namespace dropwave::host
