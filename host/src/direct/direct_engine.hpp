// The direct path between two of our hosts: TLS 1.3 over TCP with both
// certificates pinned by fingerprint, several files both ways on one
// connection, received bytes written straight into a staging folder and
// verified, and a cut connection resumed from the last verified segment.
//
// One Engine serves one peer link. It runs on an io_context thread of its
// own; every public method may be called from any thread and never blocks on
// the network or the disk (close() waits for the worker to stop). Callbacks
// come on the engine's thread: post them to your own loop, and never destroy
// the engine from inside one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace dropwave::direct {

// What we hand the peer (over controlChannel) so that it can reach us.
struct LocalInfo {
  std::string fingerprint;             // SHA-256 of our certificate (DER), 64 lowercase hex
  std::string token;                   // one-time token the peer presents when it dials us, 64 lowercase hex
  std::uint16_t port = 0;              // our listening port, the same on every address
  std::vector<std::string> addresses;  // our interface addresses (IP literals), loopback last
};

// What the peer handed us.
struct PeerInfo {
  std::string fingerprint;  // 64 hex digits (either case)
  std::string token;        // 64 hex digits (either case)
  std::uint16_t port = 0;
  std::vector<std::string> addresses;  // IP literals (IPv6 may carry %scope); names are never resolved
  // The remote address of the page link's selected pair, when known: only a
  // link on loopback makes loopback addresses worth dialing.
  std::string link_address;
};

enum class Direction : std::uint8_t { outgoing, incoming };

enum class LinkEvent : std::uint8_t {
  connected,       // the rendezvous found an authenticated connection; detail: the remote address
  failed,          // no connection authenticated within the rendezvous limit; the engine is done
  broken,          // the connection broke while the link lives; reconnecting, transfers wait
  resumed,         // reconnected; open transfers continue from their last verified segment
  lost,            // no reconnection within the limit; every open transfer ended with `lost`
  closed_by_peer,  // the peer's engine closed the link; every open transfer ended with `lost`
};

enum class EndCode : std::uint8_t {
  completed,          // outgoing: the peer stored and verified it; incoming: staged and verified
  cancelled,          // cancelled here
  cancelled_by_peer,  // cancelled by the other side
  damaged,            // incoming: the digest did not match; the staged file is removed
  failed_by_peer,     // outgoing: the peer could not verify or store the file
  lost,               // the connection went and did not come back, or the link was closed
  storage_error,      // reading the source or writing the staged file failed here
  protocol_error,     // the peer broke the framing rules for this transfer
};
const char* to_string(LinkEvent);
const char* to_string(EndCode);

struct Offer {  // an incoming file: the engine has started receiving it
  std::uint32_t transfer = 0;
  std::string transfer_id;  // the sender's item name, passed through unchanged
  std::string name;         // as the peer sent it: never use it as a path
  std::uint64_t size = 0;
  std::string mime;
};

struct Progress {  // at most one per progress_interval per transfer, plus one at the end
  Direction direction = Direction::outgoing;
  std::uint32_t transfer = 0;
  std::uint64_t bytes = 0;  // verified-or-sent bytes so far
  std::uint64_t size = 0;
};

struct Ending {  // exactly one per transfer
  Direction direction = Direction::outgoing;
  std::uint32_t transfer = 0;
  EndCode code = EndCode::lost;
  std::filesystem::path staged_path;  // incoming + completed: the verified file (0600); the caller owns it now
  std::string digest;                 // completed: the sha256-1mib-list digest, 64 lowercase hex
  std::string detail;                 // a short English reason for logs; may be empty
};

struct Callbacks {
  std::function<void(LinkEvent, const std::string& detail)> on_link;
  std::function<void(const Offer&)> on_offer;
  std::function<void(const Progress&)> on_progress;
  std::function<void(const Ending&)> on_end;
};

struct Options {
  std::filesystem::path staging_dir;  // must exist; incoming files are created here, names of our own
  std::chrono::milliseconds rendezvous_limit{3000};
  std::chrono::milliseconds reconnect_limit{30000};
  std::chrono::milliseconds idle_limit{10000};  // no byte from the peer this long: the connection is broken
  std::chrono::milliseconds progress_interval{250};
  // Tests only: sees every outgoing payload after it was hashed and before it is sent.
  std::function<void(std::uint32_t transfer, std::uint64_t offset, std::span<char> payload)> tamper_outgoing;
};

class Source;

struct OutgoingFile {
  std::filesystem::path path;  // already resolved by the caller; opened at once, read on the worker
  std::string name;            // shown to the peer; at most 1024 bytes
  std::string mime;            // at most 255 bytes; may be empty
  std::string transfer_id;     // the page's item name, at most 128 bytes; passed to the peer unchanged
  // Instead of `path`: the bytes to send come from here (a folder stream). The
  // engine takes it over and reads it on the worker only.
  std::shared_ptr<Source> source = nullptr;
  // When inode is not 0: `path` must still be this file (device and inode as chosen).
  std::uint64_t device = 0, inode = 0;
};

struct Stats {
  std::uint64_t payload_sent = 0;      // file bytes put on the wire, resends included
  std::uint64_t payload_received = 0;  // file bytes taken off the wire
  std::uint32_t connections = 0;       // connections that became the link (1 + resumes)
};

class Engine {
 public:
  // Makes a fresh key pair and certificate, opens the listener on an
  // OS-chosen port (IPv6 and IPv4 where available; nothing is accepted until
  // start) and starts the worker. nullptr with `error` set on failure.
  static std::unique_ptr<Engine> create(Options options, Callbacks callbacks, std::string& error);
  ~Engine();  // close()
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  LocalInfo local_info() const;

  // Starts the rendezvous: accepts the pinned peer presenting our token, and
  // dials every candidate at once. Ends with on_link(connected) or
  // on_link(failed). False with `error` when `peer` is malformed or the
  // rendezvous already started.
  bool start(const PeerInfo& peer, std::string& error);

  // Queues a file for sending; it may be called before the link is up (it
  // then waits for the connection). Returns the transfer number (from 1), or
  // 0 with `error` when the file cannot be opened or the request is malformed.
  // A `source` is sent under the same rules as a file, resume included.
  std::uint32_t send_file(const OutgoingFile& file, std::string& error);

  // Cancels one transfer; its ending (cancelled) follows. Unknown numbers are ignored.
  void cancel(Direction direction, std::uint32_t transfer);

  // The link ended: tells the peer, closes connection and listener, ends
  // every open transfer with `lost`, removes partial staged files, and stops
  // the worker. No callback comes after it returns. Idempotent.
  void close();

  Stats stats() const;

  // Tests only: shuts the current TCP connection down under the engine, as a
  // network cut would.
  void break_connection_for_test();

  struct Impl;

 private:
  explicit Engine(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace dropwave::direct
