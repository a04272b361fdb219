// Work off the engine's thread: the worker queue's forget, and segments
// written, hashed and read ahead in file order whatever the pieces, with
// write errors told and nothing left in flight after a stop.
#include "direct/pipeline.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <thread>

#include "direct/digest.hpp"

namespace dropwave::direct {
namespace {

// A multiplicative generator, so a seed gives the same bytes on each run and failures repeat. The
// top eight bits are taken because the low bits of such a generator repeat after a short period.
Bytes pattern(std::size_t n, unsigned seed = 7) {
  Bytes b(n);
  std::uint32_t x = seed;
  for (auto& c : b) c = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
  return b;
}

// The reference for the tests below: one pass over the whole data on the calling thread, with no
// pool, pieces or reordering involved.
std::vector<Hash> expected_segments(const Bytes& data) {
  SegmentHasher h(data.size());
  h.update(data);
  return h.segments();
}

TEST(DirectWorkers, ForgetDropsQueuedJobsAndWaitsForTheRunningOne) {
  // With a single thread, a job posted second must stay queued for as long as the first one runs.
  Workers w(1, "test");
  // The addresses serve as the owners that forget() looks for; the values count the jobs that ran.
  int a = 0, b = 0;
  {  // a's job queued behind b's running one: dropped, never run
    std::promise<void> started, release;
    w.post(&b, [&, go = release.get_future().share()] {
      started.set_value();
      go.wait();
    });
    w.post(&a, [&] { ++a; });
    // From here b's job holds the only thread, so a's job is certainly still queued when it is
    // forgotten. That call must return while b's job still runs: a forget that waited for other
    // owners' jobs would hang, as the release comes after it.
    started.get_future().wait();
    w.forget(&a);
    release.set_value();
    // Waits for b's job before the block ends, since the job holds a reference to the promise
    // declared in it.
    w.forget(&b);
    EXPECT_EQ(a, 0);
  }
  {  // a's running job: forget returns only once it has finished
    std::promise<void> started, release;
    bool finished = false;
    w.post(&a, [&, go = release.get_future().share()] {
      started.set_value();
      go.wait();
      finished = true;
    });
    w.post(&b, [&] { ++b; });
    // Without this wait the job might still be queued, forget would drop it, and `finished` would
    // stay false.
    started.get_future().wait();
    // The release has to come from another thread, because forget blocks this one until the job is
    // done.
    std::thread releaser([&] { release.set_value(); });
    w.forget(&a);
    EXPECT_TRUE(finished);
    releaser.join();
    w.forget(&b);  // dropped or run, gone either way
  }
  // Still zero after both blocks: the only job that increments `a` was the dropped one.
  EXPECT_EQ(a, 0);
}

// Each test gets a fresh directory and a fresh pipeline, so budgets and counts start from zero.
class DirectSink : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/direct-sink-XXXXXX";
    // mkdtemp writes the chosen name over the X's, which is why the template is a writable array
    // and not a literal.
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // O_TRUNC lets a test open the same name for case after case and start from an empty file. The
  // caller closes the descriptor.
  int open_file(const char* name) { return ::open((dir / name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); }
  Bytes contents(const char* name) {
    std::ifstream in(dir / name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path dir;
  Pipeline p;
};

TEST_F(DirectSink, SegmentsArriveInOrderWhateverThePieces) {
  constexpr std::size_t S = kSegmentSize;
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t piece;  // 0: whole segments out of a frame buffer, taken rather than copied
  } cases[] = {
      {"one byte", 1, 0},
      {"just under a segment", S - 1, 0},
      {"whole segments, more than the budget", 3 * Pipeline::kReceiveSegments * S, 0},
      {"a short last segment", 5 * S + 12345, 0},
      {"small pieces", 3 * S + 7, 65536},
      {"pieces across segment ends", 4 * S + 1, 700 * 1024 + 3},
  };
  // The third case hands over 3 * 8 = 24 segments against a budget of 8, so add() has to block and
  // go on as the workers release segments.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = pattern(c.size);
    int fd = open_file("f");
    ASSERT_GE(fd, 0);
    {
      SegmentSink sink(p, fd, c.size);
      for (std::size_t at = 0; at < c.size;) {
        std::size_t n = c.piece ? std::min(c.piece, c.size - at) : std::min<std::size_t>(S, c.size - at);
        if (c.piece) {
          sink.add({data.data() + at, n});
        } else {
          // The payload sits where a frame would carry it. A whole segment may be taken together
          // with its buffer; a shorter last one is copied.
          Bytes frame = p.buffer();
          std::copy_n(data.data() + at, n, frame.data() + kHeaderSize + kDataPrefix);
          sink.add({frame.data() + kHeaderSize + kDataPrefix, n}, &frame);
          EXPECT_GE(frame.size(), kSegmentBuffer);  // a buffer for the next frame
        }
        at += n;
        EXPECT_EQ(sink.received(), at);
      }
      // Errors and hashes are complete only after the drain; before it, segments may still be with
      // the workers.
      sink.drain();
      std::string error;
      EXPECT_FALSE(sink.failed(error)) << error;
      EXPECT_EQ(sink.segments(), expected_segments(data));
    }
    ::close(fd);
    EXPECT_EQ(contents("f"), data);
    EXPECT_EQ(p.receive_in_flight, 0u);
  }
}

TEST_F(DirectSink, RewindKeepsLeadingSegmentsAndTakesTheRestAgain) {
  constexpr std::size_t S = kSegmentSize;
  Bytes data = pattern(3 * S + 100);
  int fd = open_file("f");
  SegmentSink sink(p, fd, data.size());
  sink.add({data.data(), 2 * S + 10});  // two segments and a piece not handed over yet
  sink.drain();
  ASSERT_EQ(sink.segments().size(), 2u);
  // Forgets the second segment and the 10 loose bytes. The next add brings 2 * S + 100 bytes,
  // which makes four segments in all, the last of 100 bytes.
  sink.rewind(1);
  EXPECT_EQ(sink.received(), S);
  sink.add({data.data() + S, data.size() - S});
  sink.drain();
  EXPECT_EQ(sink.segments(), expected_segments(data));
  ::close(fd);
  EXPECT_EQ(contents("f"), data);
}

// Two ways for a write to fail: /dev/full refuses with ENOSPC, and a descriptor opened read-only
// refuses with EBADF. The drain still returns, and the error is kept until failed() asks for it.
TEST_F(DirectSink, WriteErrorsAreToldWithTheSystemsReason) {
  struct Case {
    const char* path;
    int flags;
    const char* reason;
  } cases[] = {
      {"/dev/full", O_WRONLY, "No space left on device"},
      {"/dev/null", O_RDONLY, "Bad file descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    int fd = ::open(c.path, c.flags | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Bytes data = pattern(2 * kSegmentSize);
    SegmentSink sink(p, fd, data.size());
    sink.add(data);
    sink.drain();
    std::string error;
    ASSERT_TRUE(sink.failed(error));
    EXPECT_EQ(error, c.reason);
    EXPECT_TRUE(sink.segments().empty());  // a segment that was not written is not held
    ::close(fd);
  }
}

TEST_F(DirectSink, StopWithWorkInFlightDropsItAndGivesTheBudgetBack) {
  Bytes data = pattern(Pipeline::kReceiveSegments * kSegmentSize);
  int fd = open_file("f");
  {
    SegmentSink sink(p, fd, 4 * data.size());
    // 32 segments go through a budget of 8, so the adds block at times, and the sink is destroyed
    // while some segments may be queued or running.
    for (int i = 0; i < 4; ++i) sink.add(data);
  }  // gone without a drain
  EXPECT_EQ(p.receive_in_flight, 0u);
  // The pool still works for the next file.
  SegmentSink next(p, fd, kSegmentSize);
  // If the stopped sink had kept its share of the budget, this add could block forever.
  next.add({data.data(), kSegmentSize});
  next.drain();
  EXPECT_EQ(next.segments().size(), 1u);
  ::close(fd);
}

// Frames as the engine's reader lays them out: the payload on an aligned address.
void add_frames(SegmentSink& sink, Pipeline& p, const Bytes& data, std::size_t from) {
  for (std::size_t at = from; at < data.size();) {
    std::size_t n = std::min<std::size_t>(kSegmentSize, data.size() - at);
    Bytes frame = p.buffer();
    // Only the prefix is counted before the payload, as in the engine's reader, which reads the
    // header into an array of its own.
    std::uint8_t* payload = frame.data() + aligned_start(frame, kDataPrefix) + kDataPrefix;
    std::copy_n(data.data() + at, n, payload);
    sink.add({payload, n}, &frame);
    at += n;
  }
}

// Whether the file system says how it aligns direct I/O of a file in `dir`.
bool takes_direct(const std::filesystem::path& dir) {
  auto probe = dir / "direct-probe";
  std::ofstream{probe};
  struct statx sx {};
  // The mask bit tells whether the kernel filled the field in at all, and a zero alignment means
  // no direct I/O on this file. Otherwise kAlign must be a multiple of it, so that an address
  // aligned for us suits the file system too.
  bool says = ::statx(AT_FDCWD, probe.c_str(), 0, STATX_DIOALIGN, &sx) == 0 && (sx.stx_mask & STATX_DIOALIGN) &&
              sx.stx_dio_mem_align > 0 && kAlign % sx.stx_dio_mem_align == 0;
  std::filesystem::remove(probe);
  return says;
}

TEST_F(DirectSink, AlignedSegmentsGoAroundThePageCacheAndTheTailThroughIt) {
  constexpr std::size_t S = kSegmentSize;
  Bytes data = pattern(6 * S + 1000);  // a last segment no direct write takes
  int fd = open_file("f");
  SegmentSink sink(p, fd, data.size());
  // Compared with the probe rather than with true, so the test holds on either kind of file
  // system.
  EXPECT_EQ(sink.direct(), takes_direct(dir));
  add_frames(sink, p, data, 0);
  sink.drain();
  std::string error;
  EXPECT_FALSE(sink.failed(error)) << error;
  EXPECT_EQ(sink.segments(), expected_segments(data));
  EXPECT_EQ(sink.direct(), takes_direct(dir));  // nothing was refused
  ::close(fd);
  EXPECT_EQ(contents("f"), data);
}

TEST_F(DirectSink, DirectDescriptorsAreBoundedAndComeBackWithTheirFiles) {
  if (!takes_direct(dir)) GTEST_SKIP() << "no direct I/O on " << dir;
  int fd = open_file("f");
  // One more than the limit. A sink cannot be move-assigned, so each is built in place inside an
  // optional and can be ended on its own.
  std::vector<std::optional<SegmentSink>> sinks(Pipeline::kDirectFiles + 1);
  for (auto& s : sinks) s.emplace(p, fd, kDirectMinimum);
  EXPECT_TRUE(sinks.front()->direct());
  EXPECT_FALSE(sinks.back()->direct());  // one too many: buffered
  sinks.front().reset();
  // Takes the place the first sink gave up, and returns it when the temporary goes at the end of
  // the statement.
  EXPECT_TRUE(SegmentSink(p, fd, kDirectMinimum).direct());
  sinks.clear();
  EXPECT_EQ(p.direct_files, 0u);
  ::close(fd);
}

TEST_F(DirectSink, ResumedAfterTruncationTheFileHoldsTheNewBytesOnly) {
  // What arrived before the cut, direct and buffered, then the rest again
  // from a changed source: no stale page may show through.
  constexpr std::size_t S = kSegmentSize;
  Bytes before = pattern(5 * S + 77, 1), after = pattern(5 * S + 77, 2);
  // Both versions share the first two segments, so the hashes kept by the rewind are right for the
  // new content as well.
  std::copy_n(before.data(), 2 * S, after.data());
  int fd = open_file("f");
  SegmentSink sink(p, fd, before.size());
  add_frames(sink, p, before, 0);
  sink.drain();
  ASSERT_EQ(sink.segments().size(), 6u);
  sink.rewind(2);
  // Cuts the file at the same boundary the sink went back to; the next bytes are written from
  // there.
  ASSERT_EQ(::ftruncate(fd, 2 * S), 0);
  add_frames(sink, p, after, 2 * S);
  sink.drain();
  EXPECT_EQ(sink.segments(), expected_segments(after));
  ::close(fd);
  EXPECT_EQ(contents("f"), after);
}

TEST(DirectSinkBuffered, AFileSystemWithoutDirectWritesGetsBufferedOnes) {
  std::filesystem::path dir = "/dev/shm";
  if (!std::filesystem::is_directory(dir) || takes_direct(dir)) GTEST_SKIP() << "no tmpfs without direct I/O here";
  // /dev/shm is shared by the whole system, so the process id keeps runs at the same time apart.
  auto path = dir / ("direct-sink-" + std::to_string(::getpid()));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  Pipeline p;
  // Five bytes over kDirectMinimum, so the size is not what keeps this file buffered.
  Bytes data = pattern(4 * kSegmentSize + 5);
  {
    SegmentSink sink(p, fd, data.size());
    EXPECT_FALSE(sink.direct());
    add_frames(sink, p, data, 0);
    sink.drain();
    EXPECT_EQ(sink.segments(), expected_segments(data));
  }
  ::close(fd);
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), data);
  std::filesystem::remove(path);
}

class MemorySource : public Source {
 public:
  MemorySource(Bytes d, std::uint64_t fail_at) : data_(std::move(d)), fail_at_(fail_at) {}
  std::uint64_t size() const override { return data_.size(); }
  bool read_at(std::uint8_t* p, std::size_t n, std::uint64_t offset, std::string& error) override {
    // A read fails as soon as its end passes `fail_at`. With 3 * S + 1, the segment ending at 3 *
    // S is read and the one from 3 * S to 4 * S fails. UINT64_MAX never fails here.
    if (offset + n > fail_at_) {
      error = "the disk said no";
      return false;
    }
    std::copy_n(data_.data() + offset, n, p);
    return true;
  }

 private:
  Bytes data_;
  std::uint64_t fail_at_;
};

TEST(DirectReader, SegmentsComeInOrderHashedFromWhereverReadingStarts) {
  constexpr std::size_t S = kSegmentSize;
  Pipeline p;
  struct Case {
    const char* name;
    std::size_t size;
    std::uint64_t start;  // a segment boundary
  } cases[] = {
      {"one short segment", 1000, 0},
      {"more segments than read ahead", 3 * Pipeline::kSendSegments * S + 9, 0},
      {"from a later segment", 6 * S, 2 * S},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = pattern(c.size, 3);
    auto hashes = expected_segments(data);
    SegmentReader reader(p, std::make_shared<MemorySource>(data, UINT64_MAX));
    reader.restart(c.start);
    SegmentReader::Segment seg;
    for (std::uint64_t at = c.start; at < c.size; at += seg.length) {
      ASSERT_TRUE(reader.next(seg)) << seg.error;
      EXPECT_EQ(seg.offset, at);
      // `at` stays on a segment boundary, so the division gives the segment's index in the whole
      // file, also when reading started later.
      EXPECT_EQ(seg.hash, hashes[at / S]);
      EXPECT_TRUE(std::equal(data.begin() + at, data.begin() + at + seg.length,
                             seg.frame.begin() + seg.begin + kHeaderSize + kDataPrefix));
      // This thread plays the engine's, the only one that may look at the count.
      EXPECT_LE(p.send_in_flight, Pipeline::kSendSegments);
    }
    EXPECT_FALSE(reader.next(seg));  // nothing past the end
  }
  EXPECT_EQ(p.send_in_flight, 0u);
}

TEST(DirectReader, ReadErrorIsToldAtItsSegmentAndStopLeavesNothingInFlight) {
  Pipeline p;
  Bytes data = pattern(10 * kSegmentSize);
  {
    SegmentReader reader(p, std::make_shared<MemorySource>(data, 3 * kSegmentSize + 1));
    reader.restart(0);
    SegmentReader::Segment seg;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(reader.next(seg)) << seg.error;
    EXPECT_FALSE(reader.next(seg));
    EXPECT_EQ(seg.error, "the disk said no");
    EXPECT_GT(p.send_in_flight, 0u);  // still reading ahead past it
  }
  EXPECT_EQ(p.send_in_flight, 0u);
}

// A source that says it reads around the page cache, each read taking `read`.
class PacedSource : public MemorySource {
 public:
  PacedSource(Bytes d, std::chrono::milliseconds read) : MemorySource(std::move(d), UINT64_MAX), read_(read) {}
  bool read_at(std::uint8_t* p, std::size_t n, std::uint64_t offset, std::string& error) override {
    // The sleep is spent inside the read, so it delays the thread that reads and not the caller of
    // next().
    std::this_thread::sleep_for(read_);
    return MemorySource::read_at(p, n, offset, error);
  }
  bool direct() const override { return direct_; }
  void use_cache() override { direct_ = false; }

 private:
  std::chrono::milliseconds read_;
  std::atomic<bool> direct_{true};
};

TEST(DirectReader, ReadsThatFallBehindTheLinkLeaveTheWayAroundTheCache) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    milliseconds read, send;
    bool direct_after;
  } cases[] = {
      {"reads keep ahead", milliseconds(0), milliseconds(4), true},
      {"reads fall behind", milliseconds(4), milliseconds(0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pipeline p;
    // 16 + 8 = 24 segments: when each read is slow and nothing is spent on sending, the waits go
    // past the grace of 16 before the file ends. With instant reads and slow sends, few segments
    // should be waited for.
    Bytes data = pattern((Pipeline::kDirectReadGrace + 8) * kSegmentSize);
    auto src = std::make_shared<PacedSource>(data, c.read);
    SegmentReader reader(p, src);
    reader.restart(0);
    SegmentReader::Segment seg;
    for (std::uint64_t at = 0; at < data.size(); at += seg.length) {
      ASSERT_TRUE(reader.next(seg)) << seg.error;
      std::this_thread::sleep_for(c.send);
    }
    EXPECT_EQ(src->direct(), c.direct_after);
  }
}

}  // namespace
}  // namespace dropwave::direct
