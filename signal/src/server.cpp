#include "dropwave/signal/server.hpp"

#include "connections.hpp"
#include "tls.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace dropwave::signal {

using detail::asio::ip::tcp;
namespace asio = detail::asio;

struct Server::Impl {
  explicit Impl(Options o) : options(std::move(o)) {}

  void accept() {
    // The peer's address comes with the accept, saving a getpeername per connection.
    acceptor->async_accept(peer_endpoint, [this](boost::system::error_code ec, tcp::socket socket) {
      if (hub->stopping()) return;
      if (ec) {
        // Out of descriptors and the like: breathe, then go on accepting.
        retry = std::make_unique<asio::steady_timer>(io, std::chrono::milliseconds(50));
        retry->async_wait([this](boost::system::error_code e) {
          if (!e && !hub->stopping()) accept();
        });
        return;
      }
      on_accept(std::move(socket));
      accept();
    });
  }

  void on_accept(tcp::socket socket) {
    boost::system::error_code ec;
    auto peer = detail::describe_peer(peer_endpoint);
    // A trusted proxy carries many clients: they are counted per request, by their forwarded address.
    peer.via_proxy = hub->trusted_proxy(peer_endpoint.address());
    if (auto local = socket.local_endpoint(ec); !ec) peer.local = detail::authority_of(local);
    std::string slot_key = peer.via_proxy ? std::string() : peer.key;
    if (!hub->admit_connection(slot_key)) {
      hub->metrics().connections_refused.inc();
      hub->log("connection from " + peer.address + " refused: too many connections");
      socket.close(ec);
      return;
    }
    hub->metrics().connections_accepted.inc();
    detail::AddressSlot slot(hub.get(), std::move(slot_key));
    if (tls) return tls->serve(*hub, std::move(socket), std::move(peer), std::move(slot));
    detail::start_http(*hub, std::move(socket), std::move(peer), std::move(slot));
  }

  Options options;
  std::unique_ptr<detail::Tls> tls;  // https and wss only, when configured
  // Declared before the io_context, so it outlives it: handlers the io_context still holds when it
  // goes may release connections, which call back into the hub.
  std::unique_ptr<detail::Hub> hub;
  // All I/O runs on the one worker thread (stop() only posts), so the reactor needs no locks.
  asio::io_context io{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  std::unique_ptr<tcp::acceptor> acceptor;
  tcp::endpoint peer_endpoint;
  std::unique_ptr<asio::steady_timer> retry;
  std::future<void> finished;
  std::thread thread;
  std::mutex mutex;
  bool started = false;
  bool stopped = false;
  std::atomic<std::uint16_t> port{0};
};

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() {
  try {
    stop();
  } catch (...) {
    // Nothing sensible is left to do while being destroyed.
  }
}

std::string Server::start() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->started) return "already started";
  auto& im = *impl_;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(im.options.bind, ec);
  if (ec) return "invalid bind address \"" + im.options.bind + "\"";
  if (!im.options.tls_cert_file.empty() || !im.options.tls_key_file.empty()) {
    std::string error;
    im.tls = detail::Tls::load(im.options.tls_cert_file, im.options.tls_key_file, error);
    if (!im.tls) return error;
  }
  if (auto why = detail::check_redis_setting(im.options); !why.empty()) return why;
  im.hub = std::make_unique<detail::Hub>(im.io, im.options);
  if (auto error = im.hub->config_error(); !error.empty()) {
    im.hub.reset();
    return error;
  }
  im.acceptor = std::make_unique<tcp::acceptor>(im.io);
  tcp::endpoint endpoint(address, im.options.port);
  im.acceptor->open(endpoint.protocol(), ec);
#ifdef _WIN32
  // Windows' address reuse would let another socket bind this port too and share its connections;
  // exclusive use refuses that (and a listener never waits for old connections there anyway).
  if (!ec) im.acceptor->set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#else
  if (!ec) im.acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) im.acceptor->bind(endpoint, ec);
  if (!ec) im.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::string what = ec.message();
    im.acceptor.reset();
    im.hub.reset();
    return what;
  }
  im.port = im.acceptor->local_endpoint(ec).port();
  im.started = true;
  im.hub->start_ticking();
  im.accept();
  std::promise<void> done;
  im.finished = done.get_future();
  im.thread = std::thread([&im, done = std::move(done)]() mutable {
    // A handler that throws (out of memory, say) costs that handler, not the server.
    while (true) {
      try {
        im.io.run();
        break;
      } catch (const std::exception& e) {
        im.hub->log(std::string("handler failed: ") + e.what());
      } catch (...) {
        im.hub->log("handler failed");
      }
    }
    done.set_value();
  });
  return {};
}

std::uint16_t Server::port() const { return impl_->port; }

bool Server::has_page() { return !detail::asset_table().empty(); }

void Server::set_sharing(bool sharing) {
  std::lock_guard lock(impl_->mutex);
  auto& im = *impl_;
  im.options.sharing = sharing;
  if (!im.started || im.stopped) return;
  asio::post(im.io, [&im, sharing] { im.hub->set_sharing(sharing); });
}

void Server::stop() {
  std::lock_guard lock(impl_->mutex);
  auto& im = *impl_;
  if (!im.started || im.stopped) return;
  im.stopped = true;
  asio::post(im.io, [&im] {
    boost::system::error_code ignored;
    im.acceptor->close(ignored);
    if (im.retry) im.retry->cancel();
    im.hub->shutdown();
  });
  // Everything closes within the hub's grace time, so run() returns once the last handlers have seen
  // it; the wait is the backstop.
  if (im.finished.wait_for(std::chrono::seconds(5)) != std::future_status::ready) im.io.stop();
  if (im.thread.joinable()) im.thread.join();
  // The worker is gone, so this thread may touch everything. Close what the backstop left open and
  // let the handlers that were cut short finish while the hub lives; handlers still waiting after
  // that only hold connections, and go with the io_context before the hub.
  im.hub->abandon();
  im.acceptor.reset();
  im.retry.reset();
  im.io.restart();
  while (im.io.poll() > 0) {}
}

}  // namespace dropwave::signal
