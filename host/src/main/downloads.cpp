#include "main/downloads.hpp"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QWebEngineDownloadRequest>

namespace dropwave::host {

QString safe_file_name(const QString& suggested) {
    QString name = suggested;
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    name = name.section(QLatin1Char('/'), -1);
    QString clean;
    for (QChar c : name) {
        if (c.unicode() >= 0x20 && c.unicode() != 0x7f && !QStringLiteral("<>:\"|?*").contains(c)) clean += c;
    }
    clean = clean.trimmed();
    while (clean.startsWith(QLatin1Char('.'))) clean.remove(0, 1);
    return clean.isEmpty() ? QStringLiteral("download") : clean;
}

QString unique_file_name(const QString& suggested, const std::function<bool(const QString&)>& exists) {
    if (!exists(suggested)) return suggested;
    // The extension is what follows the last dot, as long as the dot is not the first character.
    const int dot = suggested.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot > 0 ? suggested.left(dot) : suggested;
    const QString ext = dot > 0 ? suggested.mid(dot) : QString();
    for (int n = 1;; ++n) {
        QString candidate = QStringLiteral("%1 (%2)%3").arg(stem).arg(n).arg(ext);
        if (!exists(candidate)) return candidate;
    }
}

void DownloadSaver::accept(QWebEngineDownloadRequest* request) {
    QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (dir.isEmpty()) dir = QDir::home().filePath(QStringLiteral("Downloads"));
    QDir().mkpath(dir);
    const QDir folder(dir);
    const QString name = unique_file_name(safe_file_name(request->suggestedFileName()), [&](const QString& n) {
        return in_flight_.contains(folder.filePath(n)) || QFileInfo::exists(folder.filePath(n));
    });
    const QString path = folder.filePath(name);
    in_flight_.insert(path);
    connect(request, &QWebEngineDownloadRequest::isFinishedChanged, this, [this, path, request] {
        if (request->isFinished()) in_flight_.remove(path);
    });
    request->setDownloadDirectory(dir);
    request->setDownloadFileName(name);
    request->accept();
}

}  // namespace dropwave::host
