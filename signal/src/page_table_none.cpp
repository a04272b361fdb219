// A build without the page (DROPWAVE_SIGNAL_PAGE=OFF): no files to serve.
#include "page_site.hpp"

namespace dropwave::signal::detail {

std::span<const AssetEntry> asset_table() { return {}; }

}  // namespace dropwave::signal::detail
