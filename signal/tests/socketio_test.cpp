#include "dropwave/signal/socketio.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace sio = dropwave::signal::socketio;
using sio::PacketType;

TEST(SocketIoPacket, ParsesFields) {
  struct Case {
    std::string_view text;
    PacketType type;
    std::string_view nsp;
    std::optional<std::uint64_t> id;
    std::uint32_t attachments;
    std::string_view json;  // empty: no data
  };
  const Case cases[] = {
      {"0", PacketType::connect, "/", {}, 0, ""},
      {"0{\"token\":\"x\"}", PacketType::connect, "/", {}, 0, R"({"token":"x"})"},
      {"0/admin,", PacketType::connect, "/admin", {}, 0, ""},
      {"1", PacketType::disconnect, "/", {}, 0, ""},
      {"2[\"create-room\"]", PacketType::event, "/", {}, 0, R"(["create-room"])"},
      {"2[\"join-room\",\"012345\"]", PacketType::event, "/", {}, 0, R"(["join-room","012345"])"},
      {"212[\"a\",{\"b\":[1,2.5,null,true]}]", PacketType::event, "/", 12, 0, R"(["a",{"b":[1,2.5,null,true]}])"},
      {"2/chat,7[\"a\"]", PacketType::event, "/chat", 7, 0, R"(["a"])"},
      {"2[42]", PacketType::event, "/", {}, 0, "[42]"},
      {"3999[]", PacketType::ack, "/", 999, 0, "[]"},
      {"4{\"message\":\"no\"}", PacketType::connect_error, "/", {}, 0, R"({"message":"no"})"},
      {"4\"no\"", PacketType::connect_error, "/", {}, 0, R"("no")"},
      {"51-[\"up\",{\"_placeholder\":true,\"num\":0}]",
       PacketType::binary_event,
       "/",
       {},
       1,
       R"(["up",{"_placeholder":true,"num":0}])"},
      {"62-/x,3[]", PacketType::binary_ack, "/x", 3, 2, "[]"},
  };
  for (const auto& c : cases) {
    auto p = sio::parse(c.text);
    ASSERT_TRUE(p) << c.text;
    EXPECT_EQ(p->type, c.type) << c.text;
    EXPECT_EQ(p->nsp, c.nsp) << c.text;
    EXPECT_EQ(p->id, c.id) << c.text;
    EXPECT_EQ(p->attachments, c.attachments) << c.text;
    if (c.json.empty()) {
      EXPECT_FALSE(p->data) << c.text;
    } else {
      ASSERT_TRUE(p->data) << c.text;
      EXPECT_EQ(*p->data, boost::json::parse(c.json)) << c.text;
    }
  }
}

TEST(SocketIoPacket, RefusesWhatTheProtocolForbids) {
  for (std::string_view bad : {
           "",  // no type
           "7",
           "x",  // unknown type
           "0[]",
           "0\"s\"",  // connect payload must be an object
           "1{}",     // disconnect carries nothing
           "2",
           "2{}",
           "2[]",  // event: an array led by a name
           "2[null]",
           "2[{}]",
           "2[\"connect\"]",  // reserved names
           "2[\"disconnect\",1]",
           "2[\"newListener\"]",
           "2[\"a\"",    // broken JSON
           "2[\"a\"]x",  // trailing bytes
           "2[\"a\"] [1]",
           "3",
           "3{}",  // ack needs an array
           "4",
           "4[]",  // connect error: object or string
           "5[\"a\"]",
           "5x-[\"a\"]",                // binary without attachment count
           "21234567890123456[\"a\"]",  // id beyond a JavaScript integer
           "2[\"a\",1e400]",            // numbers JSON cannot write back
           "2[\"a\",{\"b\":[-1E999]}]",
       })
    EXPECT_FALSE(sio::parse(bad)) << bad;
}

TEST(SocketIoPacket, RefusesJsonNestedTooDeep) {
  std::string deep = "2[\"a\"," + std::string(40, '[') + std::string(40, ']') + "]";
  EXPECT_FALSE(sio::parse(deep));
  std::string fine = "2[\"a\"," + std::string(20, '[') + std::string(20, ']') + "]";
  EXPECT_TRUE(sio::parse(fine));
}

TEST(SocketIoPacket, SerializesByteForByte) {
  EXPECT_EQ(sio::event("peer-left"), R"(2["peer-left"])");
  EXPECT_EQ(sio::event("room-created", boost::json::value("012345")), R"(2["room-created","012345"])");
  EXPECT_EQ(sio::event("peer-joined", boost::json::parse(R"({"peerId":"abc"})")),
            R"(2["peer-joined",{"peerId":"abc"}])");
  // Strings keep their content through a round trip (escapes and non-ASCII).
  auto p = sio::parse(R"(2["offer",{"sdp":"v=0\r\na=x \"q\" é \u0001"}])");
  ASSERT_TRUE(p);
  EXPECT_EQ(sio::serialize(*p), R"(2["offer",{"sdp":"v=0\r\na=x \"q\" é \u0001"}])");
  sio::Packet err{PacketType::connect_error, "/admin", std::nullopt, 0,
                  boost::json::parse(R"({"message":"Invalid namespace"})")};
  EXPECT_EQ(sio::serialize(err), R"(4/admin,{"message":"Invalid namespace"})");
  sio::Packet bin{PacketType::binary_event, "/", 5, 1, boost::json::parse(R"(["x"])")};
  EXPECT_EQ(sio::serialize(bin), R"(51-5["x"])");
}

TEST(SocketIoPacket, CarriesLoneSurrogatesAsJavaScriptWritesThem) {
  // JSON.stringify escapes half a surrogate pair; the same escape must come back out.
  const std::string_view cases[] = {
      R"(2["offer",{"sdp":"a\ud800b"}])",  // a lone high surrogate
      R"(2["offer","\udc00"])",            // a lone low surrogate
      R"(2["offer","\ud800\\ud800"])",     // a lone one, then an escaped backslash and text
      R"(2["offer",{"\udfff":"key"}])",    // in an object key
  };
  for (auto text : cases) {
    auto p = sio::parse(text);
    ASSERT_TRUE(p) << text;
    EXPECT_EQ(sio::serialize(*p), text);
  }
  // A proper pair is ordinary text and comes out as UTF-8, also right after a lone one.
  auto pair = sio::parse(R"(2["x","\ud83d\ude00"])");
  ASSERT_TRUE(pair);
  EXPECT_EQ(sio::serialize(*pair), "2[\"x\",\"\xf0\x9f\x98\x80\"]");
  auto both = sio::parse(R"(2["x","\udbff\ud800\udc00"])");
  ASSERT_TRUE(both);
  EXPECT_EQ(sio::serialize(*both), "2[\"x\",\"\\udbff\xf0\x90\x80\x80\"]");
  // Allowing the surrogates' bytes lets nothing else through: raw invalid UTF-8 is still refused.
  EXPECT_FALSE(sio::parse("2[\"x\",\"\\ud800\xff\"]"));
  EXPECT_FALSE(sio::parse("2[\"x\",\"\\ud800\xed\xa0\x80\"]"));
  EXPECT_FALSE(sio::parse("2[\"x\",\"\xed\xa0\x80\"]"));
}
