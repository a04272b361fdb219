/*
 * Checks how PageSite answers requests from a fixed table of files and how page_response_head
 * turns an answer into header text. Most tests use a small table made here, so that expected
 * bodies, tags and lengths are known exactly; the last one, built only when DROPWAVE_PAGE_DIR is
 * defined, compares the real table with the page folder. An answer carries its body and a separate
 * flag for sending it, which is how HEAD and GET can share one path.
 */
#include "page_site.hpp"

#include "dropwave/signal/turn.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

using namespace dropwave::signal::detail;
namespace http = boost::beast::http;

namespace {

// Byte arrays without a closing zero, so their size has to travel with them.
const unsigned char index_bytes[] = {'<', 'p', '>', 'h', 'i'};
const unsigned char script_bytes[] = {'1', ';'};
// The tags include their quotes, as they go into the header. The font borrows the script's bytes,
// since the tests look only at its tag and type.
const AssetEntry fixture[] = {
    {"/index.html", index_bytes, sizeof index_bytes, "\"i1\"", "text/html"},
    {"/app.js", script_bytes, sizeof script_bytes, "\"a1\"", "text/javascript"},
    {"/vendor/font.woff2", script_bytes, sizeof script_bytes, "\"f1\"", "font/woff2"},
};

std::string_view bytes(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Writes the first 16 bytes of a digest as 32 lowercase hex digits, so a 20-byte SHA-1 loses its
// last four. The digest must have at least 16 bytes.
std::string hex16(std::string_view digest) {
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    // char may be signed, and a negative value would index before the digits. As unsigned, 0x3f
    // gives 3 and 15, hence "3f".
    auto b = static_cast<unsigned char>(digest[i]);
    out += "0123456789abcdef"[b >> 4], out += "0123456789abcdef"[b & 15];
  }
  return out;
}

}  // namespace

TEST(PageSite, OnlyExactTableNamesAreServed) {
  PageSite site(fixture, {});
  struct Case {
    const char* path;
    http::status status;
    const char* etag;
  } cases[] = {
      {"/", http::status::ok, "\"i1\""},
      {"/index.html", http::status::ok, "\"i1\""},
      {"/app.js", http::status::ok, "\"a1\""},
      {"/vendor/font.woff2", http::status::ok, "\"f1\""},
      // Nothing is decoded, normalised or looked up on disk.
      {"/vendor/../app.js", http::status::not_found, ""},
      {"/./app.js", http::status::not_found, ""},
      {"//app.js", http::status::not_found, ""},
      {"/%61pp.js", http::status::not_found, ""},
      {"/APP.JS", http::status::not_found, ""},
      {"/app.js/", http::status::not_found, ""},
      {"/app.js%00", http::status::not_found, ""},
      {"/vendor/", http::status::not_found, ""},
      {"/vendor", http::status::not_found, ""},
      {"", http::status::not_found, ""},
      {"index.html", http::status::not_found, ""},
      {"http://x/index.html", http::status::not_found, ""},
      {"/socket.io", http::status::not_found, ""},
  };
  // A refused path must look the same whatever was wrong with it: status 404, no tag and the same
  // short text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto a = site.answer(http::verb::get, c.path, "");
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.etag, c.etag);
    EXPECT_TRUE(a.send_body);
    if (c.status == http::status::not_found) {
      EXPECT_EQ(a.body, "Not Found\n");
      EXPECT_EQ(a.content_type, "text/plain");
    }
  }
  auto a = site.answer(http::verb::get, "/", "");
  EXPECT_EQ(a.body, bytes(index_bytes, sizeof index_bytes));
  EXPECT_EQ(a.content_type, "text/html");
}

TEST(PageSite, ValidatorsMethodsAndHead) {
  PageSite site(fixture, {});
  struct Case {
    http::verb method;
    const char* if_none_match;
    http::status status;
    bool body;
  } cases[] = {
      {http::verb::get, "", http::status::ok, true},
      {http::verb::get, "\"a1\"", http::status::not_modified, false},
      {http::verb::get, "W/\"a1\"", http::status::not_modified, false},
      {http::verb::get, "\"x\", \"a1\"", http::status::not_modified, false},
      {http::verb::get, " \"x\" ,W/\"a1\" ", http::status::not_modified, false},
      {http::verb::get, "*", http::status::not_modified, false},
      {http::verb::get, "\"i1\"", http::status::ok, true},  // another file's tag
      {http::verb::get, "a1", http::status::ok, true},      // unquoted: not the tag
      {http::verb::get, "\"a1", http::status::ok, true},
      {http::verb::get, ",", http::status::ok, true},
      {http::verb::head, "", http::status::ok, false},
      {http::verb::head, "\"a1\"", http::status::not_modified, false},
      {http::verb::post, "", http::status::method_not_allowed, true},
      {http::verb::put, "\"a1\"", http::status::method_not_allowed, true},
      {http::verb::delete_, "", http::status::method_not_allowed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.if_none_match);
    auto a = site.answer(c.method, "/app.js", c.if_none_match);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.send_body, c.body);
    if (c.status == http::status::ok) {
      // A HEAD answer keeps the body and only clears send_body, because the length in the header
      // is taken from it.
      EXPECT_EQ(a.body, "1;");  // HEAD too: its Content-Length
    }
  }
  // Unknown paths stay 404 whatever the method; HEAD sends no body there either.
  EXPECT_EQ(site.answer(http::verb::post, "/nope", "").status, http::status::not_found);
  // "*" matches only what exists, so an unknown path gives 404 and not 304.
  auto head = site.answer(http::verb::head, "/nope", "*");
  EXPECT_EQ(head.status, http::status::not_found);
  EXPECT_FALSE(head.send_body);
}

TEST(PageSite, ConfigNamesTheStunServersOnly) {
  PageSite none(fixture, {});
  // The config is made by the site itself and is not in the fixture, yet it is answered with a
  // type and a tag like a file.
  auto a = none.answer(http::verb::get, page_config_path, "");
  EXPECT_EQ(a.status, http::status::ok);
  EXPECT_EQ(a.content_type, "application/json");
  EXPECT_EQ(a.body, "{\"iceServers\":[]}\n");
  PageSite two(fixture, {"stun:stun.example.org:3478", "stuns:stun.example.org"});
  auto b = two.answer(http::verb::get, page_config_path, "");
  EXPECT_EQ(b.body, R"({"iceServers":[{"urls":["stun:stun.example.org:3478","stuns:stun.example.org"]}]})"
                    "\n");
  // The tag is derived from the body, so a changed server list makes a cached copy stale.
  EXPECT_NE(a.etag, b.etag);
  EXPECT_EQ(b.etag, "\"" + hex16(dropwave::signal::sha1(b.body)) + "\"");
  EXPECT_EQ(two.answer(http::verb::get, page_config_path, b.etag).status, http::status::not_modified);
}

TEST(PageSite, LanShareConfigHasNoStunAndNamesTheSharer) {
  // The third argument turns on the "lan" object, which is absent in the test above. An empty name
  // still gives the object, only without "name", so the page can tell a LAN share from a normal
  // site.
  EXPECT_EQ(PageSite(fixture, {}, "alpha").answer(http::verb::get, page_config_path, "").body,
            "{\"iceServers\":[],\"lan\":{\"name\":\"alpha\"}}\n");
  EXPECT_EQ(PageSite(fixture, {}, "").answer(http::verb::get, page_config_path, "").body,
            "{\"iceServers\":[],\"lan\":{}}\n");
}

// Nobody shares: a notice at the start file only, with the page's headers and no validator.
TEST(PageSite, NotSharingNotice) {
  for (auto path : {"/", "/index.html"}) {
    auto a = PageSite::not_sharing(http::verb::get, path);
    EXPECT_EQ(a.status, http::status::service_unavailable) << path;
    EXPECT_NE(a.body.find("This device is not sharing right now."), std::string_view::npos);
    // The policy sent along starts from default-src 'none', and the notice is expected to do
    // without scripts and styles altogether.
    EXPECT_EQ(a.body.find("<script"), std::string_view::npos);
    EXPECT_EQ(a.body.find("style"), std::string_view::npos);
    auto head = page_response_head(a, true);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html; charset=utf-8\r\n"));
    EXPECT_NE(head.find("\r\nContent-Security-Policy: default-src 'none';"), std::string::npos);
    // With no validator, a browser has nothing to revalidate the notice with once the real page is
    // back at the same path.
    EXPECT_EQ(head.find("ETag"), std::string::npos);
  }
  EXPECT_FALSE(PageSite::not_sharing(http::verb::head, "/").send_body);
  // Only the start file gets the notice. Scripts and the config are plain 404s, and a wrong method
  // on the start file is still a 405.
  EXPECT_EQ(PageSite::not_sharing(http::verb::get, "/app.js").status, http::status::not_found);
  EXPECT_EQ(PageSite::not_sharing(http::verb::get, page_config_path).status, http::status::not_found);
  EXPECT_EQ(PageSite::not_sharing(http::verb::post, "/").status, http::status::method_not_allowed);
  EXPECT_EQ(PageSite::misdirected(http::verb::get).status, http::status::misdirected_request);
}

TEST(PageSite, ResponseHeads) {
  PageSite site(fixture, {});
  // Written out in full, so that loosening a single directive fails the test.
  const std::string csp =
      "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; "
      "img-src 'self' data:; connect-src 'self'; manifest-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
      "form-action 'none'\r\n";
  auto ok = page_response_head(site.answer(http::verb::get, "/", ""), true);
  // The whole head is compared, including the order of the lines. Content-Length is 5 for the
  // bytes of "<p>hi", and the charset is added to the table's "text/html".
  EXPECT_EQ(ok,
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 5\r\nETag: \"i1\"\r\n"
            "Cache-Control: no-cache\r\n" +
                csp +
                "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\nConnection: keep-alive\r\n\r\n");
  auto font = page_response_head(site.answer(http::verb::get, "/vendor/font.woff2", ""), false);
  EXPECT_NE(font.find("\r\nContent-Type: font/woff2\r\n"), std::string::npos);  // no charset for binary
  // The second argument chooses keep-alive or close, and the blank line right after it ends the
  // head.
  EXPECT_NE(font.find("\r\nConnection: close\r\n\r\n"), std::string::npos);
  // 304: the validators and the headers, no body's description.
  auto same = page_response_head(site.answer(http::verb::get, "/", "\"i1\""), true);
  EXPECT_TRUE(same.starts_with("HTTP/1.1 304 Not Modified\r\nETag: \"i1\"\r\nCache-Control: no-cache\r\n" + csp));
  // The first "Content-" must be the policy's, so no Content-Type or Content-Length stands before
  // it. Searching for "Content-Type" itself would also hit X-Content-Type-Options.
  EXPECT_EQ(same.find("Content-"), same.find("Content-Security"));
  auto post = page_response_head(site.answer(http::verb::post, "/", ""), true);
  EXPECT_TRUE(post.starts_with("HTTP/1.1 405 Method Not Allowed\r\n"));
  EXPECT_NE(post.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos);
  auto missing = page_response_head(site.answer(http::verb::get, "/x", ""), true);
  EXPECT_TRUE(missing.starts_with("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"));
  EXPECT_NE(missing.find(csp), std::string::npos);
  EXPECT_EQ(missing.find("ETag"), std::string::npos);
}

#ifdef DROPWAVE_PAGE_DIR
// The table the build made: every page file byte for byte, each ETag the hash of its bytes.
TEST(PageSite, BuiltTableHoldsThePageFolder) {
  std::set<std::string> keys;
  for (const auto& e : asset_table()) {
    SCOPED_TRACE(e.key);
    // insert reports false for a name already seen, so this catches two entries under one key.
    EXPECT_TRUE(keys.insert(e.key).second);
    EXPECT_EQ(std::string(e.etag), "\"" + hex16(dropwave::signal::sha1(bytes(e.data, e.size))) + "\"");
  }
  int files = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(DROPWAVE_PAGE_DIR)) {
    if (!f.is_regular_file()) continue;
    // generic_string gives forward slashes on each platform, matching the keys, which are URL
    // paths.
    auto key = "/" + std::filesystem::relative(f.path(), DROPWAVE_PAGE_DIR).generic_string();
    SCOPED_TRACE(key);
    ASSERT_TRUE(keys.count(key));
    // Binary mode, as a translated line ending would make the bytes differ.
    std::ifstream in(f.path(), std::ios::binary);
    // Braces, because with round brackets this line could be read as a function declaration.
    std::string want{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (const auto& e : asset_table())
      if (key == e.key) {
        EXPECT_EQ(bytes(e.data, e.size), want);
      }
    ++files;
  }
  // An empty folder would pass the loop without checking anything.
  EXPECT_GE(files, 1);
  // Asked for by name, since the loop above checks only the files it happens to find.
  for (const char* lib : {"/vendor/socket.io/socket.io.min.js", "/vendor/fontawesome/css/all.min.css",
                          "/vendor/montserrat/montserrat.css"})
    EXPECT_TRUE(keys.count(lib)) << lib;
}
#endif
