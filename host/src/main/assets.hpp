#pragma once
// The page and its vendored libraries, Brotli-compressed into the executable.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dropwave::host {

struct AssetEntry {
  const char* key;  // "/" + path relative to the page directory
  const unsigned char* data;
  std::size_t size;
  const char* etag;          // quoted hash of the decompressed bytes
  const char* content_type;  // content_type_for(key)
};

// Generated at build time.
std::span<const AssetEntry> asset_table();

// The Brotli stream stored under key, or nothing.
std::optional<std::string_view> find_asset(std::string_view key);

// The decompressed bytes under key; a stream that fails to decode counts as absent.
std::optional<std::string> load_asset(std::string_view key);

// Content type by the key's extension.
std::string_view content_type_for(std::string_view key);

struct ServedAsset {
  std::string key;
  std::string content_type;
  std::string body;
};

// What a request path of the page origin is answered with: the path names the key
// (query and fragment already removed); the origin itself and absent keys give the start page.
ServedAsset serve_path(std::string_view path);

// Decodes one Brotli stream; nothing when the stream is corrupt or truncated.
std::optional<std::string> brotli_decode(std::string_view stream);

}  // namespace dropwave::host
