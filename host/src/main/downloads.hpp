#pragma once
// Saves what the page offers for download into the user's Downloads folder, never overwriting.
#include <QObject>

#include <optional>
#include <string>
#include <QSet>
#include <QString>

class QWebEngineDownloadRequest;

namespace dropwave::host {

class DownloadSaver : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    void accept(QWebEngineDownloadRequest* request);

    // Only files this saver completed: nothing else is opened on the page's word. Each
    // answers nothing, or the error text.
    std::optional<std::string> open(const QString& path) const;
    std::optional<std::string> show_in_folder(const QString& path) const;

    // Saves a file of the host's own (a verified received file) under the same name rule:
    // `move` renames it into the folder (copying across file systems, off the window's
    // thread), otherwise it is copied. The outcome comes as saved() or failed() with `key`
    // standing for the URL.
    void save_file(const QString& key, const QString& source, const QString& suggested, bool move);

signals:
    // A save that did not complete: the page's URL for the file, the name asked for, and why.
    void failed(const QString& url, const QString& name, const QString& reason);
    // A save that completed, where the file now is, and whether "open" will take it.
    void saved(const QString& url, const QString& name, const QString& path, bool can_open);

private:
    // The folder and a free name in it for `suggested`, reserved until release(); empty with
    // `error` set when the folder cannot be made.
    QString reserve(const QString& suggested, QString& error);
    void finish_save(const QString& key, const QString& suggested, const QString& path, const QString& error);

    QSet<QString> in_flight_;  // names taken by downloads not finished yet
    QSet<QString> saved_;      // files this saver completed
};

}  // namespace dropwave::host
