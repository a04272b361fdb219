#pragma once
// Saves what the page offers for download into the user's Downloads folder, never overwriting.
#include <QObject>
#include <QSet>
#include <QString>

class QWebEngineDownloadRequest;

namespace dropwave::host {

class DownloadSaver : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    void accept(QWebEngineDownloadRequest* request);

signals:
    // A save that did not complete: the page's URL for the file, the name asked for, and why.
    void failed(const QString& url, const QString& name, const QString& reason);

private:
    QSet<QString> in_flight_;  // names taken by downloads not finished yet
};

}  // namespace dropwave::host
