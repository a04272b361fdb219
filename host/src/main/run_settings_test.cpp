/*
 * Feeds argument lists and a made-up environment to parse_run_settings and checks the addresses,
 * the error or the help text that comes back. The helper `parse` supplies the program name, the
 * lookup and the fixed defaults kBuilt, so results do not hang on the real environment or the
 * build's own addresses. The check made before Qt takes its options has a separate helper, since
 * it passes `qt_options_in`. The last test compares the whole no_display_text message, down to the
 * line end.
 */
#include "main/run_settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

using dropwave::host::PageAddresses;
using dropwave::host::parse_run_settings;
using dropwave::host::RunSettings;

namespace {

// The three relay fields are empty, so the defaults pass the all-or-none check and a test can add
// relay values one by one.
const PageAddresses kBuilt{"http://127.0.0.1:3003", "stun:stun.example.org:19302", {}, {}, {}};

// The parser skips the first argument as the program name, so one is put in front; without it the
// first option under test would be lost.
RunSettings parse(QStringList args, std::map<std::string, QString> env = {}) {
  args.prepend(QStringLiteral("kestrovane-dropwave"));
  return parse_run_settings(
      args,
      [&env](const char* name) -> std::optional<QString> {
        // An absent name gives nullopt and an empty entry gives an empty string, the difference
        // that decides whether the default stays.
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      kBuilt);
}

}  // namespace

TEST(RunSettings, OptionsBeatEnvironmentWhichBeatsTheBuild) {
  auto r = parse({});
  EXPECT_TRUE(r.error.isEmpty());
  EXPECT_EQ(r.addresses.signaling_url, kBuilt.signaling_url);
  EXPECT_EQ(r.addresses.stun_url, kBuilt.stun_url);

  r = parse({}, {{"DROPWAVE_SIGNALING_URL", "https://signal.example.org"}, {"DROPWAVE_STUN_URL", ""}});
  EXPECT_TRUE(r.error.isEmpty()) << r.error.toStdString();
  EXPECT_EQ(r.addresses.signaling_url, "https://signal.example.org");
  EXPECT_EQ(r.addresses.stun_url, "");  // set but empty: no STUN server

  // Covers both ways to write a value, as the next word and after "=". The brackets keep the
  // colons of the IPv6 address apart from the one before port 3478.
  r = parse({"--signaling-url", "http://10.0.0.5:3003", "--stun-url=stun:[2001:db8::1]:3478"},
            {{"DROPWAVE_SIGNALING_URL", "https://signal.example.org"}});
  EXPECT_TRUE(r.error.isEmpty()) << r.error.toStdString();
  EXPECT_EQ(r.addresses.signaling_url, "http://10.0.0.5:3003");
  EXPECT_EQ(r.addresses.stun_url, "stun:[2001:db8::1]:3478");

  // Two relay values come from options and the third from the environment: the all-or-none rule
  // looks at the merged result, not at each source.
  r = parse({"--turn-url", "turn:relay.example.org:3478?transport=tcp", "--turn-username", "ann"},
            {{"DROPWAVE_TURN_CREDENTIAL", "pw"}});
  EXPECT_TRUE(r.error.isEmpty()) << r.error.toStdString();
  EXPECT_EQ(r.addresses.turn_url, "turn:relay.example.org:3478?transport=tcp");
  EXPECT_EQ(r.addresses.turn_username, "ann");
  EXPECT_EQ(r.addresses.turn_credential, "pw");

  // The webview's own arguments are not ours to judge.
  r = parse({"--webEngineArgs", "--remote-debugging-port=9222"});
  // If the list were not cut at --webEngineArgs, the port switch after it would fail as an unknown
  // option.
  EXPECT_TRUE(r.error.isEmpty()) << r.error.toStdString();
}

// `says` is a part of the error that points to the culprit. The rows stop at different stages:
// "Missing value" comes from Qt's parser, port 70000 fits the pattern but not the range, and
// "turn:relay:3478" is a good URL that fails only for want of a name and credential.
TEST(RunSettings, BadValuesAreNamed) {
  struct Case {
    QStringList args;
    std::map<std::string, QString> env;
    const char* says;
  } cases[] = {
      {{"--signaling-url", "ftp://x"}, {}, "--signaling-url"},
      {{"--signaling-url", "http://"}, {}, "--signaling-url"},
      {{}, {{"DROPWAVE_SIGNALING_URL", "not a url"}}, "DROPWAVE_SIGNALING_URL"},
      {{"--stun-url", "stun.example.org:3478"}, {}, "--stun-url"},
      {{"--stun-url", "stun:host:70000"}, {}, "--stun-url"},
      {{"--stun-url", "stun:a b"}, {}, "--stun-url"},
      {{"--turn-url", "turn:relay?transport=sctp", "--turn-username", "a", "--turn-credential", "b"}, {}, "--turn-url"},
      {{"--turn-url", "turn:relay:3478"}, {}, "go together"},
      {{"--turn-username", "a", "--turn-credential", "b"}, {}, "go together"},
      {{"--signaling-url"}, {}, "Missing value"},
      {{"--no-such-option"}, {}, "no-such-option"},
      {{"stray"}, {}, "stray"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args, c.env);
    EXPECT_TRUE(r.error.contains(QString::fromUtf8(c.says)))
        << c.args.join(' ').toStdString() << " -> " << r.error.toStdString();
  }
}

// The STUN address in the word list comes from kBuilt, which shows that the help prints the
// defaults it was given.
TEST(RunSettings, HelpListsEveryOptionAndItsVariable) {
  for (const char* ask : {"--help", "-h"}) {
    auto r = parse({ask});
    EXPECT_TRUE(r.help);
    for (const char* word :
         {"--signaling-url", "DROPWAVE_SIGNALING_URL", "--stun-url", "DROPWAVE_STUN_URL", "--turn-url",
          "--turn-username", "--turn-credential", "DROPWAVE_TURN_CREDENTIAL", "stun:stun.example.org:19302"})
      EXPECT_TRUE(r.text.contains(QString::fromUtf8(word))) << word;
  }
  // The version text is built from AppConfig::version, so a new version number has to be entered
  // here too.
  EXPECT_TRUE(parse({"--version"}).text.contains("1.0.0"));
}

TEST(RunSettings, BeforeQtTakesItsOwnOptionsOnlyOurValuesAreJudged) {
  auto check = [](QStringList args) {
    args.prepend(QStringLiteral("kestrovane-dropwave"));
    return parse_run_settings(
        args, [](const char*) { return std::optional<QString>(); }, kBuilt, true);
  };
  // Without the last argument of parse_run_settings set to true, -platform and the word after it
  // would both be errors.
  EXPECT_TRUE(check({"-platform", "offscreen", "--signaling-url", "http://10.0.0.5:3003"}).error.isEmpty());
  // The unknown option lets the failed parse pass, yet the STUN value beside it is still read and
  // refused.
  EXPECT_TRUE(check({"-platform", "offscreen", "--stun-url", "nope"}).error.contains("--stun-url"));
}

// The suggested command is pasted into a shell as it stands: the program as invoked, quoted
// where a shell would split it, and with the sandbox off where root needs that.
TEST(NoDisplayText, OneLineWithACommandThatRunsThisProgram) {
  // `command` is the only part of the message that varies. The rows cover a path with a space and
  // a quote, root with the sandbox still on and already off, and an empty program name, which
  // falls back to the plain one.
  const struct {
    const char* program;
    bool root;
    bool sandbox_off;
    const char* command;
  } cases[] = {
      {"kestrovane-dropwave", false, false, "xvfb-run -a kestrovane-dropwave"},
      {"build/host/kestrovane-dropwave", false, false, "xvfb-run -a build/host/kestrovane-dropwave"},
      {"/opt/My Apps/it's", false, false, R"(xvfb-run -a '/opt/My Apps/it'\''s')"},
      {"/usr/bin/kestrovane-dropwave", true, false,
       "xvfb-run -a env QTWEBENGINE_DISABLE_SANDBOX=1 /usr/bin/kestrovane-dropwave"},
      {"/usr/bin/kestrovane-dropwave", true, true, "xvfb-run -a /usr/bin/kestrovane-dropwave"},
      {"", false, false, "xvfb-run -a kestrovane-dropwave"},
  };
  for (const auto& c : cases) {
    const QString text = dropwave::host::no_display_text(QString::fromUtf8(c.program), c.root, c.sandbox_off);
    EXPECT_EQ(text.toStdString(),
              "kestrovane-dropwave: no graphical session: the window needs an X11 or Wayland display "
              "(DISPLAY or WAYLAND_DISPLAY); without one, run it under a virtual display: " +
                  std::string(c.command) + " (xvfb-run is in Debian's xvfb package)\n")
        << c.program;
  }
}
