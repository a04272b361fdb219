#pragma once
// The main window: a webview showing the page origin, locked to it.
#include <QPointer>
#include <QTimer>
#include <QWebEnginePage>

#include <functional>
#include <QWebEngineView>

class QMessageBox;

#include "main/command_registry.hpp"
#include "main/run_settings.hpp"

namespace dropwave::host {

class Bridge;

class PageLockedToOrigin : public QWebEnginePage {
  Q_OBJECT

 public:
  using QWebEnginePage::QWebEnginePage;

  // Told the paths of every choice the person makes in the file chooser.
  std::function<void(const QStringList&)> on_files_chosen;
  // A folder chosen in the folder chooser: the files the webview is to hand the page (the
  // host's own walk, which follows no link; the webview's would). Without it no folder is taken.
  std::function<QStringList(const QString&)> on_folder_chosen;

  // The folder the person picks in the host's folder chooser ("" for none).
  QString ask_for_folder();

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  // The file chooser starts in the folder last chosen from, else the home folder, never in
  // the process's working folder.
  QStringList chooseFiles(FileSelectionMode mode, const QStringList& old_files,
                          const QStringList& accepted_mime_types) override;

 private:
  QString last_folder_;
};

bool is_page_origin(const QUrl& url);
// `path` ("/index.html") on the page origin.
QUrl page_url(const QString& path);

class MainWindow : public QWebEngineView {
  Q_OBJECT

 public:
  // `lan_seat`: the secret the page presents to take the sharer's seat on its own LAN server;
  // `lan_port`: the port that server and every other sharer serve (0: no LAN mode).
  // `addresses`: the page's signaling, STUN and TURN settings. The window adds its own
  // commands to `commands`, which outlives it, and its bridge dispatches them all.
  MainWindow(QWebEngineProfile* profile, CommandRegistry& commands,
             const PageAddresses& addresses = built_in_addresses(), const QString& lan_seat = {}, int lan_port = 0);
  // "set_close_guard" and "close_window", and the event "close-requested"; they do nothing once
  // `window` is gone.
  static void add_commands(CommandRegistry& registry, QPointer<MainWindow> window);
  Bridge* bridge() const { return bridge_; }
  // Every file or folder choice the person makes in the page's chooser, with the chosen paths.
  void set_files_chosen(std::function<void(const QStringList&)> fn);
  void set_folder_chosen(std::function<QStringList(const QString&)> fn);
  QString ask_for_folder();

 protected:
  // While the page has a reason (a transfer running, a file never saved), closing asks the
  // page, which asks the person inside the window and closes through "close_window". A page
  // that is gone loses nothing by closing; one that does not answer within
  // `kCloseAnswerWait` is asked for natively, with the same choice.
  void closeEvent(QCloseEvent* event) override;
  // Files and folders dropped on the window get tokens as if chosen, before the page sees them;
  // their paths are read as the drag comes in.
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void ask_natively();

  Bridge* bridge_ = nullptr;
  QString close_guard_;
  QStringList dragged_paths_;  // local files of the drag over the window, for its drop
  bool close_confirmed_ = false;
  bool page_gone_ = false;
  QTimer close_answer_wait_;
  QPointer<QMessageBox> native_question_;
};

// How long the page has to show its close question before the window asks instead.
inline constexpr int kCloseAnswerWaitMs = 3000;

// "Close the window? A transfer is still running." for the guard's reason.
QString close_question(const QString& reason);

}  // namespace dropwave::host
