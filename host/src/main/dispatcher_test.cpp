#include "main/dispatcher.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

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
    bodies.get_local_ip = [&] { ran.push_back("ip"); return std::string("10.0.0.5"); };
    bodies.stop_lan_services = [&] { ran.push_back("stop"); };
    bodies.start_lan_broadcast = [&](const std::string& name) { ran.push_back("share:" + name); };
    for (const auto& c : kCalls) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        ran.clear();
        CommandResult r = dispatch_json(c.command, c.args, bodies);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(boost::json::serialize(r.value), c.answer);
        // A refused call runs nothing.
        if (!c.ok) EXPECT_TRUE(ran.empty());
        else EXPECT_EQ(ran.size(), 1u);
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
    bodies.share_device = [] { return boost::json::parse(R"({"success":true,"name":"pc","error":""})"); };
    bodies.start_discovery = [] { return boost::json::value(nullptr); };
    auto shared = dispatch_json("start-lan-broadcast", "{}", bodies);
    EXPECT_TRUE(shared.ok);
    EXPECT_EQ(boost::json::serialize(shared.value), R"({"success":true,"name":"pc","error":""})");
    EXPECT_TRUE(dispatch_json("start-lan-discovery", "{}", bodies).ok);
    EXPECT_FALSE(dispatch_json("start_lan_discovery", "{}", bodies).ok);
}

}  // namespace
}  // namespace dropwave::host
