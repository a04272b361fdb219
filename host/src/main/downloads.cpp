#include "main/downloads.hpp"

#include "main/download_name.hpp"
#include "main/open_policy.hpp"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>
#include <QWebEngineDownloadRequest>

#include <QFile>
#include <QPointer>
#include <QThreadPool>

#include <cerrno>
#include <cstring>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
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

QString DownloadSaver::reserve(const QString& suggested, QString& error) {
    QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (dir.isEmpty()) dir = QDir::home().filePath(QStringLiteral("Downloads"));
    if (!QDir().mkpath(dir)) {
        error = QStringLiteral("Cannot create the folder %1").arg(QDir::toNativeSeparators(dir));
        return {};
    }
    const QDir folder(dir);
    const int limit = name_limit(dir);
    const QString name = unique_file_name(safe_file_name(suggested, limit), [&](const QString& n) {
        return in_flight_.contains(folder.filePath(n)) || QFileInfo::exists(folder.filePath(n));
    }, limit);
    const QString path = folder.filePath(name);
    in_flight_.insert(path);
    return path;
}

void DownloadSaver::accept(QWebEngineDownloadRequest* request) {
    const QString url = request->url().toString();
    const QString suggested = request->suggestedFileName();
    QString error;
    const QString path = reserve(suggested, error);
    if (path.isEmpty()) {
        request->cancel();
        emit failed(url, suggested, error);
        return;
    }
    const QString dir = QFileInfo(path).absolutePath();
    const QString name = QFileInfo(path).fileName();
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

void DownloadSaver::save_file(const QString& key, const QString& source, const QString& suggested, bool move) {
    QString error;
    const QString path = reserve(suggested, error);
    if (path.isEmpty()) {
        emit failed(key, suggested, error);
        return;
    }
    const QByteArray from = QFile::encodeName(source);
    const QByteArray to = QFile::encodeName(path);
#ifdef __linux__
    // The name was free a moment ago; never replace what appeared there since.
    if (move && ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0) {
        finish_save(key, suggested, path, {});
        return;
    }
    if (move && errno != EXDEV) {
        finish_save(key, suggested, path, QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
#endif
    // Another file system (or a second save of the same file): a copy, which may take long.
    QPointer<DownloadSaver> self(this);
    QThreadPool::globalInstance()->start([self, key, suggested, source, path, move] {
        QString copy_error;
        if (!QFile::copy(source, path)) {
            copy_error = QStringLiteral("Cannot copy the file to %1").arg(QDir::toNativeSeparators(path));
            QFile::remove(path);
        } else if (move) {
            QFile::remove(source);
        }
        if (!self) return;
        QMetaObject::invokeMethod(self.data(), [self, key, suggested, path, copy_error] {
            if (self) self->finish_save(key, suggested, path, copy_error);
        }, Qt::QueuedConnection);
    });
}

void DownloadSaver::finish_save(const QString& key, const QString& suggested, const QString& path,
                                const QString& error) {
    in_flight_.remove(path);
    if (!error.isEmpty()) {
        emit failed(key, suggested, error);
        return;
    }
#ifdef Q_OS_UNIX
    // Staged files are owner-only; a saved file gets the permissions any new file gets here.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(QFile::encodeName(path).constData(), 0666 & ~mask);
#endif
    saved_.insert(QDir::cleanPath(path));
    emit saved(key, suggested, QDir::toNativeSeparators(path), may_open(path));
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
