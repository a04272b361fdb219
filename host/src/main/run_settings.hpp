#pragma once
// The page's addresses, taken at run time: command line, then environment, then the build's defaults.
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace dropwave::host {

struct PageAddresses {
  QString signaling_url;
  QString stun_url;  // empty: none
  // A fixed relay for online sessions; all three or none.
  QString turn_url;
  QString turn_username;
  QString turn_credential;
};

// The build settings.
PageAddresses built_in_addresses();

// Exit statuses besides 0 (closed) and 2 (a bad option or value).
inline constexpr int kCommandFailedStatus = 1;  // a LAN command could not complete its work
inline constexpr int kNoDisplayStatus = 3;      // no graphical session to open the window in
inline constexpr int kNoWebviewStatus = 101;    // the window could not be built

// The one line printed when there is no display, with a command that runs this program under a
// virtual display: `program` as it was invoked (argv[0]); as root, Chromium also needs its
// sandbox turned off, unless `sandbox_off` says it already is.
QString no_display_text(const QString& program, bool root, bool sandbox_off);

struct RunSettings {
  PageAddresses addresses;
  bool verbose = false;  // --verbose or DROPWAVE_VERBOSE=1: Qt's, Chromium's, the page's and our logs show
  bool help = false;     // --help or --version: `text` is to be printed and the process ends with 0
  QString text;
  QString error;  // not empty: a bad option or value, for the console; the process ends with 2
};

using Environment = std::function<std::optional<QString>(const char* name)>;

// `arguments` as the application sees them (the program first); everything from
// "--webEngineArgs" on belongs to the webview. `qt_options_in`: Qt's own options (-platform ...)
// may still be among them, so unknown options and stray words are let pass, and only the values
// of ours are judged: a check before any display is opened.
RunSettings parse_run_settings(const QStringList& arguments, const Environment& environment,
                               const PageAddresses& defaults, bool qt_options_in = false);

// Whether the arguments ask only for the help or the version, which needs no display.
bool asks_for_help(int argc, char** argv);

}  // namespace dropwave::host
