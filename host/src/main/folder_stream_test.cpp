/*
 * Checks the folder writer by building byte streams in memory, saving them to a file in a
 * temporary root, running write_folder_stream on that file and reading the resulting tree back
 * from disk. A small builder chains entries onto a stream, and the fixture keeps the target folder
 * and the stream file side by side, so that a path escaping the target shows up next to it. Trees
 * are compared as whole maps of path to contents, which exposes surplus files as well as missing
 * ones. The look-up counter is shared by the whole program, so the test that reads it resets it
 * just before its write.
 */
#include "main/folder_stream.hpp"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <ostream>
#include <vector>

// Every look-up the writer makes (linked with --wrap=fstatat).
static std::atomic<long> g_lookups{0};
extern "C" int __real_fstatat(int dir, const char* path, struct stat* st, int flags);
// The linker's wrap option sends calls to fstatat here and binds the __real_ name to the genuine
// function, so look-ups are counted without touching the writer.
extern "C" int __wrap_fstatat(int dir, const char* path, struct stat* st, int flags) {
  ++g_lookups;
  return __real_fstatat(dir, path, st, flags);
}

// Readable names in failures.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace dropwave::host {
namespace {

// A folder stream built entry by entry.
class Stream {
 public:
  // The size field is taken from the data, so entries made here agree with themselves; streams
  // whose lengths lie are put together from raw() and number() instead.
  Stream& file(const QByteArray& path, const QByteArray& data) {
    head(1, path);
    number(static_cast<std::uint64_t>(data.size()), 8);
    bytes_ += data;
    return *this;
  }
  Stream& folder(const QByteArray& path) {
    head(2, path);
    return *this;
  }
  Stream& raw(const QByteArray& b) {
    bytes_ += b;
    return *this;
  }
  // Writes the highest byte first: 4097 in two bytes becomes 0x10 0x01. Bits above the width are
  // dropped, so the value has to fit.
  Stream& number(std::uint64_t n, int width) {
    for (int i = width - 1; i >= 0; --i) bytes_ += static_cast<char>((n >> (8 * i)) & 0xff);
    return *this;
  }
  // Returns a copy with the end byte and leaves the builder as it was, so a stream can be ended,
  // written and then extended with more entries.
  QByteArray end() const { return bytes_ + QByteArray(1, '\0'); }
  QByteArray open() const { return bytes_; }

 private:
  void head(char kind, const QByteArray& path) {
    bytes_ += kind;
    number(static_cast<std::uint64_t>(path.size()), 2);
    bytes_ += path;
  }
  QByteArray bytes_ = "DWFOLD01";
};

// A tree as relative path -> contents, "<dir>" for a folder, "<link>" for a link.
using Tree = std::map<std::string, std::string>;

const std::string kDir = "<dir>";

Tree read_tree(const QString& root) {
  Tree tree;
  // Hidden and System bring dot files and dangling links into the listing, so leftovers of those
  // kinds are noticed too. Links are listed but not entered, because FollowSymlinks is not set.
  QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QFileInfo info(it.next());
    const std::string rel = QDir(root).relativeFilePath(info.filePath()).toStdString();
    // This has to come before isDir(), which follows links: a link to a folder would otherwise be
    // recorded as a plain folder.
    if (info.isSymLink()) {
      tree[rel] = "<link>";
    } else if (info.isDir()) {
      tree[rel] = kDir;
    } else {
      QFile f(info.filePath());
      EXPECT_TRUE(f.open(QIODevice::ReadOnly));
      tree[rel] = f.readAll().toStdString();
    }
  }
  return tree;
}

class FolderStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.isValid());
    downloads_ = root_.filePath(QStringLiteral("Downloads"));
    ASSERT_TRUE(QDir().mkpath(downloads_));
  }

  FolderWritten write(const QByteArray& stream, const QString& name = QStringLiteral("Holiday"),
                      const std::function<bool(const QString&)>& taken = {}) {
    const QString path = root_.filePath(QStringLiteral("stream.dwfold"));
    QFile f(path);
    // Tests write several streams to this same path; without truncation a shorter stream would
    // keep the tail of a longer one before it.
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(stream);
    // Closing flushes the buffered bytes. The writer opens the file by its path and could
    // otherwise see a stream cut short.
    f.close();
    return write_folder_stream(path, downloads_, name, taken);
  }

  // The tree of one folder of Downloads.
  Tree saved(const QString& name) const { return read_tree(QDir(downloads_).filePath(name)); }
  QStringList in_downloads() const {
    return QDir(downloads_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
  }

  QTemporaryDir root_;
  // Target of write(), saved() and in_downloads(). SetUp places it inside root_, but a test may
  // point it elsewhere afterwards, as the inode test does.
  QString downloads_;
};

// Repeatable pseudo-random bytes from a xorshift generator: the same size and seed give the same
// data. The state must not start at zero, since shifts and xors would keep it there.
QByteArray pattern(int size, int seed) {
  QByteArray b(size, Qt::Uninitialized);
  std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(seed);
  for (char& c : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return b;
}

TEST_F(FolderStreamTest, NestedTreeArrivesWithIdenticalBytes) {
  // 3 MiB crosses the reader's 1 MiB blocks at odd offsets.
  const QByteArray big = pattern(3 * 1024 * 1024 + 7, 1);
  const QByteArray small = pattern(4096, 2);
  // Folders are left and entered again (photos, docs, photos), so the writer has to find a folder
  // it made earlier instead of making a second one.
  const QByteArray stream = Stream()
                                .file("readme.txt", "hello\n")
                                .file("photos/2024/big.bin", big)
                                .file("photos/2024/empty.txt", "")
                                .folder("photos/empty folder")
                                .file("docs/a/b/c/deep.dat", small)
                                .file("photos/first.txt", "x")
                                .end();
  const FolderWritten out = write(stream);
  ASSERT_TRUE(out.ok()) << out.error.toStdString();
  EXPECT_EQ(out.path, QDir(downloads_).filePath(QStringLiteral("Holiday")));
  EXPECT_EQ(out.files, 5u);
  // 6 bytes of "hello\n", the two patterns and 1 byte of "x"; the empty file adds nothing.
  EXPECT_EQ(out.bytes, static_cast<std::uint64_t>(6 + big.size() + small.size() + 1));
  const Tree want = {{"readme.txt", "hello\n"},
                     {"photos", kDir},
                     {"photos/2024", kDir},
                     {"photos/2024/big.bin", big.toStdString()},
                     {"photos/2024/empty.txt", ""},
                     {"photos/empty folder", kDir},
                     {"photos/first.txt", "x"},
                     {"docs", kDir},
                     {"docs/a", kDir},
                     {"docs/a/b", kDir},
                     {"docs/a/b/c", kDir},
                     {"docs/a/b/c/deep.dat", small.toStdString()}};
  EXPECT_EQ(saved(QStringLiteral("Holiday")), want);
  // An empty folder is a folder too.
  const FolderWritten empty = write(Stream().end(), QStringLiteral("Nothing"));
  ASSERT_TRUE(empty.ok()) << empty.error.toStdString();
  EXPECT_EQ(empty.files, 0u);
  EXPECT_EQ(saved(QStringLiteral("Nothing")), Tree{});
}

TEST_F(FolderStreamTest, EveryPathLandsInsideCleaned) {
  struct Case {
    QByteArray path;
    std::string lands;
  };
  // Dot-dot components are dropped, not resolved: "a\..\..\b.txt" lands as a/b.txt, where
  // resolving would have lost the "a". All cases go into one stream, so their landing names must
  // differ, or the later one would get a number.
  const std::vector<Case> cases = {
      {"../../escape.txt", "escape.txt"},
      {"/etc/passwd", "etc/passwd"},
      {"a\\..\\..\\b.txt", "a/b.txt"},
      {"C:\\Windows\\win.ini", "C/Windows/win.ini"},
      {"x/./y//z", "x/y/z"},
      {"con/aux.txt", "_con/_aux.txt"},
      {"nul", "_nul"},
      {"COM1.tar.gz", "_COM1.tar.gz"},
      {"caf\xe2\x80\xae\xe2\x80\x8f"
       "fdp.exe",
       "caffdp.exe"},  // U+202E, U+200F
      {"./.hidden", "hidden"},
      {"...", "download"},
      {"q?<>|\"*.txt", "q.txt"},
      {"tab\there", "tabhere"},
      {QByteArray(4096, 'n'), std::string(255, 'n')},
  };
  Stream stream;
  Tree want;
  int n = 0;
  for (const Case& c : cases) {
    // Numbered contents tie each landing path to its own case, so two swapped files would not
    // compare equal.
    const QByteArray data = "file " + QByteArray::number(n++);
    stream.file(c.path, data);
    want[c.lands] = data.toStdString();
    // Every folder on the way, too.
    for (std::size_t slash = c.lands.find('/'); slash != std::string::npos; slash = c.lands.find('/', slash + 1)) {
      want[c.lands.substr(0, slash)] = kDir;
    }
  }
  // The folder's own name follows the same rule.
  const FolderWritten out = write(stream.end(), QStringLiteral("..\\\u202eHoli\u200fday."));
  ASSERT_TRUE(out.ok()) << out.error.toStdString();
  // The leading dot-dot, the two direction marks and the final dot of the requested name are all
  // gone, leaving one folder.
  EXPECT_EQ(in_downloads(), QStringList{QStringLiteral("Holiday")});
  EXPECT_EQ(saved(QStringLiteral("Holiday")), want);
  // Nothing beside Downloads either.
  EXPECT_EQ(QDir(root_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            (QStringList{QStringLiteral("Downloads"), QStringLiteral("stream.dwfold")}));
}

TEST_F(FolderStreamTest, TakenNamesGetTheNextFreeForm) {
  const QByteArray stream = Stream()
                                .file("a", "file a")
                                .file("a/b", "b in the folder a")  // "a" is a file: the folder becomes "a (1)"
                                .file("a/c", "c beside b")
                                .file("a (1)", "file a (1)")  // taken by that folder
                                .folder("d")
                                .file("d", "file d")  // taken by the folder d
                                .file("f.txt", "first")
                                .file("f.txt", "second")  // the same path twice
                                .file("g?.txt", "cleans to g.txt")
                                .file("g.txt", "plain g")
                                .folder("e")
                                .file("e/x", "x")
                                .folder("e")  // folders of one name are one folder
                                .file("e\\y", "y")
                                .end();
  const FolderWritten out = write(stream);
  ASSERT_TRUE(out.ok()) << out.error.toStdString();
  // Folder entries are not counted: 14 entries less "d" once and "e" twice give 11 files.
  EXPECT_EQ(out.files, 11u);
  // Once "a" the folder has become "a (1)", later paths through "a/" go there too, which is why
  // "c" sits beside "b". The number goes before an extension, as in "f (1).txt", and after the
  // whole name when there is none, as in "a (1) (1)".
  const Tree want = {{"a", "file a"},
                     {"a (1)", kDir},
                     {"a (1)/b", "b in the folder a"},
                     {"a (1)/c", "c beside b"},
                     {"a (1) (1)", "file a (1)"},
                     {"d", kDir},
                     {"d (1)", "file d"},
                     {"f.txt", "first"},
                     {"f (1).txt", "second"},
                     {"g.txt", "cleans to g.txt"},
                     {"g (1).txt", "plain g"},
                     {"e", kDir},
                     {"e/x", "x"},
                     {"e/y", "y"}};
  EXPECT_EQ(saved(QStringLiteral("Holiday")), want);
}

// Many files of one name in one folder, the folder left and entered again in
// between: each gets the next number, in the same folder, with a few look-ups
// each rather than one for every number taken before it.
TEST_F(FolderStreamTest, ManyFilesOfOneNameGetNumbersInTurn) {
  Stream s;
  const int n = 3000;
  for (int i = 0; i < n; ++i) {
    s.file("d/x", QByteArray::number(i));
    // Odd rounds put a file in the top folder, so "d" is left and entered again 1500 times;
    // numbering that forgot its place on leaving would start over.
    if (i % 2) s.file("y", "");
  }
  g_lookups = 0;
  const FolderWritten out = write(s.end());
  ASSERT_TRUE(out.ok()) << out.error.toStdString();
  // The limit is 4 look-ups for each of 4500 files, 18000 in all. Trying the numbers from 1
  // upwards for each file would take about 4.5 million for "x" alone.
  EXPECT_LE(g_lookups, 4 * (n + n / 2));
  const Tree tree = saved(QStringLiteral("Holiday"));
  EXPECT_EQ(tree.at("d/x"), "0");
  EXPECT_EQ(tree.at("d/x (1)"), "1");
  EXPECT_EQ(tree.at("d/x (" + std::to_string(n - 1) + ")"), std::to_string(n - 1));
  // The first of the 1500 files keeps the bare name, so the last one is "y (1499)".
  EXPECT_EQ(tree.at("y (" + std::to_string(n / 2 - 1) + ")"), "");
  EXPECT_EQ(tree.size(), static_cast<std::size_t>(1 + n + n / 2));
}

TEST_F(FolderStreamTest, NeverWritesThroughALinkOrIntoAnExistingFolder) {
  QTemporaryDir outside;
  ASSERT_TRUE(outside.isValid());
  ASSERT_TRUE(QFile::link(outside.path(), QDir(downloads_).filePath(QStringLiteral("Holiday"))));
  // A dangling link: a check that follows links would report this name as free, though the link
  // occupies it.
  ASSERT_TRUE(
      QFile::link(QStringLiteral("/nonexistent/dropwave"), QDir(downloads_).filePath(QStringLiteral("Holiday (1)"))));
  // Even an empty folder counts as taken; the stream is not merged into it. With "Holiday (3)"
  // refused by the callback, the first free name is "Holiday (4)".
  ASSERT_TRUE(QDir(downloads_).mkdir(QStringLiteral("Holiday (2)")));
  const QByteArray stream = Stream().file("x.txt", "x").folder("sub").end();
  const FolderWritten out =
      write(stream, QStringLiteral("Holiday"), [](const QString& n) { return n == QLatin1String("Holiday (3)"); });
  ASSERT_TRUE(out.ok()) << out.error.toStdString();
  EXPECT_EQ(out.path, QDir(downloads_).filePath(QStringLiteral("Holiday (4)")));
  EXPECT_EQ(saved(QStringLiteral("Holiday (4)")), (Tree{{"x.txt", "x"}, {"sub", kDir}}));
  EXPECT_EQ(read_tree(outside.path()), Tree{});
  EXPECT_EQ(saved(QStringLiteral("Holiday (2)")), Tree{});
  EXPECT_TRUE(QFileInfo(QDir(downloads_).filePath(QStringLiteral("Holiday"))).isSymLink());
  EXPECT_TRUE(QFileInfo(QDir(downloads_).filePath(QStringLiteral("Holiday (1)"))).isSymLink());
}

TEST_F(FolderStreamTest, MalformedStreamsFailAndLeaveNothing) {
  // Good entries first, so that there is something to take back.
  const Stream good = Stream().file("a/b/c.txt", "abc").folder("empty/inner").file("top.bin", pattern(5000, 3));
  QByteArray too_deep;
  for (int i = 0; i < kMaxFolderDepth; ++i) too_deep += "d/";  // with "f": one component too many
  struct Case {
    const char* what;
    QByteArray stream;
  };
  // Cases copy the good stream before adding to it, so one case's damage does not carry over to
  // the next. Pieces holding zero bytes are given an explicit length, because a plain string
  // literal would end at the first zero.
  const std::vector<Case> cases = {
      {"empty", QByteArray()},
      {"wrong magic", QByteArray("DWFOLD02") + '\0'},
      {"short magic", QByteArray("DWFO")},
      {"no end byte", good.open()},
      {"unknown kind", Stream(good).raw(QByteArray(1, '\3')).end()},
      {"path length 0", Stream(good).raw(QByteArray("\1\0\0", 3)).end()},
      {"path length 4097", Stream(good).raw(QByteArray(1, '\2')).number(4097, 2).raw(QByteArray(4097, 'p')).end()},
      {"path cut short", Stream(good).raw(QByteArray(1, '\2')).number(10, 2).raw("abc").open()},
      {"size cut short", Stream(good).raw(QByteArray(1, '\1')).number(1, 2).raw("f").raw(QByteArray(3, '\0')).open()},
      {"file past the stream",
       Stream(good).raw(QByteArray(1, '\1')).number(1, 2).raw("f").number(100, 8).raw("0123456789").end()},
      {"size of 2^53",
       Stream(good).raw(QByteArray(1, '\1')).number(1, 2).raw("f").number(std::uint64_t{1} << 53, 8).end()},
      {"bytes after the end", good.end() + "x"},
      {"a second end", good.end() + '\0'},
      {"path of only dots", Stream(good).folder("../.././").end()},
      {"path of only separators", Stream(good).file("/\\//", "x").end()},
      {"too deep", Stream(good).file(too_deep + "f", "x").end()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FolderWritten out = write(c.stream);
    EXPECT_FALSE(out.ok());
    // The prefix shows that the stream was rejected for its format; a failure to write to disk
    // would also make ok() false, but with other words.
    EXPECT_TRUE(out.error.startsWith(QStringLiteral("The received folder is malformed: "))) << out.error.toStdString();
    EXPECT_TRUE(out.path.isEmpty());
    EXPECT_EQ(in_downloads(), QStringList{});
  }
  // As deep as allowed is fine.
  QByteArray deepest;
  // 127 folders and the file make 128 components, exactly kMaxFolderDepth.
  for (int i = 0; i < kMaxFolderDepth - 1; ++i) deepest += "d/";
  EXPECT_TRUE(write(Stream().file(deepest + "f", "x").end()).ok());
}

TEST_F(FolderStreamTest, HoldsAtMostAMillionEntries) {
  Stream at_limit;
  // Repeats of one folder leave a single folder on disk, yet each counts as an entry, so the limit
  // is reached without making a million files.
  for (std::uint32_t i = 0; i < kMaxFolderEntries; ++i) at_limit.folder("e");
  const FolderWritten out = write(at_limit.end(), QStringLiteral("at limit"));
  ASSERT_TRUE(out.ok()) << out.error.toStdString();
  EXPECT_EQ(saved(QStringLiteral("at limit")), (Tree{{"e", kDir}}));
  // The builder still holds its million entries without an end byte, so one more gives 1000001.
  const FolderWritten over = write(at_limit.folder("e").end(), QStringLiteral("over"));
  EXPECT_EQ(over.error, QStringLiteral("The received folder is malformed: it holds more than 1000000 entries"));
  EXPECT_EQ(in_downloads(), QStringList{QStringLiteral("at limit")});
}

// Each folder made counts as an entry too (beyond a folder entry's own), so
// short streams of deep paths cannot make more than a stream may hold.
TEST_F(FolderStreamTest, FoldersMadeCountAgainstTheEntryLimit) {
  Stream s;
  // 999999 entries here and one below make exactly a million, which the entry limit allows. The
  // last one also makes "x" and "x/y" on its way, and those two go over the limit.
  for (std::uint32_t i = 0; i + 1 < kMaxFolderEntries; ++i) s.folder("e");
  const FolderWritten out = write(s.folder("x/y/z").end());
  EXPECT_EQ(out.error,
            QStringLiteral("The received folder is malformed: it makes more than 1000000 files and folders"));
  EXPECT_TRUE(in_downloads().isEmpty());
}

// Downloads on a small file system of its own (a loop mount; root only), with
// few inodes: streams that would use them all stop while a reserve is left.
TEST_F(FolderStreamTest, StopsWhileTheFileSystemStillHasFreeInodes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a loop mount";
  const QString image = root_.filePath(QStringLiteral("small.img"));
  const QString mount = root_.filePath(QStringLiteral("small"));
  ASSERT_TRUE(QDir().mkpath(mount));
  const std::string make = "mkfs.ext4 -q -F -b 1024 -N 2048 '" + image.toStdString() + "' 16M >/dev/null 2>&1";
  const std::string mount_it = "mount -o loop '" + image.toStdString() + "' '" + mount.toStdString() + "' 2>/dev/null";
  if (std::system(make.c_str()) != 0 || std::system(mount_it.c_str()) != 0) GTEST_SKIP() << "no loop mount here";
  // Unmounts on every way out of the test, including a failed ASSERT, and before the fixture
  // deletes the temporary root that holds the mount point. A busy mount is detached lazily.
  struct Unmount {
    std::string at;
    ~Unmount() { std::system(("umount '" + at + "' 2>/dev/null || umount -l '" + at + "'").c_str()); }
  } unmount{mount.toStdString()};
  downloads_ = mount;
  const auto free_inodes = [&] {
    struct statvfs vfs {};
    EXPECT_EQ(::statvfs(QFile::encodeName(mount).constData(), &vfs), 0);
    return vfs.f_favail;
  };
  const auto before = free_inodes();
  // Both streams below need more inodes than this: 40 chains of 128 folders are 5120, and the
  // other has 5000 files. If more were free, the writer might finish without reaching its reserve.
  ASSERT_LT(before, 4096u);

  Stream deep, many;
  QByteArray path = "a";
  // Adds 126 components to the first, 127 in all; the number put in front brings the path to the
  // permitted depth of 128.
  for (int i = 2; i < kMaxFolderDepth; ++i) path += "/a";
  for (int i = 0; i < 40; ++i) deep.folder(QByteArray::number(i) + "/" + path);  // 128 folders each
  for (int i = 0; i < 5000; ++i) many.file("f" + QByteArray::number(i), "");
  for (const QByteArray& stream : {deep.end(), many.end()}) {
    const FolderWritten out = write(stream);
    EXPECT_EQ(out.error, QStringLiteral("Cannot write the folder: the disk has too few free inodes left for more "
                                        "files and folders"));
    // Filtered by name because a fresh ext4 file system has a lost+found folder of its own, so the
    // listing is not empty.
    EXPECT_TRUE(in_downloads().filter(QStringLiteral("Holiday")).isEmpty());
    // An equal count shows that the partial tree was removed in full, and gives the second stream
    // the same starting point. The stream file lies outside the mount and uses none of its inodes.
    EXPECT_EQ(free_inodes(), before);
  }
}

}  // namespace
}  // namespace dropwave::host
