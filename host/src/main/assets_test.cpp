/*
 * Compares the embedded assets with the page directory they come from, then covers path fallback,
 * decoding failures and content types. Files are read from DROPWAVE_PAGE_DIR at run time, so the
 * directory must exist where the tests run. Checks on the script and the style sheet are skipped
 * when those are not embedded.
 */
#include "main/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace dropwave::host {
namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Assets, EveryPageFileRoundTripsByteForByte) {
  int files = 0;
  // Looks at the top level only: subdirectories are skipped, so the files in them are not
  // compared.
  for (const auto& entry : std::filesystem::directory_iterator(DROPWAVE_PAGE_DIR)) {
    if (!entry.is_regular_file()) continue;
    const std::string key = "/" + entry.path().filename().string();
    SCOPED_TRACE(key);
    auto body = load_asset(key);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, read_file(entry.path()));
    ++files;
  }
  // Without this an empty directory would pass with nothing compared.
  EXPECT_GE(files, 1);
}

TEST(Assets, PageFilesKeepCrlf) {
  for (const char* key : {"/index.html", "/renderer.js", "/styles.css"}) {
    auto body = load_asset(key);
    if (!body) continue;  // not every page file exists while the page is being written
    SCOPED_TRACE(key);
    for (size_t i = 0; i < body->size(); ++i) {
      if ((*body)[i] == '\n') {
        // The index test comes first, so a line feed at the very start fails without reading
        // before the body.
        ASSERT_TRUE(i > 0 && (*body)[i - 1] == '\r') << "bare LF at " << i;
      }
    }
  }
}

TEST(Assets, RequestPaths) {
  struct Case {
    const char* path;
    const char* key;
    const char* type;
  } cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/favicon.ico", "/index.html", "text/html"},
      {"/no/such/file.js", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ServedAsset a = serve_path(c.path);
    EXPECT_EQ(a.key, c.key);
    EXPECT_EQ(a.content_type, c.type);
    EXPECT_EQ(a.body, *load_asset("/index.html"));
  }
  if (load_asset("/renderer.js")) {
    EXPECT_EQ(serve_path("/renderer.js").content_type, "text/javascript");
  }
  if (load_asset("/styles.css")) {
    EXPECT_EQ(serve_path("/styles.css").content_type, "text/css");
  }
}

TEST(Assets, AbsentKeyAndCorruptStreams) {
  EXPECT_FALSE(find_asset("/absent.txt").has_value());
  EXPECT_FALSE(find_asset("index.html").has_value());  // keys start with "/"
  auto stream = find_asset("/index.html");
  ASSERT_TRUE(stream.has_value());
  // An owned copy, so that it can be cut short and extended below.
  std::string s(*stream);
  EXPECT_FALSE(brotli_decode(s.substr(0, s.size() / 2)).has_value());  // truncated
  EXPECT_FALSE(brotli_decode(s + "x").has_value());                    // trailing garbage
  EXPECT_FALSE(brotli_decode("\xff\xff\xff\xff").has_value());
}

TEST(Assets, ContentTypes) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html");
  EXPECT_EQ(content_type_for("/renderer.js"), "text/javascript");
  EXPECT_EQ(content_type_for("/styles.css"), "text/css");
  EXPECT_EQ(content_type_for("/vendor/fontawesome/webfonts/fa-solid-900.woff2"), "font/woff2");
  // The dot belongs to the directory, so it must not be taken for an extension.
  EXPECT_EQ(content_type_for("/a.dir/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace dropwave::host
