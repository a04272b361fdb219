// Our TLS socket against a stock TLS stack (Asio's ssl::stream over OpenSSL):
// large writes, a key update the stock end asks for, and how the stream ends.
#include "direct/tls_socket.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "direct/identity.hpp"

namespace dropwave::direct {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Stock = asio::ssl::stream<tcp::socket>;

std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> b(n);
  std::uint32_t x = seed;
  for (auto& c : b) c = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
  return b;
}

// Ours listens on loopback and runs `ours` on the accepted connection; the
// stock client runs `stock` on a thread of its own. Failures inside either
// are recorded by gtest.
void pair(const std::function<asio::awaitable<void>(TlsSocket&)>& ours, const std::function<void(Stock&)>& stock,
          const char* suite = nullptr) {
  Identity server_id, client_id;
  auto server_ctx = server_id.make_context(true, client_id.fingerprint());
  auto client_ctx = client_id.make_context(false, server_id.fingerprint());
  if (suite) {
    ASSERT_EQ(SSL_CTX_set_ciphersuites(client_ctx->native_handle(), suite), 1);
  }
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = acceptor.local_endpoint().port();
  TlsSocket tls(io, *server_ctx);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await acceptor.async_accept(tls.socket(), asio::use_awaitable);
        auto ec = co_await tls.handshake(true);
        EXPECT_FALSE(ec) << ec.message();
        if (!ec) co_await ours(tls);
        tls.close();
      },
      asio::detached);
  std::thread client([&] {
    asio::io_context cio;
    Stock s(cio, *client_ctx);
    s.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    s.handshake(asio::ssl::stream_base::client);
    stock(s);
  });
  io.run();
  client.join();
}

// Each suite of TLS 1.3, as the stock peer offers it alone.
TEST(DirectTls, LargeWritesAndAKeyUpdateBothWaysWithAStockPeer) {
  const auto big = pattern((3u << 20) + 123, 1);  // one write: 193 records
  const auto back = pattern(700'000, 2), again = pattern(50'000, 3);
  for (const char* suite : {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}) {
    SCOPED_TRACE(suite);
    pair(
        [&](TlsSocket& tls) -> asio::awaitable<void> {
          EXPECT_TRUE(tls.seals());
          EXPECT_STREQ(SSL_get_cipher_name(tls.native_handle()), suite);
          co_await tls.write(big.data(), 1000);  // a short record first, then many
          auto [ec, n] = co_await tls.write(big.data() + 1000, big.size() - 1000);
          EXPECT_FALSE(ec) << ec.message();
          EXPECT_EQ(n, big.size() - 1000);
          std::vector<std::uint8_t> got(back.size());
          std::tie(ec, n) = co_await tls.read(got.data(), got.size());
          EXPECT_FALSE(ec) << ec.message();
          EXPECT_TRUE(got == back);
          // Behind what we read, the peer's key update asked for ours: it goes out with this write.
          std::tie(ec, n) = co_await tls.write(again.data(), again.size());
          EXPECT_FALSE(ec) << ec.message();
          std::uint8_t byte = 0;
          std::tie(ec, n) = co_await tls.read_some(&byte, 1);
          EXPECT_EQ(ec, asio::error::eof) << ec.message();  // the peer's close_notify
        },
        [&](Stock& s) {
          std::vector<std::uint8_t> got(big.size());
          asio::read(s, asio::buffer(got));
          EXPECT_TRUE(got == big);
          ASSERT_EQ(SSL_key_update(s.native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
          asio::write(s, asio::buffer(back));
          got.assign(again.size(), 0);
          asio::read(s, asio::buffer(got));
          EXPECT_TRUE(got == again);
          boost::system::error_code ec;
          s.shutdown(ec);  // sends close_notify; ours closes without answering
        },
        suite);
  }
}

TEST(DirectTls, AConnectionCutWithoutCloseNotifyIsAnErrorAfterTheData) {
  const auto some = pattern(40'000, 4);
  pair(
      [&](TlsSocket& tls) -> asio::awaitable<void> {
        std::vector<std::uint8_t> got(some.size());
        auto [ec, n] = co_await tls.read(got.data(), got.size());
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_TRUE(got == some);
        std::uint8_t byte = 0;
        std::tie(ec, n) = co_await tls.read_some(&byte, 1);
        EXPECT_EQ(ec, asio::ssl::error::stream_truncated) << ec.message();
      },
      [&](Stock& s) {
        asio::write(s, asio::buffer(some));
        s.lowest_layer().close();
      });
}

}  // namespace
}  // namespace dropwave::direct
