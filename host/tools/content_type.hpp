#pragma once
// Content types of the page's files by extension: the window serves them at run time, and
// dropwave-embed-assets writes them into the tables it makes.
#include <string_view>
#include <utility>

namespace dropwave::assets {

inline std::string_view content_type_for(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},        {".js", "text/javascript"},  {".css", "text/css"},
      {".woff2", "font/woff2"},      {".woff", "font/woff"},      {".ttf", "font/ttf"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},       {".ico", "image/x-icon"},
      {".json", "application/json"}, {".mjs", "text/javascript"}, {".webmanifest", "application/manifest+json"},
  };
  auto slash = key.rfind('/');
  auto dot = key.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    auto ext = key.substr(dot);
    for (const auto& [e, t] : types) {
      if (ext == e) return t;
    }
  }
  return "application/octet-stream";
}

}  // namespace dropwave::assets
