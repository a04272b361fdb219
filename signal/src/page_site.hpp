// The browser page at / of the server's own origin and the page's settings at
// /page-config.json: a fixed table of files embedded at build time, of which only the exact
// names are served. No sockets here: the HTTP connection writes what answer() decides.
#pragma once

#include <ostream>  // Boost's string_view prints through it, and not every library brings it along

#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dropwave::signal::detail {

// One embedded file, as dropwave-embed-assets writes it (--raw: the bytes as they are).
struct AssetEntry {
  const char* key;  // "/" + path under the page folder, or "/vendor/..."
  const unsigned char* data;
  std::size_t size;
  const char* etag;  // quoted hash of the bytes, made at build time
  const char* content_type;
};

// The files this build embeds; empty in a build without the page (DROPWAVE_SIGNAL_PAGE=OFF).
std::span<const AssetEntry> asset_table();

inline constexpr std::string_view page_config_path = "/page-config.json";

struct PageAnswer {
  boost::beast::http::status status = boost::beast::http::status::not_found;
  std::string_view content_type;
  std::string_view etag;  // empty: none
  std::string_view body;  // what Content-Length counts
  bool send_body = true;  // HEAD and 304: the headers only
};

// Whether an If-None-Match value (a comma list of entity tags, or "*") names etag. The header
// compares weakly: W/"x" matches "x".
bool etag_matches(std::string_view if_none_match, std::string_view etag);

class PageSite {
 public:
  // stun_urls: what /page-config.json hands pages, nothing else (relays come per session);
  // lan_device: set on a LAN share, whose settings then say so with the sharer's name.
  PageSite(std::span<const AssetEntry> files, const std::vector<std::string>& stun_urls,
           std::optional<std::string> lan_device = std::nullopt);

  // The answer to a request for path (query removed): a table file ("/" is "/index.html"),
  // the settings, or 404; GET and HEAD only (405 otherwise).
  PageAnswer answer(boost::beast::http::verb method, std::string_view path, std::string_view if_none_match) const;

  // lan, while the device does not share: "/" and "/index.html" get a short page saying so
  // (503), every other path 404. Needs no embedded files.
  static PageAnswer not_sharing(boost::beast::http::verb method, std::string_view path);
  // lan: a request whose Host header does not name the address it reached (421).
  static PageAnswer misdirected(boost::beast::http::verb method);

 private:
  std::span<const AssetEntry> files_;
  std::string config_;
  std::string config_etag_;
};

// Status line and headers of an answer, through the blank line: the content type (text with its
// charset), the validators and the security headers every page response carries.
std::string page_response_head(const PageAnswer& answer, bool keep_alive);

}  // namespace dropwave::signal::detail
