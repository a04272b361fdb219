// The folder stream as the sending host reads it: what the walk lists and
// leaves out, byte for byte against a stream built here by the format, and
// files that change after the walk.
#include "direct/source.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace dropwave::direct {
namespace {

namespace fs = std::filesystem;

class FolderSource : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/folder-source-XXXXXX";
    base = mkdtemp(tmpl);
    root = base / "Holiday";
    fs::create_directories(root / "sub" / "deep");
    fs::create_directories(root / "void");
    fs::create_directories(root / "links");
    fs::create_directories(base / "outside");
    put(base / "outside" / "secret.txt", "not yours");
    put(root / "a.txt", "hello");
    put(root / "bad\xff.txt", "raw name");
    put(root / "empty.bin", "");
    put(root / "sub" / "deep" / "x.dat", pattern(300000));
    put(root / "sub" / "y.txt", "why");
    fs::create_symlink(base / "outside" / "secret.txt", root / "link-file");
    fs::create_symlink(base / "outside", root / "link-dir");
    fs::create_symlink("../a.txt", root / "links" / "only-a-link");
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  }
  void TearDown() override { fs::remove_all(base); }

  static void put(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  static std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    std::uint32_t x = 12345;
    for (auto& c : s) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 16);
    }
    return s;
  }

  // The stream by the format: magic, entries, the end byte.
  static std::string be(std::uint64_t v, int bytes) {
    std::string s;
    for (int k = bytes - 1; k >= 0; --k) s.push_back(static_cast<char>(v >> (8 * k)));
    return s;
  }
  static std::string file(const std::string& path, const std::string& bytes) {
    return "\x01" + be(path.size(), 2) + path + be(bytes.size(), 8) + bytes;
  }
  static std::string folder(const std::string& path) { return "\x02" + be(path.size(), 2) + path; }
  std::string expected() const {
    return "DWFOLD01" + file("a.txt", "hello") + file("bad\xEF\xBF\xBD.txt", "raw name") + file("empty.bin", "") +
           folder("links") + file("sub/deep/x.dat", pattern(300000)) + file("sub/y.txt", "why") + folder("void") +
           std::string(1, '\0');
  }

  static std::string read(Source& s, std::uint64_t offset, std::size_t n, bool& ok, std::string& error) {
    std::string out(n, '\0');
    ok = s.read_at(reinterpret_cast<std::uint8_t*>(out.data()), n, offset, error);
    return out;
  }

  std::shared_ptr<const FolderListing> list() {
    std::string error;
    auto l = list_folder(root, error);
    EXPECT_TRUE(l) << error;
    return l;
  }

  fs::path base, root;
};

TEST_F(FolderSource, StreamHoldsFilesAndEmptyFoldersAndNoLinks) {
  auto l = list();
  ASSERT_TRUE(l);
  const std::string want = expected();
  EXPECT_EQ(l->stream_size, want.size());
  EXPECT_EQ(l->files, 5u);
  EXPECT_EQ(l->bytes, 5u + 8u + 0u + 300000u + 3u);
  EXPECT_EQ(folder_mime(*l), "application/vnd.dropwave.folder; files=5; bytes=300016");

  auto src = folder_source(l);
  ASSERT_EQ(src->size(), want.size());
  bool ok = false;
  std::string error;
  EXPECT_EQ(read(*src, 0, want.size(), ok, error), want);
  EXPECT_TRUE(ok) << error;
  // Blocks of odd sizes, from the end backwards: every piece can be reached from anywhere (resume).
  std::string back(want.size(), '\0');
  for (std::uint64_t end = want.size(); end > 0;) {
    std::uint64_t start = end > 4099 ? end - 4099 : 0;
    back.replace(start, end - start, read(*src, start, end - start, ok, error));
    ASSERT_TRUE(ok) << error << " at " << start;
    end = start;
  }
  EXPECT_EQ(back, want);
}

TEST_F(FolderSource, EmptyFolderIsMagicAndEnd) {
  fs::remove_all(root);
  fs::create_directories(root);
  auto l = list();
  ASSERT_TRUE(l);
  bool ok = false;
  std::string error;
  auto src = folder_source(l);
  EXPECT_EQ(read(*src, 0, 9, ok, error), std::string("DWFOLD01") + '\0');
  EXPECT_TRUE(ok);
  EXPECT_EQ(l->files, 0u);
}

TEST_F(FolderSource, TooDeepIsRefused) {
  fs::path p = root;
  for (int i = 0; i < 128; ++i) p /= "d";
  fs::create_directories(p);
  std::string error;
  EXPECT_TRUE(list_folder(root, error)) << "128 components are allowed: " << error;
  fs::create_directories(p / "d");
  EXPECT_FALSE(list_folder(root, error));
  EXPECT_FALSE(error.empty());
}

// A file that is not what the walk saw fails the read that reaches it. One
// already open fails as soon as its size changes; a reader that opens it
// afterwards (the same folder sent again) refuses every change.
TEST_F(FolderSource, FileChangedAfterTheWalkFailsTheRead) {
  const std::string want = expected();
  const std::uint64_t x_at = want.find(pattern(300000));
  struct Case {
    const char* what;
    bool fails_while_open;
    std::function<void(const fs::path&)> change;
  };
  const Case cases[] = {
      {"grows", true, [](const fs::path& r) { std::ofstream(r / "sub/deep/x.dat", std::ios::app) << "more"; }},
      {"shrinks", true, [](const fs::path& r) { fs::resize_file(r / "sub/deep/x.dat", 200000); }},
      {"vanishes", false, [](const fs::path& r) { fs::remove(r / "sub/deep/x.dat"); }},
      {"becomes a link", false,
       [](const fs::path& r) {
         fs::rename(r / "sub/deep/x.dat", r / "x.moved");
         fs::create_symlink(r / "x.moved", r / "sub/deep/x.dat");
       }},
      {"its folder becomes a link", false,
       [](const fs::path& r) {
         fs::rename(r / "sub/deep", r / "deep.moved");
         fs::create_symlink(r / "deep.moved", r / "sub/deep");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    auto l = list();
    ASSERT_TRUE(l);
    auto src = folder_source(l);
    bool ok = false;
    std::string error;
    // Into the file's first 100000 bytes: it is open now.
    EXPECT_EQ(read(*src, 0, x_at + 100000, ok, error), want.substr(0, x_at + 100000));
    ASSERT_TRUE(ok) << error;
    c.change(root);
    read(*src, x_at + 100000, 150000, ok, error);
    EXPECT_EQ(ok, !c.fails_while_open) << error;

    auto fresh = folder_source(l);
    EXPECT_EQ(read(*fresh, 0, x_at, ok, error), want.substr(0, x_at));
    EXPECT_TRUE(ok) << "what comes before it still reads: " << error;
    error.clear();
    read(*fresh, x_at, 1000, ok, error);
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find("sub/deep/x.dat"), std::string::npos) << error;
  }
}

// A chosen file whose path names something else by the time it is sent.
TEST_F(FolderSource, ChosenFileReplacedAfterTheChoiceIsRefused) {
  const fs::path chosen = root / "a.txt";
  struct stat st {};
  ASSERT_EQ(::stat(chosen.c_str(), &st), 0);
  const FileIdentity was{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  std::string error;
  EXPECT_TRUE(open_file_source(chosen, error, &was)) << error;
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  // Each made beside it, then renamed over it, as an editor saves.
  const fs::path next = root / "next";
  const Case cases[] = {
      {"another file", [&] { put(next, "hello"); }},
      {"a link to another file", [&] { fs::create_symlink(base / "outside" / "secret.txt", next); }},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(next.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    fs::rename(next, chosen);
    error.clear();
    EXPECT_FALSE(open_file_source(chosen, error, &was));
    EXPECT_FALSE(error.empty());
  }
  // A link is never followed, even with nothing recorded.
  EXPECT_FALSE(open_file_source(root / "link-file", error));
}

TEST(FolderMime, TypeWithAnyParameters) {
  EXPECT_TRUE(is_folder_mime("application/vnd.dropwave.folder"));
  EXPECT_TRUE(is_folder_mime("application/vnd.dropwave.folder; files=3; bytes=9"));
  EXPECT_TRUE(is_folder_mime(" Application/VND.Dropwave.Folder ;x=1"));
  EXPECT_FALSE(is_folder_mime("application/vnd.dropwave.folderx"));
  EXPECT_FALSE(is_folder_mime("application/octet-stream; was=application/vnd.dropwave.folder"));
  EXPECT_FALSE(is_folder_mime(""));
}

}  // namespace
}  // namespace dropwave::direct
