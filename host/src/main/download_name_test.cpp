/*
 * Checks the naming functions by comparing their results with literal names, folder contents being
 * played by an in-memory set instead of a disk. Two tables drive safe_file_name and the
 * three-argument unique_file_name, and each row also has its byte length checked. The last test
 * uses the overload with a counter and calls it repeatedly with one shared `next`, so there the
 * order of calls matters.
 */
#include "main/download_name.hpp"

#include <gtest/gtest.h>

#include <QSet>

using dropwave::host::safe_file_name;
using dropwave::host::unique_file_name;

namespace {

QString repeat(const QString& s, int n) { return s.repeated(n); }

}  // namespace

// `what` is printed when a row fails, so it should say which rule the row covers. Rows that leave
// out max_bytes get the usual 255.
TEST(DownloadName, SafeOnEveryPlatform) {
  struct Case {
    const char* what;
    QString suggested;
    QString want;
    int max_bytes = dropwave::host::kMaxNameBytes;
  };
  const QString a = QStringLiteral("a");
  const QString e_acute = QStringLiteral("\u00e9");
  const QString grin = QString::fromUtf8("\xF0\x9F\x98\x80");  // U+1F600, a surrogate pair
  // The long rows follow from the byte budget. ".png" leaves 255 - 4 = 251 bytes: 251 times "a",
  // 125 two-byte characters (250 bytes) or 62 four-byte ones (248). With a limit of 143, 139
  // remain. In the overlong row the dot and 40 letters make 41 characters, over 32, so the whole
  // name is cut at 255: 250 + 1 + 4.
  const Case cases[] = {
      {"plain", "report.pdf", "report.pdf"},
      {"folders dropped", "../../etc/passwd", "passwd"},
      {"Windows folders dropped", "a\\b\\c.txt", "c.txt"},
      {"right-to-left override", QStringLiteral("a\u202Egnp.exe"), "agnp.exe"},
      {"marks and isolates", QStringLiteral("\u200Fname\u2066x\u2069\u061C.txt"), "namex.txt"},
      {"zero width and BOM", QStringLiteral("zero\u200Bwi\uFEFFdth.txt"), "zerowidth.txt"},
      {"C0, DEL and C1 controls", QStringLiteral("t\tab\r\n\x7f\u0085.txt"), "tab.txt"},
      {"line separators", QStringLiteral("one\u2028two\u2029.txt"), "onetwo.txt"},
      {"lone surrogate", QString(QChar(0xD800)) + "x.txt", "x.txt"},
      {"Windows-reserved characters", "what?<>:\"|*.txt", "what.txt"},
      {"device name", "CON", "_CON"},
      {"device name with extension", "con.txt", "_con.txt"},
      {"device name, blank before the dots", "Nul .tar.gz", "_Nul .tar.gz"},
      {"numbered device", "COM1.log", "_COM1.log"},
      {"numbered device, lower case", "lpt9", "_lpt9"},
      {"superscript device", QStringLiteral("com\u00b9.txt"), QStringLiteral("_com\u00b9.txt")},
      {"not a device: COM0", "COM0.txt", "COM0.txt"},
      {"not a device: longer", "CONSOLE.txt", "CONSOLE.txt"},
      {"trailing dots and blanks", "name. . .", "name"},
      {"trailing dot after extension", "report.txt.", "report.txt"},
      {"leading dot", ".bashrc", "bashrc"},
      {"only dots", "...", "download"},
      {"empty", "", "download"},
      {"nothing left", QStringLiteral("\u202E\u200B"), "download"},
      {"300 characters keep the extension", repeat(a, 300) + ".png", repeat(a, 251) + ".png"},
      {"two-byte characters cut whole", repeat(e_acute, 300) + ".txt", repeat(e_acute, 125) + ".txt"},
      {"surrogate pairs cut whole", repeat(grin, 100) + ".jpg", repeat(grin, 62) + ".jpg"},
      {"a cut leaves no trailing blank", repeat(a, 254) + " b", repeat(a, 254)},
      {"overlong extension is no extension", repeat(a, 250) + "." + repeat("b", 40), repeat(a, 250) + ".bbbb"},
      {"smaller file system limit", repeat(a, 200) + ".txt", repeat(a, 139) + ".txt", 143},
  };
  for (const auto& c : cases) {
    const QString got = safe_file_name(c.suggested, c.max_bytes);
    EXPECT_EQ(got.toStdString(), c.want.toStdString()) << c.what;
    // Measured in UTF-8, since QString::size() counts UTF-16 units and would pass names that are
    // too long.
    EXPECT_LE(got.toUtf8().size(), c.max_bytes) << c.what;
  }
}

TEST(DownloadName, NeverOverwritesAndStillFits) {
  struct Case {
    const char* what;
    QStringList taken;
    QString name;
    QString want;
  };
  const QString a = QStringLiteral("a");
  // In the last row the tail " (1).png" takes 8 bytes, so 255 - 8 = 247 letters of the stem stay.
  const Case cases[] = {
      {"free name kept", {}, "x.txt", "x.txt"},
      {"first number", {"x.txt"}, "x.txt", "x (1).txt"},
      {"next free number", {"x.txt", "x (1).txt"}, "x.txt", "x (2).txt"},
      {"last dot only", {"report.tar.gz"}, "report.tar.gz", "report.tar (1).gz"},
      {"no extension", {"README"}, "README", "README (1)"},
      {"longest name shortened for the number",
       {repeat(a, 251) + ".png"},
       repeat(a, 251) + ".png",
       repeat(a, 247) + " (1).png"},
  };
  for (const auto& c : cases) {
    const QSet<QString> taken(c.taken.begin(), c.taken.end());
    const QString got = unique_file_name(c.name, [&](const QString& n) { return taken.contains(n); });
    EXPECT_EQ(got.toStdString(), c.want.toStdString()) << c.what;
    EXPECT_LE(got.toUtf8().size(), dropwave::host::kMaxNameBytes) << c.what;
  }
}

// Names alike, one after another: each look-up starts where the last ended,
// so n names cost about n checks, not n squared.
TEST(DownloadName, NamesAlikeCostLinearTime) {
  QSet<QString> taken;
  long checks = 0;
  const auto exists = [&](const QString& n) {
    ++checks;
    return taken.contains(n);
  };
  // Carried from call to call: 0 makes the first call try "x.txt" itself, and it then stays one
  // past the last number given.
  int next = 0;
  for (int i = 0; i < 5000; ++i) taken.insert(unique_file_name(QStringLiteral("x.txt"), exists, 255, next));
  EXPECT_EQ(taken.size(), 5000);
  EXPECT_TRUE(taken.contains(QStringLiteral("x (4999).txt")));
  // One check per name is expected, 5000 in all. Starting from the plain name each time would take
  // about 12.5 million.
  EXPECT_LE(checks, 2 * 5000);
  // Taken behind our back in between: still never a name in use.
  taken.insert(QStringLiteral("x (5000).txt"));
  // `next` is 5000 here; that number is found taken, so the search moves on by one.
  EXPECT_EQ(unique_file_name(QStringLiteral("x.txt"), exists, 255, next).toStdString(), "x (5001).txt");
}
