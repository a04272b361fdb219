// Files over the chosen connection: offers, data read and written a segment
// at a time, the endings, and the resync after a reconnection.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "direct/engine_impl.hpp"
#include "direct/file_io.hpp"

namespace dropwave::direct {
namespace {

// Rounds up: an empty file has no segments, and one byte past a full segment makes a second one.
std::uint64_t segment_count(std::uint64_t size) { return (size + kSegmentSize - 1) / kSegmentSize; }

Frame numbered(FrameType type, std::uint32_t transfer) {
  Frame f;
  f.type = type;
  f.transfer = transfer;
  return f;
}

// `side` tells the peer which end cancelled. handle() needs it to choose between its incoming and
// outgoing transfers, as the number alone does not say.
Bytes cancel_frame(std::uint32_t transfer, Side side) {
  Frame f = numbered(FrameType::cancel, transfer);
  f.side = side;
  return encode(f);
}

const char* reason_text(FailReason r) {
  switch (r) {
    case FailReason::damaged:
      return "the peer found the file damaged";
    case FailReason::storage:
      return "the peer could not store the file";
    case FailReason::protocol:
      return "the peer refused the transfer";
  }
  return "";
}

}  // namespace

// Without a live connection the frame is dropped. That loses nothing lasting: offers are made
// again in on_peer_synced(), and endings are kept by send_ending().
void Engine::Impl::send_control(Bytes frame) {
  if (!active || phase != Phase::connected) return;
  control.push_back(std::move(frame));
  wake.cancel();
}

void Engine::Impl::send_ending(Bytes frame) {
  // Copied before the move below, so that send_sync() can repeat it after a reconnection even if
  // send_control() drops it now.
  endings.push_back(frame);
  send_control(std::move(frame));
}

void Engine::Impl::progress(Direction d, std::uint32_t number, std::uint64_t bytes, std::uint64_t size,
                            Clock::time_point& last, bool force) {
  auto now = Clock::now();
  // A skipped report leaves `last` alone, so a stream of small steps still gets reported once the
  // interval has passed. `force` is for the final report, which must not be swallowed.
  if (!force && now - last < opt.progress_interval) return;
  last = now;
  if (cb.on_progress) cb.on_progress(Progress{d, number, bytes, size});
}

void Engine::Impl::add_outgoing(std::uint32_t number, Outgoing out) {
  if (phase == Phase::done || closing) {
    // The transfer never enters the map here, so its ending is reported at once; no later
    // end_all() would find it.
    if (cb.on_end) cb.on_end(Ending{Direction::outgoing, number, EndCode::lost, {}, {}, "the link is gone"});
    return;
  }
  auto& o = outgoing.emplace(number, std::move(out)).first->second;
  // Before the peer has synced, the entry just waits inactive, and on_peer_synced() offers it.
  if (phase == Phase::connected && peer_synced) offer(number, o);
}

void Engine::Impl::offer(std::uint32_t number, Outgoing& o) {
  // An offer starts from byte 0, so hashes of an earlier pass must go: the final digest covers the
  // whole list.
  o.hashes.clear();
  if (!o.reader) o.reader.emplace(pipeline, o.source);
  o.reader->restart(0);
  o.offset = 0;
  o.end_sent = false;
  o.active = true;
  Frame f = numbered(FrameType::offer, number);
  f.size = o.size;
  f.name = o.name;
  f.mime = o.mime;
  f.transfer_id = o.transfer_id;
  send_control(encode(f));
}

void Engine::Impl::cancel(Direction direction, std::uint32_t number) {
  // The direction picks the map, and a number not found there is ignored, so cancelling a transfer
  // that has just ended does nothing.
  if (direction == Direction::outgoing && outgoing.contains(number)) {
    send_ending(cancel_frame(number, Side::sender));
    end_outgoing(number, EndCode::cancelled, "");
  } else if (direction == Direction::incoming && incoming.contains(number)) {
    send_ending(cancel_frame(number, Side::receiver));
    end_incoming(number, EndCode::cancelled, "");
  }
}

void Engine::Impl::end_outgoing(std::uint32_t number, EndCode code, const std::string& detail, std::string digest) {
  auto it = outgoing.find(number);
  // An unknown number is silently passed over, so an ending repeated after a reconnection is
  // reported only once.
  if (it == outgoing.end()) return;
  outgoing.erase(it);  // the source closes its files
  if (cb.on_end) cb.on_end(Ending{Direction::outgoing, number, code, {}, std::move(digest), detail});
}

void Engine::Impl::end_incoming(std::uint32_t number, EndCode code, const std::string& detail) {
  auto it = incoming.find(number);
  if (it == incoming.end()) return;
  // Stopped before the descriptor is closed: a late write could otherwise land in another file
  // that was given the same descriptor number.
  if (it->second.sink) it->second.sink->stop();
  ::close(it->second.fd);
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing; the transfer ends either way.
  std::filesystem::remove(it->second.path, ec);
  incoming.erase(it);
  // Remembered so that on_offer() refuses this number if the peer uses it again.
  ended_incoming.insert(number);
  if (cb.on_end) cb.on_end(Ending{Direction::incoming, number, code, {}, {}, detail});
}

void Engine::Impl::fail_incoming(std::uint32_t number, FailReason reason, EndCode code, const std::string& detail) {
  // Only the reason goes to the peer; `detail` stays here, for the local callback.
  Frame f = numbered(FrameType::failed, number);
  f.reason = reason;
  send_ending(encode(f));
  end_incoming(number, code, detail);
}

void Engine::Impl::end_all(EndCode code, const std::string& detail) {
  while (!outgoing.empty()) end_outgoing(outgoing.begin()->first, code, detail);
  while (!incoming.empty()) end_incoming(incoming.begin()->first, code, detail);
}

void Engine::Impl::send_sync() {
  // What we said on the last connection may not have arrived: say it again
  // (the peer ignores endings of transfers it no longer has).
  if (connections > 1)
    for (const auto& e : endings) control.push_back(e);
  for (auto& [number, in] : incoming) {
    in.awaiting_resume = true;
    // Drained before the list is read, so that the hashes sent cover the segments already taken
    // in.
    in.sink->drain();
    const auto& held = in.sink->segments();
    std::size_t first = 0;
    // Runs at least once: a transfer holding nothing still sends one empty frame with `last` set,
    // otherwise the peer would take it as never seen and offer it again.
    do {
      Frame f = numbered(FrameType::have, number);
      auto n = std::min(kMaxHashesPerFrame, held.size() - first);
      // Counted in segments here, not bytes. With 2 * kMaxHashesPerFrame + 1 hashes held, three
      // frames go out, at 0, kMaxHashesPerFrame and twice that.
      f.offset = first;
      f.hashes.assign(held.begin() + static_cast<std::ptrdiff_t>(first),
                      held.begin() + static_cast<std::ptrdiff_t>(first + n));
      first += n;
      f.last = first == held.size();
      control.push_back(encode(f));
    } while (first < held.size());
  }
  for (auto& [n, o] : outgoing) {
    // Paused until the peer's list or its sync_done says where to go on.
    o.active = false;
    o.have.clear();
  }
  peer_synced = false;
  // Must come after the lists: on reading it, the peer offers afresh each transfer that they did
  // not name.
  control.push_back(encode(numbered(FrameType::sync_done, 0)));
}

// Fills `frame` with the next data or end frame, starting at `begin`, and returns false when no
// transfer has anything to send.
bool Engine::Impl::produce(Bytes& frame, std::size_t& begin) {
  begin = 0;
  if (!peer_synced || closing || outgoing.empty()) return false;
  // Files in flight take turns, one segment each.
  auto it = outgoing.upper_bound(turn);
  // Starts just after the transfer served last and wraps around. With transfers 1, 3 and 5 and
  // `turn` at 3, the order tried is 5, 1, 3.
  for (std::size_t i = 0; i < outgoing.size(); ++i, ++it) {
    if (it == outgoing.end()) it = outgoing.begin();
    auto number = it->first;
    auto& o = it->second;
    if (!o.active || o.end_sent) continue;
    turn = number;
    // An empty file comes here at once, with 0 == 0, and sends the digest of an empty list.
    if (o.offset == o.size) {
      Frame f = numbered(FrameType::end, number);
      f.digest = list_digest(o.hashes);
      frame = encode(f);
      // The entry stays in the map after its end frame, because the peer's answer is still to come
      // and its hashes are needed then.
      o.end_sent = true;
      progress(Direction::outgoing, number, o.offset, o.size, o.last_progress, true);
      return true;
    }
    // Read and hashed ahead, a whole segment from a segment boundary.
    SegmentReader::Segment seg;
    // The buffer is lent to the reader and taken back after the call, also when the read fails.
    seg.frame = std::move(frame);
    bool read = o.reader->next(seg);
    frame = std::move(seg.frame);
    if (!read || seg.offset != o.offset) {
      send_ending(cancel_frame(number, Side::sender));
      end_outgoing(number, EndCode::storage_error, "reading the file failed: " + seg.error);
      // The erase above made `it` and `o` invalid, so the search starts over. Each failure removes
      // one transfer, so the recursion ends.
      return produce(frame, begin);
    }
    auto n = seg.length;
    begin = seg.begin;
    // The header and data prefix sit directly before the payload, so the frame is completed in
    // place without moving the file's bytes.
    frame.resize(begin + kHeaderSize + kDataPrefix + n);
    std::uint8_t* payload = frame.data() + begin + kHeaderSize + kDataPrefix;
    // This is the hash the reader computed, so bytes changed by the hook below no longer match it
    // and the receiver's digest check fails.
    o.hashes.push_back(seg.hash);
    if (opt.tamper_outgoing) opt.tamper_outgoing(number, o.offset, {reinterpret_cast<char*>(payload), n});
    encode_data_prefix(
        number, o.offset, n,
        std::span<std::uint8_t, kHeaderSize + kDataPrefix>(frame.data() + begin, kHeaderSize + kDataPrefix));
    o.offset += n;
    payload_sent += n;
    progress(Direction::outgoing, number, o.offset, o.size, o.last_progress, false);
    return true;
  }
  return false;
}

void Engine::Impl::handle(const Frame& f) {
  switch (f.type) {
    case FrameType::offer:
      return on_offer(f);
    case FrameType::data:
      return on_data(f);
    case FrameType::end:
      return on_end(f);
    case FrameType::cancel:
      if (f.side == Side::sender)
        end_incoming(f.transfer, EndCode::cancelled_by_peer, "");
      else
        end_outgoing(f.transfer, EndCode::cancelled_by_peer, "");
      return;
    case FrameType::received: {
      auto it = outgoing.find(f.transfer);
      // Only counts once the end frame has gone out; an earlier one is ignored and the transfer
      // carries on.
      if (it != outgoing.end() && it->second.end_sent)
        end_outgoing(f.transfer, EndCode::completed, "", to_hex(list_digest(it->second.hashes)));
      return;
    }
    case FrameType::failed:
      return end_outgoing(f.transfer, EndCode::failed_by_peer, reason_text(f.reason));
    case FrameType::have:
      return on_have(f);
    case FrameType::resume_at:
      return on_resume_at(f);
    case FrameType::sync_done:
      return on_peer_synced();
    case FrameType::ping:
      return;
    case FrameType::bye:
      return finish(LinkEvent::closed_by_peer, "the peer closed the link");
  }
}

// Why an offer of `size` bytes does not fit beside what this link has staged and
// is still to write, or nullptr when it does.
const char* Engine::Impl::no_room_for(std::uint64_t size) {
  if (incoming.size() + staged.size() >= kMaxStagedFiles) {
    // Saved files are looked for only when the limit seems reached, which spares the disk checks
    // on ordinary offers.
    std::erase_if(staged, [](const std::filesystem::path& p) {  // saved or removed since
      std::error_code ec;
      return !std::filesystem::exists(p, ec);
    });
    if (incoming.size() + staged.size() >= kMaxStagedFiles) return "too many received files wait to be saved";
  }
  struct statvfs vfs {};
  if (::statvfs(opt.staging_dir.c_str(), &vfs) != 0) return nullptr;  // the file's own writes will tell
  std::uint64_t to_write = size;
  // Files in progress have yet to take up their remaining space: one of 10 MB with 4 MB received
  // claims another 6 MB.
  for (const auto& [n, in] : incoming) to_write += in.size - in.sink->received();
  const std::uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  const std::uint64_t total = vfs.f_blocks * unit, free = vfs.f_bavail * unit;
  // A twentieth of the filesystem stays free, within the two bounds.
  const std::uint64_t reserve = std::clamp(total / 20, kMinSpaceReserve, kMaxSpaceReserve);
  // `free < reserve` is tested first because the subtraction is unsigned and would wrap to a huge
  // value.
  if (free < reserve || free - reserve < to_write) return "not enough free space on this device";
  // A filesystem that reports no inode total skips this check.
  if (vfs.f_files > 0 && vfs.f_favail <= std::max<std::uint64_t>(64, vfs.f_files / 20))  // one for this file
    return "too few free inodes on this device";
  return nullptr;
}

// At most kMaxOffers on a link, and no faster than the bucket refills.
bool Engine::Impl::offer_allowed() {
  auto now = Clock::now();
  // The first offer finds no earlier time to measure from, so it uses the initial tokens as they
  // are.
  if (offer_refill != Clock::time_point{}) {
    std::chrono::duration<double> elapsed = now - offer_refill;
    // Tokens are fractional: half a second adds half of kOffersPerSecond, up to the burst. A
    // balance of 0.4 refuses the offer and is kept for the next.
    offer_tokens = std::min(kOfferBurst, offer_tokens + elapsed.count() * kOffersPerSecond);
  }
  offer_refill = now;
  if (offers_taken >= kMaxOffers || offer_tokens < 1) return false;
  offer_tokens -= 1;
  ++offers_taken;
  return true;
}

void Engine::Impl::on_offer(const Frame& f) {
  auto number = f.transfer;
  if (incoming.contains(number)) {
    // A second offer for a running number ends that transfer too, and its partial file is removed.
    fail_incoming(number, FailReason::protocol, EndCode::protocol_error, "offered twice");
    return;
  }
  Frame refusal = numbered(FrameType::failed, number);
  // offer_allowed() comes last because it spends a token; an offer refused by the first two checks
  // costs none.
  if (ended_incoming.contains(number) || incoming.size() >= kMaxIncoming || !offer_allowed()) {
    if (++refused_offers > kMaxRefusedOffers) return finish(LinkEvent::lost, "the peer keeps offering what we refuse");
    refusal.reason = ended_incoming.contains(number) ? FailReason::protocol : FailReason::storage;
    send_ending(encode(refusal));
    ended_incoming.insert(number);
    return;
  }
  if (const char* why = no_room_for(f.size)) {
    if (++refused_offers > kMaxRefusedOffers) return finish(LinkEvent::lost, "the peer keeps offering what we refuse");
    refusal.reason = FailReason::storage;
    send_ending(encode(refusal));
    ended_incoming.insert(number);
    // Both callbacks run, so the application sees the file that was turned down and why. The
    // refusal further up is silent.
    if (cb.on_offer) cb.on_offer(Offer{number, f.transfer_id, f.name, f.size, f.mime});
    if (cb.on_end) cb.on_end(Ending{Direction::incoming, number, EndCode::storage_error, {}, {}, why});
    return;
  }
  Incoming in;
  in.size = f.size;
  // Our own name, never the peer's: the peer cannot point a write anywhere.
  std::string error;
  // Each attempt draws a new random name. O_EXCL makes an existing file an error instead of
  // overwriting it, and 0600 keeps the file to this user.
  for (int attempt = 0; attempt < 4 && in.fd < 0; ++attempt) {
    std::array<std::uint8_t, 8> r{};
    random_bytes(r);
    in.path = opt.staging_dir / ("direct-" + to_hex(r) + ".part");
    in.fd = ::open(in.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (in.fd < 0) error = std::strerror(errno);
  }
  if (cb.on_offer) cb.on_offer(Offer{number, f.transfer_id, f.name, f.size, f.mime});
  if (in.fd < 0) {
    refusal.reason = FailReason::storage;
    send_ending(encode(refusal));
    ended_incoming.insert(number);
    if (cb.on_end)
      cb.on_end(
          Ending{Direction::incoming, number, EndCode::storage_error, {}, {}, "cannot create the file: " + error});
    return;
  }
  auto& slot = incoming.emplace(number, std::move(in)).first->second;
  // Built only after the entry has moved into the map, from the descriptor and size held there.
  slot.sink.emplace(pipeline, slot.fd, slot.size);
}

void Engine::Impl::on_data(const Frame& f) {
  auto it = incoming.find(f.transfer);
  if (it == incoming.end()) return;  // cancelled or ended: frames on their way are dropped
  auto& in = it->second;
  auto n = f.payload.size();
  // The order matters: once the offset equals what was received, it cannot exceed the size, so the
  // subtraction cannot wrap. With size 100 and 90 received, a payload of 20 is refused because
  // only 10 remain.
  if (in.awaiting_resume || f.offset != in.sink->received() || n > in.size - f.offset) {
    fail_incoming(f.transfer, FailReason::protocol, EndCode::protocol_error, "a frame out of order");
    return;
  }
  std::string error;
  if (in.sink->failed(error)) {  // an earlier write, told now
    fail_incoming(f.transfer, FailReason::storage, EndCode::storage_error, "writing the file failed: " + error);
    return;
  }
  in.sink->add(f.payload, rx_body);
  payload_received += n;
  progress(Direction::incoming, f.transfer, in.sink->received(), in.size, in.last_progress, false);
}

void Engine::Impl::on_end(const Frame& f) {
  auto it = incoming.find(f.transfer);
  if (it == incoming.end()) return;
  auto& in = it->second;
  if (in.awaiting_resume || in.sink->received() != in.size) {
    fail_incoming(f.transfer, FailReason::protocol, EndCode::protocol_error, "the end came before the last byte");
    return;
  }
  // Writes may still be pending when the last byte has been received, so their result is asked for
  // only after the drain.
  in.sink->drain();
  std::string error;
  if (in.sink->failed(error) || in.sink->segments().size() != segment_count(in.size)) {
    fail_incoming(f.transfer, FailReason::storage, EndCode::storage_error, "writing the file failed: " + error);
    return;
  }
  auto digest = list_digest(in.sink->segments());
  // Compared as a digest over the list of segment hashes, the same way produce() made it.
  if (digest != f.digest) {
    fail_incoming(f.transfer, FailReason::damaged, EndCode::damaged, "the digest does not match");
    return;
  }
  // close() can report a write error that came late, so the peer is told `received` only after it
  // succeeds.
  if (::close(in.fd) != 0) {
    // Keeps end_incoming() from closing the same number again, which may by then belong to another
    // file.
    in.fd = -1;
    fail_incoming(f.transfer, FailReason::storage, EndCode::storage_error, "closing the file failed");
    return;
  }
  progress(Direction::incoming, f.transfer, in.size, in.size, in.last_progress, true);
  send_ending(encode(numbered(FrameType::received, f.transfer)));
  // Built before the erase below, which destroys the path that `in` holds.
  Ending e{Direction::incoming, f.transfer, EndCode::completed, in.path, to_hex(digest), ""};
  // Counts towards kMaxStagedFiles until the file is found gone from its place.
  staged.push_back(in.path);
  incoming.erase(it);
  ended_incoming.insert(f.transfer);
  if (cb.on_end) cb.on_end(e);
}

void Engine::Impl::on_have(const Frame& f) {
  auto it = outgoing.find(f.transfer);
  if (it == outgoing.end()) {
    // Ended here while the peer was away (its ending is on its way too, if any).
    if (f.last) send_control(cancel_frame(f.transfer, Side::sender));
    return;
  }
  auto& o = it->second;
  // Lists are only valid while the transfer is paused by send_sync(). Each frame must continue
  // where the last one stopped, and the total may not exceed the file's segments.
  if (o.active || f.offset != o.have.size() || o.have.size() + f.hashes.size() > segment_count(o.size)) {
    send_ending(cancel_frame(f.transfer, Side::sender));
    end_outgoing(f.transfer, EndCode::protocol_error, "the peer's list of held segments is wrong");
    return;
  }
  o.have.insert(o.have.end(), f.hashes.begin(), f.hashes.end());
  if (!f.last) return;
  auto kept = segments_to_keep(o.have, o.hashes);
  o.have.clear();
  // Hashes past the kept ones are dropped, since produce() appends them again as it resends those
  // segments.
  o.hashes.resize(kept);
  // The last segment may be short: for a file of 2.5 segments with 3 kept, this gives the file
  // size, not 3 full segments, and only the end frame is left to send.
  o.offset = std::min(o.size, kept * kSegmentSize);
  if (!o.reader) o.reader.emplace(pipeline, o.source);
  o.reader->restart(o.offset);
  o.end_sent = false;
  o.active = true;
  Frame r = numbered(FrameType::resume_at, f.transfer);
  r.offset = o.offset;
  send_control(encode(r));
}

void Engine::Impl::on_resume_at(const Frame& f) {
  auto it = incoming.find(f.transfer);
  if (it == incoming.end()) return;
  auto& in = it->second;
  // The file size counts as a valid place even off a boundary. For 2.5 segments, an offset equal
  // to the size means k = 3, while one of a single segment means k = 1.
  std::uint64_t k = f.offset == in.size ? segment_count(in.size) : f.offset / kSegmentSize;
  bool aligned = f.offset == in.size || f.offset % kSegmentSize == 0;
  if (!in.awaiting_resume || !aligned || f.offset > in.size || k > in.sink->segments().size()) {
    fail_incoming(f.transfer, FailReason::protocol, EndCode::protocol_error, "resumed at a place we do not hold");
    return;
  }
  in.sink->rewind(k);  // nothing of it in flight once this returns
  // Cuts off what was written past the agreed place, so that the file again ends where the next
  // data frame begins.
  if (::ftruncate(in.fd, static_cast<off_t>(f.offset)) != 0) {
    fail_incoming(f.transfer, FailReason::storage, EndCode::storage_error, std::strerror(errno));
    return;
  }
  in.awaiting_resume = false;
}

// Transfers resumed by on_have() are already active and keep their place. From here on produce()
// may send data.
void Engine::Impl::on_peer_synced() {
  peer_synced = true;
  // Whatever the peer did not list, it never saw: offer it from the start.
  for (auto& [number, o] : outgoing)
    if (!o.active) offer(number, o);
  wake.cancel();
}

}  // namespace dropwave::direct
