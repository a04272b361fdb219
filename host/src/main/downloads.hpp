#pragma once
// Saves what the page offers for download into the user's Downloads folder, never overwriting.
#include <QObject>

#include <functional>
#include <QSet>
#include <QString>

class QWebEngineDownloadRequest;

namespace dropwave::host {

// "name.ext" -> "name (1).ext", "name (2).ext", ... until exists(candidate) is false.
QString unique_file_name(const QString& suggested, const std::function<bool(const QString&)>& exists);

// A bare file name from what the page suggested: no folders, no control characters.
QString safe_file_name(const QString& suggested);

class DownloadSaver : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    void accept(QWebEngineDownloadRequest* request);

private:
    QSet<QString> in_flight_;  // names taken by downloads not finished yet
};

}  // namespace dropwave::host
