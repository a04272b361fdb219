// File bytes off the engine's thread: segment hashes on a small pool of
// threads, and file reads and writes on a thread of their own, with the
// segments in flight bounded. The engine's thread only hands segments over
// and collects them, in file order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "direct/file_io.hpp"
#include "direct/frame.hpp"
#include "direct/source.hpp"
#include "direct/workers.hpp"

namespace dropwave::direct {

using Bytes = std::vector<std::uint8_t>;

// Room for one data frame: header, prefix and a whole segment, and the slack
// that aligns the payload.
inline constexpr std::size_t kSegmentBuffer = kHeaderSize + kDataPrefix + kSegmentSize + kAlign;
// Files at least this big are written with O_DIRECT where the file system
// takes it: the page cache's cost is most of a receiver's CPU, and a file
// staged to be moved gains nothing from it.
inline constexpr std::uint64_t kDirectMinimum = 4 * kSegmentSize;

// Where in `b` to put something `before` bytes long followed by a payload
// that must start on a kAlign boundary.
std::size_t aligned_start(const Bytes& b, std::size_t before);

struct Pipeline {
  // Segments a side holds in flight at most: received ones not yet written
  // and hashed, read ones not yet sent.
  static constexpr std::size_t kReceiveSegments = 8;
  static constexpr std::size_t kSendSegments = 8;
  static constexpr std::size_t kAheadPerFile = 4;
  // Segments after a (re)start of reading that may be waited for before
  // reads leave the way around the page cache (see SegmentReader::next).
  static constexpr std::size_t kDirectReadGrace = 16;
  // Incoming files with a second, O_DIRECT descriptor at once at most (the
  // rest write through the page cache), so that many files at once do not
  // run out of descriptors twice as fast.
  static constexpr std::size_t kDirectFiles = 64;

  explicit Pipeline(std::size_t hash_threads = 2);

  Bytes buffer();  // kSegmentBuffer bytes, reused when it can be
  void recycle(Bytes&& b);

  // Receive side: blocks while kReceiveSegments are in flight (only the
  // workers release them).
  void acquire_receive();
  void release_receive();

  std::mutex m;
  std::condition_variable released;
  std::size_t receive_in_flight = 0;
  std::size_t send_in_flight = 0;  // engine thread only
  std::size_t direct_files = 0;    // engine thread only
  std::vector<Bytes> spare;
  // Declared last, so they go first: their jobs give buffers and budget back.
  Workers hashers;
  Workers disk;
};

// An incoming file: bytes in file order, written and hashed a segment at a
// time off the engine's thread. The engine's thread calls everything here.
// Whole segments at aligned addresses go through a second descriptor of the
// file opened with O_DIRECT when the file system gives its alignment (statx)
// and it fits ours; the rest, and everything after a direct write the
// kernel refused as invalid, through `fd`.
class SegmentSink {
 public:
  SegmentSink(Pipeline& p, int fd, std::uint64_t size);
  ~SegmentSink();  // drops queued work, waits for running work
  SegmentSink(SegmentSink&&) noexcept;
  SegmentSink& operator=(SegmentSink&&) = delete;

  // `bytes` follow received(). When they are exactly one whole segment they
  // may be taken from `frame` (which then holds another buffer) instead of
  // copied: `bytes` must then lie inside it.
  void add(std::span<const std::uint8_t> bytes, Bytes* frame = nullptr);
  std::uint64_t received() const { return received_; }
  // The first write that failed, if any has so far.
  bool failed(std::string& error);
  // Waits for everything handed over, then moves what is done into segments().
  void drain();
  // Complete segments, written and hashed, in order (as of the last collect or drain).
  const std::vector<Hash>& segments() const { return segments_; }
  // Back to the start of segment `count` (after a drain): later segments and
  // bytes not yet handed over are forgotten.
  void rewind(std::uint64_t count);
  // Drops queued work and waits for running work (before the file closes).
  void stop();
  // Whether whole segments still go around the page cache.
  bool direct() const;

  struct State;  // shared with the segments in flight

 private:
  void submit(Bytes buffer, std::size_t begin, std::size_t length, std::uint64_t offset);
  void collect();
  Pipeline* p_;
  std::uint64_t size_;
  std::uint64_t received_ = 0;
  Bytes partial_;
  std::size_t partial_begin_ = 0;
  std::size_t partial_length_ = 0;
  std::vector<Hash> segments_;
  bool counted_ = false;  // holds one of the pipeline's direct files
  std::shared_ptr<State> state_;
};

// An outgoing file read ahead a few segments and hashed off the engine's
// thread. next() gives the segments in order as whole data frames.
class SegmentReader {
 public:
  SegmentReader(Pipeline& p, std::shared_ptr<Source> source);
  ~SegmentReader();
  SegmentReader(SegmentReader&&) noexcept;
  SegmentReader& operator=(SegmentReader&&) noexcept;

  // Reading starts (again) at `offset`, a segment boundary; queued reads go.
  void restart(std::uint64_t offset);
  struct Segment {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    Hash hash{};
    // From `begin`: header and prefix left for the caller, then the payload,
    // which starts on a kAlign boundary.
    Bytes frame;
    std::size_t begin = 0;
    std::string error;
  };
  // The segment at the reading position, waiting for it if it is not there
  // yet, and reads more ahead. False with `error` when the read failed.
  bool next(Segment& out);
  void stop();

 private:
  struct Job;
  struct State;
  void top_up();
  Pipeline* p_ = nullptr;
  std::shared_ptr<Source> source_;
  std::uint64_t read_offset_ = 0;  // the next segment to queue
  std::uint64_t late_reads_ = 0;   // segments waited for since the last restart
  std::deque<std::shared_ptr<Job>> ahead_;
  std::shared_ptr<State> state_;
};

}  // namespace dropwave::direct
