/*
 * Keeps an in-memory table from random text to chosen files and folders, which later lookups
 * search by that exact text. Both hand-out methods add to it and no method takes an entry out, so
 * a token lasts as long as the object.
 */
#include "main/file_tokens.hpp"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

namespace dropwave::host {

namespace {

QString new_token() {
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex());
}

}  // namespace

std::vector<ChosenFile> FileTokens::hand_out(const QStringList& paths) {
    std::vector<ChosenFile> out;
    for (const QString& path : paths) {
        const QFileInfo info(path);
        if (!info.isFile()) continue;
        // The null listing marks a plain file; the size is the one at this moment, and find() does
        // not refresh it.
        ChosenFile file{new_token(), info.absoluteFilePath(), info.fileName(), info.size(), nullptr};
        files_.insert(file.token, file);
        out.push_back(std::move(file));
    }
    return out;
}

ChosenFile FileTokens::hand_out_folder(const QString& path, std::shared_ptr<const direct::FolderListing> listing,
                                       std::int64_t stream_size) {
    // "/data/x/../Music/" becomes "/data/Music", so the name below is "Music".
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QString name = QDir(absolute).dirName();
    if (name.isEmpty()) name = QStringLiteral("Folder");  // the file system's root
    ChosenFile folder{new_token(), absolute, name, stream_size, std::move(listing)};
    files_.insert(folder.token, folder);
    return folder;
}

std::optional<ChosenFile> FileTokens::find(const QString& token) const {
    const auto it = files_.constFind(token);
    if (it == files_.constEnd()) return std::nullopt;
    return *it;
}

}  // namespace dropwave::host
