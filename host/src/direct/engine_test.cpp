// Two engines in one process over loopback, and in-process TLS clients
// standing in for strangers at the listener.
#include "direct/direct_engine.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "direct/digest.hpp"
#include "direct/frame.hpp"
#include "direct/identity.hpp"
#include "direct/source.hpp"

namespace dropwave::direct {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Everything one engine reported, and a wait for a condition on it.
struct Log {
  std::recursive_mutex m;  // the helpers below also run inside wait's predicate
  std::condition_variable_any cv;
  std::vector<LinkEvent> links;
  std::vector<Offer> offers;
  std::vector<Ending> endings;

  Callbacks callbacks() {
    return Callbacks{[this](LinkEvent e, const std::string&) { add([&] { links.push_back(e); }); },
                     [this](const Offer& o) { add([&] { offers.push_back(o); }); }, nullptr,
                     [this](const Ending& e) { add([&] { endings.push_back(e); }); }};
  }
  template <typename Fn>
  void add(Fn fn) {
    std::lock_guard lock(m);
    fn();
    cv.notify_all();
  }
  template <typename Pred>
  bool wait(Pred pred, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, pred);
  }
  std::optional<Ending> ending(Direction d, std::uint32_t n) {
    std::lock_guard lock(m);
    for (const auto& e : endings)
      if (e.direction == d && e.transfer == n) return e;
    return std::nullopt;
  }
  LinkEvent first_link() {  // once there is one: the engine may add more meanwhile
    std::lock_guard lock(m);
    return links.front();
  }
  int count(LinkEvent e) {
    std::lock_guard lock(m);
    return static_cast<int>(std::count(links.begin(), links.end(), e));
  }
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// A point in a sender's file where its worker stops until the test lets it go.
struct Gate {
  // hook runs on the sending engine's worker, so waiting in it halts that whole engine: posted
  // work such as a cancel stays queued until release. The payload at the gate has been hashed but
  // not yet sent.
  std::mutex m;
  std::condition_variable cv;
  bool reached = false, open = false;
  std::uint64_t at = 0;
  void hook(std::uint32_t, std::uint64_t offset, std::span<char>) {
    std::unique_lock lock(m);
    // Only a payload that begins exactly at this offset stops. Once open, the gate stays open, so
    // the same offset passes freely when it is sent again after a resume.
    if (offset != at || open) return;
    reached = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void wait_reached() {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return reached; }));
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
  // A Gate holds a mutex and cannot be copied, so the option gets a small lambda that points back
  // to this one.
  auto as_hook() {
    return [this](std::uint32_t t, std::uint64_t o, std::span<char> p) { hook(t, o, p); };
  }
};

// A stranger that holds `per_port` idle TCP connections on each port and
// opens a new one shortly after each is closed, until it is destroyed.
class Crowd {
 public:
  Crowd(std::vector<std::uint16_t> ports, int per_port) {
    for (auto port : ports)
      for (int i = 0; i < per_port; ++i) hold(port);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Crowd() {
    io_.stop();
    thread_.join();
  }
  int open() const { return open_; }

 private:
  void hold(std::uint16_t port) {
    auto s = std::make_shared<asio::ip::tcp::socket>(io_);
    s->async_connect({asio::ip::make_address("127.0.0.1"), port}, [this, s, port](boost::system::error_code ec) {
      if (ec) return again(port);
      ++open_;
      auto byte = std::make_shared<char>();
      s->async_read_some(asio::buffer(byte.get(), 1), [this, s, byte, port](boost::system::error_code, std::size_t) {
        --open_;
        again(port);
      });
    });
  }
  void again(std::uint16_t port) {
    auto t = std::make_shared<asio::steady_timer>(io_, 20ms);
    t->async_wait([this, t, port](boost::system::error_code) { hold(port); });
  }
  asio::io_context io_;
  std::atomic<int> open_{0};
  std::thread thread_;
};

bool port_answers(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

class DirectEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name into the array itself, so this must be a writable buffer and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/direct-engine-XXXXXX";
    root = mkdtemp(tmpl);
    fs::create_directories(root / "a");
    fs::create_directories(root / "b");
    fs::create_directories(root / "src");
  }
  void TearDown() override {
    // The engines go first: destroying them closes them and ends their use of the staging folders,
    // which are then removed with the rest.
    a.reset();
    b.reset();
    fs::remove_all(root);
  }

  Options options(const char* side) {
    Options o;
    o.staging_dir = root / side;
    o.idle_limit = 3s;
    return o;
  }
  void make(Options oa, Options ob) {
    std::string error;
    a = Engine::create(std::move(oa), la.callbacks(), error);
    ASSERT_TRUE(a) << error;
    b = Engine::create(std::move(ob), lb.callbacks(), error);
    ASSERT_TRUE(b) << error;
  }
  static PeerInfo peer_of(const Engine& e) {
    auto l = e.local_info();
    return PeerInfo{l.fingerprint, l.token, l.port, {"127.0.0.1"}, "127.0.0.1"};
  }
  void connect() {
    std::string error;
    ASSERT_TRUE(a->start(peer_of(*b), error)) << error;
    ASSERT_TRUE(b->start(peer_of(*a), error)) << error;
    ASSERT_TRUE(la.wait([&] { return !la.links.empty(); }));
    ASSERT_TRUE(lb.wait([&] { return !lb.links.empty(); }));
    ASSERT_EQ(la.first_link(), LinkEvent::connected);
    ASSERT_EQ(lb.first_link(), LinkEvent::connected);
  }
  fs::path source(const std::string& name, std::size_t size, std::uint32_t seed = 1) {
    std::vector<std::uint32_t> data((size + 3) / 4);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& w : data) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      w = x;
    }
    auto p = root / "src" / name;
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(size));
    return p;
  }
  std::uint32_t send(Engine& from, const fs::path& p) {
    std::string error;
    auto n = from.send_file(
        OutgoingFile{p, p.filename().string(), "application/octet-stream", "file-" + p.stem().string()}, error);
    EXPECT_NE(n, 0u) << error;
    return n;
  }

  // A sends (`start`) and stands still at its gate; B takes in at least
  // `held` bytes, then its socket is cut under it. Both reconnect, and the
  // transfer must end completed with the very bytes `expected`.
  void send_cut_and_resume(const std::function<std::uint32_t()>& start, const std::string& expected, Gate& gate,
                           std::uint64_t held, std::uint32_t& n) {
    n = start();
    gate.wait_reached();
    auto drained = [&] { return b->stats().payload_received >= held; };
    // The counters have no notification, so they are polled: 2000 rounds of 5 ms, about 10 seconds
    // at most.
    for (int i = 0; i < 2000 && !drained(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(drained());
    // The cut is made on B's side because A's worker is standing at the gate and could not run the
    // posted request.
    b->break_connection_for_test();
    ASSERT_TRUE(lb.wait([&] { return lb.count(LinkEvent::broken) == 1; }));
    // Released only after B has seen the break, so that A cannot finish the file over the old
    // connection. A needs its worker back before it can reconnect.
    gate.release();
    ASSERT_TRUE(lb.wait([&] { return lb.ending(Direction::incoming, n).has_value(); }, 30s));
    auto in = lb.ending(Direction::incoming, n);
    ASSERT_EQ(in->code, EndCode::completed) << in->detail;
    EXPECT_EQ(read_all(in->staged_path), expected);
  }
  void send_cut_and_resume(const fs::path& file, Gate& gate, std::uint64_t held, std::uint32_t& n) {
    send_cut_and_resume([&] { return send(*a, file); }, read_all(file), gate, held, n);
  }

  fs::path root;
  // The logs are declared before the engines and so are destroyed after them; the callbacks hold
  // pointers into them.
  Log la, lb;
  std::unique_ptr<Engine> a, b;
};

TEST_F(DirectEngine, SeveralFilesBothWaysArriveIdentical) {
  make(options("a"), options("b"));
  connect();
  // The sizes cover the edges: no segment at all, a single byte, several segments with a short
  // last one and, from B, an exact multiple.
  std::vector<fs::path> from_a = {source("empty", 0), source("one", 1, 2), source("big", 3 * kSegmentSize + 123, 3)};
  std::vector<fs::path> from_b = {source("exact", 2 * kSegmentSize, 4), source("small", 5000, 5)};
  std::vector<std::uint32_t> na, nb;
  for (const auto& p : from_a) na.push_back(send(*a, p));
  for (const auto& p : from_b) nb.push_back(send(*b, p));

  auto check = [&](Log& sender, Log& receiver, const std::vector<fs::path>& files,
                   const std::vector<std::uint32_t>& numbers) {
    ASSERT_TRUE(receiver.wait([&] { return receiver.endings.size() >= files.size(); }));
    // A log holds endings of both directions, since each side sends and receives, so only the
    // outgoing ones are counted here.
    ASSERT_TRUE(sender.wait([&] {
      return std::count_if(sender.endings.begin(), sender.endings.end(), [](const Ending& e) {
               return e.direction == Direction::outgoing;
             }) == static_cast<long>(files.size());
    }));
    for (std::size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(files[i].filename().string());
      auto in = receiver.ending(Direction::incoming, numbers[i]);
      auto out = sender.ending(Direction::outgoing, numbers[i]);
      ASSERT_TRUE(in && out);
      ASSERT_EQ(in->code, EndCode::completed) << in->detail;
      EXPECT_EQ(out->code, EndCode::completed);
      EXPECT_EQ(read_all(in->staged_path), read_all(files[i]));
      EXPECT_EQ(in->digest, out->digest);
      struct stat st {};
      ASSERT_EQ(::stat(in->staged_path.c_str(), &st), 0);
      // The staged file must be readable and writable by its owner alone.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      // The name on disk must not contain the name the peer sent, which is never to be used as a
      // path.
      EXPECT_EQ(in->staged_path.filename().string().find(files[i].filename().string()), std::string::npos);
    }
    // The worker may still be running, so the offers are read under the log's lock.
    std::lock_guard lock(receiver.m);
    ASSERT_EQ(receiver.offers.size(), files.size());
    for (const auto& o : receiver.offers) {
      // Numbers start at 1 and follow the order of sending, so transfer 1 is files[0].
      const auto& f = files[o.transfer - 1];
      EXPECT_EQ(o.name, f.filename().string());
      EXPECT_EQ(o.size, fs::file_size(f));
      EXPECT_EQ(o.transfer_id, "file-" + f.stem().string());
      EXPECT_EQ(o.mime, "application/octet-stream");
    }
  };
  check(la, lb, from_a, na);
  check(lb, la, from_b, nb);
  // Both dialed and both listened, yet one connection carried it all.
  EXPECT_EQ(a->stats().connections, 1u);
  EXPECT_EQ(b->stats().connections, 1u);
  EXPECT_EQ(la.count(LinkEvent::connected), 1);
  EXPECT_EQ(lb.count(LinkEvent::connected), 1);
}

TEST_F(DirectEngine, CancelFromEitherSideRemovesThePartialFile) {
  Gate gate_a, gate_b;
  // Each file has 16 segments and stops at the third, so a cancel always meets a transfer that is
  // far from done.
  gate_a.at = gate_b.at = 2 * kSegmentSize;
  auto oa = options("a"), ob = options("b");
  oa.tamper_outgoing = gate_a.as_hook();
  ob.tamper_outgoing = gate_b.as_hook();
  make(oa, ob);
  connect();

  auto n1 = send(*a, source("one", 16 * kSegmentSize, 1));
  gate_a.wait_reached();
  // A's worker stands at the gate, so this is only queued; the ending cannot come before the
  // release below.
  a->cancel(Direction::outgoing, n1);  // the sender cancels
  gate_a.release();
  ASSERT_TRUE(lb.wait([&] { return lb.ending(Direction::incoming, n1).has_value(); }));
  EXPECT_EQ(lb.ending(Direction::incoming, n1)->code, EndCode::cancelled_by_peer);
  ASSERT_TRUE(la.wait([&] { return la.ending(Direction::outgoing, n1).has_value(); }));
  EXPECT_EQ(la.ending(Direction::outgoing, n1)->code, EndCode::cancelled);

  auto n2 = send(*b, source("two", 16 * kSegmentSize, 2));
  gate_b.wait_reached();
  // A cancel for an unknown number is ignored, so A must have seen the offer first. A has received
  // nothing before, so a non-empty list means this one.
  ASSERT_TRUE(la.wait([&] { return !la.offers.empty(); }));
  a->cancel(Direction::incoming, n2);  // the receiver cancels
  // Here the receiver cancels, and its worker is not held up, so its own ending arrives while B
  // still stands at the gate.
  ASSERT_TRUE(la.wait([&] { return la.ending(Direction::incoming, n2).has_value(); }));
  gate_b.release();
  EXPECT_EQ(la.ending(Direction::incoming, n2)->code, EndCode::cancelled);
  ASSERT_TRUE(lb.wait([&] { return lb.ending(Direction::outgoing, n2).has_value(); }));
  EXPECT_EQ(lb.ending(Direction::outgoing, n2)->code, EndCode::cancelled_by_peer);
  EXPECT_EQ(entries(root / "a"), 0u);
  EXPECT_EQ(entries(root / "b"), 0u);
}

TEST_F(DirectEngine, DamagedByteIsDetectedAndTheFileDiscarded) {
  auto oa = options("a");
  oa.tamper_outgoing = [](std::uint32_t, std::uint64_t offset, std::span<char> p) {
    // The sender's digest covers the byte as it was, the receiver's the byte as it came, so the
    // two differ at the end of the file.
    if (offset == kSegmentSize) p[12345] ^= 0x01;  // after hashing, before sending
  };
  make(oa, options("b"));
  connect();
  auto n = send(*a, source("f", 3 * kSegmentSize));
  ASSERT_TRUE(lb.wait([&] { return lb.ending(Direction::incoming, n).has_value(); }));
  EXPECT_EQ(lb.ending(Direction::incoming, n)->code, EndCode::damaged);
  ASSERT_TRUE(la.wait([&] { return la.ending(Direction::outgoing, n).has_value(); }));
  EXPECT_EQ(la.ending(Direction::outgoing, n)->code, EndCode::failed_by_peer);
  // A damaged file must not stay behind in the staging folder.
  EXPECT_EQ(entries(root / "b"), 0u);
}

TEST_F(DirectEngine, CutMidFileResumesFromTheLastVerifiedSegment) {
  const std::uint64_t size = 20 * kSegmentSize + 777;
  Gate gate;
  // Two segments past the 16 that B must have received before the cut, so what was under way is
  // partly lost and partly kept.
  gate.at = 18 * kSegmentSize;  // 90 %
  auto oa = options("a");
  oa.tamper_outgoing = gate.as_hook();
  make(oa, options("b"));
  connect();
  // A stands still at 90 %; B takes in what is under way, then its socket is cut.
  std::uint32_t n = 0;
  ASSERT_NO_FATAL_FAILURE(send_cut_and_resume(source("big", size), gate, 16 * kSegmentSize, n));
  ASSERT_TRUE(la.wait([&] { return la.ending(Direction::outgoing, n).has_value(); }));
  EXPECT_EQ(la.ending(Direction::outgoing, n)->code, EndCode::completed);
  EXPECT_EQ(la.count(LinkEvent::resumed), 1);
  EXPECT_EQ(lb.count(LinkEvent::resumed), 1);
  EXPECT_EQ(a->stats().connections, 2u);
  // Only what B did not hold moved again: at most the last 6 MiB, never the whole file.
  auto sent = a->stats().payload_sent;
  // B held at least 16 segments and A stood at 18, so about two segments repeat, plus the payload
  // at the gate; 6 leaves room to spare.
  EXPECT_LE(sent, size + 6 * kSegmentSize);
  // Every byte has to go out at least once, so a smaller total would mean that the counter missed
  // some.
  EXPECT_GE(sent, size);
}

// A segment the receiver holds but the sender's hash disowns moves again,
// with everything after it, and the file ends intact.
TEST_F(DirectEngine, ResumeSendsAgainFromTheFirstSegmentThatDoesNotMatch) {
  const std::uint64_t size = 8 * kSegmentSize;
  Gate gate;
  gate.at = 6 * kSegmentSize;
  // The damage is done on the first pass only. Were the resent segment changed as well, the final
  // digest would fail.
  bool damaged = false;  // only on the worker thread
  auto oa = options("a");
  oa.tamper_outgoing = [&](std::uint32_t t, std::uint64_t offset, std::span<char> p) {
    // B hashes the changed bytes, so its third hash differs from A's. Segments 0 and 1 match, and
    // the rule then keeps 2 although B holds 6.
    if (offset == 2 * kSegmentSize && !damaged) {
      damaged = true;
      p[7] ^= 0x40;
    }
    gate.hook(t, offset, p);
  };
  make(oa, options("b"));
  connect();
  std::uint32_t n = 0;
  ASSERT_NO_FATAL_FAILURE(send_cut_and_resume(source("f", size), gate, 6 * kSegmentSize, n));
  // Before the cut segments 0 to 6 went out; after it, 2 to 7 again (0 and 1 were kept).
  EXPECT_GE(a->stats().payload_sent, 7 * kSegmentSize + 6 * kSegmentSize);
}

// A folder goes as one transfer of its stream, read from its files as it
// goes; cut at three quarters, it resumes and arrives whole.
TEST_F(DirectEngine, FolderStreamArrivesAndResumesAfterACut) {
  const fs::path tree = root / "src" / "tree";
  fs::create_directories(tree / "sub" / "empty");
  for (int i = 0; i < 6; ++i)
    fs::rename(source("f" + std::to_string(i), kSegmentSize + 1000 * i, i + 1), tree / ("f" + std::to_string(i)));
  fs::rename(source("small", 10), tree / "sub" / "small");
  std::string error;
  auto listing = list_folder(tree, error);
  ASSERT_TRUE(listing) << error;
  std::string stream(listing->stream_size, '\0');
  ASSERT_TRUE(folder_source(listing)->read_at(reinterpret_cast<std::uint8_t*>(stream.data()), stream.size(), 0, error));

  Gate gate;
  gate.at = 4 * kSegmentSize;
  auto oa = options("a");
  oa.tamper_outgoing = gate.as_hook();
  make(oa, options("b"));
  connect();
  auto start = [&] {
    std::string e;
    auto number =
        a->send_file(OutgoingFile{{}, "tree", folder_mime(*listing), "folder-tree", folder_source(listing)}, e);
    EXPECT_NE(number, 0u) << e;
    return number;
  };
  std::uint32_t n = 0;
  ASSERT_NO_FATAL_FAILURE(send_cut_and_resume(start, stream, gate, 3 * kSegmentSize, n));
  ASSERT_TRUE(la.wait([&] { return la.ending(Direction::outgoing, n).has_value(); }));
  EXPECT_EQ(la.ending(Direction::outgoing, n)->code, EndCode::completed);
  EXPECT_EQ(a->stats().connections, 2u);
  EXPECT_LE(a->stats().payload_sent, stream.size() + 3 * kSegmentSize);
  std::lock_guard lock(lb.m);
  ASSERT_EQ(lb.offers.size(), 1u);
  EXPECT_EQ(lb.offers[0].size, stream.size());
  EXPECT_EQ(lb.offers[0].mime,
            "application/vnd.dropwave.folder; files=7; bytes=" + std::to_string(6 * kSegmentSize + 15000 + 10));
}

// A file of the folder that grew after the walk: the sender ends with a
// storage error and the receiver hears of it at once, on the same connection.
TEST_F(DirectEngine, FolderFileThatChangedEndsTheTransferAtOnce) {
  const fs::path tree = root / "src" / "tree";
  fs::create_directories(tree);
  fs::rename(source("a", 2 * kSegmentSize), tree / "a");
  fs::rename(source("b", 1000), tree / "b");
  std::string error;
  auto listing = list_folder(tree, error);
  ASSERT_TRUE(listing) << error;
  // Appended after the listing was made, so the file has 1004 bytes where the listing recorded
  // 1000.
  std::ofstream(tree / "b", std::ios::app) << "more";
  make(options("a"), options("b"));
  connect();
  auto n = a->send_file(OutgoingFile{{}, "tree", folder_mime(*listing), "folder-tree", folder_source(listing)}, error);
  ASSERT_NE(n, 0u) << error;
  ASSERT_TRUE(la.wait([&] { return la.ending(Direction::outgoing, n).has_value(); }));
  // send_file still accepted the folder; the change comes to light only when the worker reads the
  // stream.
  EXPECT_EQ(la.ending(Direction::outgoing, n)->code, EndCode::storage_error);
  ASSERT_TRUE(lb.wait([&] { return lb.ending(Direction::incoming, n).has_value(); }));
  EXPECT_EQ(lb.ending(Direction::incoming, n)->code, EndCode::cancelled_by_peer);
  // One bad transfer must not cost the link: there is no break, and B still counts a single
  // connection.
  EXPECT_EQ(lb.count(LinkEvent::broken), 0);
  EXPECT_EQ(b->stats().connections, 1u);
  EXPECT_EQ(entries(root / "b"), 0u);
}

TEST_F(DirectEngine, LinkEndRemovesPartialFilesAndTellsThePeer) {
  Gate gate;
  gate.at = 2 * kSegmentSize;
  auto oa = options("a");
  oa.tamper_outgoing = gate.as_hook();
  make(oa, options("b"));
  connect();
  auto n = send(*a, source("f", 8 * kSegmentSize));
  gate.wait_reached();
  // The partial file belongs to a transfer B has accepted, so the folder is counted only after the
  // offer.
  ASSERT_TRUE(lb.wait([&] { return !lb.offers.empty(); }));
  EXPECT_EQ(entries(root / "b"), 1u);
  b->close();
  // No wait is needed: close returns after B's worker has stopped, so the ending is already in the
  // log.
  auto ended = lb.ending(Direction::incoming, n);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, EndCode::lost);
  EXPECT_EQ(entries(root / "b"), 0u);
  // A's worker was standing at the gate during the close and learns of it only after this.
  gate.release();
  ASSERT_TRUE(la.wait([&] { return la.ending(Direction::outgoing, n).has_value(); }));
  EXPECT_EQ(la.ending(Direction::outgoing, n)->code, EndCode::lost);
  EXPECT_EQ(la.count(LinkEvent::closed_by_peer), 1);
}

// B stages on a small file system of its own (a loop mount; root only). What
// fits beside what is staged and still to come, with a reserve left free, is
// taken; the rest is refused at the offer, before a byte of it is written.
TEST_F(DirectEngine, OffersBeyondTheReceiversRoomAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a loop mount";
  const fs::path image = root / "small.img", disk = root / "small";
  fs::create_directories(disk);
  const std::string mkfs = "mkfs.ext4 -q -F -N 1024 '" + image.string() + "' 64M >/dev/null 2>&1";
  const std::string mount = "mount -o loop '" + image.string() + "' '" + disk.string() + "' 2>/dev/null";
  if (std::system(mkfs.c_str()) != 0 || std::system(mount.c_str()) != 0) GTEST_SKIP() << "no loop mount here";
  struct Unmount {  // after the engines are gone; lazily should anything still hold it
    fs::path at;
    ~Unmount() { std::system(("umount '" + at.string() + "' 2>/dev/null || umount -l '" + at.string() + "'").c_str()); }
  } unmount{disk};
  auto vfs = [&] {
    struct statvfs v {};
    EXPECT_EQ(::statvfs(disk.c_str(), &v), 0);
    return v;
  };
  const std::uint64_t usable = vfs().f_bavail * vfs().f_frsize - (std::uint64_t{16} << 20);
  const std::size_t part = static_cast<std::size_t>(usable * 3 / 10);
  auto ob = options("b");
  ob.staging_dir = disk;
  make(options("a"), ob);
  connect();

  // Sends `files` at once; the codes B ended them with, in order.
  auto round = [&](const std::vector<fs::path>& files) {
    std::vector<std::uint32_t> numbers;
    for (const auto& f : files) numbers.push_back(send(*a, f));
    std::vector<EndCode> codes;
    for (auto n : numbers) {
      EXPECT_TRUE(lb.wait([&] { return lb.ending(Direction::incoming, n).has_value(); }));
      EXPECT_TRUE(la.wait([&] { return la.ending(Direction::outgoing, n).has_value(); }));
      codes.push_back(lb.ending(Direction::incoming, n).value_or(Ending{}).code);
    }
    return codes;
  };
  const auto ok = EndCode::completed, refused = EndCode::storage_error;
  EXPECT_EQ(round({source("one", part, 1), source("two", part, 2)}), (std::vector{ok, ok}));

  const fs::path huge = root / "src" / "huge";
  std::ofstream(huge).close();
  fs::resize_file(huge, std::uint64_t{1} << 30);  // sparse
  const auto taken = b->stats().payload_received;
  EXPECT_EQ(round({huge}), (std::vector{refused}));
  EXPECT_EQ(b->stats().payload_received, taken) << "not a byte of the refused file is taken";
  EXPECT_EQ(la.ending(Direction::outgoing, 3)->code, EndCode::failed_by_peer);
  EXPECT_EQ(lb.ending(Direction::incoming, 3)->detail, "not enough free space on this device");
  // Each fits alone, not both: what the first is still to write counts.
  EXPECT_EQ(round({source("three", part, 3), source("four", part, 4)}), (std::vector{ok, refused}));

  // Empty files, fewer at once than may be open: they stop while inodes are left.
  std::vector<EndCode> codes;
  for (int batch = 0; batch < 22; ++batch) {
    std::vector<fs::path> empties;
    for (int i = 0; i < 50; ++i) empties.push_back(source("e" + std::to_string(batch * 50 + i), 0));
    for (auto c : round(empties)) codes.push_back(c);
  }
  EXPECT_EQ(codes.front(), ok);
  EXPECT_EQ(codes.back(), refused);
  EXPECT_EQ(lb.ending(Direction::incoming, 1100 + 5)->detail, "too few free inodes on this device");
  EXPECT_GE(vfs().f_favail, 64u);
  a.reset();
  b.reset();
}

TEST_F(DirectEngine, RendezvousFailsInTimeAndClosesTheListener) {
  auto oa = options("a");
  oa.rendezvous_limit = 300ms;
  make(oa, options("b"));
  auto port = a->local_info().port;
  std::string error;
  ASSERT_TRUE(a->start(peer_of(*b), error));  // b never starts: nobody answers
  ASSERT_TRUE(la.wait([&] { return !la.links.empty(); }));
  EXPECT_EQ(la.first_link(), LinkEvent::failed);
  EXPECT_FALSE(port_answers(port)) << "the listener still accepts";
}

// What a hello may not make us dial: with nothing else left, start refuses.
TEST_F(DirectEngine, DialsOnlyAddressesThatMakeSenseForTheLink) {
  make(options("a"), options("b"));
  auto peer = peer_of(*b);
  struct Case {
    std::vector<std::string> addresses;
    std::string link;
    bool starts;
  };
  const Case cases[] = {
      {{"255.255.255.255", "224.0.0.1", "ff02::1", "0.0.0.0", "0.1.2.3", "240.0.0.1", "::"}, "127.0.0.1", false},
      {{"127.0.0.1", "::1", "::ffff:127.0.0.1"}, "192.0.2.7", false},  // loopback for a link that is not
      {{"127.0.0.1", "::1"}, "", false},                               // nor for a link we know nothing of
      {{"127.0.0.1"}, "::ffff:127.0.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addresses.front() + " link " + c.link);
    std::string error;
    peer.addresses = c.addresses;
    peer.link_address = c.link;
    EXPECT_EQ(a->start(peer, error), c.starts) << error;
    if (!c.starts) {
      EXPECT_EQ(error, "no usable address");
    }
  }
  EXPECT_TRUE(la.wait([&] { return !la.links.empty(); }, 20s));
}

// A peer address that answers and drops every connection: the tries thin
// out, instead of one every 500 ms.
TEST_F(DirectEngine, DialsBackOffFromAnAddressThatKeepsFailing) {
  asio::io_context io;
  asio::ip::tcp::acceptor drop(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto oa = options("a");
  oa.rendezvous_limit = 6s;
  make(oa, options("b"));
  auto peer = peer_of(*b);
  peer.port = drop.local_endpoint().port();
  std::atomic<int> tries{0};
  std::thread t([&] {
    for (;;) {
      boost::system::error_code ec;
      auto s = drop.accept(ec);
      if (ec) return;
      ++tries;
    }
  });
  std::string error;
  ASSERT_TRUE(a->start(peer, error)) << error;
  ASSERT_TRUE(la.wait([&] { return !la.links.empty(); }));
  EXPECT_EQ(la.first_link(), LinkEvent::failed);
  ::shutdown(drop.native_handle(), SHUT_RDWR);
  t.join();
  // At 0, 0.5, 1.5 and 3.5 s; every 500 ms would be 12.
  EXPECT_GE(tries, 2);
  EXPECT_LE(tries, 5);
}

// A stranger holding more connections than a listener takes, at both
// listeners, before the rendezvous and while it breaks: the two still meet
// and resume. While the link is up nobody listens.
TEST_F(DirectEngine, StrangersHoldingConnectionsCannotKeepThePeersApart) {
  make(options("a"), options("b"));
  Crowd crowd({a->local_info().port, b->local_info().port}, 40);
  for (int i = 0; i < 2000 && crowd.open() < 80; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GE(crowd.open(), 80);
  connect();
  EXPECT_FALSE(port_answers(a->local_info().port));
  EXPECT_FALSE(port_answers(b->local_info().port));
  b->break_connection_for_test();
  ASSERT_TRUE(lb.wait([&] { return lb.count(LinkEvent::resumed) + lb.count(LinkEvent::lost) == 1; }, 40s));
  EXPECT_EQ(lb.count(LinkEvent::resumed), 1);
  ASSERT_TRUE(la.wait([&] { return la.count(LinkEvent::resumed) == 1; }));
  auto n = send(*a, source("after", 5000));
  ASSERT_TRUE(lb.wait([&] { return lb.ending(Direction::incoming, n).has_value(); }));
  EXPECT_EQ(lb.ending(Direction::incoming, n)->code, EndCode::completed);
}

Hash from_hex(const std::string& hex) {
  Hash h{};
  // Takes two characters at a time, so "ff" becomes 255. std::stoi throws when there is no digit
  // to read, but the callers pass digests, tokens and literals made of hex digits.
  for (std::size_t i = 0; i < 32; ++i) h[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return h;
}

// Strangers at A's listener during its rendezvous. A pins `pinned`, whose key
// the test holds, so the test can also knock as the right peer.
class DirectListener : public DirectEngine {
 protected:
  void SetUp() override {
    DirectEngine::SetUp();
    auto oa = options("a");
    oa.rendezvous_limit = 20s;
    make(oa, options("b"));
    std::string error;
    // Nobody listens where A dials; A waits at its listener.
    PeerInfo peer{to_hex(pinned.fingerprint()), std::string(64, '0'), 9, {"127.0.0.1"}, "127.0.0.1"};
    ASSERT_TRUE(a->start(peer, error)) << error;
  }
  // -1: refused (the handshake or the first read failed); otherwise A's answer byte.
  int knock(asio::ssl::context& ctx, const std::string& token_hex) {
    asio::io_context io;
    asio::ssl::stream<asio::ip::tcp::socket> s(io, ctx);
    boost::system::error_code ec;
    s.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), a->local_info().port}, ec);
    if (ec) return -2;
    s.handshake(asio::ssl::stream_base::client, ec);
    if (ec) return -1;
    auto token = from_hex(token_hex);
    std::vector<std::uint8_t> hello = {'D', 'W', 'D', '1'};
    hello.insert(hello.end(), token.begin(), token.end());
    asio::write(s, asio::buffer(hello), ec);
    std::uint8_t answer = 0;
    asio::read(s, asio::buffer(&answer, 1), ec);
    return ec ? -1 : answer;
  }
  Identity pinned;
};

TEST_F(DirectListener, RefusesStrangersAndWrongTokensBeforeAnyData) {
  auto a_hash = from_hex(a->local_info().fingerprint);
  auto token = a->local_info().token;
  Identity stranger;
  // This context is given A's real fingerprint and the knock uses the right token, so the
  // stranger's own certificate is all that is wrong.
  auto stranger_ctx = stranger.make_context(false, a_hash);
  asio::ssl::context no_cert(asio::ssl::context::tls_client);
  // Held to TLS 1.3 like the engine, so the refusal is due to the absent certificate and not to
  // the protocol version.
  SSL_CTX_set_min_proto_version(no_cert.native_handle(), TLS1_3_VERSION);
  auto pinned_ctx = pinned.make_context(false, a_hash);

  EXPECT_EQ(knock(*stranger_ctx, token), -1) << "a certificate of its own";
  EXPECT_EQ(knock(no_cert, token), -1) << "no certificate";
  EXPECT_EQ(knock(*pinned_ctx, std::string(64, 'f')), -1) << "the pinned peer with a token never handed out";
  // The pinned peer with the right token gets its answer: the refusals above were not the network.
  int answer = knock(*pinned_ctx, token);
  // Both answers mean accepted: 1 is kAccept, sent when A is the follower, and 2 is kSelect, sent
  // when A leads and chose this connection.
  EXPECT_TRUE(answer == 1 || answer == 2) << answer;
}

// Connections that never start their handshake: more than the listener holds
// do not keep the right peer out, and each is closed after a short while.
TEST_F(DirectListener, IdleConnectionsAreClosedAndCannotCrowdOutThePeer) {
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> idle;
  for (int i = 0; i < 40; ++i) {
    idle.emplace_back(io);
    idle.back().connect({asio::ip::make_address("127.0.0.1"), a->local_info().port});
  }
  auto pinned_ctx = pinned.make_context(false, from_hex(a->local_info().fingerprint));
  int answer = knock(*pinned_ctx, a->local_info().token);
  EXPECT_TRUE(answer == 1 || answer == 2) << answer;
  for (auto& s : idle) {
    timeval limit{15, 0};  // far beyond the handshake limit; only a hang runs into it
    ASSERT_EQ(::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    char byte = 0;
    EXPECT_LE(::recv(s.native_handle(), &byte, 1, 0), 0);
    EXPECT_NE(errno, EAGAIN) << "still open";
  }
}

// The pinned peer itself, hostile: it connects with the right token, then
// floods A with offers, each cancelled at once (the page would get an item
// for each). A takes a bounded number and then ends the link.
TEST_F(DirectListener, AFloodOfOffersIsCutOffAndEndsTheLink) {
  asio::io_context io;
  auto ctx = pinned.make_context(false, from_hex(a->local_info().fingerprint));
  asio::ssl::stream<asio::ip::tcp::socket> s(io, *ctx);
  s.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), a->local_info().port});
  s.handshake(asio::ssl::stream_base::client);
  auto token = from_hex(a->local_info().token);
  std::vector<std::uint8_t> hello = {'D', 'W', 'D', '1'};
  hello.insert(hello.end(), token.begin(), token.end());
  asio::write(s, asio::buffer(hello));
  std::uint8_t answer = 0;
  asio::read(s, asio::buffer(&answer, 1));
  if (answer == 1) asio::write(s, asio::buffer(std::vector<std::uint8_t>{2}));  // we lead: our choice
  ASSERT_TRUE(la.wait([&] { return la.count(LinkEvent::connected) == 1; }));
  std::vector<std::uint8_t> flood;
  const std::uint32_t n = 20000;
  for (std::uint32_t t = 1; t <= n; ++t) {
    Frame offer;
    offer.type = FrameType::offer;
    offer.transfer = t;
    offer.name = "x";
    offer.transfer_id = "file-" + std::to_string(t);
    Frame cancel;
    cancel.type = FrameType::cancel;
    cancel.transfer = t;
    for (const auto& f : {offer, cancel}) {
      auto bytes = encode(f);
      flood.insert(flood.end(), bytes.begin(), bytes.end());
    }
  }
  // A's answers (a refusal each, until it gives up) fit the socket's buffers unread.
  boost::system::error_code ec;
  asio::write(s, asio::buffer(flood), ec);
  ASSERT_TRUE(la.wait([&] { return la.count(LinkEvent::lost) == 1; }, 30s)) << "the link still takes offers";
  {
    std::lock_guard lock(la.m);
    EXPECT_LE(la.offers.size(), 2100u);  // the burst, and what a few milliseconds refill
  }
}

}  // namespace
}  // namespace dropwave::direct
