#include "main/file_tokens.hpp"
#include "main/staging.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <set>

#include <sys/wait.h>
#include <unistd.h>

namespace dropwave::host {
namespace {

void write(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

TEST(FileTokens, OnlyHandedOutTokensFindAFile) {
  QTemporaryDir dir;
  write(dir.filePath("a.txt"), "abc");
  write(dir.filePath("b.bin"), QByteArray(10, 'x'));
  FileTokens tokens;
  const auto chosen =
      tokens.hand_out({dir.filePath("a.txt"), dir.path(), dir.filePath("missing"), dir.filePath("b.bin")});
  // Folders and missing paths get no token; the rest keep their order.
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[0].name, "a.txt");
  EXPECT_EQ(chosen[0].size, 3);
  EXPECT_EQ(chosen[1].name, "b.bin");
  EXPECT_EQ(chosen[1].size, 10);
  EXPECT_EQ(chosen[0].token.size(), 32);
  EXPECT_NE(chosen[0].token, chosen[1].token);
  EXPECT_EQ(tokens.find(chosen[1].token)->path, QFileInfo(dir.filePath("b.bin")).absoluteFilePath());
  // A path, a token in other letter case, an empty text: refused.
  for (const QString& other : {dir.filePath("a.txt"), chosen[0].token.toUpper(), QString()}) {
    EXPECT_FALSE(tokens.find(other)) << other.toStdString();
  }
  // The same file chosen again gets a new token; the old one still works.
  const auto again = tokens.hand_out({dir.filePath("a.txt")});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].token, chosen[0].token);
  EXPECT_TRUE(tokens.find(chosen[0].token));
}

// A token serves the link it was handed out for, until that link ends; a file
// chosen through a link is the file the link pointed to then.
TEST(FileTokens, TokensServeTheirLinkAndTheFileAsChosen) {
  QTemporaryDir dir;
  write(dir.filePath("real.txt"), "abc");
  ASSERT_TRUE(QFile::link(dir.filePath("real.txt"), dir.filePath("via-link.txt")));
  FileTokens tokens;
  const auto first = tokens.hand_out({dir.filePath("via-link.txt")}, 1);
  const auto second = tokens.hand_out({dir.filePath("real.txt")}, 2);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].name, "via-link.txt");
  EXPECT_EQ(first[0].path, QFileInfo(dir.filePath("real.txt")).canonicalFilePath());
  EXPECT_NE(first[0].inode, 0u);
  EXPECT_EQ(first[0].inode, second[0].inode);
  EXPECT_TRUE(tokens.find(first[0].token, 1));
  EXPECT_FALSE(tokens.find(first[0].token, 2)) << "another link";
  tokens.forget_through(1);
  EXPECT_FALSE(tokens.find(first[0].token, 1)) << "its link ended";
  EXPECT_TRUE(tokens.find(second[0].token, 2));
}

QStringList runs(const QString& root) { return QDir(root).entryList({"run-*"}, QDir::Dirs | QDir::NoDotAndDotDot); }

TEST(StagingArea, PrivateFolderPerRunRemovedAtItsEnd) {
  QTemporaryDir dir;
  const QString root = dir.filePath("staging");
  QString folder;
  {
    StagingArea a(root);
    StagingArea b(root);  // a second window on the same data folder keeps its own
    folder = a.folder();
    ASSERT_FALSE(folder.isEmpty());
    EXPECT_NE(a.folder(), b.folder());
    EXPECT_EQ(QFile::permissions(folder) & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeOther), 0);
    write(QDir(folder).filePath("keep"), "1");
    write(QDir(folder).filePath("partial"), "2");
    a.remove_all_but({"keep"});
    EXPECT_TRUE(QFile::exists(QDir(folder).filePath("keep")));
    EXPECT_FALSE(QFile::exists(QDir(folder).filePath("partial")));
    EXPECT_EQ(runs(root).size(), 2u);
  }
  EXPECT_FALSE(QFileInfo::exists(folder));
  EXPECT_TRUE(runs(root).isEmpty());
}

TEST(StagingArea, FolderOfADeadRunGoesAtTheNextStart) {
  QTemporaryDir dir;
  const QString root = dir.filePath("staging");
  // What a killed run leaves: its folder with a file, and a lock naming a process that is gone.
  const QString dead = QDir(root).filePath("run-dead");
  ASSERT_TRUE(QDir().mkpath(dead));
  write(QDir(dead).filePath("half.part"), "x");
  const pid_t child = ::fork();
  if (child == 0) {
    QLockFile lock(dead + ".lock");
    ::_exit(lock.tryLock(0) ? 0 : 1);  // gone without unlocking, as a killed run is
  }
  int status = -1;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(QFile::exists(dead + ".lock"));
  // A folder whose run is alive stays.
  const QString alive = QDir(root).filePath("run-alive");
  ASSERT_TRUE(QDir().mkpath(alive));
  QLockFile alive_lock(alive + ".lock");
  ASSERT_TRUE(alive_lock.tryLock(0));

  StagingArea next(root);
  EXPECT_FALSE(QFileInfo::exists(dead));
  EXPECT_TRUE(QFileInfo::exists(alive));
  const QStringList left = runs(root);
  EXPECT_EQ(std::set<QString>({QFileInfo(next.folder()).fileName(), "run-alive"}),
            std::set<QString>(left.begin(), left.end()));
}

}  // namespace
}  // namespace dropwave::host
