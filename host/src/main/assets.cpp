/*
 * Looks up compressed page files in the built-in table, decompresses them and picks the answer for
 * a request path. serve_path goes through load_asset, which chains find_asset and brotli_decode,
 * so an absent key and a corrupt stream both end in the start page.
 */
#include "main/assets.hpp"

#include "content_type.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace dropwave::host {

std::optional<std::string_view> find_asset(std::string_view key) {
  for (const auto& e : asset_table()) {
    if (key == e.key) return std::string_view(reinterpret_cast<const char*>(e.data), e.size);
  }
  return std::nullopt;
}

std::optional<std::string> brotli_decode(std::string_view stream) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  std::array<uint8_t, 64 * 1024> buf{};
  size_t avail_in = stream.size();
  auto* next_in = reinterpret_cast<const uint8_t*>(stream.data());
  BrotliDecoderResult r;
  // The buffer is reused for each 64 KiB of output. A truncated stream ends the loop by asking for
  // more input, which the check below counts as failure.
  do {
    size_t avail_out = buf.size();
    uint8_t* next_out = buf.data();
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // Trailing bytes after a finished stream are corruption too.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::optional<std::string> load_asset(std::string_view key) {
  auto stream = find_asset(key);
  if (!stream) return std::nullopt;
  return brotli_decode(*stream);
}

std::string_view content_type_for(std::string_view key) { return assets::content_type_for(key); }

ServedAsset serve_path(std::string_view path) {
  std::string key = (path.empty() || path == "/") ? std::string("/index.html") : std::string(path);
  // The key must match the table exactly, leading slash included.
  if (auto body = load_asset(key)) return {key, std::string(content_type_for(key)), std::move(*body)};
  auto start = load_asset("/index.html");
  // The answer names the start page, not the requested path; if that cannot be loaded either, the
  // body is empty.
  return {"/index.html", "text/html", start ? std::move(*start) : std::string()};
}

}  // namespace dropwave::host
