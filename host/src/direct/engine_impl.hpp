// The engine's state, shared by the rendezvous (connections) and the
// transfers (frames and files). Everything here runs on the engine's thread;
// file bytes are written, read and hashed on the pipeline's (pipeline.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "direct/digest.hpp"
#include "direct/direct_engine.hpp"
#include "direct/frame.hpp"
#include "direct/identity.hpp"
#include "direct/pipeline.hpp"
#include "direct/source.hpp"
#include "direct/tls_socket.hpp"

namespace dropwave::direct {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Before the frames, inside TLS: the dialer's hello (magic, then the secret
// the listener expects), and one answer byte.
inline constexpr std::array<std::uint8_t, 4> kHelloMagic{'D', 'W', 'D', '1'};
inline constexpr std::uint8_t kAccept = 1;       // the listener is the follower: waiting for the leader's choice
inline constexpr std::uint8_t kSelect = 2;       // the leader chose this connection
inline constexpr std::size_t kMaxAccepted = 32;  // accepted connections not yet the link; our dials are apart
inline constexpr std::chrono::milliseconds kHandshakeLimit{2000};  // accept to a verified hello
inline constexpr std::size_t kMaxDials = 512;                      // connects over a link's life; then we only listen
inline constexpr std::size_t kMaxIncoming = 64;
inline constexpr std::size_t kMaxCandidates = 16;
inline constexpr std::size_t kMaxRefusedOffers = 1024;  // beyond this the peer is not playing fair
inline constexpr std::size_t kMaxOffers = 8192;         // offers a link takes in all, cancelled and empty ones too
inline constexpr double kOfferBurst = 2048, kOffersPerSecond = 256;  // and how fast, as a bucket of tokens
inline constexpr std::size_t kMaxStagedFiles = 4096;  // a link's files in the staging folder, open ones included
// Free space an offer must leave on the staging file system: a twentieth of it, within these bounds.
inline constexpr std::uint64_t kMinSpaceReserve = std::uint64_t{16} << 20;
inline constexpr std::uint64_t kMaxSpaceReserve = std::uint64_t{1} << 30;

struct Conn {
  Conn(asio::io_context& io, asio::ssl::context& ctx) : tls(io, ctx) {}
  void close();
  TlsSocket tls;
  tcp::endpoint remote;
  bool closed = false;
  bool inbound = false;          // accepted by our listener
  bool authenticated = false;    // pinned certificate and the right secret
  bool awaiting_select = false;  // the follower, authenticated, waiting for the leader's choice
};

struct Outgoing {
  std::shared_ptr<Source> source;
  std::uint64_t size = 0;
  std::string name, mime, transfer_id;
  std::optional<SegmentReader> reader;  // reads and hashes ahead of `offset`
  std::vector<Hash> hashes;             // of the segments sent on, in order
  std::uint64_t offset = 0;             // next byte to send
  bool active = false;                  // offered (or resumed) on the current connection
  bool end_sent = false;                // waiting for received or failed
  std::vector<Hash> have;               // the receiver's list, while it arrives
  Clock::time_point last_progress{};
};

struct Incoming {
  int fd = -1;
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::optional<SegmentSink> sink;  // writes and hashes off the engine's thread
  bool awaiting_resume = false;     // sent our list on this connection; nothing moves until resume_at
  Clock::time_point last_progress{};
};

enum class Phase { idle, rendezvous, connected, reconnecting, done };

struct Engine::Impl {
  Impl(Options options, Callbacks callbacks);
  ~Impl();

  // Declared first so it goes last: its handlers (coroutine frames) may hold
  // connections, never the other members.
  asio::io_context io;
  Options opt;
  Callbacks cb;
  // Before the transfers, so it outlives their work.
  Pipeline pipeline;
  Bytes* rx_body = nullptr;  // the reader's buffer behind the frame in hand, which on_data may take
  Identity identity;
  LocalInfo local;
  Hash token{};
  tcp::acceptor acceptor{io};
  std::uint16_t listen_port = 0;
  std::uint64_t listening = 0;  // which accept loop is current
  asio::steady_timer episode_timer{io};
  asio::steady_timer wake{io};
  asio::steady_timer tick{io};
  asio::steady_timer close_timer{io};

  // Set by start.
  Hash peer_fp{};
  Hash peer_token{};
  std::uint16_t peer_port = 0;
  std::vector<tcp::endpoint> candidates;
  bool leader = false;
  std::unique_ptr<asio::ssl::context> server_ctx, client_ctx;

  Phase phase = Phase::idle;
  std::uint64_t episode = 0;
  bool grace_used = false;
  Hash expected_secret{};  // what a dialer must present to us
  Hash dial_secret{};      // what we present when we dial
  std::vector<std::shared_ptr<Conn>> pending;
  std::shared_ptr<Conn> active;
  std::optional<asio::ip::address> last_remote;
  std::size_t dials = 0;
  std::size_t short_links = 0;  // connections in a row that broke soon after they became the link
  Clock::time_point linked_at{};
  Clock::time_point last_read{}, last_write{};

  std::deque<Bytes> control;  // frames that go before the next data frame
  bool peer_synced = false;
  std::vector<Bytes> endings;  // every ending we sent on this link, sent again after a reconnection
  std::map<std::uint32_t, Outgoing> outgoing;
  std::map<std::uint32_t, Incoming> incoming;
  std::set<std::uint32_t> ended_incoming;
  std::vector<std::filesystem::path> staged;  // this link's verified files, while they may still be in staging
  std::size_t refused_offers = 0;
  std::size_t offers_taken = 0;
  double offer_tokens = kOfferBurst;
  Clock::time_point offer_refill{};
  std::uint32_t turn = 0;  // the outgoing transfer that sent last

  std::atomic<bool> started{false};
  std::atomic<std::uint32_t> next_transfer{1};
  std::atomic<std::uint64_t> payload_sent{0}, payload_received{0};
  std::atomic<std::uint32_t> connections{0};

  bool closing = false;
  bool is_closed = false;
  std::function<void()> on_closed;
  std::thread thread;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};

  // rendezvous.cpp
  bool open_listener(std::uint16_t port);
  void listen_again();
  void stop_listening();
  void begin();
  void begin_episode(std::chrono::milliseconds limit);
  bool live(std::uint64_t ep) const {
    return episode == ep && (phase == Phase::rendezvous || phase == Phase::reconnecting);
  }
  asio::awaitable<void> accept_loop(std::uint64_t generation);
  void make_room_for_accepted();
  asio::awaitable<void> dial(tcp::endpoint ep, std::uint64_t ep_id);
  asio::awaitable<void> handshake_listener(std::shared_ptr<Conn> conn, std::uint64_t ep_id);
  asio::awaitable<bool> handshake_dialer(std::shared_ptr<Conn> conn, std::uint64_t ep_id);
  void activate(std::shared_ptr<Conn> conn, bool send_select);
  void episode_expired(std::uint64_t ep_id);
  void broken(std::shared_ptr<Conn> conn, const std::string& why);
  void finish(LinkEvent event, const std::string& detail);
  void drop_pending(const std::shared_ptr<Conn>& keep);
  asio::awaitable<void> reader(std::shared_ptr<Conn> conn);
  asio::awaitable<void> writer(std::shared_ptr<Conn> conn);
  asio::awaitable<void> ticker();
  void begin_close(std::function<void()> done);
  void closed();

  // transfers.cpp
  void add_outgoing(std::uint32_t number, Outgoing out);
  void cancel(Direction direction, std::uint32_t number);
  void send_control(Bytes frame);
  void send_ending(Bytes frame);
  void send_sync();
  bool produce(Bytes& frame, std::size_t& begin);  // the frame is `frame` from `begin`
  void handle(const Frame& frame);
  void on_offer(const Frame& f);
  const char* no_room_for(std::uint64_t size);
  bool offer_allowed();
  void on_data(const Frame& f);
  void on_end(const Frame& f);
  void on_have(const Frame& f);
  void on_resume_at(const Frame& f);
  void on_peer_synced();
  void offer(std::uint32_t number, Outgoing& out);
  void end_outgoing(std::uint32_t number, EndCode code, const std::string& detail, std::string digest = {});
  void end_incoming(std::uint32_t number, EndCode code, const std::string& detail);
  void fail_incoming(std::uint32_t number, FailReason reason, EndCode code, const std::string& detail);
  void end_all(EndCode code, const std::string& detail);
  void progress(Direction d, std::uint32_t number, std::uint64_t bytes, std::uint64_t size, Clock::time_point& last,
                bool force);
};

}  // namespace dropwave::direct
