#include "dropwave/signal/server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using dropwave::signal::Options;
using dropwave::signal::Server;

struct Client {
  asio::io_context io;
  tcp::socket socket{io};
  std::string in;

  explicit Client(std::uint16_t port) {
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // A client that would wait for ever fails the test instead.
#ifdef _WIN32
    DWORD ms = 10000;
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
    timeval tv{10, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
  }
  void send(std::string_view text) { asio::write(socket, asio::buffer(text)); }
  std::string header() {
    boost::system::error_code ec;
    auto n = asio::read_until(socket, asio::dynamic_buffer(in), "\r\n\r\n", ec);
    EXPECT_FALSE(ec) << ec.message();
    auto head = in.substr(0, n);
    in.erase(0, n);
    return head;
  }
  // Reads until the server closes; false if the read failed otherwise (the timeout).
  bool until_closed() {
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(in), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
};

std::string sid_of(const std::string& body) {
  auto at = body.find("\"sid\":\"");
  return at == std::string::npos ? "" : body.substr(at + 7, 20);
}

// Every kind of connection the server holds: idle between requests, a held poll, a body on its
// way, a WebSocket session, one that never spoke.
std::vector<std::unique_ptr<Client>> busy_clients(std::uint16_t port) {
  std::vector<std::unique_ptr<Client>> clients;
  auto poll = std::make_unique<Client>(port);
  poll->send("GET /socket.io/?EIO=4&transport=polling HTTP/1.1\r\nHost: x\r\n\r\n");
  poll->header();
  asio::read_until(poll->socket, asio::dynamic_buffer(poll->in), "\"upgrades\"");
  auto sid = sid_of(poll->in);
  EXPECT_EQ(sid.size(), 20u) << poll->in;
  poll->in.clear();
  poll->send("GET /socket.io/?EIO=4&transport=polling&sid=" + sid + " HTTP/1.1\r\nHost: x\r\n\r\n");
  auto idle = std::make_unique<Client>(port);
  idle->send("OPTIONS /socket.io/ HTTP/1.1\r\nHost: x\r\n\r\n");
  idle->header();
  auto post = std::make_unique<Client>(port);
  post->send("POST /socket.io/?EIO=4&transport=polling&sid=" + sid +
             " HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n40");
  auto ws = std::make_unique<Client>(port);
  ws->send(
      "GET /socket.io/?EIO=4&transport=websocket HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_NE(ws->header().find("101 Switching Protocols"), std::string::npos);
  auto mute = std::make_unique<Client>(port);
  for (auto* c : {&poll, &idle, &post, &ws, &mute}) clients.push_back(std::move(*c));
  return clients;
}

TEST(Server, StopClosesEveryKindOfConnection) {
  Options options;
  Server server(options);
  ASSERT_EQ(server.start(), "");
  auto clients = busy_clients(server.port());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the server take them all in
  server.stop();
  for (std::size_t i = 0; i < clients.size(); ++i) EXPECT_TRUE(clients[i]->until_closed()) << "client " << i;
  // The WebSocket session was told with "going away".
  EXPECT_NE(clients[3]->in.find(std::string("\x88\x02\x03\xe9", 4)), std::string::npos);
  server.stop();  // again: nothing to do
}

TEST(Server, StopOutlastsAHandlerThatHangsPastTheBackstop) {
  // A log call that blocks the server thread while it shuts down holds stop() past its backstop;
  // the connections the cut-short handlers still hold must find the server's state alive.
  std::atomic<bool> stopping{false};
  Options options;
  options.log = [&](std::string_view line) {
    if (line.find("server stopping") != std::string_view::npos && stopping.exchange(false))
      std::this_thread::sleep_for(std::chrono::milliseconds(5500));
  };
  auto server = std::make_unique<Server>(options);
  ASSERT_EQ(server->start(), "");
  auto clients = busy_clients(server->port());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stopping = true;
  server->stop();
  server.reset();
  for (std::size_t i = 0; i < clients.size(); ++i) EXPECT_TRUE(clients[i]->until_closed()) << "client " << i;
}

TEST(Server, DestroyedWithoutStopAndStoppedWithoutStart) {
  {
    Server server(Options{});
    ASSERT_EQ(server.start(), "");
    auto clients = busy_clients(server.port());
  }
  Server never(Options{});
  never.stop();
}

TEST(Server, APortInUseIsRefused) {
  // On Windows, a plain address reuse would let a second server bind the same port and take a
  // share of its connections; either start must fail instead.
  Server first(Options{});
  ASSERT_EQ(first.start(), "");
  Options same;
  same.port = first.port();
  Server second(same);
  EXPECT_NE(second.start(), "");
  Client client(first.port());  // the first still serves
  client.send("GET /socket.io/?EIO=4&transport=polling HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(client.header().find("200 OK"), std::string::npos);
}

}  // namespace
