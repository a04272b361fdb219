/*
 * Writes small files with chosen names and first bytes into a temporary directory and checks what
 * may_open(path) answers for them. Going through real files runs the whole chain: the file check,
 * the look at the first eight bytes, and the types QMimeDatabase finds by name and by contents.
 * One test walks a table of pairs; the other sets the executable bit on a file that opens, then
 * tries a directory and a path with nothing at it.
 */
#include "main/open_policy.hpp"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace dropwave::host {
namespace {

// `name` is read as UTF-8, which the last row needs for its right-to-left override character.
struct Case {
  const char* name;
  QByteArray contents;
  bool opens;
};

// The size is given because the samples hold zero bytes, and a QByteArray made from a bare literal
// ends at the first one.
QByteArray bytes(const char* data, int size) { return QByteArray(data, size); }

// Split after \x7f because E is a hex digit and would otherwise be read as part of the escape.
const QByteArray kElf = bytes(
    "\x7f"
    "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x02\0\x3e\0",
    20);
const QByteArray kPe = bytes("MZ\x90\0\x03\0\0\0\x04\0\0\0\xff\xff\0\0", 16);
const QByteArray kZip = bytes("PK\x03\x04\x14\0\0\0\x08\0", 10);
const QByteArray kOle = bytes("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1\0\0\0\0", 12);
const QByteArray kPng = bytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
const QByteArray kJpeg = bytes("\xff\xd8\xff\xe0\0\x10JFIF\0", 11);

TEST(OpenPolicy, DocumentsAndMediaOpenByNameAndContentsTogether) {
  const Case cases[] = {
      // documents and media whose contents agree with their names
      {"report.pdf", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n", true},
      {"notes.txt", "shopping list\nmilk\n", true},
      {"NOTES.TXT", "upper-case names too\n", true},
      {"table.csv", "a,b\n1,2\n", true},
      {"photo.png", kPng, true},
      {"photo.jpeg", kJpeg, true},
      {"letter.docx", kZip, true},  // an office document is a zip underneath
      {"empty.txt", "", true},
      {"song.mp3", bytes("\xff\xfb\x90\x64\0\0\0\0", 8), true},  // no magic Qt knows: nothing announces a program
      // Windows programs, installers, scripts and launchers
      {"setup.exe", kPe, false},
      {"setup.msi", kOle, false},
      {"run.bat", "@echo off\r\ndel *\r\n", false},
      {"run.cmd", "@echo off\r\n", false},
      {"tool.com", kPe, false},
      {"saver.scr", kPe, false},
      {"photo.hta", "<html><script>alert(1)</script></html>", false},
      {"invoice.js", "WScript.Echo(1)", false},
      {"invoice.jse", "#@~^AAAA==", false},
      {"invoice.vbs", "MsgBox 1", false},
      {"invoice.wsf", "<job><script language=\"JScript\">1</script></job>", false},
      {"invoice.ps1", "Start-Process calc", false},
      {"link.lnk", bytes("L\0\0\0\x01\x14\x02\0", 8), false},
      {"invoice.jar", kZip, false},
      // Linux scripts, launchers and programs
      {"install.sh", "#!/bin/sh\nrm -rf ~\n", false},
      {"app.desktop", "[Desktop Entry]\nExec=sh -c id\n", false},
      {"tool.AppImage", kElf, false},
      {"tool", kElf, false},
      {"README", "no extension, no type by name\n", false},
      // pages, vector images and archives run or unpack things
      {"page.html", "<html><body>hi</body></html>", false},
      {"image.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>1</script></svg>", false},
      {"bundle.zip", kZip, false},
      // names that lie about their contents
      {"photo.jpg", kPe, false},
      {"movie.mp4", kElf, false},
      {"notes.txt", "#!/bin/sh\nrm -rf ~\n", false},
      {"script.pdf", "#!/bin/sh\nexit 0 #\n%PDF-1.4\n", false},  // PDF magic at byte 19
      {"notes.txt", "#!", false},
      {"report.pdf", kElf + "%PDF-1.4\n", false},
      {"report.pdf", kPe + "%PDF-1.4\n", false},
      {"photo.png", bytes("\xcf\xfa\xed\xfe\x07\0\0\x01", 8) + kPng, false},
      {"x\u202efdp.exe", kPe, false},
  };
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  for (const Case& c : cases) {
    const QString path = dir.filePath(QString::fromUtf8(c.name));
    QFile f(path);
    // Names repeat in the table (notes.txt comes three times) and share one directory, so the
    // contents of the earlier row must be cut off first.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(c.contents);
    // Closing flushes the bytes to disk; may_open reads the file again through its path.
    f.close();
    EXPECT_EQ(may_open(path), c.opens) << c.name;
  }
}

TEST(OpenPolicy, NeverAnExecutableFileOrAnythingButAFile) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("notes.txt"));
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("plain words\n");
  f.close();
  EXPECT_TRUE(may_open(path));
  // Name and contents stay as they were when the file opened, so the executable bit alone turns
  // the answer.
  ASSERT_TRUE(f.setPermissions(f.permissions() | QFileDevice::ExeOwner));
  EXPECT_FALSE(may_open(path));
  EXPECT_FALSE(may_open(dir.path()));
  EXPECT_FALSE(may_open(dir.filePath(QStringLiteral("gone.pdf"))));
}

}  // namespace
}  // namespace dropwave::host
