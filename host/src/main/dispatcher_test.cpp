// The commands with the rules their modules register, each module's handlers stood in for.
#include "main/command_registry.hpp"
#include "main/commands.hpp"
#include "main/direct_host.hpp"
#include "main/downloads.hpp"
#include "main/lan_sharing.hpp"
#include "main/main_window.hpp"
#include "main/web_links.hpp"

#include <QTemporaryDir>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace dropwave::host {
namespace {

// One call and its whole outcome. The arguments are JSON text because the calls go through
// dispatch_json, parsing included.
struct CallCase {
  const char* command;
  const char* args;
  bool ok;
  const char* answer;  // JSON of the result or of the error text
};

// The rows cover extra keys, which are ignored, an empty name, which is accepted, and each JSON
// kind other than a string, which is refused with its own description. The last rows show that
// names match exactly: other letter case, an empty name and a trailing space are all unknown
// commands. The doubled space in "command  not found" is the empty name between its two spaces.
const CallCase kCalls[] = {
    {"get_local_ip", "{}", true, R"("10.0.0.5")"},
    {"get_local_ip", R"({"x":1})", true, R"("10.0.0.5")"},
    {"stop_lan_services", "{}", true, "null"},
    {"stop_lan_services", R"({"name":"x"})", true, "null"},
    {"start_lan_broadcast", R"({"name":"Office PC"})", true, "null"},
    {"start_lan_broadcast", R"({"name":"","other":[1]})", true, "null"},
    {"start_lan_broadcast", "{}", false,
     R"("invalid args `name` for command `start_lan_broadcast`: command start_lan_broadcast missing required key name")"},
    {"start_lan_broadcast", R"({"name":null})", false,
     R"("invalid args `name` for command `start_lan_broadcast`: invalid type: null, expected a string")"},
    {"start_lan_broadcast", R"({"name":true})", false,
     R"("invalid args `name` for command `start_lan_broadcast`: invalid type: boolean `true`, expected a string")"},
    {"start_lan_broadcast", R"({"name":5})", false,
     R"("invalid args `name` for command `start_lan_broadcast`: invalid type: integer `5`, expected a string")"},
    {"start_lan_broadcast", R"({"name":-7})", false,
     R"("invalid args `name` for command `start_lan_broadcast`: invalid type: integer `-7`, expected a string")"},
    {"start_lan_broadcast", R"({"name":1.5})", false,
     R"("invalid args `name` for command `start_lan_broadcast`: invalid type: floating point `1.5`, expected a string")"},
    {"start_lan_broadcast", R"({"name":[1]})", false,
     R"("invalid args `name` for command `start_lan_broadcast`: invalid type: sequence, expected a string")"},
    {"start_lan_broadcast", R"({"name":{}})", false,
     R"("invalid args `name` for command `start_lan_broadcast`: invalid type: map, expected a string")"},
    {"start-lan-broadcast", "{}", false, R"("command start-lan-broadcast not found")"},
    {"start-lan-discovery", "{}", false, R"("command start-lan-discovery not found")"},
    {"Get_Local_IP", "{}", false, R"("command Get_Local_IP not found")"},
    {"", "{}", false, R"("command  not found")"},
    {"get_local_ip ", "{}", false, R"("command get_local_ip  not found")"},
};

// Registers the LAN commands with their argument rules, then puts recording handlers in their
// place. The handlers check nothing themselves, so the argument errors expected here come from the
// registered rules.
TEST(Dispatcher, AnswersEveryCallExactly) {
  std::vector<std::string> ran;
  CommandRegistry bodies;
  // The null argument is why the table expects both spellings with hyphens to be "not found".
  add_lan_commands(bodies, nullptr);  // without LAN sharing
  // Must come after add_lan_commands, so that this handler is the one that stands. The same order
  // holds in the other tests.
  bodies.handle("get_local_ip", [&](const Call&) {
    ran.push_back("ip");
    return CommandResult::result("10.0.0.5");
  });
  bodies.handle("stop_lan_services", [&](const Call&) {
    ran.push_back("stop");
    return CommandResult::result(nullptr);
  });
  // Reads the name without testing for it; the registered rule has refused a missing or non-string
  // name before the handler is reached.
  bodies.handle("start_lan_broadcast", [&](const Call& call) {
    ran.push_back("share:" + call.string("name"));
    return CommandResult::result(nullptr);
  });
  for (const auto& c : kCalls) {
    // Names the row in a failure message, since all rows share the same checks.
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    // The record is shared by all rows, so it has to be emptied for the count below to speak of
    // this call alone.
    ran.clear();
    CommandResult r = bodies.dispatch_json(c.command, c.args);
    EXPECT_EQ(r.ok, c.ok);
    // Compares the serialized answer, so an error text appears in the table as a JSON string with
    // its own quotes, and a success without a value as null.
    EXPECT_EQ(boost::json::serialize(r.value), c.answer);
    // A refused call runs nothing.
    if (!c.ok)
      EXPECT_TRUE(ran.empty());
    else
      EXPECT_EQ(ran.size(), 1u);
  }
}

// The name must reach the handler without trimming, joining of spaces or escaping of markup.
TEST(Dispatcher, PassesTheNameUnchanged) {
  std::string seen;
  CommandRegistry bodies;
  add_lan_commands(bodies, nullptr);
  bodies.handle("start_lan_broadcast", [&](const Call& call) {
    seen = call.string("name");
    return CommandResult::result(nullptr);
  });
  auto r = bodies.dispatch_json("start_lan_broadcast", R"({"name":"a  b\t\u00a0<b>"})");
  EXPECT_TRUE(r.ok);
  // U+00A0 is the two bytes c2 a0 in UTF-8. The C++ escape \xa0 ends where it should because the
  // next character, <, is no hex digit.
  EXPECT_EQ(seen, "a  b\t\xc2\xa0<b>");
}

// The counterpart of the first test: with LAN sharing given, the two commands with hyphens exist.
// It also covers an answer that comes through the reply rather than the return value.
TEST(Dispatcher, LanModeCommandsExistOnlyWhenGiven) {
  // Declared before the registry and therefore destroyed after it, so the registry never outlives
  // the object its commands were registered with.
  LanSharing lan("seat", "dropwave://app");
  CommandRegistry bodies;
  add_lan_commands(bodies, &lan);
  bodies.handle("start-lan-broadcast", [](const Call& call) {
    // Answers before the handler returns, which a command that answers later may do. The test can
    // thus look at the answer straight after the call, without an event loop.
    call.reply()(CommandResult::result(boost::json::parse(R"({"success":true,"name":"pc","error":""})")));
    return CommandResult::answered_later();
  });
  bodies.handle("start-lan-discovery", [](const Call&) { return CommandResult::result(nullptr); });
  std::optional<CommandResult> shared;
  // The returned result only says that the answer comes later; the answer itself lands in `shared`
  // through the reply.
  EXPECT_TRUE(bodies.dispatch_json("start-lan-broadcast", "{}", [&](CommandResult r) { shared = r; }).later);
  // Stops the test if no answer came, because the next lines read the optional.
  ASSERT_TRUE(shared);
  EXPECT_TRUE(shared->ok);
  EXPECT_EQ(boost::json::serialize(shared->value), R"({"success":true,"name":"pc","error":""})");
  EXPECT_TRUE(bodies.dispatch_json("start-lan-discovery", "{}").ok);
  // Only the spelling with hyphens is registered, so the one with underscores must fail even with
  // LAN sharing present.
  EXPECT_FALSE(bodies.dispatch_json("start_lan_discovery", "{}").ok);
  // A caller with no way to hear a later answer does not have the command.
  EXPECT_EQ(boost::json::serialize(bodies.dispatch_json("start-lan-broadcast", "{}").value),
            R"("command start-lan-broadcast not found")");
}

// Most commands here get recording handlers, but save_folder keeps the one the download saver
// registered, so its effect is read back from the saver.
TEST(Dispatcher, SavedFileAndCloseCommands) {
  std::vector<std::string> ran;
  DownloadSaver downloads;
  CommandRegistry bodies;
  downloads.add_commands(bodies);
  MainWindow::add_commands(bodies, nullptr);
  bodies.handle("open_download", [&](const Call& call) {
    const std::string path = call.string("path");
    ran.push_back("open:" + path);
    // Any other path is refused by the handler itself. Such a row expects an error and also a
    // recorded run, while a row with a bad argument expects an error and no run.
    if (path == "/saved") return CommandResult::result(nullptr);
    return CommandResult::error("path `" + path + "` is not a file this window saved");
  });
  bodies.handle("show_download_in_folder", [&](const Call& call) {
    ran.push_back("show:" + call.string("path"));
    return CommandResult::result(nullptr);
  });
  bodies.handle("set_close_guard", [&](const Call& call) {
    ran.push_back("guard:" + call.string("reason"));
    return CommandResult::result(nullptr);
  });
  bodies.handle("close_window", [&](const Call&) {
    ran.push_back("close");
    return CommandResult::result(nullptr);
  });
  // "save_folder" runs as registered: the saver remembers the folder it is to write.
  auto remembered = [&](const char* args) {
    // Reads the row's arguments a second time to learn which URL to ask about. at() throws on a
    // missing key, so every save_folder row must have a url.
    const boost::json::value v = boost::json::parse(args);
    // A url that is not a string becomes empty, so the row with the number 7 can still be looked
    // up and must find nothing.
    const std::string url(v.at("url").is_string() ? v.at("url").get_string() : "");
    // Asks the saver which folder name it holds for this URL; an empty name means that none was
    // remembered.
    const QString name = downloads.expected_folder(QString::fromStdString(url));
    if (!name.isEmpty()) ran.push_back("folder:" + url + "," + name.toStdString());
  };
  // There is no success flag here: the answer tells the two apart, being null or an error text.
  struct Case {
    const char* command;
    const char* args;
    const char* answer;
    const char* ran;
  };
  // The refused save_folder rows differ from a good URL in one respect each: another origin, a
  // host that only begins like the page's (apps for app), nothing after the last slash, or no
  // blob: in front. Give refused rows a URL that no accepted row uses, since the saver is shared
  // and could still hold a name for it. The name ../..\a comes back as it was given; its doubled
  // backslash is a JSON escape in the arguments and a C++ escape in the expected text, one
  // backslash in both.
  const Case cases[] = {
      {"open_download", R"({"path":"/saved"})", "null", "open:/saved"},
      {"open_download", R"({"path":"/etc/passwd"})", R"("path `/etc/passwd` is not a file this window saved")",
       "open:/etc/passwd"},
      {"open_download", "{}",
       R"("invalid args `path` for command `open_download`: command open_download missing required key path")", ""},
      {"show_download_in_folder", R"({"path":"/saved"})", "null", "show:/saved"},
      {"show_download_in_folder", R"({"path":[1]})",
       R"("invalid args `path` for command `show_download_in_folder`: invalid type: sequence, expected a string")", ""},
      {"set_close_guard", R"({"reason":"a file was never saved"})", "null", "guard:a file was never saved"},
      {"set_close_guard", R"({"reason":false})",
       R"("invalid args `reason` for command `set_close_guard`: invalid type: boolean `false`, expected a string")",
       ""},
      {"close_window", "{}", "null", "close"},
      {"save_folder", R"({"url":"blob:dropwave://app/5f0c1d2e-77aa","name":"Holiday"})", "null",
       "folder:blob:dropwave://app/5f0c1d2e-77aa,Holiday"},
      {"save_folder", R"({"url":"blob:dropwave://app/x","name":"../..\\a"})", "null",
       "folder:blob:dropwave://app/x,../..\\a"},
      {"save_folder", R"({"url":"blob:https://example.com/5f0c","name":"Holiday"})",
       R"("invalid args `url` for command `save_folder`: invalid value: string `blob:https://example.com/5f0c`, expected a blob: URL of dropwave://app")",
       ""},
      {"save_folder", R"({"url":"blob:dropwave://apps/5f0c","name":"Holiday"})",
       R"("invalid args `url` for command `save_folder`: invalid value: string `blob:dropwave://apps/5f0c`, expected a blob: URL of dropwave://app")",
       ""},
      {"save_folder", R"({"url":"blob:dropwave://app/","name":"Holiday"})",
       R"("invalid args `url` for command `save_folder`: invalid value: string `blob:dropwave://app/`, expected a blob: URL of dropwave://app")",
       ""},
      {"save_folder", R"({"url":"dropwave://app/index.html","name":"Holiday"})",
       R"("invalid args `url` for command `save_folder`: invalid value: string `dropwave://app/index.html`, expected a blob: URL of dropwave://app")",
       ""},
      {"save_folder", R"({"url":"blob:dropwave://app/5f0c"})",
       R"("invalid args `name` for command `save_folder`: command save_folder missing required key name")", ""},
      {"save_folder", R"({"url":7,"name":"Holiday"})",
       R"("invalid args `url` for command `save_folder`: invalid type: integer `7`, expected a string")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    ran.clear();
    CommandResult r = bodies.dispatch_json(c.command, c.args);
    // Runs after the call and for refused calls too, so a refused folder that was remembered
    // anyway would show up as an unexpected run.
    if (std::string_view(c.command) == "save_folder") remembered(c.args);
    EXPECT_EQ(boost::json::serialize(r.value), c.answer);
    // An empty text stands for no run. Only the first entry is compared, so each handler records
    // its call as a single line.
    EXPECT_EQ(ran.empty() ? std::string() : ran.front(), c.ran);
  }
  // Without the modules (another build), the commands do not exist.
  EXPECT_EQ(boost::json::serialize(CommandRegistry{}.dispatch_json("close_window", "{}").value),
            R"("command close_window not found")");
}

// Uses the rules DirectHost registers, with its handlers for the commands in the table replaced.
// The rows test argument checking and what the handlers can read, without making a connection.
TEST(Dispatcher, DirectPathCommands) {
  std::vector<std::string> ran;
  // Declared before the DirectHost, as is the download saver it keeps a reference to, so both are
  // still there while the host is destroyed.
  QTemporaryDir staging;
  // There is no point in going on without a folder to give the host, so this ends the test.
  ASSERT_TRUE(staging.isValid());
  DownloadSaver downloads;
  DirectHost direct(staging.path(), downloads);
  CommandRegistry bodies;
  direct.add_commands(bodies);
  bodies.handle("direct_offer", [&](const Call&) {
    ran.push_back("offer");
    return CommandResult::result(boost::json::parse(R"({"port":4000})"));
  });
  bodies.handle("direct_connect", [&](const Call& call) {
    // Joins everything the handler can read into one line, so that one comparison covers all
    // arguments and the order of the addresses.
    std::string line =
        "connect:" + call.string("fingerprint") + "," + call.string("token") + "," + std::to_string(call.whole("port"));
    for (const auto& a : call.strings("addresses")) line += "," + a;
    // A link that was left out reads as an empty string. It is recorded only when present, which
    // lets the rows tell the two cases apart.
    if (!call.string("link").empty()) line += ",link=" + call.string("link");
    ran.push_back(line);
    return CommandResult::result(nullptr);
  });
  bodies.handle("direct_send", [&](const Call& call) {
    const std::string file = call.string("file");
    // A mime that was left out also reads as empty, which is why such a row expects
    // "send:t1,file-1," with a comma at the end.
    ran.push_back("send:" + file + "," + call.string("transferId") + "," + call.string("mime"));
    if (file != "t1") return CommandResult::error("file token `" + file + "` was not handed out by this window");
    return CommandResult::result(boost::json::parse(R"({"transfer":1})"));
  });
  bodies.handle("direct_cancel", [&](const Call& call) {
    // The rule lets only "incoming" and "outgoing" through, so whatever is not incoming is
    // outgoing here.
    const bool incoming = call.string("direction") == "incoming";
    ran.push_back(std::string("cancel:") + (incoming ? "in," : "out,") + std::to_string(call.whole("transfer")));
    return CommandResult::result(nullptr);
  });
  bodies.handle("direct_end", [&](const Call&) {
    ran.push_back("end");
    return CommandResult::result(nullptr);
  });
  bodies.handle("direct_save", [&](const Call& call) {
    ran.push_back("save:" + call.string("key"));
    return CommandResult::result(nullptr);
  });
  struct Case {
    const char* command;
    const char* args;
    const char* answer;
    const char* ran;  // "" when the call must run nothing
  };
  // The numeric rows sit on the edges: port 65535 passes while 0, 65536 and -1 are bad values, and
  // transfer 4294967295, the largest 32-bit number, passes while one more is refused. 80.5 and the
  // text "80" are wrong types instead, so a number in quotes is not converted. The \" in some
  // expected texts is there because the error is compared as serialized JSON. An optional mime may
  // be left out, but null is refused.
  const Case cases[] = {
      {"direct_offer", R"({"x":1})", R"({"port":4000})", "offer"},
      {"direct_end", "{}", "null", "end"},
      {"direct_connect", R"({"fingerprint":"ab","token":"cd","port":443,"addresses":["10.0.0.2","::1"]})", "null",
       "connect:ab,cd,443,10.0.0.2,::1"},
      {"direct_connect", R"({"fingerprint":"ab","token":"cd","port":443,"addresses":["::1"],"link":"::1"})", "null",
       "connect:ab,cd,443,::1,link=::1"},
      {"direct_connect", R"({"fingerprint":"ab","token":"cd","port":65535,"addresses":[]})", "null",
       "connect:ab,cd,65535"},
      {"direct_connect", R"({"fingerprint":"ab","token":"cd","addresses":[]})",
       R"("invalid args `port` for command `direct_connect`: command direct_connect missing required key port")", ""},
      {"direct_connect", R"({"fingerprint":"ab","token":"cd","port":0,"addresses":[]})",
       R"("invalid args `port` for command `direct_connect`: invalid value: integer `0`, expected a port from 1 to 65535")",
       ""},
      {"direct_connect", R"({"fingerprint":"ab","token":"cd","port":65536,"addresses":[]})",
       R"("invalid args `port` for command `direct_connect`: invalid value: integer `65536`, expected a port from 1 to 65535")",
       ""},
      {"direct_connect", R"({"fingerprint":"ab","token":"cd","port":-1,"addresses":[]})",
       R"("invalid args `port` for command `direct_connect`: invalid value: integer `-1`, expected a port from 1 to 65535")",
       ""},
      {"direct_connect", R"({"fingerprint":"ab","token":"cd","port":80.5,"addresses":[]})",
       R"("invalid args `port` for command `direct_connect`: invalid type: floating point `80.5`, expected a port from 1 to 65535")",
       ""},
      {"direct_connect", R"({"fingerprint":"ab","token":"cd","port":"80","addresses":[]})",
       R"("invalid args `port` for command `direct_connect`: invalid type: string \"80\", expected a port from 1 to 65535")",
       ""},
      {"direct_connect", R"({"fingerprint":"ab","token":"cd","port":80,"addresses":"10.0.0.2"})",
       R"("invalid args `addresses` for command `direct_connect`: invalid type: string \"10.0.0.2\", expected a sequence of strings")",
       ""},
      {"direct_connect", R"({"fingerprint":"ab","token":"cd","port":80,"addresses":["10.0.0.2",7]})",
       R"("invalid args `addresses` for command `direct_connect`: invalid type: integer `7`, expected a string")", ""},
      {"direct_connect", R"({"token":"cd","port":80,"addresses":[]})",
       R"("invalid args `fingerprint` for command `direct_connect`: command direct_connect missing required key fingerprint")",
       ""},
      {"direct_send", R"({"file":"t1","transferId":"file-1","mime":"text/plain"})", R"({"transfer":1})",
       "send:t1,file-1,text/plain"},
      {"direct_send", R"({"file":"t1","transferId":"file-1"})", R"({"transfer":1})", "send:t1,file-1,"},
      {"direct_send", R"({"file":"/etc/passwd","transferId":"file-1"})",
       R"("file token `/etc/passwd` was not handed out by this window")", "send:/etc/passwd,file-1,"},
      {"direct_send", R"({"path":"/etc/passwd","transferId":"file-1"})",
       R"("invalid args `file` for command `direct_send`: command direct_send missing required key file")", ""},
      {"direct_send", R"({"file":"t1","transferId":"file-1","mime":null})",
       R"("invalid args `mime` for command `direct_send`: invalid type: null, expected a string")", ""},
      {"direct_cancel", R"({"direction":"incoming","transfer":4294967295})", "null", "cancel:in,4294967295"},
      {"direct_cancel", R"({"direction":"outgoing","transfer":3})", "null", "cancel:out,3"},
      {"direct_cancel", R"({"direction":"sideways","transfer":3})",
       R"("invalid args `direction` for command `direct_cancel`: invalid value: string `sideways`, expected outgoing or incoming")",
       ""},
      {"direct_cancel", R"({"direction":"outgoing","transfer":4294967296})",
       R"("invalid args `transfer` for command `direct_cancel`: invalid value: integer `4294967296`, expected a transfer number")",
       ""},
      {"direct_save", R"({"key":"direct:1:2"})", "null", "save:direct:1:2"},
      {"direct_save", R"({"key":2})",
       R"("invalid args `key` for command `direct_save`: invalid type: integer `2`, expected a string")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    ran.clear();
    CommandResult r = bodies.dispatch_json(c.command, c.args);
    // One text comparison covers success and failure, as the error texts in the table cannot be
    // mistaken for a result.
    EXPECT_EQ(boost::json::serialize(r.value), c.answer);
    EXPECT_EQ(ran.empty() ? std::string() : ran.front(), c.ran);
  }
  // A host without the engine has none of them.
  EXPECT_EQ(boost::json::serialize(CommandRegistry{}.dispatch_json("direct_offer", "{}").value),
            R"("command direct_offer not found")");
}

// The opener passed in stands for the system's browser and records what it is given, so the test
// shows both which links are refused and in what form the accepted ones are handed on.
TEST(Dispatcher, OpenLinkHandsOnlyWebLinksToTheBrowser) {
  std::vector<std::string> opened;
  // Captured by reference, so changing it at the end changes what the opener already registered
  // reports.
  bool browser_there = true;
  CommandRegistry bodies;
  add_link_commands(bodies, [&](const QUrl& url) {
    // Written fully encoded, so the expected texts can be compared exactly and an escape such as
    // %20 stays visible.
    opened.push_back(url.toString(QUrl::FullyEncoded).toStdString());
    return browser_there;
  });
  const std::string long_link = "https://example.org/" + std::string(8172, 'a');
  struct Case {
    std::string url;
    std::string opened;  // empty: refused
  };
  // The accepted rows show that query, fragment, port and user part survive, and that scheme and
  // host are put in lower case while the path keeps its case. The refused rows are other schemes,
  // even one followed by a host, web schemes without a host, and malformed text. Spaces and
  // control characters are refused rather than trimmed or encoded, as the rows with a leading
  // space and a trailing tab show.
  const Case cases[] = {
      {"https://example.org/docs/page?q=1&x=2#part", "https://example.org/docs/page?q=1&x=2#part"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
      {"HTTPS://Example.ORG/A", "https://example.org/A"},
      {"https://user@example.org/%20x", "https://user@example.org/%20x"},
      {long_link, long_link},
      {long_link + "a", ""},
      {"javascript:alert(1)", ""},
      {"JavaScript://example.org/%0Aalert(1)", ""},
      {"file:///etc/passwd", ""},
      {"ftp://example.org/", ""},
      {"data:text/html,<b>x</b>", ""},
      {"dropwave://app/index.html", ""},
      {"https://", ""},
      {"http:example.org", ""},
      {"https:///path", ""},
      {"https://exa mple.org/", ""},
      {"https://example.org/\t", ""},
      {"https://example.org/\x7f", ""},
      {" https://example.org/", ""},
      {"https://[::1/", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    opened.clear();
    // Passes a ready-made object instead of JSON text, so rows with a tab or a control character
    // need no JSON escaping.
    CommandResult r = bodies.dispatch("open_link", boost::json::object{{"url", c.url}});
    if (c.opened.empty()) {
      EXPECT_FALSE(r.ok);
      // The error repeats the URL as the page wrote it, not in a normalized form.
      EXPECT_EQ(std::string(r.value.as_string()),
                "invalid args `url` for command `open_link`: invalid value: string `" + c.url +
                    "`, expected an http or https URL");
      // The error alone would not be enough: the opener must not have been called at all.
      EXPECT_TRUE(opened.empty());
    } else {
      EXPECT_TRUE(r.ok);
      EXPECT_TRUE(r.value.is_null());
      // Compares the entire list, so opening the same link twice would fail as well.
      EXPECT_EQ(opened, std::vector<std::string>{c.opened});
    }
  }
  // A missing url is reported as a missing key, unlike the empty string in the table, which is an
  // invalid value.
  EXPECT_EQ(boost::json::serialize(bodies.dispatch_json("open_link", "{}").value),
            R"("invalid args `url` for command `open_link`: command open_link missing required key url")");
  // A list is refused for its type even though the link inside it would be accepted on its own.
  EXPECT_EQ(boost::json::serialize(bodies.dispatch_json("open_link", R"({"url":["https://example.org/"]})").value),
            R"("invalid args `url` for command `open_link`: invalid type: sequence, expected a string")");
  // No program took it: the page hears so.
  browser_there = false;
  // The link passes the rule and reaches the opener, whose false becomes an error text naming the
  // URL, so this failure reads differently from a refused link.
  EXPECT_EQ(boost::json::serialize(bodies.dispatch_json("open_link", R"({"url":"https://example.org/"})").value),
            R"("no program could open `https://example.org/`")");
}

}  // namespace
}  // namespace dropwave::host
