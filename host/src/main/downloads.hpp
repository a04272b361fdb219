#pragma once
// Saves what the page offers for download into the folder the person chose (Downloads until
// they choose one), never overwriting.
#include "main/command_registry.hpp"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <QDeadlineTimer>
#include <QHash>
#include <QSet>
#include <QString>

class QWebEngineDownloadRequest;

namespace dropwave::host {

class StagingArea;
struct FolderWritten;

class DownloadSaver : public QObject {
  Q_OBJECT

 public:
  // `settings_file`: where the chosen folder is remembered (an INI file); empty for the
  // application's own configuration folder.
  explicit DownloadSaver(QObject* parent = nullptr, const QString& settings_file = {});
  ~DownloadSaver() override;
  void accept(QWebEngineDownloadRequest* request);

  // "open_download", "show_download_in_folder", "save_folder", "get_download_folder" and
  // "choose_download_folder"; saved() and failed() go to the page as "download-saved" and
  // "download-failed" through `sink`.
  void add_commands(CommandRegistry& registry);
  void set_event_sink(EventSink sink);
  // The host's folder chooser: the folder picked, or "" when the person chose none.
  void set_folder_picker(std::function<QString()> picker) { pick_folder_ = std::move(picker); }

  // Where saves go: the chosen folder while it exists, else Downloads.
  QString folder() const;
  // Remembers `dir` (an existing folder) for this and later runs; false when it is no folder.
  bool set_folder(const QString& dir);
  // `path` as people read it: under the home folder it starts with "~".
  static QString shown_path(const QString& path);

  // The next download of `url` (a blob: URL of the page) is a folder stream: it is written
  // out as a folder named from `name`. Remembered for a minute, for one download.
  void expect_folder(const QString& url, const QString& name);
  // The name "save_folder" gave for `url` while it is remembered; empty otherwise.
  QString expected_folder(const QString& url) const;

  // Only files this saver completed: nothing else is opened on the page's word (a saved
  // folder is only shown). Each answers nothing, or the error text.
  std::optional<std::string> open(const QString& path) const;
  std::optional<std::string> show_in_folder(const QString& path) const;

  // Saves a file of the host's own (a verified received file) under the same name rule:
  // `move` renames it into the folder (copying across file systems, off the window's
  // thread), otherwise it is copied. The outcome comes as saved() or failed() with `key`
  // standing for the URL.
  void save_file(const QString& key, const QString& source, const QString& suggested, bool move);

  // Writes the folder stream in the file `stream` (a download's, or a verified received one
  // of the host's own) out as a folder named from `name`, off the window's thread; `stream`
  // is removed either way. The outcome comes as saved() (never openable) or failed() with
  // `url`.
  void write_folder(const QString& url, const QString& name, const QString& stream);

 signals:
  // A save that did not complete: the page's URL for the file, the name asked for, and why.
  void failed(const QString& url, const QString& name, const QString& reason);
  // A save that completed, where the file now is, and whether "open" will take it.
  // A folder written out: `files` and `bytes` are what its stream held (-1 for a file).
  void saved(const QString& url, const QString& name, const QString& path, bool can_open, qint64 files = -1,
             qint64 bytes = -1);

 private:
  // The folder and a free name in it for `suggested`, reserved until release(); empty with
  // `error` set when the folder cannot be made.
  QString reserve(const QString& suggested, QString& error);
  void finish_save(const QString& key, const QString& suggested, const QString& path, const QString& error);
  // The webview's word that a download it accepted did not complete.
  void report_failures(QWebEngineDownloadRequest* request, const QString& url, const QString& name);
  // A folder stream: staged in the private folder, then written out by write_folder().
  void accept_folder(QWebEngineDownloadRequest* request, const QString& name);
  void finish_folder(const QString& url, const QString& name, const QString& reserved, const FolderWritten& out);

  struct ExpectedFolder {
    QString name;
    QDeadlineTimer until;
  };

  QSet<QString> in_flight_;                          // names taken by downloads not finished yet
  QSet<QString> saved_;                              // files and folders this saver completed
  QSet<QString> saved_folders_;                      // of those, the folders
  QHash<QString, ExpectedFolder> expected_folders_;  // by the page's URL
  QString settings_file_;                            // where the chosen folder is remembered
  QString chosen_;                                   // the chosen folder; empty for Downloads
  std::function<QString()> pick_folder_;
  std::unique_ptr<StagingArea> staging_;  // made at the first folder
};

}  // namespace dropwave::host
