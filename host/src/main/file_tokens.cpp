/*
 * Turns picked paths into records kept in one hash under a random token, which later calls use to
 * get the record back. Files are checked and resolved here, while a folder arrives already walked
 * and is stored as given. Records stay until forget_through() drops them by link number.
 */
#include "main/file_tokens.hpp"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QRandomGenerator>

#include <sys/stat.h>

namespace dropwave::host {

namespace {

// Four 32-bit words from the system's generator give 16 bytes, so 32 lowercase hex digits; lookups
// are case-sensitive.
QString new_token() {
  quint32 words[4];
  QRandomGenerator::system()->fillRange(words);
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex());
}

}  // namespace

std::vector<ChosenFile> FileTokens::hand_out(const QStringList& paths, std::uint64_t link) {
  std::vector<ChosenFile> out;
  for (const QString& path : paths) {
    const QFileInfo info(path);
    // The file a link pointed to when chosen: a link put there later is never followed.
    const QString resolved = info.canonicalFilePath();
    struct stat st {};
    // The resolved path is looked up again, so size, device and inode come from one stat() of the
    // path stored.
    if (!info.isFile() || resolved.isEmpty() || ::stat(QFile::encodeName(resolved).constData(), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    ChosenFile file{new_token(),
                    resolved,
                    info.fileName(),
                    static_cast<std::int64_t>(st.st_size),
                    nullptr,
                    link,
                    static_cast<std::uint64_t>(st.st_dev),
                    static_cast<std::uint64_t>(st.st_ino)};
    // Stores a copy first, since the next line moves `file` away.
    files_.insert(file.token, file);
    out.push_back(std::move(file));
  }
  return out;
}

ChosenFile FileTokens::hand_out_folder(const QString& path, std::shared_ptr<const direct::FolderListing> listing,
                                       std::int64_t stream_size, std::uint64_t link) {
  // Cleaned first so the last component is a real name: "/a/docs/../pics/" gives "pics".
  const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
  QString name = QDir(absolute).dirName();
  if (name.isEmpty()) name = QStringLiteral("Folder");  // the file system's root
  ChosenFile folder{new_token(), absolute, name, stream_size, std::move(listing), link};
  files_.insert(folder.token, folder);
  return folder;
}

std::optional<ChosenFile> FileTokens::find(const QString& token, std::uint64_t link) const {
  const auto it = files_.constFind(token);
  if (it == files_.constEnd() || it->link != link) return std::nullopt;
  return *it;
}

void FileTokens::forget_through(std::uint64_t link) {
  // Inclusive: 1 drops links 0 (the default) and 1, and keeps 2.
  files_.removeIf([link](const auto& entry) { return entry.value().link <= link; });
}

}  // namespace dropwave::host
