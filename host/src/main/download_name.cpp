#include "main/download_name.hpp"

#include <QStringList>

#include <string_view>
#include <vector>

namespace dropwave::host {

namespace {

// Longer than this after the last dot, it is part of the name rather than a type.
constexpr int kMaxExtensionChars = 32;

// The string's code points; a surrogate without its pair is no character and is left out.
std::vector<char32_t> code_points(const QString& s) {
  std::vector<char32_t> out;
  out.reserve(static_cast<std::size_t>(s.size()));
  for (qsizetype i = 0; i < s.size(); ++i) {
    const QChar c = s[i];
    if (c.isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) {
      out.push_back(QChar::surrogateToUcs4(c, s[i + 1]));
      ++i;
    } else if (!c.isSurrogate()) {
      out.push_back(c.unicode());
    }
  }
  return out;
}

bool dropped(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  if (QChar::isNonCharacter(c)) return true;
  switch (QChar::category(c)) {
    case QChar::Other_Format:  // bidi marks, embeddings, isolates; zero-width characters
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
      return true;
    default:
      break;
  }
  return c < 0x80 && std::string_view("<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_blank_or_dot(QChar c) { return c == QLatin1Char('.') || c.isSpace(); }

// Windows opens the device, whatever the extension: "con.txt", "NUL .tar.gz".
bool is_device_name(const QString& name) {
  static const QStringList devices = [] {
    QStringList d{QStringLiteral("CON"), QStringLiteral("PRN"),    QStringLiteral("AUX"),
                  QStringLiteral("NUL"), QStringLiteral("CONIN$"), QStringLiteral("CONOUT$")};
    for (QChar digit : QStringLiteral("123456789\u00b9\u00b2\u00b3")) {
      d << QStringLiteral("COM") + digit << QStringLiteral("LPT") + digit;
    }
    return d;
  }();
  QString base = name.section(QLatin1Char('.'), 0, 0);
  while (!base.isEmpty() && base.back().isSpace()) base.chop(1);
  return devices.contains(base, Qt::CaseInsensitive);
}

struct Split {
  QString stem;
  QString ext;  // with its dot, or empty
};

// The extension follows the last dot, unless that dot starts the name.
Split split(const QString& name) {
  const int dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot <= 0 || name.size() - dot > kMaxExtensionChars) return {name, {}};
  return {name.left(dot), name.mid(dot)};
}

// `stem` cut at a whole code point so that stem + tail takes at most max_bytes of UTF-8.
QString fit(const QString& stem, const QString& tail, int max_bytes) {
  qsizetype budget = max_bytes - tail.toUtf8().size();
  QString out;
  for (char32_t c : code_points(stem)) {
    const QString piece = QString::fromUcs4(&c, 1);
    budget -= piece.toUtf8().size();
    if (budget < 0) break;
    out += piece;
  }
  return out;
}

}  // namespace

QString safe_file_name(const QString& suggested, int max_bytes) {
  QString name = suggested;
  name.replace(QLatin1Char('\\'), QLatin1Char('/'));
  name = name.section(QLatin1Char('/'), -1);
  QString clean;
  for (char32_t c : code_points(name)) {
    if (!dropped(c)) clean += QString::fromUcs4(&c, 1);
  }
  // Leading dots hide the file; trailing dots and blanks vanish on Windows.
  while (!clean.isEmpty() && (clean.front() == QLatin1Char('.') || clean.front().isSpace())) clean.remove(0, 1);
  while (!clean.isEmpty() && is_blank_or_dot(clean.back())) clean.chop(1);
  if (clean.isEmpty()) clean = QStringLiteral("download");
  if (is_device_name(clean)) clean.prepend(QLatin1Char('_'));

  Split parts = split(clean);
  QString stem = fit(parts.stem, parts.ext, max_bytes);
  if (parts.ext.isEmpty()) {
    while (!stem.isEmpty() && is_blank_or_dot(stem.back())) stem.chop(1);
  }
  if (stem.isEmpty()) return fit(QStringLiteral("download"), parts.ext, max_bytes) + parts.ext;
  return stem + parts.ext;
}

QString unique_file_name(const QString& name, const std::function<bool(const QString&)>& exists, int max_bytes) {
  int next = 0;
  return unique_file_name(name, exists, max_bytes, next);
}

QString unique_file_name(const QString& name, const std::function<bool(const QString&)>& exists, int max_bytes,
                         int& next) {
  if (next < 1) {
    next = 1;
    if (!exists(name)) return name;
  }
  const Split parts = split(name);
  for (;; ++next) {
    const QString tail = QStringLiteral(" (%1)%2").arg(next).arg(parts.ext);
    const QString candidate = fit(parts.stem, tail, max_bytes) + tail;
    if (!exists(candidate)) {
      ++next;
      return candidate;
    }
  }
}

}  // namespace dropwave::host
