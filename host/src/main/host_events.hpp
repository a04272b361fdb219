#pragma once
// Every event the host sends the page, by the name the page listens for. Emitters take a
// HostEvent, never a bare name, and each module declares the ones it sends in the registry.
#include <boost/json/value.hpp>

#include <functional>
#include <string_view>

namespace dropwave::host {

struct HostEvent {
  std::string_view name;
  friend bool operator==(HostEvent, HostEvent) = default;
};

namespace events {
// LAN mode
inline constexpr HostEvent peer_found{"peer-found"};
inline constexpr HostEvent peer_lost{"peer-lost"};
inline constexpr HostEvent lan_broadcast_dropped{"lan-broadcast-dropped"};
// Saving
inline constexpr HostEvent download_saved{"download-saved"};
inline constexpr HostEvent download_failed{"download-failed"};
// The window
inline constexpr HostEvent close_requested{"close-requested"};
// The direct path
inline constexpr HostEvent files_chosen{"files-chosen"};
inline constexpr HostEvent folder_refused{"folder-refused"};
inline constexpr HostEvent direct_link{"direct-link"};
inline constexpr HostEvent direct_offer{"direct-offer"};
inline constexpr HostEvent direct_progress{"direct-progress"};
inline constexpr HostEvent direct_end{"direct-end"};
}  // namespace events

// Where a module sends its events (the window's bridge).
using EventSink = std::function<void(HostEvent event, const boost::json::value& payload)>;

}  // namespace dropwave::host
