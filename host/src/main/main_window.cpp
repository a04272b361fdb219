/*
 * Shows the app's page in a web view whose main frame stays on the page's own origin, and lets the
 * page hold the window open for as long as it gives a reason. The constructor wires commands,
 * bridge, channel and start-up script before it loads the page. Files picked in the chooser and
 * files dropped on the window reach the host through one callback. A close attempt on a guarded
 * window asks the page first and falls back to a native dialog when the page stays silent.
 */
#include "main/main_window.hpp"

#include "main/app_config.hpp"
#include "main/attention.hpp"
#include "main/bridge.hpp"
#include "main/log.hpp"

#include <QCloseEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QDir>
#include <QFileDialog>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>

#include <optional>
#include <utility>

namespace dropwave::host {

// Compares scheme and host only; path, query and fragment are free.
bool is_page_origin(const QUrl& url) {
  return url.scheme() == QLatin1String(kPageScheme.data(), kPageScheme.size()) &&
         url.host() == QLatin1String(kPageHost.data(), kPageHost.size());
}

// `path` must begin with "/": a URL that has a host is invalid with a relative path.
QUrl page_url(const QString& path) {
  QUrl url;
  url.setScheme(QString::fromLatin1(kPageScheme.data(), kPageScheme.size()));
  url.setHost(QString::fromLatin1(kPageHost.data(), kPageHost.size()));
  url.setPath(path);
  return url;
}

// "a transfer is running" becomes "Close the window? A transfer is running."; the reason therefore
// comes without its own full stop.
QString close_question(const QString& reason) {
  QString sentence = reason;
  if (!sentence.isEmpty()) sentence[0] = sentence[0].toUpper();
  return QStringLiteral("Close the window? %1.").arg(sentence);
}

// Sub-frames may load any URL; only the main frame is held to the page's origin.
bool PageLockedToOrigin::acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) {
  return !is_main_frame || is_page_origin(url);
}

namespace {

// Tests only: the chooser answers with the paths listed (one a line) in the file this names,
// instead of asking the person, so that a test can choose files the way a person does.
std::optional<QStringList> test_choice() {
  const QString list = qEnvironmentVariable("DROPWAVE_TEST_FILE_CHOICE");
  if (list.isEmpty()) return std::nullopt;
  QFile f(list);
  // An unreadable list counts as a choice of nothing, so no dialog opens.
  if (!f.open(QIODevice::ReadOnly)) return QStringList();
  QStringList out;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (!line.isEmpty()) out << QString::fromUtf8(line);
  }
  return out;
}

}  // namespace

QString PageLockedToOrigin::ask_for_folder() {
  QString folder;
  if (auto listed = test_choice()) {
    // value(0) gives an empty string for an empty list, the same as a cancelled dialog.
    folder = listed->value(0);
  } else {
    const QString start = !last_folder_.isEmpty() && QDir(last_folder_).exists() ? last_folder_ : QDir::homePath();
    folder = QFileDialog::getExistingDirectory(QWebEngineView::forPage(this), QString(), start);
  }
  // Remembers the parent, so that the next dialog opens beside the folder: "/home/a/photos" leaves
  // "/home/a".
  if (!folder.isEmpty()) last_folder_ = QFileInfo(folder).absolutePath();
  return folder;
}

// For a folder, the page receives the list that on_folder_chosen returns, and nothing without that
// handler. For files, on_files_chosen hears the paths before the page gets them; an empty return
// means cancelled.
QStringList PageLockedToOrigin::chooseFiles(FileSelectionMode mode, const QStringList&, const QStringList&) {
  if (mode == FileSelectUploadFolder) {
    const QString folder = ask_for_folder();
    if (folder.isEmpty() || !on_folder_chosen) return {};
    return on_folder_chosen(folder);
  }
  if (auto listed = test_choice()) {
    if (on_files_chosen && !listed->isEmpty()) on_files_chosen(*listed);
    return *listed;
  }
  const QString start = !last_folder_.isEmpty() && QDir(last_folder_).exists() ? last_folder_ : QDir::homePath();
  QWidget* parent = QWebEngineView::forPage(this);
  QStringList chosen;
  if (mode == FileSelectOpenMultiple) {
    chosen = QFileDialog::getOpenFileNames(parent, QString(), start);
  } else {
    const QString file = mode == FileSelectSave ? QFileDialog::getSaveFileName(parent, QString(), start)
                                                : QFileDialog::getOpenFileName(parent, QString(), start);
    if (!file.isEmpty()) chosen << file;
  }
  if (!chosen.isEmpty()) last_folder_ = QFileInfo(chosen.first()).absolutePath();
  // A save name is a destination, not a file picked for reading, so the host is not told of it.
  if (on_files_chosen && !chosen.isEmpty() && mode != FileSelectSave) on_files_chosen(chosen);
  return chosen;
}

// The handlers hold a QPointer because main declares the registry before the window, so it
// outlives the window.
void MainWindow::add_commands(CommandRegistry& r, QPointer<MainWindow> window) {
  r.add({"set_close_guard", {ArgRule::string("reason")}, [window](const Call& call) {
           // An empty reason lifts the guard, since closeEvent tests only whether the text is
           // empty.
           if (window) window->close_guard_ = QString::fromStdString(call.string("reason"));
           return CommandResult::result(nullptr);
         }});
  // Queued: the call is answered before the window goes.
  r.add({"close_window", {}, [window](const Call&) {
           if (window) {
             QMetaObject::invokeMethod(
                 window,
                 [window] {
                   if (!window) return;
                   // Set before close(), so that closeEvent passes the guard instead of asking the
                   // page again.
                   window->close_confirmed_ = true;
                   window->close();
                 },
                 Qt::QueuedConnection);
           }
           return CommandResult::result(nullptr);
         }});
  r.emits({events::close_requested});
}

MainWindow::MainWindow(QWebEngineProfile* profile, CommandRegistry& commands, const PageAddresses& addresses,
                       const QString& lan_seat, int lan_port) {
  auto* page = new PageLockedToOrigin(profile, this);
  page->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
  page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);

  add_commands(commands, this);
  bridge_ = new Bridge(page, commands, addresses, lan_seat, lan_port, this);
  auto* channel = new QWebChannel(this);
  channel->registerObject(QStringLiteral("dropwaveBridge"), bridge_);
  page->setWebChannel(channel, QWebEngineScript::MainWorld);

  // Inserted before the URL is set, so that the first document already has the bridge script when
  // its own scripts run. It shares the main world with the channel, and sub-frames do not get it.
  QWebEngineScript script;
  script.setName(QStringLiteral("dropwave-bridge"));
  script.setSourceCode(bridge_->script());
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  page->scripts().insert(script);

  // Must come before setUrl, which loads into the view's current page, and before any use of the
  // setters below, which cast page() to PageLockedToOrigin.
  setPage(page);
  new Attention(this, page);
  setWindowTitle(QString::fromUtf8(WindowConfig::title.data(), WindowConfig::title.size()));
  resize(WindowConfig::inner_width, WindowConfig::inner_height);
  setUrl(page_url(QStringLiteral("/index.html")));

  // A page that is gone (killed, crashed) holds no transfer and can answer nothing.
  connect(page, &QWebEnginePage::renderProcessTerminated, this,
          [this](QWebEnginePage::RenderProcessTerminationStatus status, int code) {
            qCWarning(lcHost) << "the page's process ended:" << status << code;
            page_gone_ = true;
            close_guard_.clear();
            // A close attempt still waiting for an answer goes through now: with page_gone_ set,
            // closeEvent no longer asks.
            if (close_answer_wait_.isActive() || native_question_) close();
          });
  close_answer_wait_.setSingleShot(true);
  close_answer_wait_.setInterval(kCloseAnswerWaitMs);
  connect(&close_answer_wait_, &QTimer::timeout, this, &MainWindow::ask_natively);
}

// The cast here and in the methods below holds because the constructor installed a
// PageLockedToOrigin.
void MainWindow::set_files_chosen(std::function<void(const QStringList&)> fn) {
  static_cast<PageLockedToOrigin*>(page())->on_files_chosen = std::move(fn);
}

void MainWindow::set_folder_chosen(std::function<QStringList(const QString&)> fn) {
  static_cast<PageLockedToOrigin*>(page())->on_folder_chosen = std::move(fn);
}

QString MainWindow::ask_for_folder() { return static_cast<PageLockedToOrigin*>(page())->ask_for_folder(); }

namespace {

// URLs that are not local files, such as a dragged web link, are skipped.
QStringList local_files(const QMimeData* data) {
  QStringList paths;
  for (const QUrl& url : data->urls()) {
    if (url.isLocalFile()) paths << url.toLocalFile();
  }
  return paths;
}

}  // namespace

// The dragged files are read once, as the drag comes in, and kept for its drop. The drop asks
// the other program for nothing: one that has ended its drag may still own the data without
// answering, and Qt would then wait seconds for it with the window frozen.
void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
  dragged_paths_ = local_files(event->mimeData());
  QWebEngineView::dragEnterEvent(event);
}

void MainWindow::dragLeaveEvent(QDragLeaveEvent* event) {
  dragged_paths_.clear();
  QWebEngineView::dragLeaveEvent(event);
}

void MainWindow::dropEvent(QDropEvent* event) {
  // Taking the paths empties the member, so a later drop cannot deliver them twice.
  const QStringList paths = std::exchange(dragged_paths_, {});
  auto* locked = static_cast<PageLockedToOrigin*>(page());
  if (locked->on_files_chosen && !paths.isEmpty()) locked->on_files_chosen(paths);
  QWebEngineView::dropEvent(event);
}

// Runs for every close attempt, whether from the person, "close_window" or the native dialog. With
// a guard set and nothing confirmed, the attempt is refused and the question goes to the page; a
// confirmed answer arrives as a second close() with close_confirmed_ set.
void MainWindow::closeEvent(QCloseEvent* event) {
  if (close_guard_.isEmpty() || close_confirmed_ || page_gone_) {
    close_answer_wait_.stop();
    if (native_question_) native_question_->close();
    QWebEngineView::closeEvent(event);
    return;
  }
  event->ignore();
  if (native_question_) {
    native_question_->raise();
    return;
  }
  bridge_->emit_event(events::close_requested, boost::json::object{{"reason", close_guard_.toStdString()}});
  // Repeated attempts send the event again but leave the timer running, so impatient clicks cannot
  // put off the native dialog.
  if (close_answer_wait_.isActive()) return;
  close_answer_wait_.start();
  // Any answer from the page's thread shows it is alive to put the question itself.
  page()->runJavaScript(QStringLiteral("0"), [this](const QVariant&) { close_answer_wait_.stop(); });
}

void MainWindow::ask_natively() {
  // The guard may have been lifted while the timer ran; then there is nothing to ask.
  if (native_question_ || close_guard_.isEmpty()) return;
  qCInfo(lcHost) << "the page did not answer the close question; asking in a native dialog";
  auto* box =
      new QMessageBox(QMessageBox::Question, windowTitle(), close_question(close_guard_), QMessageBox::NoButton, this);
  QPushButton* stay = box->addButton(QStringLiteral("Stay"), QMessageBox::RejectRole);
  QPushButton* anyway = box->addButton(QStringLiteral("Close Anyway"), QMessageBox::DestructiveRole);
  // Enter and Escape both mean "Stay", so only a deliberate choice of the other button closes the
  // window.
  box->setDefaultButton(stay);
  box->setEscapeButton(stay);
  box->setAttribute(Qt::WA_DeleteOnClose);
  connect(box, &QMessageBox::finished, this, [this, box, anyway] {
    if (box->clickedButton() != anyway) return;
    close_confirmed_ = true;
    // Queued, so that the window closes after the box's finished signal has returned, not from
    // inside it.
    QMetaObject::invokeMethod(
        this, [this] { close(); }, Qt::QueuedConnection);
  });
  native_question_ = box;
  // open() returns at once, unlike exec(), so the event loop goes on and the end of the page's
  // process can still close the window.
  box->open();
}

}  // namespace dropwave::host
