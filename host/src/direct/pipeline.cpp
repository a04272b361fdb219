/*
 * Moves file segments between connection, disk and hash threads without blocking on each step. On
 * the receiving side, SegmentSink gathers bytes into segments and posts each one to the disk and
 * hash pools at once; collect() then takes up finished hashes in file order. On the sending side,
 * SegmentReader reads ahead, hashes each segment after its read, and next() hands them out in
 * order. Pipeline is shared by all of them: it lends buffers and limits the segments in flight.
 * Jobs hold shared state and a plain pointer to the Pipeline, which must outlive them.
 */
#include "direct/pipeline.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "direct/digest.hpp"
#include "direct/file_io.hpp"

namespace dropwave::direct {

// Returns where to begin in `b` so that the byte `before` places further on is aligned. With a
// kAlign of 4096 and an address 100 past a boundary the result is 3996; the outer modulo turns a
// full 4096 into 0 when it is already aligned.
std::size_t aligned_start(const Bytes& b, std::size_t before) {
  auto at = reinterpret_cast<std::uintptr_t>(b.data()) + before;
  return (kAlign - at % kAlign) % kAlign;
}

Pipeline::Pipeline(std::size_t hash_threads) : hashers(hash_threads, "direct-hash"), disk(1, "direct-disk") {}

Bytes Pipeline::buffer() {
  Bytes b;
  {
    std::lock_guard lock(m);
    if (!spare.empty()) {
      b = std::move(spare.back());
      spare.pop_back();
    }
  }
  if (b.size() < kSegmentBuffer) b.resize(kSegmentBuffer);
  return b;
}

void Pipeline::recycle(Bytes&& b) {
  // Drops buffers that are too small for a segment, such as ones whose storage was moved away.
  if (b.capacity() < kSegmentBuffer) return;
  std::lock_guard lock(m);
  // Enough for every segment in flight; more would only hold memory.
  if (spare.size() < kReceiveSegments + kSendSegments + 2) spare.push_back(std::move(b));
}

// Blocks the caller until a segment is finished, which holds back a link that is faster than the
// disk. Each call is paired with the release_receive in ~SinkJob.
void Pipeline::acquire_receive() {
  std::unique_lock lock(m);
  released.wait(lock, [&] { return receive_in_flight < kReceiveSegments; });
  ++receive_in_flight;
}

void Pipeline::release_receive() {
  {
    std::lock_guard lock(m);
    --receive_in_flight;
  }
  released.notify_all();
}

// ---- receiving

struct SegmentSink::State {
  State(int f, int d) : fd(f), direct_fd(d) {}
  ~State() {
    if (direct_fd >= 0) ::close(direct_fd);
  }
  // Borrowed: only direct_fd is closed here. Jobs share this state, so direct_fd stays open for a
  // write that outlasts its sink.
  int fd;
  std::atomic<int> direct_fd;  // the disk thread may give it up
  std::mutex m;
  std::condition_variable changed;
  // Keyed by segment index, since hashes can finish out of order.
  std::map<std::uint64_t, Hash> done;  // written and hashed, not collected yet
  std::size_t in_flight = 0;
  std::string error;  // the first write that failed
};

namespace {

// One received segment on its way to the disk and through the hash. It counts
// as done when both are; its buffer and its place in the budget come back
// when the last job lets go of it, finished or dropped.
struct SinkJob {
  Pipeline* p;
  std::shared_ptr<SegmentSink::State> st;
  Bytes buffer;
  std::size_t begin = 0, length = 0;
  std::uint64_t offset = 0;
  Hash hash{};
  std::atomic<int> parts{2};
  bool written = false;
  std::string error;

  std::span<const std::uint8_t> bytes() const { return {buffer.data() + begin, length}; }
  ~SinkJob() {
    {
      std::lock_guard lock(st->m);
      // Parts reach zero only if both jobs ran. A segment dropped by stop() is recorded neither as
      // done nor as failed, but still leaves the in-flight count.
      if (parts.load() == 0) {
        if (written)
          st->done.emplace(offset / kSegmentSize, hash);
        else if (st->error.empty())
          st->error = error;
      }
      --st->in_flight;
    }
    st->changed.notify_all();
    p->recycle(std::move(buffer));
    p->release_receive();
  }
};

}  // namespace

SegmentSink::SegmentSink(Pipeline& p, int fd, std::uint64_t size) : p_(&p), size_(size) {
  int direct = size >= kDirectMinimum && p.direct_files < Pipeline::kDirectFiles ? reopen_direct(fd, O_WRONLY) : -1;
  if (direct >= 0) {
    ++p.direct_files;
    // Remembers that this sink holds one of the limited direct slots. The slot is kept until
    // destruction, even if direct writing is given up earlier.
    counted_ = true;
  }
  state_ = std::make_shared<State>(fd, direct);
}

bool SegmentSink::direct() const { return state_->direct_fd.load() >= 0; }

SegmentSink::~SegmentSink() {
  stop();
  if (counted_) --p_->direct_files;
}

// Safe with jobs under way, because they refer to the shared state and not to the sink. The source
// ends up without state and without a counted slot, so its destructor gives nothing back twice.
SegmentSink::SegmentSink(SegmentSink&& o) noexcept
    : p_(o.p_),
      size_(o.size_),
      received_(o.received_),
      partial_(std::move(o.partial_)),
      partial_begin_(o.partial_begin_),
      partial_length_(o.partial_length_),
      segments_(std::move(o.segments_)),
      counted_(std::exchange(o.counted_, false)),
      state_(std::move(o.state_)) {}

void SegmentSink::stop() {
  if (!state_) return;
  p_->disk.forget(state_.get());
  p_->hashers.forget(state_.get());
}

void SegmentSink::submit(Bytes buffer, std::size_t begin, std::size_t length, std::uint64_t offset) {
  // Taken before the job exists, because ~SinkJob releases it unconditionally.
  p_->acquire_receive();
  {
    std::lock_guard lock(state_->m);
    ++state_->in_flight;
  }
  auto job = std::make_shared<SinkJob>();
  job->p = p_;
  job->st = state_;
  job->buffer = std::move(buffer);
  job->begin = begin;
  job->length = length;
  job->offset = offset;
  // Hashing and writing may run at the same time, as both only read the buffer. The last lambda to
  // be destroyed drops the job and so runs ~SinkJob.
  p_->hashers.post(state_.get(), [job] {
    job->hash = sha256(job->bytes());
    job->parts.fetch_sub(1);
  });
  p_->disk.post(state_.get(), [job] {
    auto& st = *job->st;
    const std::uint8_t* at = job->bytes().data();
    int direct = st.direct_fd.load();
    // Direct I/O needs an aligned address and length. A final segment of odd length therefore goes
    // through the ordinary descriptor.
    if (direct >= 0 && reinterpret_cast<std::uintptr_t>(at) % kAlign == 0 && job->length % kAlign == 0) {
      job->written = write_at(direct, at, job->length, job->offset, job->error);
      if (!job->written && errno == EINVAL) {  // refused after all: buffered from now on
        st.direct_fd.store(-1);
        ::close(direct);
        job->error.clear();
      }
    }
    // Runs when direct writing was not tried or was refused with EINVAL. Any other direct error is
    // kept and not retried.
    if (!job->written && job->error.empty()) job->written = write_at(st.fd, at, job->length, job->offset, job->error);
    job->parts.fetch_sub(1);
  });
}

void SegmentSink::add(std::span<const std::uint8_t> bytes, Bytes* frame) {
  while (!bytes.empty()) {
    // With a size of 2.5 MiB and 1 MiB received, the segment ends at 2 MiB; from 2 MiB on, the
    // file's size cuts it to 2.5 MiB.
    std::uint64_t segment_end = std::min(size_, (received_ / kSegmentSize + 1) * kSegmentSize);
    auto take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), segment_end - received_));
    // `bytes` is not empty, so zero means that received_ has reached size_.
    if (take == 0) throw std::logic_error("bytes beyond the file's size");
    bool whole = partial_length_ == 0 && take == bytes.size() && received_ + take == segment_end &&
                 received_ % kSegmentSize == 0;
    // A whole segment lying inside the caller's frame is handed over without a copy: the frame's
    // storage goes to the job and the caller gets a fresh buffer.
    if (whole && frame && bytes.data() >= frame->data() && bytes.data() + take <= frame->data() + frame->size()) {
      auto begin = static_cast<std::size_t>(bytes.data() - frame->data());
      Bytes taken = std::move(*frame);
      *frame = p_->buffer();
      submit(std::move(taken), begin, take, received_);
      received_ += take;
      // `bytes` now points into storage that was given away, so the loop must not look at it
      // again. Nothing is left, since `whole` requires take to cover all of it.
      break;
    }
    if (partial_.empty()) {
      partial_ = p_->buffer();
      partial_begin_ = aligned_start(partial_, 0);
    }
    std::memcpy(partial_.data() + partial_begin_ + partial_length_, bytes.data(), take);
    partial_length_ += take;
    received_ += take;
    bytes = bytes.subspan(take);
    if (received_ == segment_end) {
      Bytes full = std::move(partial_);
      partial_ = {};
      auto length = std::exchange(partial_length_, 0);
      submit(std::move(full), partial_begin_, length, received_ - length);
    }
  }
  collect();
}

bool SegmentSink::failed(std::string& error) {
  std::lock_guard lock(state_->m);
  if (state_->error.empty()) return false;
  error = state_->error;
  return true;
}

// Takes only the unbroken run that follows segments_. With three collected and 3 and 5 done, it
// takes 3 and leaves 5 until 4 arrives.
void SegmentSink::collect() {
  std::lock_guard lock(state_->m);
  for (auto it = state_->done.begin(); it != state_->done.end() && it->first == segments_.size();
       it = state_->done.erase(it))
    segments_.push_back(it->second);
}

// Waits until no submitted segment is in flight, whether written, failed or dropped. The lock ends
// before collect(), which takes the same mutex.
void SegmentSink::drain() {
  {
    std::unique_lock lock(state_->m);
    state_->changed.wait(lock, [&] { return state_->in_flight == 0; });
  }
  collect();
}

void SegmentSink::rewind(std::uint64_t count) {
  // Lets old writes finish first, so that none can land on top of data received after the rewind.
  drain();
  count = std::min<std::uint64_t>(count, segments_.size());
  segments_.resize(count);
  // Keeping 3 segments of a 2.5 MiB file gives 2.5 MiB, not 3.
  received_ = std::min(size_, count * kSegmentSize);
  if (!partial_.empty()) p_->recycle(std::move(partial_));
  partial_ = {};
  partial_length_ = 0;
  std::lock_guard lock(state_->m);
  // Hashes left behind a gap must go: emplace does not replace an existing key, so a stale one
  // would win over the segment's new hash.
  state_->done.clear();
}

// ---- sending

struct SegmentReader::State {
  std::mutex m;
  std::condition_variable changed;
};

struct SegmentReader::Job {
  Pipeline* p;
  Segment seg;
  bool read = false;  // under State::m
  bool done = false;  // under State::m
  ~Job() {
    // next() swaps the caller's previous buffer into the job, so this is also how that buffer
    // returns to the pool.
    if (!seg.frame.empty()) p->recycle(std::move(seg.frame));
  }
};

SegmentReader::SegmentReader(Pipeline& p, std::shared_ptr<Source> source)
    : p_(&p), source_(std::move(source)), state_(std::make_shared<State>()) {}

SegmentReader::~SegmentReader() { stop(); }

SegmentReader::SegmentReader(SegmentReader&& o) noexcept
    : p_(o.p_),
      source_(std::move(o.source_)),
      read_offset_(o.read_offset_),
      late_reads_(o.late_reads_),
      ahead_(std::move(o.ahead_)),
      state_(std::move(o.state_)) {
  o.ahead_.clear();
}

SegmentReader& SegmentReader::operator=(SegmentReader&& o) noexcept {
  if (this != &o) {
    stop();
    p_ = o.p_;
    source_ = std::move(o.source_);
    read_offset_ = o.read_offset_;
    late_reads_ = o.late_reads_;
    ahead_ = std::move(o.ahead_);
    o.ahead_.clear();
    state_ = std::move(o.state_);
  }
  return *this;
}

void SegmentReader::stop() {
  if (!state_) return;
  // Reads first: a read that finishes queues its hash.
  p_->disk.forget(state_.get());
  p_->hashers.forget(state_.get());
  // Segments not yet handed out still count against the shared send limit; next() has already
  // subtracted the others.
  p_->send_in_flight -= ahead_.size();
  ahead_.clear();
}

void SegmentReader::restart(std::uint64_t offset) {
  stop();
  read_offset_ = offset;
  late_reads_ = 0;
}

void SegmentReader::top_up() {
  const std::uint64_t size = source_->size();
  while (ahead_.size() < Pipeline::kAheadPerFile && read_offset_ < size) {
    // Past the bound only for a file that has nothing ahead at all, so that
    // every file still moves.
    if (p_->send_in_flight >= Pipeline::kSendSegments && !ahead_.empty()) break;
    auto job = std::make_shared<Job>();
    job->p = p_;
    job->seg.offset = read_offset_;
    job->seg.length = static_cast<std::uint32_t>(std::min<std::uint64_t>(kSegmentSize, size - read_offset_));
    job->seg.frame = p_->buffer();
    // Aligns the payload, not the frame: the 17 bytes of header and prefix sit directly in front
    // of it.
    job->seg.begin = aligned_start(job->seg.frame, kHeaderSize + kDataPrefix);
    read_offset_ += job->seg.length;
    ++p_->send_in_flight;
    ahead_.push_back(job);
    p_->disk.post(state_.get(), [job, st = state_, src = source_, p = p_] {
      auto& s = job->seg;
      std::uint8_t* payload = s.frame.data() + s.begin + kHeaderSize + kDataPrefix;
      bool ok = src->read_at(payload, s.length, s.offset, s.error);
      {
        std::lock_guard lock(st->m);
        job->read = true;
        // A failed read is finished at once, as no hash will follow; a good one is done only after
        // hashing.
        job->done = !ok;
      }
      if (!ok) {
        st->changed.notify_all();
        return;
      }
      p->hashers.post(st.get(), [job, st] {
        job->seg.hash = sha256({job->seg.frame.data() + job->seg.begin + kHeaderSize + kDataPrefix, job->seg.length});
        {
          std::lock_guard lock(st->m);
          job->done = true;
        }
        st->changed.notify_all();
      });
    });
  }
}

bool SegmentReader::next(Segment& out) {
  top_up();
  if (ahead_.empty()) {
    out.error = "nothing left to read";
    return false;
  }
  auto job = std::move(ahead_.front());
  ahead_.pop_front();
  // Given back before the second top_up(), so that the freed place can be used for the next read.
  --p_->send_in_flight;
  {
    std::unique_lock lock(state_->m);
    // Reads around the page cache that fall behind the link (a busy or slow
    // disk) cost more than the copy they save. The first ones after a
    // (re)start are always waited for.
    if (!job->read && ++late_reads_ > Pipeline::kDirectReadGrace) source_->use_cache();
    state_->changed.wait(lock, [&] { return job->done; });
  }
  top_up();
  std::swap(out.frame, job->seg.frame);
  out.begin = job->seg.begin;
  out.offset = job->seg.offset;
  out.length = job->seg.length;
  out.hash = job->seg.hash;
  out.error = job->seg.error;
  return out.error.empty();
}

}  // namespace dropwave::direct
