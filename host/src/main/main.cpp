// Start-up: configuration, page origin, profile, main window, event loop.
#include "build_config.hpp"
#include "main/app_config.hpp"
#include "main/commands.hpp"
#include "main/downloads.hpp"
#if DROPWAVE_HAVE_LAN
#include "main/lan_sharing.hpp"
#endif
#include "main/bridge.hpp"
#if DROPWAVE_HAVE_DIRECT
#include "main/direct_host.hpp"
#endif
#include "main/log.hpp"
#include "main/main_window.hpp"
#include "main/run_settings.hpp"
#include "main/scheme_handler.hpp"
#include "main/web_links.hpp"
#include "main/window_icon.hpp"

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QWebEngineProfile>

#include <QPointer>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef Q_OS_UNIX
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

using namespace dropwave::host;

QtMessageHandler default_handler = nullptr;
bool verbose = false;
bool opening_display = false;  // while the application object connects to the display
const char* invoked_as = "";   // argv[0], for the command the no-display line suggests

bool running_as_root() {
#ifdef Q_OS_UNIX
  return ::geteuid() == 0;
#else
  return false;
#endif
}

// A fatal error while the application is being built ends the process with a message instead
// of Qt's abort: no display (one line saying what to do), no webview (the message after our name).
// Quiet unless verbose: Qt's and the page's chatter below critical is dropped, and our own
// categories speak only where their rules turn them on.
void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtFatalMsg) {
    if (opening_display) {
      const QString text = no_display_text(QString::fromLocal8Bit(invoked_as), running_as_root(),
                                           qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"));
      std::fputs(text.toLocal8Bit().constData(), stderr);
      std::fflush(stderr);
      std::_Exit(kNoDisplayStatus);
    }
    std::fprintf(stderr, "error while running %s: %s\n", AppConfig::product_name.data(),
                 message.toLocal8Bit().constData());
    std::fflush(stderr);
    std::_Exit(kNoWebviewStatus);
  }
  const bool ours = context.category && std::strncmp(context.category, "dropwave.", 9) == 0;
  if (!verbose && !ours && type != QtCriticalMsg) return;
  if (!verbose && context.category && std::strcmp(context.category, "js") == 0) return;
  if (default_handler) default_handler(type, context, message);
}

QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

QIcon default_window_icon() {
  QImage image(kWindowIconRgba, kWindowIconSize, kWindowIconSize, kWindowIconSize * 4, QImage::Format_RGBA8888);
  return QIcon(QPixmap::fromImage(image.copy()));
}

// Chromium hides host candidates behind random mDNS names by default; the page is ours and
// the peer is the one the user chose, so two windows on one network may use plain addresses.
// Its own log (GPU and context notes a user cannot act on) shows only when verbose.
void add_chromium_flags() {
  QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  if (!flags.contains("WebRtcHideLocalIpsWithMdns")) flags += " --disable-features=WebRtcHideLocalIpsWithMdns";
  if (!verbose && !flags.contains("--enable-logging") && !flags.contains("--log-level"))
    flags += " --disable-logging --log-level=3";
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.trimmed());
}

// Where OpenGL is a software rasteriser (no GPU: a virtual machine, a remote session, Xvfb),
// every repaint of the page composites the whole window through it, about three times the CPU
// of Qt Quick's own software renderer, which draws the same pixels. A choice made in the
// environment stands.
void prefer_software_scene_without_gpu() {
  if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND")) return;
  QOffscreenSurface surface;
  surface.create();
  QOpenGLContext context;
  if (!context.create() || !context.makeCurrent(&surface)) return;
  const QByteArray renderer(reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER)));
  context.doneCurrent();
  for (const char* software : {"llvmpipe", "softpipe", "swrast", "SWR"})
    if (renderer.contains(software)) return QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

#ifdef Q_OS_UNIX
// SIGTERM and SIGINT (a logout, a service manager, Ctrl+C) end the event loop as closing the
// window does, so that leaving still withdraws what this device announced.
int quit_pipe[2] = {-1, -1};

void on_quit_signal(int) {
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(quit_pipe[1], &byte, 1);
}

void quit_on_signals(QApplication& app) {
  if (::pipe2(quit_pipe, O_CLOEXEC) != 0) return;
  auto* notifier = new QSocketNotifier(quit_pipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QApplication::quit(); });
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}
#endif

std::optional<QString> from_environment(const char* name) {
  if (!qEnvironmentVariableIsSet(name)) return std::nullopt;
  return qEnvironmentVariable(name);
}

// The run's settings from the command line and the environment; nullopt with the exit status
// when the process is to end here (help printed, or a bad value reported).
std::optional<RunSettings> run_settings(const QStringList& arguments, int& status, bool qt_options_in = false) {
  RunSettings run = parse_run_settings(arguments, from_environment, built_in_addresses(), qt_options_in);
  if (!run.error.isEmpty()) {
    std::fprintf(stderr, "kestrovane-dropwave: %s\nTry --help.\n", run.error.toLocal8Bit().constData());
    status = 2;
    return std::nullopt;
  }
  if (run.help) {
    std::fputs(run.text.toLocal8Bit().constData(), stdout);
    status = 0;
    return std::nullopt;
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  default_handler = qInstallMessageHandler(on_qt_message);
  if (argc > 0 && argv[0]) invoked_as = argv[0];
  if (!parse_semantic_version(AppConfig::version)) qFatal("invalid version %s", AppConfig::version.data());

  int early_status = 0;
  // The help and a bad value need no display.
  if (asks_for_help(argc, argv)) {
    QCoreApplication help(argc, argv);
    QCoreApplication::setApplicationName(q(AppConfig::product_name));
    run_settings(QCoreApplication::arguments(), early_status);
    return early_status;
  }
  {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    const auto early = run_settings(arguments, early_status, true);
    if (!early) return early_status;
    verbose = early->verbose;
  }
  if (verbose) QLoggingCategory::setFilterRules(QStringLiteral("dropwave.*=true"));

  register_page_scheme();
  add_chromium_flags();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  opening_display = true;
  QApplication app(argc, argv);
  opening_display = false;
  prefer_software_scene_without_gpu();
  QApplication::setApplicationName(q(AppConfig::product_name));
  QApplication::setApplicationDisplayName(q(AppConfig::product_name));
  QApplication::setApplicationVersion(q(AppConfig::version));
  QApplication::setWindowIcon(default_window_icon());
  // Qt's own options are gone from the arguments by now.
  const auto run = run_settings(QApplication::arguments(), early_status);
  if (!run) return early_status;
  const PageAddresses& addresses = run->addresses;
#ifdef Q_OS_UNIX
  quit_on_signals(app);
#endif

  // The profile lives in the user's local application-data folder, under the identifier.
  const QString data_root = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  const QString cache_root = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
  const QString id = q(AppConfig::identifier);
  QWebEngineProfile profile(id);
  profile.setPersistentStoragePath(QDir(data_root).filePath(id));
  profile.setCachePath(QDir(cache_root).filePath(id));

  SchemeHandler scheme_handler;
  profile.installUrlSchemeHandler(QByteArray(kPageScheme.data(), kPageScheme.size()), &scheme_handler);
  DownloadSaver downloads;
  QObject::connect(&profile, &QWebEngineProfile::downloadRequested, &downloads, &DownloadSaver::accept);

  int status = 0;
  {
    // Every module adds its commands and the events it sends; the window adds its own.
    CommandRegistry commands;
#if DROPWAVE_HAVE_LAN
    const QString seat = random_key();
    LanSharing lan(seat.toStdString(), page_origin());
    add_lan_commands(commands, &lan);
#else
    add_lan_commands(commands, nullptr);
#endif
    downloads.add_commands(commands);
    add_link_commands(commands);
#if DROPWAVE_HAVE_DIRECT
    DirectHost direct(default_staging_root(), downloads);
    direct.add_commands(commands);
#endif
#if DROPWAVE_HAVE_LAN
    MainWindow window(&profile, commands, addresses, seat, LanSharing::port());
#else
    MainWindow window(&profile, commands, addresses);
#endif
    // Events reach the page while the window is there.
    const EventSink to_page = [window = QPointer<MainWindow>(&window)](HostEvent event,
                                                                       const boost::json::value& payload) {
      if (window) window->bridge()->emit_event(event, payload);
    };
    downloads.set_event_sink(to_page);
    downloads.set_folder_picker([&window] { return window.ask_for_folder(); });
#if DROPWAVE_HAVE_LAN
    lan.set_event_sink(to_page);
#endif
#if DROPWAVE_HAVE_DIRECT
    direct.set_event_sink(to_page);
    window.set_files_chosen([&direct](const QStringList& paths) { direct.files_chosen(paths); });
    window.set_folder_chosen([&direct](const QString& folder) { return direct.folder_chosen(folder); });
    direct.set_folder_picker([&window] { return window.ask_for_folder(); });
#endif
    window.setWindowIcon(default_window_icon());
    window.show();
    status = app.exec();
  }
  return status;
}
