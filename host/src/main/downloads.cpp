#include "main/downloads.hpp"

#include "main/download_name.hpp"
#include "main/open_policy.hpp"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>
#include <QWebEngineDownloadRequest>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace dropwave::host {

namespace {

// The webview writes to "NAME.crdownload" until the download completes: that name must fit too.
constexpr int kInProgressSuffixBytes = 11;

// Some file systems take less than the usual 255 bytes per name (eCryptfs: 143).
int name_limit(const QString& dir) {
    int limit = kMaxNameBytes;
#ifdef Q_OS_UNIX
    const long fs_limit = ::pathconf(QFile::encodeName(dir).constData(), _PC_NAME_MAX);
    if (fs_limit > 0 && fs_limit < limit) limit = static_cast<int>(fs_limit);
#else
    Q_UNUSED(dir);
#endif
    return limit - kInProgressSuffixBytes;
}

}  // namespace

void DownloadSaver::accept(QWebEngineDownloadRequest* request) {
    QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (dir.isEmpty()) dir = QDir::home().filePath(QStringLiteral("Downloads"));
    const QString url = request->url().toString();
    const QString suggested = request->suggestedFileName();
    if (!QDir().mkpath(dir)) {
        request->cancel();
        emit failed(url, suggested, QStringLiteral("Cannot create the folder %1").arg(QDir::toNativeSeparators(dir)));
        return;
    }
    const QDir folder(dir);
    const int limit = name_limit(dir);
    const QString name = unique_file_name(safe_file_name(request->suggestedFileName(), limit), [&](const QString& n) {
        return in_flight_.contains(folder.filePath(n)) || QFileInfo::exists(folder.filePath(n));
    }, limit);
    const QString path = folder.filePath(name);
    in_flight_.insert(path);
    connect(request, &QWebEngineDownloadRequest::stateChanged, this,
            [this, url, suggested, request](QWebEngineDownloadRequest::DownloadState state) {
                // Nobody here cancels an accepted download: the webview did, for a reason of its own.
                if (state == QWebEngineDownloadRequest::DownloadInterrupted) {
                    emit failed(url, suggested, request->interruptReasonString());
                } else if (state == QWebEngineDownloadRequest::DownloadCancelled) {
                    emit failed(url, suggested, QStringLiteral("The download was cancelled"));
                }
            });
    connect(request, &QWebEngineDownloadRequest::stateChanged, this,
            [this, url, suggested, path](QWebEngineDownloadRequest::DownloadState state) {
                if (state == QWebEngineDownloadRequest::DownloadCompleted) {
                    saved_.insert(QDir::cleanPath(path));
                    emit saved(url, suggested, QDir::toNativeSeparators(path), may_open(path));
                }
            });
    connect(request, &QWebEngineDownloadRequest::isFinishedChanged, this, [this, path, request] {
        if (request->isFinished()) in_flight_.remove(path);
    });
    request->setDownloadDirectory(dir);
    request->setDownloadFileName(name);
    request->accept();
}

namespace {

std::string quoted(const QString& path) { return "`" + path.toStdString() + "`"; }

}  // namespace

std::optional<std::string> DownloadSaver::open(const QString& path) const {
    const QString clean = QDir::cleanPath(path);
    if (!saved_.contains(clean)) return "path " + quoted(path) + " is not a file this window saved";
    const QFileInfo info(clean);
    if (!info.isFile()) return "the file " + quoted(path) + " is no longer there";
    // Received programs, scripts and launchers are never started from here: their folder is the place.
    if (!may_open(clean)) {
        return "the file " + quoted(path) + " is not a document or media file; open it from its folder";
    }
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(clean))) return "no program could open " + quoted(path);
    return std::nullopt;
}

std::optional<std::string> DownloadSaver::show_in_folder(const QString& path) const {
    const QString clean = QDir::cleanPath(path);
    if (!saved_.contains(clean)) return "path " + quoted(path) + " is not a file this window saved";
    const QString folder = QFileInfo(clean).absolutePath();
    if (!QFileInfo(folder).isDir()) return "the folder of " + quoted(path) + " is no longer there";
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) return "no program could show " + quoted(folder);
    return std::nullopt;
}

}  // namespace dropwave::host
