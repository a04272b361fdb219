#include "main/dispatcher.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace dropwave::host {
namespace {

struct Call {
  const char* command;
  const char* args;
  bool ok;
  const char* answer;  // JSON of the result or of the error text
};

const Call kCalls[] = {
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

TEST(Dispatcher, AnswersEveryCallExactly) {
  std::vector<std::string> ran;
  CommandBodies bodies;
  bodies.get_local_ip = [&] {
    ran.push_back("ip");
    return std::string("10.0.0.5");
  };
  bodies.stop_lan_services = [&] { ran.push_back("stop"); };
  bodies.start_lan_broadcast = [&](const std::string& name) { ran.push_back("share:" + name); };
  for (const auto& c : kCalls) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    ran.clear();
    CommandResult r = dispatch_json(c.command, c.args, bodies);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(boost::json::serialize(r.value), c.answer);
    // A refused call runs nothing.
    if (!c.ok)
      EXPECT_TRUE(ran.empty());
    else
      EXPECT_EQ(ran.size(), 1u);
  }
}

TEST(Dispatcher, PassesTheNameUnchanged) {
  std::string seen;
  CommandBodies bodies;
  bodies.start_lan_broadcast = [&](const std::string& name) { seen = name; };
  auto r = dispatch_json("start_lan_broadcast", R"({"name":"a  b\t\u00a0<b>"})", bodies);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(seen, "a  b\t\xc2\xa0<b>");
}

TEST(Dispatcher, LanModeCommandsExistOnlyWhenGiven) {
  CommandBodies bodies;
  bodies.share_device = [](Reply reply) {
    reply(CommandResult::result(boost::json::parse(R"({"success":true,"name":"pc","error":""})")));
  };
  bodies.start_discovery = [] { return boost::json::value(nullptr); };
  std::optional<CommandResult> shared;
  EXPECT_TRUE(dispatch_json("start-lan-broadcast", "{}", bodies, [&](CommandResult r) { shared = r; }).later);
  ASSERT_TRUE(shared);
  EXPECT_TRUE(shared->ok);
  EXPECT_EQ(boost::json::serialize(shared->value), R"({"success":true,"name":"pc","error":""})");
  EXPECT_TRUE(dispatch_json("start-lan-discovery", "{}", bodies).ok);
  EXPECT_FALSE(dispatch_json("start_lan_discovery", "{}", bodies).ok);
}

TEST(Dispatcher, SavedFileAndCloseCommands) {
  std::vector<std::string> ran;
  CommandBodies bodies;
  bodies.open_download = [&](const std::string& path) -> std::optional<std::string> {
    ran.push_back("open:" + path);
    if (path == "/saved") return std::nullopt;
    return "path `" + path + "` is not a file this window saved";
  };
  bodies.show_download = [&](const std::string& path) -> std::optional<std::string> {
    ran.push_back("show:" + path);
    return std::nullopt;
  };
  bodies.set_close_guard = [&](const std::string& reason) { ran.push_back("guard:" + reason); };
  bodies.close_window = [&] { ran.push_back("close"); };
  bodies.save_folder = [&](const std::string& url, const std::string& name) {
    ran.push_back("folder:" + url + "," + name);
  };
  struct Case {
    const char* command;
    const char* args;
    const char* answer;
    const char* ran;
  };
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
    CommandResult r = dispatch_json(c.command, c.args, bodies);
    EXPECT_EQ(boost::json::serialize(r.value), c.answer);
    EXPECT_EQ(ran.empty() ? std::string() : ran.front(), c.ran);
  }
  // Without the bodies (another build), the commands do not exist.
  EXPECT_EQ(boost::json::serialize(dispatch_json("close_window", "{}", CommandBodies{}).value),
            R"("command close_window not found")");
}

TEST(Dispatcher, DirectPathCommands) {
  std::vector<std::string> ran;
  CommandBodies bodies;
  bodies.direct_offer = [&] {
    ran.push_back("offer");
    return CommandResult::result(boost::json::parse(R"({"port":4000})"));
  };
  bodies.direct_connect = [&](const DirectPeer& p) {
    std::string line = "connect:" + p.fingerprint + "," + p.token + "," + std::to_string(p.port);
    for (const auto& a : p.addresses) line += "," + a;
    if (!p.link.empty()) line += ",link=" + p.link;
    ran.push_back(line);
    return CommandResult::result(nullptr);
  };
  bodies.direct_send = [&](const std::string& file, const std::string& id, const std::string& mime) {
    ran.push_back("send:" + file + "," + id + "," + mime);
    if (file != "t1") return CommandResult::error("file token `" + file + "` was not handed out by this window");
    return CommandResult::result(boost::json::parse(R"({"transfer":1})"));
  };
  bodies.direct_cancel = [&](bool incoming, std::uint32_t transfer) {
    ran.push_back(std::string("cancel:") + (incoming ? "in," : "out,") + std::to_string(transfer));
    return CommandResult::result(nullptr);
  };
  bodies.direct_end = [&] {
    ran.push_back("end");
    return CommandResult::result(nullptr);
  };
  bodies.direct_save = [&](const std::string& key) {
    ran.push_back("save:" + key);
    return CommandResult::result(nullptr);
  };
  struct Case {
    const char* command;
    const char* args;
    const char* answer;
    const char* ran;  // "" when the call must run nothing
  };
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
    CommandResult r = dispatch_json(c.command, c.args, bodies);
    EXPECT_EQ(boost::json::serialize(r.value), c.answer);
    EXPECT_EQ(ran.empty() ? std::string() : ran.front(), c.ran);
  }
  // A host without the engine has none of them.
  EXPECT_EQ(boost::json::serialize(dispatch_json("direct_offer", "{}", CommandBodies{}).value),
            R"("command direct_offer not found")");
}

}  // namespace
}  // namespace dropwave::host
