/*
 * Decides what the server sends for a page request and builds the header text for it, without
 * touching a socket. The constructor fixes the settings JSON and its tag once; answer() then picks
 * between that text and the file table and returns a PageAnswer. page_response_head() turns such
 * an answer into a status line and headers, and the body is left to the caller, guided by
 * send_body. Answers hold views, not copies, so the PageSite and the table behind it must outlive
 * them.
 */
#include "page_site.hpp"

#include "dropwave/signal/turn.hpp"

#include <boost/beast/http/verb.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace dropwave::signal::detail {
namespace {

namespace http = boost::beast::http;

// Scripts, styles and fonts from this origin only, no inline script or style; connections to
// this origin ('self' covers its ws: and wss: forms); images from it or drawn to data: URLs.
constexpr std::string_view security_headers =
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; "
    "img-src 'self' data:; connect-src 'self'; manifest-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n";

// PageAnswer keeps only a view of its body, so these texts need static storage to outlast the
// functions that return them.
constexpr std::string_view not_found_body = "Not Found\n";
constexpr std::string_view not_allowed_body = "Method Not Allowed\n";
constexpr std::string_view plain_text = "text/plain";
constexpr std::string_view misdirected_body = "Misdirected Request\n";
// Plain markup only: the policy above allows no inline style or script.
constexpr std::string_view not_sharing_body =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>Not sharing - Kestrovane Dropwave</title>\n</head>\n<body>\n"
    "<h1>This device is not sharing right now.</h1>\n"
    "<p>Ask the person at the device to share it on the local network again, then open its new link.</p>\n"
    "</body>\n</html>\n";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Builds an entity tag from the first 16 of SHA-1's 20 bytes: 32 hex digits between the double
// quotes that the ETag syntax requires.
std::string quoted_hash(std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  auto digest = sha1(bytes);
  std::string out = "\"";
  for (std::size_t i = 0; i < 16; ++i) {
    // Unsigned, so that the shift stays within 0 to 15 as an index: 0xa7 gives 'a', then '7'.
    auto b = static_cast<unsigned char>(digest[i]);
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out + "\"";
}

// Compares bare media types: a table entry that already carried a charset parameter could get a
// second one.
bool textual(std::string_view type) {
  return type.starts_with("text/") || type == "application/json" || type.ends_with("+json") || type == "image/svg+xml";
}

}  // namespace

bool etag_matches(std::string_view if_none_match, std::string_view etag) {
  // With no tag there is nothing to match, not even for "*".
  if (etag.empty()) return false;
  if (trim(if_none_match) == "*") return true;
  while (!if_none_match.empty()) {
    auto comma = if_none_match.find(',');
    auto tag = trim(if_none_match.substr(0, comma));
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == etag) return true;
    // Needed to end the loop: npos + 1 wraps to 0, so the last tag would be read forever.
    if (comma == std::string_view::npos) break;
    if_none_match.remove_prefix(comma + 1);
  }
  return false;
}

PageSite::PageSite(std::span<const AssetEntry> files, const std::vector<std::string>& stun_urls,
                   std::optional<std::string> lan_device)
    : files_(files) {
  boost::json::array servers;
  if (!stun_urls.empty()) {
    boost::json::array urls;
    for (const auto& url : stun_urls) urls.emplace_back(url);
    servers.push_back(boost::json::object{{"urls", std::move(urls)}});
  }
  boost::json::object config{{"iceServers", std::move(servers)}};
  // A set but empty name still yields "lan":{}, so the page can tell a LAN share from a public
  // server, where the key is missing.
  if (lan_device) {
    boost::json::object lan;
    if (!lan_device->empty()) lan["name"] = *lan_device;
    config["lan"] = std::move(lan);
  }
  config_ = boost::json::serialize(config);
  config_ += '\n';
  // Hashed after the newline is added, so the tag covers exactly the bytes served.
  config_etag_ = quoted_hash(config_);
}

PageAnswer PageSite::answer(http::verb method, std::string_view path, std::string_view if_none_match) const {
  PageAnswer a;
  if (path == "/") path = "/index.html";
  if (path == page_config_path) {
    a.content_type = "application/json";
    a.etag = config_etag_;
    a.body = config_;
  } else {
    for (const auto& file : files_) {
      if (path != file.key) continue;
      a.content_type = file.content_type;
      a.etag = file.etag;
      a.body = std::string_view(reinterpret_cast<const char*>(file.data), file.size);
      break;
    }
  }
  // An empty tag means that no path matched, so a table entry without one would be answered 404
  // too. This comes before the method check: a POST to an unknown path gets 404, not 405.
  if (a.etag.empty()) {
    a.content_type = plain_text;
    a.body = not_found_body;
    a.send_body = method != http::verb::head;
    return a;
  }
  if (method != http::verb::get && method != http::verb::head) {
    // Replaces the whole answer, so the file's tag and type do not end up on the 405.
    a = PageAnswer{http::status::method_not_allowed, plain_text, {}, not_allowed_body, true};
    return a;
  }
  a.send_body = method == http::verb::get;
  a.status = http::status::ok;
  if (etag_matches(if_none_match, a.etag)) {
    // The body stays set but unsent, and the head then leaves out its type and length.
    a.status = http::status::not_modified;
    a.send_body = false;
  }
  return a;
}

PageAnswer PageSite::not_sharing(http::verb method, std::string_view path) {
  if (path != "/" && path != "/index.html")
    return PageAnswer{http::status::not_found, plain_text, {}, not_found_body, method != http::verb::head};
  if (method != http::verb::get && method != http::verb::head)
    return PageAnswer{http::status::method_not_allowed, plain_text, {}, not_allowed_body, true};
  return PageAnswer{http::status::service_unavailable, "text/html", {}, not_sharing_body, method == http::verb::get};
}

PageAnswer PageSite::misdirected(http::verb method) {
  return PageAnswer{http::status::misdirected_request, plain_text, {}, misdirected_body, method != http::verb::head};
}

std::string page_response_head(const PageAnswer& a, bool keep_alive) {
  std::string head;
  head.reserve(640);
  head += "HTTP/1.1 ";
  head += std::to_string(static_cast<unsigned>(a.status));
  head += ' ';
  head += http::obsolete_reason(a.status);
  head += "\r\n";
  if (a.status != http::status::not_modified) {
    head += "Content-Type: ";
    head += a.content_type;
    if (textual(a.content_type)) head += "; charset=utf-8";
    // Counts the body even when send_body is false, so HEAD reports the length GET would have.
    head += "\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\n";
  }
  if (!a.etag.empty()) {
    head += "ETag: ";
    head += a.etag;
    head += "\r\n";
  }
  if (a.status == http::status::method_not_allowed) head += "Allow: GET, HEAD\r\n";
  // Every load asks again, so a new deploy shows at once; the ETag makes asking cheap.
  head += "Cache-Control: no-cache\r\n";
  head += security_headers;
  // The second line break is the blank line that ends the headers, so this has to come last.
  head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return head;
}

}  // namespace dropwave::signal::detail
