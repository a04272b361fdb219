#include "main/open_policy.hpp"

#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QMimeType>
#include <QSet>

namespace dropwave::host {

namespace {

// Exact types only: a subtype of an allowed type is not allowed by inheritance, since shell
// scripts are text/plain and office macros hide in zips.
const QSet<QString>& allowed_types() {
  static const QSet<QString> types = {
      // documents
      QStringLiteral("application/pdf"),
      QStringLiteral("text/plain"),
      QStringLiteral("text/csv"),
      QStringLiteral("text/markdown"),
      QStringLiteral("application/rtf"),
      QStringLiteral("application/epub+zip"),
      QStringLiteral("application/vnd.oasis.opendocument.text"),
      QStringLiteral("application/vnd.oasis.opendocument.spreadsheet"),
      QStringLiteral("application/vnd.oasis.opendocument.presentation"),
      QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document"),
      QStringLiteral("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"),
      QStringLiteral("application/vnd.openxmlformats-officedocument.presentationml.presentation"),
      QStringLiteral("application/msword"),
      QStringLiteral("application/vnd.ms-excel"),
      QStringLiteral("application/vnd.ms-powerpoint"),
      // images (not SVG: a browser runs its scripts)
      QStringLiteral("image/png"),
      QStringLiteral("image/jpeg"),
      QStringLiteral("image/gif"),
      QStringLiteral("image/webp"),
      QStringLiteral("image/bmp"),
      QStringLiteral("image/tiff"),
      QStringLiteral("image/heif"),
      QStringLiteral("image/avif"),
      // audio
      QStringLiteral("audio/mpeg"),
      QStringLiteral("audio/ogg"),
      QStringLiteral("audio/x-vorbis+ogg"),
      QStringLiteral("audio/x-opus+ogg"),
      QStringLiteral("audio/flac"),
      QStringLiteral("audio/x-wav"),
      QStringLiteral("audio/mp4"),
      QStringLiteral("audio/aac"),
      QStringLiteral("audio/webm"),
      // video
      QStringLiteral("video/mp4"),
      QStringLiteral("video/webm"),
      QStringLiteral("video/x-matroska"),
      QStringLiteral("video/quicktime"),
      QStringLiteral("video/x-msvideo"),
      QStringLiteral("video/ogg"),
      QStringLiteral("video/mpeg"),
  };
  return types;
}

// What a system runs, whatever else the same bytes could also be read as.
bool runnable(const QMimeType& type) {
  for (const char* program : {"application/x-executable", "application/x-sharedlib", "application/x-shellscript",
                              "application/x-desktop", "application/x-ms-dos-executable", "application/x-msdownload",
                              "application/x-mach-binary", "application/x-java-archive"}) {
    if (type.inherits(QLatin1String(program))) return true;
  }
  return false;
}

// The start of a script (the kernel runs it by its first line) or of a program of some system.
bool starts_as_program(const QByteArray& head) {
  static const QByteArray starts[] = {
      QByteArrayLiteral("#!"),  // a script
      QByteArrayLiteral("\x7f"
                        "ELF"),  // Linux and most Unix
      QByteArrayLiteral("MZ"),   // Windows
      QByteArrayLiteral("\xfe\xed\xfa\xce"),
      QByteArrayLiteral("\xfe\xed\xfa\xcf"),  // macOS, either order
      QByteArrayLiteral("\xce\xfa\xed\xfe"),
      QByteArrayLiteral("\xcf\xfa\xed\xfe"),
      QByteArrayLiteral("\xca\xfe\xba\xbe"),  // macOS universal, Java class
  };
  for (const QByteArray& s : starts)
    if (head.startsWith(s)) return true;
  return false;
}

bool allowed(const QMimeType& type) {
  if (allowed_types().contains(type.name())) return true;
  for (const QString& alias : type.aliases())
    if (allowed_types().contains(alias)) return true;
  return false;
}

}  // namespace

bool may_open(const QMimeType& by_name, const QMimeType& by_content) {
  if (!by_name.isValid() || !allowed(by_name) || runnable(by_name) || runnable(by_content)) return false;
  const QString content = by_content.name();
  // Nothing recognisable, or nothing at all: no program announces itself.
  if (content == QLatin1String("application/octet-stream") || content == QLatin1String("application/x-zerosize"))
    return true;
  return by_name == by_content || by_name.inherits(content);
}

bool may_open(const QString& path) {
  const QFileInfo info(path);
  if (!info.isFile() || info.isExecutable()) return false;
  // Before any magic further in: a script with a PDF header at byte 19 is still a script.
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly) || starts_as_program(file.read(8))) return false;
  const QMimeDatabase db;
  return may_open(db.mimeTypeForFile(info, QMimeDatabase::MatchExtension),
                  db.mimeTypeForFile(info, QMimeDatabase::MatchContent));
}

}  // namespace dropwave::host
