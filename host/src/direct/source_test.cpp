// The folder stream as the sending host reads it: what the walk lists and
// leaves out, byte for byte against a stream built here by the format, and
// files that change after the walk.
#include "direct/source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "direct/file_io.hpp"

#include <fstream>
#include <functional>

namespace dropwave::direct {
namespace {

namespace fs = std::filesystem;

class FolderSource : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/folder-source-XXXXXX";
    base = mkdtemp(tmpl);
    root = base / "Holiday";
    fs::create_directories(root / "sub" / "deep");
    fs::create_directories(root / "void");
    fs::create_directories(root / "links");
    fs::create_directories(base / "outside");
    // Both links in the root lead out to this file or its folder, so its text or name in the
    // stream would show that a link had been followed.
    put(base / "outside" / "secret.txt", "not yours");
    put(root / "a.txt", "hello");
    // The byte ff cannot occur in UTF-8. The disk keeps this name while expected() has EF BF BD in
    // its place, so the reader must open the file by a name other than the one it sends.
    put(root / "bad\xff.txt", "raw name");
    put(root / "empty.bin", "");
    put(root / "sub" / "deep" / "x.dat", pattern(300000));
    put(root / "sub" / "y.txt", "why");
    fs::create_symlink(base / "outside" / "secret.txt", root / "link-file");
    fs::create_symlink(base / "outside", root / "link-dir");
    // With its one link left out this folder has nothing listed, so it must appear as an empty
    // folder.
    fs::create_symlink("../a.txt", root / "links" / "only-a-link");
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  }
  void TearDown() override { fs::remove_all(base); }

  static void put(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // The same n gives the same bytes each time, which lets SetUp, expected() and the search for
  // x.dat agree without sharing a buffer. The high half of x is used because the low bits of such
  // a generator repeat after short cycles.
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
    // Highest byte first: be(300, 2) pushes 300 >> 8 = 01, then the low byte 2c.
    std::string s;
    for (int k = bytes - 1; k >= 0; --k) s.push_back(static_cast<char>(v >> (8 * k)));
    return s;
  }
  // "a.txt" holding "hello" takes 1 + 2 + 5 + 8 + 5 = 21 bytes.
  static std::string file(const std::string& path, const std::string& bytes) {
    return "\x01" + be(path.size(), 2) + path + be(bytes.size(), 8) + bytes;
  }
  static std::string folder(const std::string& path) { return "\x02" + be(path.size(), 2) + path; }
  std::string expected() const {
    // The order is bytewise within each folder, so "links" comes before "sub", and "deep" before
    // "y.txt". "sub" and "sub/deep" get no entry of their own because files below them are listed.
    // The end byte is built with a count, since a "\0" literal would append nothing.
    return "DWFOLD01" + file("a.txt", "hello") + file("bad\xEF\xBF\xBD.txt", "raw name") + file("empty.bin", "") +
           folder("links") + file("sub/deep/x.dat", pattern(300000)) + file("sub/y.txt", "why") + folder("void") +
           std::string(1, '\0');
  }

  static std::string read(Source& s, std::uint64_t offset, std::size_t n, bool& ok, std::string& error) {
    std::string out(n, '\0');
    ok = s.read_at(reinterpret_cast<std::uint8_t*>(out.data()), n, offset, error);
    return out;
  }

  // An ASSERT cannot be used in a function that returns a value, so a failed walk comes back as
  // null and the callers assert on it themselves.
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
  // The stream is 300142 bytes, so this makes 73 reads of 4099 and a last one of 915 at offset 0.
  // The odd size lets block edges fall inside heads as well as file bytes.
  for (std::uint64_t end = want.size(); end > 0;) {
    // The test comes before the subtraction because these are unsigned: 915 - 4099 would wrap to a
    // huge offset.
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
  // Paths in the stream are relative to the root, so its own name does not count and this gives
  // exactly kMaxFolderDepth components. The folder added further down is the 129th.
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

// Large files read around the page cache where the file system takes it:
// the same bytes either way, whatever the buffer, the tail or the file system.
TEST(FileSource, ReadsGiveTheFileWhereverTheyGo) {
  constexpr std::size_t S = 1 << 20;
  struct Case {
    const char* what;
    fs::path dir;
    std::size_t size;
  } cases[] = {
      {"large, a tail no direct read takes", "/tmp", 4 * S + 1234},
      {"large, whole blocks only", "/tmp", 5 * S},
      {"small", "/tmp", S + 7},
      {"large, on tmpfs", "/dev/shm", 4 * S + 1234},
  };
  std::vector<std::uint8_t> space(S + 2 * 4096);
  auto* aligned = space.data() + (4096 - reinterpret_cast<std::uintptr_t>(space.data()) % 4096) % 4096;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!fs::is_directory(c.dir)) continue;
    const fs::path path = c.dir / ("file-source-" + std::to_string(::getpid()));
    const std::string data = FolderSource::pattern(c.size);
    FolderSource::put(path, data);
    int probe = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int d = reopen_direct(probe, O_RDONLY);
    const bool takes = d >= 0;
    if (d >= 0) ::close(d);
    ::close(probe);
    std::string error;
    auto src = open_file_source(path, error);
    ASSERT_TRUE(src) << error;
    EXPECT_EQ(src->direct(), takes && c.size >= kDirectReadMinimum);
    for (int pass = 0; pass < 2; ++pass) {  // aligned, then one byte off
      std::uint8_t* into = aligned + pass;
      for (std::size_t at = 0; at < c.size; at += S) {
        std::size_t n = std::min(S, c.size - at);
        ASSERT_TRUE(src->read_at(into, n, at, error)) << error;
        ASSERT_EQ(std::string(reinterpret_cast<char*>(into), n), data.substr(at, n));
      }
    }
    EXPECT_EQ(src->direct(), takes && c.size >= kDirectReadMinimum);  // nothing was refused
    src->use_cache();
    EXPECT_FALSE(src->direct());
    const std::size_t n = std::min(S, c.size - S);
    ASSERT_TRUE(src->read_at(aligned, n, S, error)) << error;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(aligned), n), data.substr(S, n));
    fs::remove(path);
  }
}

// A file cut short after it was opened fails the read of what is gone, by
// either way, as a buffered read does; the transfer ends rather than sending
// what the file no longer holds.
TEST(FileSource, FileCutShortWhileReadFailsTheRead) {
  constexpr std::size_t S = 1 << 20;
  const fs::path path = fs::path("/tmp") / ("file-source-cut-" + std::to_string(::getpid()));
  FolderSource::put(path, FolderSource::pattern(6 * S));
  std::string error;
  auto src = open_file_source(path, error);
  ASSERT_TRUE(src) << error;
  ASSERT_EQ(::truncate(path.c_str(), 3 * S + 100), 0);
  std::vector<std::uint8_t> space(S + 4096);
  auto* aligned = space.data() + (4096 - reinterpret_cast<std::uintptr_t>(space.data()) % 4096) % 4096;
  EXPECT_TRUE(src->read_at(aligned, S, 2 * S, error)) << error;
  EXPECT_FALSE(src->read_at(aligned, S, 3 * S, error));
  EXPECT_EQ(error, "the file ended early");
  error.clear();
  EXPECT_FALSE(src->read_at(aligned, S, 4 * S, error));
  EXPECT_EQ(error, "the file ended early");
  fs::remove(path);
}

// Letter case and blanks around the type do not matter, but the type must match as a whole: a
// longer name is refused, and so is the same text inside a parameter.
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
