/*
 * Turns the command line, the environment and the build's defaults into one checked RunSettings.
 * The table kSettings drives both passes of parse_run_settings: the first registers the options
 * and their help, the second picks each value by precedence. The values are judged only after
 * that, so a bad one is reported alike whether it came from an option, a variable or the build.
 * Failures come back as text in `error`; nothing here prints or exits. no_display_text and
 * asks_for_help stand apart and need no parsed settings.
 */
#include "main/run_settings.hpp"

#include "build_config.hpp"
#include "main/app_config.hpp"

#include <QCommandLineParser>
#include <QRegularExpression>
#include <QUrl>

#include <cstring>

namespace dropwave::host {
namespace {

// host: a DNS name, an IPv4 address or a bracketed IPv6 address; port 1 to 65535.
const QString kHostPort =
    QStringLiteral(R"((?:[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?|\[[0-9A-Fa-f:.]+\])(?::([0-9]{1,5}))?)");

// Group 1 is the port, the only capturing group in kHostPort, and is empty when the URL names
// none. The pattern allows at most five digits, so toInt cannot overflow: 70000 matches the
// pattern and is refused here, as is 0.
bool port_ok(const QRegularExpressionMatch& m) {
  if (!m.hasMatch()) return false;
  if (m.captured(1).isEmpty()) return true;
  const int port = m.captured(1).toInt();
  return port >= 1 && port <= 65535;
}

bool stun_url_ok(const QString& url) {
  static const QRegularExpression re(QStringLiteral("^stuns?:") + kHostPort + QStringLiteral("$"));
  return port_ok(re.match(url));
}

// The transport part uses non-capturing groups, so group 1 is still the port for port_ok. Another
// transport, such as sctp, makes the whole match fail.
bool turn_url_ok(const QString& url) {
  static const QRegularExpression re(QStringLiteral("^turns?:") + kHostPort +
                                     QStringLiteral(R"((?:\?transport=(?:udp|tcp))?$)"));
  return port_ok(re.match(url));
}

bool signaling_url_ok(const QString& text) {
  const QUrl url(text, QUrl::StrictMode);
  return url.isValid() && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")) &&
         !url.host().isEmpty() && url.userInfo().isEmpty();
}

// One row ties an option and its variable to the PageAddresses member they fill; the member
// pointer lets a single loop serve all rows.
struct Setting {
  const char* option;
  const char* variable;
  const char* value_name;
  const char* help;
  QString PageAddresses::*field;
};

// The options are registered, and their values looked up, in this order. A row added here gets its
// option, help and lookup from the loops, but a check of its value has to be written in
// parse_run_settings.
const Setting kSettings[] = {
    {"signaling-url", "DROPWAVE_SIGNALING_URL", "url", "Signaling service for online sessions (http:// or https://).",
     &PageAddresses::signaling_url},
    {"stun-url", "DROPWAVE_STUN_URL", "url", "STUN server for online sessions (stun:HOST[:PORT]); empty for none.",
     &PageAddresses::stun_url},
    {"turn-url", "DROPWAVE_TURN_URL", "url",
     "A fixed TURN relay for online sessions (turn:HOST[:PORT][?transport=udp|tcp] or turns:...).",
     &PageAddresses::turn_url},
    {"turn-username", "DROPWAVE_TURN_USERNAME", "name", "User name at the fixed relay.", &PageAddresses::turn_username},
    {"turn-credential", "DROPWAVE_TURN_CREDENTIAL", "secret",
     "Credential at the fixed relay (prefer the environment: the command line is visible to other users).",
     &PageAddresses::turn_credential},
};

// A word for a POSIX shell: as it is when nothing in it is special, else in single quotes.
QString shell_word(const QString& word) {
  static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./+:=@%,-]+$"));
  if (plain.match(word).hasMatch()) return word;
  QString quoted = word;
  // Nothing can be escaped inside single quotes, so each quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
  return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

}  // namespace

QString no_display_text(const QString& program, bool root, bool sandbox_off) {
  QString command = QStringLiteral("xvfb-run -a ");
  // xvfb-run takes its first word after the options as the program to run, so a bare NAME=1 would
  // not work as an assignment; env makes it one.
  if (root && !sandbox_off) command += QStringLiteral("env QTWEBENGINE_DISABLE_SANDBOX=1 ");
  command += shell_word(program.isEmpty() ? QStringLiteral("kestrovane-dropwave") : program);
  return QStringLiteral(
             "kestrovane-dropwave: no graphical session: the window needs an X11 or Wayland display "
             "(DISPLAY or WAYLAND_DISPLAY); without one, run it under a virtual display: ") +
         command + QStringLiteral(" (xvfb-run is in Debian's xvfb package)\n");
}

// The relay fields stay empty, which the all-three-or-none rule accepts.
PageAddresses built_in_addresses() {
  PageAddresses a;
  a.signaling_url = QString::fromUtf8(build::kSignalingUrl);
  a.stun_url = QString::fromUtf8(build::kStunUrl);
  return a;
}

RunSettings parse_run_settings(const QStringList& arguments, const Environment& environment,
                               const PageAddresses& defaults, bool qt_options_in) {
  QCommandLineParser parser;
  parser.setApplicationDescription(
      QStringLiteral("Peer-to-peer chat and file transfer.\n\nEach address option may also come from the "
                     "environment variable named beside it; the option wins over the variable, and the "
                     "variable over the built-in value. LAN sessions use no STUN or TURN server.\n\n"
                     "Exit status: 0 when the window closed; 1 when a LAN command could not complete its "
                     "work; 2 for a bad option or value; 3 when there is no graphical session (no display: "
                     "run it under xvfb-run, from Debian's xvfb package); 101 when the window could not be built."));
  const QCommandLineOption help = parser.addHelpOption();
  const QCommandLineOption version = parser.addVersionOption();
  const QCommandLineOption verbose(
      QStringLiteral("verbose"),
      QStringLiteral("Show the logs of Qt, the webview, the page and the host on standard error. Environment: "
                     "DROPWAVE_VERBOSE=1."));
  parser.addOption(verbose);
  const PageAddresses& shown = defaults;
  for (const auto& s : kSettings) {
    QString text = QString::fromUtf8(s.help) + QStringLiteral(" Environment: ") + QString::fromUtf8(s.variable) + '.';
    // Only these two show a default, taken from `defaults` and not from the environment or the
    // command line.
    if (s.field == &PageAddresses::signaling_url || s.field == &PageAddresses::stun_url)
      text += QStringLiteral(" Built in: ") +
              ((shown.*s.field).isEmpty() ? QStringLiteral("none") : QStringLiteral("\"%1\"").arg(shown.*s.field)) +
              '.';
    parser.addOption(QCommandLineOption(QString::fromUtf8(s.option), text, QString::fromUtf8(s.value_name)));
  }

  QStringList own = arguments;
  // Cut before parsing, or the parser would report the webview's switches as unknown options.
  if (const auto webview = own.indexOf(QStringLiteral("--webEngineArgs")); webview >= 0) own = own.mid(0, webview);

  RunSettings r;
  // With `qt_options_in`, a failed parse is let pass if some option was unknown. "-platform
  // offscreen" is such a case: the parser reads -platform as a run of short options and offscreen
  // as a stray word, which is why the check for stray words below is skipped as well.
  if (!parser.parse(own) && !(qt_options_in && !parser.unknownOptionNames().isEmpty())) {
    r.error = parser.errorText();
    return r;
  }
  // Answered before any address is looked up or judged, so the help still prints when a variable
  // holds a bad URL. `addresses` stays empty in this result, and help wins if both are asked for.
  if (parser.isSet(help) || parser.isSet(version)) {
    r.help = true;
    r.text = parser.isSet(help) ? parser.helpText()
                                : QStringLiteral("%1 %2\n").arg(QString::fromUtf8(AppConfig::product_name.data()),
                                                                QString::fromUtf8(AppConfig::version.data()));
    return r;
  }
  if (!qt_options_in && !parser.positionalArguments().isEmpty()) {
    r.error = QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().first());
    return r;
  }

  // Only the exact value 1 counts; "true" or an empty variable leaves the logs off.
  r.verbose = parser.isSet(verbose) || environment("DROPWAVE_VERBOSE").value_or(QString()) == QLatin1String("1");
  r.addresses = defaults;
  // A variable that is set but empty still replaces the default: an empty DROPWAVE_STUN_URL turns
  // STUN off. The default stays only when the lookup returns nullopt.
  for (const auto& s : kSettings) {
    const QString option = QString::fromUtf8(s.option);
    if (parser.isSet(option)) {
      r.addresses.*s.field = parser.value(option);
    } else if (auto value = environment(s.variable)) {
      r.addresses.*s.field = *value;
    }
  }
  const PageAddresses& a = r.addresses;
  // Fills r.error and returns a copy of r, so the first bad value ends the parse and is the one
  // named.
  auto bad = [&r](const char* option, const char* variable, const QString& value, const char* why) {
    r.error = QStringLiteral("--%1 (or %2): \"%3\" %4")
                  .arg(QString::fromUtf8(option), QString::fromUtf8(variable), value, QString::fromUtf8(why));
    return r;
  };
  // The signaling URL has no exception for empty, unlike STUN and TURN below: a session setup
  // without it is an error.
  if (!signaling_url_ok(a.signaling_url))
    return bad("signaling-url", "DROPWAVE_SIGNALING_URL", a.signaling_url,
               "is not an http:// or https:// URL with a host");
  if (!a.stun_url.isEmpty() && !stun_url_ok(a.stun_url))
    return bad("stun-url", "DROPWAVE_STUN_URL", a.stun_url, "is not a stun:HOST[:PORT] URL");
  if (!a.turn_url.isEmpty() && !turn_url_ok(a.turn_url))
    return bad("turn-url", "DROPWAVE_TURN_URL", a.turn_url,
               "is not a turn:HOST[:PORT][?transport=udp|tcp] or turns: URL");
  // Each of the other two must be empty exactly when the URL is. A user name and credential
  // without a URL fail, as does a URL alone. The message quotes no values, so the credential is
  // not echoed.
  if (a.turn_url.isEmpty() != a.turn_username.isEmpty() || a.turn_url.isEmpty() != a.turn_credential.isEmpty()) {
    r.error = QStringLiteral("--turn-url, --turn-username and --turn-credential go together: give all three or none");
    return r;
  }
  return r;
}

bool asks_for_help(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // The same boundary as in parse_run_settings: a --help after it belongs to the webview.
    if (std::strcmp(argv[i], "--webEngineArgs") == 0) return false;
    for (const char* name : {"-h", "--help", "-?", "--help-all", "-v", "--version"})
      if (std::strcmp(argv[i], name) == 0) return true;
  }
  return false;
}

}  // namespace dropwave::host
