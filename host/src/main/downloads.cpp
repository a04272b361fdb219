/*
 * Puts downloads into the chosen folder under names not yet in use, and lets the page open or show
 * what was saved. A web request enters at accept(): an ordinary one is written straight to its
 * reserved path, while one announced by "save_folder" is first staged and then unpacked on a
 * worker thread; save_file() moves or copies a local file. All three take their name from
 * reserve(), which holds it in in_flight_ until the save ends. Successes are recorded in saved_,
 * which open() and show_in_folder() consult, and outcomes leave as the signals saved and failed.
 */
#include "main/downloads.hpp"

#include "main/app_config.hpp"
#include "main/download_name.hpp"
#include "main/folder_stream.hpp"
#include "main/open_policy.hpp"
#include "main/staging.hpp"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>
#include <QWebEngineDownloadRequest>

#include <QFile>
#include <QPointer>
#include <QSettings>
#include <QRandomGenerator>
#include <QThreadPool>

#include <cerrno>
#include <chrono>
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
  // The result is the room for the finished name, with the in-progress suffix already taken off:
  // 255 - 11 = 244 usually, 143 - 11 = 132 where the file system allows 143.
  int limit = kMaxNameBytes;
#ifdef Q_OS_UNIX
  // pathconf gives -1 both on an error and when there is no fixed limit; the default stands in
  // either case.
  const long fs_limit = ::pathconf(QFile::encodeName(dir).constData(), _PC_NAME_MAX);
  if (fs_limit > 0 && fs_limit < limit) limit = static_cast<int>(fs_limit);
#else
  Q_UNUSED(dir);
#endif
  return limit - kInProgressSuffixBytes;
}

// Runs `work` on a worker thread, then `done` with its result on `owner`'s thread, unless
// `owner` is gone by then.
template <typename Work, typename Done>
void off_thread(QObject* owner, Work work, Done done) {
  QPointer<QObject> self(owner);
  // `work` runs away from the owner's thread, so it should use only what it captured by value. The
  // lambda is mutable because `done` is moved out of it; in a const one the move would become a
  // copy.
  QThreadPool::globalInstance()->start([self, work = std::move(work), done = std::move(done)]() mutable {
    auto result = work();
    if (!self) return;
    // Queued to the owner's thread, which lets `done` change the owner's members without a lock.
    QMetaObject::invokeMethod(
        self.data(),
        [self, done = std::move(done), result = std::move(result)] {
          if (self) done(result);
        },
        Qt::QueuedConnection);
  });
}

// How long, and for how many URLs at once, "save_folder" is remembered.
constexpr std::chrono::seconds kExpectFolderFor{60};
constexpr qsizetype kMaxExpectedFolders = 64;

// The key the chosen folder is remembered under.
constexpr auto kFolderKey = "downloads/folder";

// Used when the constructor is given no settings file of its own.
QString default_settings_file() {
  return QDir(QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation))
      .filePath(QStringLiteral("settings.ini"));
}

// Qt returns an empty string when it cannot determine the location; "Downloads" under the home
// folder is used then.
QString downloads_location() {
  const QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  return dir.isEmpty() ? QDir::home().filePath(QStringLiteral("Downloads")) : dir;
}

// `path` is the full path in the platform's notation, `shown` the shorter form for display.
boost::json::object folder_answer(const QString& dir) {
  return {{"path", QDir::toNativeSeparators(dir).toStdString()},
          {"shown", DownloadSaver::shown_path(dir).toStdString()}};
}

}  // namespace

DownloadSaver::DownloadSaver(QObject* parent, const QString& settings_file)
    : QObject(parent), settings_file_(settings_file.isEmpty() ? default_settings_file() : settings_file) {
  // A missing key reads as an empty string, which folder() takes as "nothing chosen". Whether the
  // folder still exists is not checked here but at each use.
  chosen_ = QSettings(settings_file_, QSettings::IniFormat).value(QLatin1String(kFolderKey)).toString();
}

DownloadSaver::~DownloadSaver() = default;

// chosen_ is left as it is when its folder is missing, so the choice takes effect again once the
// disk is back.
QString DownloadSaver::folder() const {
  // A chosen folder that went away (an unplugged disk) is not made anew: Downloads serves.
  if (!chosen_.isEmpty() && QFileInfo(chosen_).isDir()) return chosen_;
  return downloads_location();
}

bool DownloadSaver::set_folder(const QString& dir) {
  const QFileInfo info(dir);
  if (dir.isEmpty() || !info.isDir()) return false;
  // Kept absolute and cleaned, so a later change of working directory cannot make it point
  // elsewhere.
  chosen_ = QDir::cleanPath(info.absoluteFilePath());
  QSettings settings(settings_file_, QSettings::IniFormat);
  settings.setValue(QLatin1String(kFolderKey), chosen_);
  // Without sync() the write could happen later, and status() would not yet know of its failure.
  settings.sync();
  return settings.status() == QSettings::NoError;
}

// With the home folder /home/u, "/home/u/Downloads/a.pdf" becomes "~/Downloads/a.pdf". The
// separator is part of the comparison, so "/home/u2/a.pdf" is not mistaken for a path inside it
// and stays whole.
QString DownloadSaver::shown_path(const QString& path) {
  const QString home = QDir::cleanPath(QDir::homePath());
  const QString clean = QDir::cleanPath(path);
  // With the root as home, "~" would tell the reader nothing, so the full path is shown.
  if (home.isEmpty() || home == QStringLiteral("/")) return QDir::toNativeSeparators(clean);
  if (clean == home) return QStringLiteral("~");
  if (clean.startsWith(home + QLatin1Char('/'))) {
    return QStringLiteral("~") + QDir::toNativeSeparators(clean.mid(home.size()));
  }
  return QDir::toNativeSeparators(clean);
}

void DownloadSaver::add_commands(CommandRegistry& r) {
  // open() and show_in_folder() return a text on failure and nothing on success; the page gets an
  // error or a null result accordingly.
  r.add({"open_download", {ArgRule::string("path")}, [this](const Call& call) {
           auto failure = open(QString::fromStdString(call.string("path")));
           return failure ? CommandResult::error(std::move(*failure)) : CommandResult::result(nullptr);
         }});
  r.add({"show_download_in_folder", {ArgRule::string("path")}, [this](const Call& call) {
           auto failure = show_in_folder(QString::fromStdString(call.string("path")));
           return failure ? CommandResult::error(std::move(*failure)) : CommandResult::result(nullptr);
         }});
  r.add({"save_folder", {ArgRule::string("url"), ArgRule::string("name")}, [this](const Call& call) {
           // Only the page's own object URLs: nothing it names elsewhere is taken for a folder.
           const std::string url = call.string("url");
           const std::string origin = std::string(kPageScheme) + "://" + std::string(kPageHost);
           // The closing slash matters: without it, a longer host that merely begins with
           // kPageHost would match too.
           const std::string prefix = "blob:" + origin + "/";
           // The length check also turns away the bare prefix with nothing after it.
           if (url.size() <= prefix.size() || url.compare(0, prefix.size(), prefix) != 0) {
             return call.refuse_value("url", "a blob: URL of " + origin);
           }
           expect_folder(QString::fromStdString(url), QString::fromStdString(call.string("name")));
           return CommandResult::result(nullptr);
         }});
  // Answers with the folder in use now, which is the Downloads location while the chosen one is
  // missing.
  r.add({"get_download_folder", {}, [this](const Call&) { return CommandResult::result(folder_answer(folder())); }});
  r.add({"choose_download_folder",
         {},
         [this](const Call& call) {
           if (!pick_folder_) return CommandResult::error("this window has no folder chooser");
           // After the call returns: the chooser waits for the person.
           QMetaObject::invokeMethod(
               this,
               [this, reply = call.reply()] {
                 const QString picked = pick_folder_();
                 // An empty answer means nothing was picked: the page gets null and the folder
                 // stays as it was.
                 if (picked.isEmpty()) {
                   reply(CommandResult::result(nullptr));
                 } else if (!set_folder(picked)) {
                   reply(CommandResult::error("the folder `" + QDir::toNativeSeparators(picked).toStdString() +
                                              "` could not be kept"));
                 } else {
                   // Built from chosen_, the cleaned path that set_folder() stored, rather than
                   // from the raw choice.
                   reply(CommandResult::result(folder_answer(chosen_)));
                 }
               },
               Qt::QueuedConnection);
           // Goes together with answers_later below. The queued function has three branches, and
           // each replies exactly once; a new branch has to do so too.
           return CommandResult::answered_later();
         },
         /*answers_later=*/true});
  r.emits({events::download_saved, events::download_failed});
}

// Call this once: every call adds another pair of connections, and each event would then be sent
// once per sink.
void DownloadSaver::set_event_sink(EventSink sink) {
  // A save that failed is shown on the page's file item.
  connect(this, &DownloadSaver::failed, this, [sink](const QString& url, const QString& name, const QString& reason) {
    sink(
        events::download_failed,
        boost::json::object{{"url", url.toStdString()}, {"name", name.toStdString()}, {"error", reason.toStdString()}});
  });
  // A completed save: the page's file item says where it is, and offers Open only where
  // "open_download" will take the file.
  connect(
      this, &DownloadSaver::saved, this,
      [sink](const QString& url, const QString& name, const QString& path, bool can_open, qint64 files, qint64 bytes) {
        // The page can hand `path` back to "open_download" unchanged, because open() cleans it
        // into the form that saved_ holds.
        boost::json::object saved{{"url", url.toStdString()},
                                  {"name", name.toStdString()},
                                  {"path", path.toStdString()},
                                  {"shown", shown_path(path).toStdString()},
                                  {"canOpen", can_open}};
        // A folder: what its verified stream held, whatever the offer said.
        if (files >= 0) saved["folder"] = boost::json::object{{"files", files}, {"bytes", bytes}};
        sink(events::download_saved, std::move(saved));
      });
}

// Picks a free path in the current folder and holds it in in_flight_; nothing is created on disk
// under that name. The caller must remove it from in_flight_ when the save ends, or the name stays
// blocked. On failure the result is empty and `error` says why.
QString DownloadSaver::reserve(const QString& suggested, QString& error) {
  const QString dir = folder();
  if (!QDir().mkpath(dir)) {
    error = QStringLiteral("Cannot create the folder %1").arg(QDir::toNativeSeparators(dir));
    return {};
  }
  const QDir folder(dir);
  const int limit = name_limit(dir);
  const QString name = unique_file_name(
      safe_file_name(suggested, limit),
      [&](const QString& n) {
        // The disk alone is not enough, as a running download has no file under its final name
        // yet. Two downloads of "a.pdf" started together thus become "a.pdf" and "a (1).pdf".
        return in_flight_.contains(folder.filePath(n)) || QFileInfo::exists(folder.filePath(n));
      },
      limit);
  const QString path = folder.filePath(name);
  in_flight_.insert(path);
  return path;
}

void DownloadSaver::accept(QWebEngineDownloadRequest* request) {
  const QString url = request->url().toString();
  const auto expected = expected_folders_.constFind(url);
  if (expected != expected_folders_.cend()) {
    // Copied first, because erasing the entry ends the life of what the iterator refers to.
    const ExpectedFolder folder = *expected;
    // An announcement serves one request only. If it has expired, it is dropped as well and the
    // request goes on as an ordinary file.
    expected_folders_.erase(expected);
    if (!folder.until.hasExpired()) {
      accept_folder(request, folder.name);
      return;
    }
  }
  const QString suggested = request->suggestedFileName();
  QString error;
  const QString path = reserve(suggested, error);
  if (path.isEmpty()) {
    // report_failures() is not connected yet, so the cancel does not lead to a second `failed` for
    // the same request.
    request->cancel();
    emit failed(url, suggested, error);
    return;
  }
  const QString dir = QFileInfo(path).absolutePath();
  const QString name = QFileInfo(path).fileName();
  // All handlers are connected before accept() at the end, so that no change of state is missed.
  report_failures(request, url, suggested);
  connect(request, &QWebEngineDownloadRequest::stateChanged, this,
          [this, url, suggested, path](QWebEngineDownloadRequest::DownloadState state) {
            if (state == QWebEngineDownloadRequest::DownloadCompleted) {
              // Stored before the signal goes out: a page that asks at once to open the file finds
              // it known.
              saved_.insert(QDir::cleanPath(path));
              emit saved(url, suggested, QDir::toNativeSeparators(path), may_open(path));
            }
          });
  // Releases the name however the download finished. After a success the file itself keeps the
  // name taken, through the exists check in reserve().
  connect(request, &QWebEngineDownloadRequest::isFinishedChanged, this, [this, path, request] {
    if (request->isFinished()) in_flight_.remove(path);
  });
  // Directory and name have to be set before accept(); Qt ignores them afterwards.
  request->setDownloadDirectory(dir);
  request->setDownloadFileName(name);
  request->accept();
}

// Shared by plain and folder downloads. `request` can be used inside the handler because it is the
// sender of the signal being handled.
void DownloadSaver::report_failures(QWebEngineDownloadRequest* request, const QString& url, const QString& name) {
  connect(request, &QWebEngineDownloadRequest::stateChanged, this,
          [this, url, name, request](QWebEngineDownloadRequest::DownloadState state) {
            // Nobody here cancels an accepted download: the webview did, for a reason of its own.
            if (state == QWebEngineDownloadRequest::DownloadInterrupted) {
              emit failed(url, name, request->interruptReasonString());
            } else if (state == QWebEngineDownloadRequest::DownloadCancelled) {
              emit failed(url, name, QStringLiteral("The download was cancelled"));
            }
          });
}

void DownloadSaver::expect_folder(const QString& url, const QString& name) {
  expected_folders_.removeIf([](QHash<QString, ExpectedFolder>::iterator it) { return it->until.hasExpired(); });
  // Announcements that no download follows would otherwise pile up. A URL already present only
  // replaces its entry, so it needs no room.
  if (expected_folders_.size() >= kMaxExpectedFolders && !expected_folders_.contains(url)) {
    // QHash has no order, so the entry dropped is an arbitrary one, not the oldest. With 64 live
    // entries a new URL leaves the count at 64.
    expected_folders_.erase(expected_folders_.begin());
  }
  // Announcing the same URL again replaces the name and starts the 60 seconds anew.
  expected_folders_.insert(url, {name, QDeadlineTimer(kExpectFolderFor)});
}

// Only looks, unlike accept(), which uses the entry up. An unknown URL and an expired one both
// give an empty string.
QString DownloadSaver::expected_folder(const QString& url) const {
  const auto it = expected_folders_.constFind(url);
  return it == expected_folders_.cend() || it->until.hasExpired() ? QString() : it->name;
}

void DownloadSaver::accept_folder(QWebEngineDownloadRequest* request, const QString& name) {
  const QString url = request->url().toString();
  // Created with the first folder download and then kept for the later ones.
  if (!staging_) staging_ = std::make_unique<StagingArea>(default_staging_root());
  if (staging_->folder().isEmpty()) {
    request->cancel();
    emit failed(url, name, QStringLiteral("Cannot create the private folder for received files"));
    return;
  }
  // The stream waits in the private folder; only the folder written from it reaches Downloads.
  const QString file =
      QStringLiteral("folder-%1.dwfold").arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
  // The file name is a random 64-bit number padded to 16 hex digits, so several streams can wait
  // side by side. The name from the page plays no part until write_folder().
  const QString stream = QDir(staging_->folder()).filePath(file);
  report_failures(request, url, name);
  connect(request, &QWebEngineDownloadRequest::stateChanged, this,
          [this, url, name, stream](QWebEngineDownloadRequest::DownloadState state) {
            if (state == QWebEngineDownloadRequest::DownloadCompleted) {
              // The final name is reserved only now, so none is held in Downloads while the stream
              // is still arriving.
              write_folder(url, name, stream);
            } else if (state == QWebEngineDownloadRequest::DownloadInterrupted) {
              QFile::remove(stream);
            }
          });
  request->setDownloadDirectory(staging_->folder());
  request->setDownloadFileName(file);
  request->accept();
}

void DownloadSaver::write_folder(const QString& url, const QString& name, const QString& stream) {
  QString error;
  const QString reserved = reserve(name, error);
  if (reserved.isEmpty()) {
    QFile::remove(stream);
    emit failed(url, name, error);
    return;
  }
  // Names other downloads hold in the same folder, read here on the window's thread.
  const QString dir = QFileInfo(reserved).absolutePath();
  // A copy for the worker: in_flight_ changes on the window's thread and must not be read from
  // another.
  QSet<QString> taken;
  for (const QString& path : std::as_const(in_flight_)) {
    const QFileInfo info(path);
    // The folder's own reservation is left out, since `taken` is for names that belong to other
    // saves.
    if (path != reserved && info.absolutePath() == dir) taken.insert(info.fileName());
  }
  off_thread(
      this,
      [stream, reserved, dir, taken] {
        FolderWritten out = write_folder_stream(stream, dir, QFileInfo(reserved).fileName(),
                                                [&taken](const QString& n) { return taken.contains(n); });
        // Once the write has ended the stream has served its purpose, whether or not it succeeded.
        QFile::remove(stream);
        return out;
      },
      [this, url, name, reserved](const FolderWritten& out) { finish_folder(url, name, reserved, out); });
}

// Runs on the window's thread again, so it may change the sets. The reservation goes first, which
// covers the failure return too.
void DownloadSaver::finish_folder(const QString& url, const QString& name, const QString& reserved,
                                  const FolderWritten& out) {
  in_flight_.remove(reserved);
  if (!out.ok()) {
    emit failed(url, name, out.error);
    return;
  }
  // What counts from here on is the path the writer reports, not the one that was reserved.
  const QString clean = QDir::cleanPath(out.path);
  saved_.insert(clean);
  // Folders are in both sets: saved_ lets show_in_folder() accept them, and saved_folders_ makes
  // open() refuse them.
  saved_folders_.insert(clean);
  emit saved(url, name, QDir::toNativeSeparators(out.path), false, static_cast<qint64>(out.files),
             static_cast<qint64>(out.bytes));
}

// `key` takes the place of the URL in the signals, so the caller can tell which save they are
// about. With `move` the source is gone after a success; without it the source stays.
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
    // A rename needs no worker, so the save is finished before this function returns.
    finish_save(key, suggested, path, {});
    return;
  }
  // EXDEV says that source and target are on different file systems, where a rename is impossible;
  // only then does a move go on to the copy. Without `move` the test stops before errno, which no
  // call has set for it.
  if (move && errno != EXDEV) {
    finish_save(key, suggested, path, QString::fromLocal8Bit(std::strerror(errno)));
    return;
  }
#endif
  // Another file system (or a second save of the same file): a copy, which may take long.
  off_thread(
      this,
      [source, path, move] {
        // An empty text means success, here and in finish_save().
        QString copy_error;
        if (!QFile::copy(source, path)) {
          copy_error = QStringLiteral("Cannot copy the file to %1").arg(QDir::toNativeSeparators(path));
          QFile::remove(path);
        } else if (move) {
          // Removed only after the whole copy succeeded, so a failed move leaves the source where
          // it was.
          QFile::remove(source);
        }
        return copy_error;
      },
      [this, key, suggested, path](const QString& copy_error) { finish_save(key, suggested, path, copy_error); });
}

// Both the rename and the copy end here, on the window's thread. On Unix the new mode comes from
// the process's umask: with 022, 0666 & ~022 gives 0644. The mask can be read only by setting it,
// hence the two calls.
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
  // Cleaned like every path looked up in saved_; a differently written one would not be found.
  saved_.insert(QDir::cleanPath(path));
  emit saved(key, suggested, QDir::toNativeSeparators(path), may_open(path));
}

namespace {

std::string quoted(const QString& path) { return "`" + path.toStdString() + "`"; }

}  // namespace

// Returns nothing on success, otherwise the message for the page. The checks go from "was it saved
// here" to "is it still there" to "may it be opened", so a path that was not saved here is refused
// before the disk is asked about it.
std::optional<std::string> DownloadSaver::open(const QString& path) const {
  const QString clean = QDir::cleanPath(path);
  if (!saved_.contains(clean)) return "path " + quoted(path) + " is not a file this window saved";
  if (saved_folders_.contains(clean)) return "path " + quoted(path) + " is a folder, not a file; show it in its folder";
  const QFileInfo info(clean);
  if (!info.isFile()) return "the file " + quoted(path) + " is no longer there";
  // Received programs, scripts and launchers are never started from here: their folder is the place.
  if (!may_open(clean)) {
    // The same may_open() decides the page's canOpen; asking again here means a page that ignores
    // that flag gets no further.
    return "the file " + quoted(path) + " is not a document or media file; open it from its folder";
  }
  // fromLocalFile() escapes characters with a meaning in URLs, so a name like "a#b.pdf" stays
  // whole.
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(clean))) return "no program could open " + quoted(path);
  return std::nullopt;
}

std::optional<std::string> DownloadSaver::show_in_folder(const QString& path) const {
  const QString clean = QDir::cleanPath(path);
  if (!saved_.contains(clean)) return "path " + quoted(path) + " is not a file this window saved";
  // The parent is opened, for a saved folder as well: it is shown in its place, not entered. The
  // saved item itself may have been deleted since; only the parent has to exist.
  const QString folder = QFileInfo(clean).absolutePath();
  if (!QFileInfo(folder).isDir()) return "the folder of " + quoted(path) + " is no longer there";
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) return "no program could show " + quoted(folder);
  return std::nullopt;
}

}  // namespace dropwave::host
