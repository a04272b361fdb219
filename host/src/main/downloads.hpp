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

signals:
    // A save that did not complete: the page's URL for the file, the name asked for, and why.
    void failed(const QString& url, const QString& name, const QString& reason);
    // A save that completed, where the file now is, and whether "open" will take it.
    void saved(const QString& url, const QString& name, const QString& path, bool can_open);

private:
    QSet<QString> in_flight_;  // names taken by downloads not finished yet
    QSet<QString> saved_;      // files this saver completed
};

}  // namespace dropwave::host
