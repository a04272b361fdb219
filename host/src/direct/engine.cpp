// The public face: checks what the caller hands in and posts it to the worker.
#include "direct/direct_engine.hpp"

#include <pthread.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <future>
#include <stdexcept>

#include "direct/engine_impl.hpp"
#include "direct/local_addresses.hpp"

namespace dropwave::direct {

const char* to_string(LinkEvent e) {
  // There is no default case, so a compiler that checks enum switches can point at a value added
  // without a name.
  switch (e) {
    case LinkEvent::connected:
      return "connected";
    case LinkEvent::failed:
      return "failed";
    case LinkEvent::broken:
      return "broken";
    case LinkEvent::resumed:
      return "resumed";
    case LinkEvent::lost:
      return "lost";
    case LinkEvent::closed_by_peer:
      return "closed_by_peer";
  }
  return "unknown";
}

const char* to_string(EndCode c) {
  switch (c) {
    case EndCode::completed:
      return "completed";
    case EndCode::cancelled:
      return "cancelled";
    case EndCode::cancelled_by_peer:
      return "cancelled_by_peer";
    case EndCode::damaged:
      return "damaged";
    case EndCode::failed_by_peer:
      return "failed_by_peer";
    case EndCode::lost:
      return "lost";
    case EndCode::storage_error:
      return "storage_error";
    case EndCode::protocol_error:
      return "protocol_error";
  }
  return "unknown";
}

namespace {

// Takes two digits per byte, high one first: "a7" gives 10 * 16 + 7 = 167. On false, `out` may
// already hold the bytes before the bad digit, so callers must not use it.
bool parse_hex32(const std::string& text, Hash& out) {
  if (text.size() != 64) return false;
  for (std::size_t i = 0; i < 32; ++i) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      char c = text[2 * i + k];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    out[i] = static_cast<std::uint8_t>(v);
  }
  return true;
}

asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// Never a broadcast, multicast, unspecified or reserved address: only one host can answer.
bool dialable(const asio::ip::address& a) {
  if (a.is_unspecified() || a.is_multicast()) return false;
  if (!a.is_v4()) return true;
  auto first = a.to_v4().to_bytes()[0];
  return first != 0 && first < 240;  // 0/8 is "this network"; 240/4 is reserved and holds 255.255.255.255
}

}  // namespace

Engine::Impl::Impl(Options options, Callbacks callbacks) : opt(std::move(options)), cb(std::move(callbacks)) {
  random_bytes(token);
  if (!open_listener(0)) throw std::runtime_error("cannot listen");
  local.fingerprint = to_hex(identity.fingerprint());
  local.token = to_hex(token);
  // Listening on port 0 leaves the choice to the system, so the real number has to be read back
  // from the socket.
  local.port = listen_port = acceptor.local_endpoint().port();
  local.addresses = local_addresses();
  // Started last: handlers find the token, listener and local info filled in, and a throw further
  // up leaves no running thread behind.
  thread = std::thread([this] { io.run(); });
  ::pthread_setname_np(thread.native_handle(), "direct-engine");
}

Engine::Impl::~Impl() {
  guard.reset();
  io.stop();
  // The map below belongs to the worker, so it is touched only after the join.
  if (thread.joinable()) thread.join();
  for (auto& [n, i] : incoming) {
    // The sink writes from another thread; stop it before closing its descriptor, whose number the
    // system may give to another file.
    if (i.sink) i.sink->stop();
    ::close(i.fd);
    std::error_code ec;
    std::filesystem::remove(i.path, ec);
  }
}

Engine::Engine(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Engine> Engine::create(Options options, Callbacks callbacks, std::string& error) {
  std::error_code ec;
  if (!std::filesystem::is_directory(options.staging_dir, ec)) {
    error = "the staging folder does not exist";
    return nullptr;
  }
  try {
    // Plain new, because the constructor is private and std::make_unique could not call it.
    // Whatever Impl's constructor throws becomes `error` below.
    return std::unique_ptr<Engine>(new Engine(std::make_shared<Impl>(std::move(options), std::move(callbacks))));
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
}

Engine::~Engine() { close(); }

LocalInfo Engine::local_info() const { return impl_->local; }

// All checks run on the caller's thread, so a bad request is answered at once; the link's state is
// set only in the handler posted to the worker.
bool Engine::start(const PeerInfo& peer, std::string& error) {
  Hash fp{}, tok{};
  if (!parse_hex32(peer.fingerprint, fp)) {
    error = "the fingerprint is not 64 hex digits";
    return false;
  }
  if (!parse_hex32(peer.token, tok)) {
    error = "the token is not 64 hex digits";
    return false;
  }
  if (fp == impl_->identity.fingerprint()) {
    error = "the peer's fingerprint is our own";
    return false;
  }
  if (peer.port == 0) {
    error = "no port";
    return false;
  }
  boost::system::error_code link_ec;
  auto link = asio::ip::make_address(peer.link_address, link_ec);
  // An empty or unreadable link address counts as not loopback, which drops every loopback
  // candidate below.
  bool link_on_loopback = !link_ec && unmapped(link).is_loopback();
  std::vector<tcp::endpoint> eps;
  for (const auto& text : peer.addresses) {
    boost::system::error_code ec;
    auto a = asio::ip::make_address(text, ec);
    if (ec) continue;
    a = unmapped(a);
    if (!dialable(a) || (a.is_loopback() && !link_on_loopback)) continue;
    tcp::endpoint ep(a, peer.port);
    if (std::find(eps.begin(), eps.end(), ep) == eps.end() && eps.size() < kMaxCandidates) eps.push_back(ep);
  }
  if (eps.empty()) {
    error = "no usable address";
    return false;
  }
  // Claimed only after every check has passed, so a malformed call can be repeated with better
  // data. The atomic exchange lets just one of two simultaneous callers through.
  if (impl_->started.exchange(true)) {
    error = "the rendezvous already started";
    return false;
  }
  // A raw pointer, because io is a member of Impl: a shared one in its queue would have Impl
  // keeping itself alive.
  asio::post(impl_->io, [impl = impl_.get(), fp, tok, port = peer.port, eps] {
    // Looked at again here, since a close may have begun between the post and this handler.
    if (impl->phase != Phase::idle || impl->closing) return;
    impl->peer_fp = fp;
    impl->peer_token = tok;
    impl->peer_port = port;
    impl->candidates = eps;
    impl->begin();
  });
  return true;
}

std::uint32_t Engine::send_file(const OutgoingFile& file, std::string& error) {
  if (file.name.size() > kMaxName || file.mime.size() > kMaxMime || file.transfer_id.size() > kMaxTransferId) {
    error = "name, type or item name too long";
    return 0;
  }
  std::shared_ptr<Source> source = file.source;
  FileIdentity chosen{file.device, file.inode};
  // Opened on the caller's thread, so that a missing file is reported as the return value and not
  // as a later ending.
  if (!source) source = open_file_source(file.path, error, file.inode ? &chosen : nullptr);
  if (!source) return 0;
  if (source->size() > kMaxFileSize) {
    error = "too large";
    return 0;
  }
  Outgoing out;
  out.size = source->size();
  out.source = std::move(source);
  out.name = file.name;
  out.mime = file.mime;
  out.transfer_id = file.transfer_id;
  // Taken after the last check, so a refused file uses up no number. Callers on different threads
  // may reach the worker in another order than their numbers.
  std::uint32_t number = impl_->next_transfer++;
  asio::post(impl_->io, [impl = impl_.get(), number, out = std::make_shared<Outgoing>(std::move(out))]() mutable {
    impl->add_outgoing(number, std::move(*out));
  });
  return number;
}

void Engine::cancel(Direction direction, std::uint32_t transfer) {
  asio::post(impl_->io, [impl = impl_.get(), direction, transfer] { impl->cancel(direction, transfer); });
}

void Engine::close() {
  auto& impl = *impl_;
  // A finished close() has joined the thread, so a second call, such as the destructor's, returns
  // here.
  if (!impl.thread.joinable()) return;
  if (std::this_thread::get_id() == impl.thread.get_id()) {
    // From a callback: close as far as we can without waiting for ourselves.
    asio::post(impl.io, [&impl] { impl.begin_close(nullptr); });
    return;
  }
  std::promise<void> done;
  // Capturing the local `done` by reference works because this function blocks until the worker
  // has set it.
  asio::post(impl.io, [&impl, &done] { impl.begin_close([&done] { done.set_value(); }); });
  done.get_future().wait();
  // Only after the worker has reported the link closed: stop() abandons handlers still queued, and
  // with them anything left to tell the peer.
  impl.guard.reset();
  impl.io.stop();
  impl.thread.join();
}

Stats Engine::stats() const {
  // Three separate atomic reads, not one snapshot: a transfer in progress can move one counter
  // between them.
  return Stats{impl_->payload_sent.load(), impl_->payload_received.load(), impl_->connections.load()};
}

void Engine::break_connection_for_test() {
  asio::post(impl_->io, [impl = impl_.get()] {
    // `active` belongs to the worker, so it is tested there; without a connection the call does
    // nothing.
    if (!impl->active) return;
    boost::system::error_code ec;
    impl->active->tls.socket().shutdown(tcp::socket::shutdown_both, ec);
  });
}

}  // namespace dropwave::direct
