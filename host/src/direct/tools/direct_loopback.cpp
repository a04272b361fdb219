// Two engines in one process over loopback: one file (or a folder's stream)
// from A to B, timed from send_file to B's verified ending. With --cut-at F
// the connection is cut under B once A has read F of the file, and the
// resumed total is reported.
//
//   direct-loopback (--file PATH | --folder PATH) [--staging DIR] [--cut-at 0.9]
//
// Prints one JSON object: bytes, seconds, mb_per_s, payload_sent, resent,
// connections, cpu_seconds (user + system of the whole process), digest;
// for a folder also files and walk_seconds (the listing, before the timing).
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>

#include "direct/direct_engine.hpp"
#include "direct/source.hpp"

namespace fs = std::filesystem;
using namespace dropwave::direct;

namespace {

// Shared between the engines' callbacks, which fill it under m, and main, which waits on cv until
// done is set. A link_failure that is not empty marks a run ended by the link rather than by an
// Ending.
struct Outcome {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  Ending ending;
  std::string link_failure;
};

// Exit code 2 stands for wrong arguments; failures in listing, setup or transfer return 1.
int usage() {
  std::cerr << "usage: direct-loopback (--file PATH | --folder PATH) [--staging DIR] [--cut-at FRACTION]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path file, folder, staging = fs::temp_directory_path();
  // Negative means no cut, so that --cut-at 0 is still a valid request.
  double cut_at = -1;
  // Arguments are taken in pairs. A lone "--file" is not read at all, leaves both paths empty and
  // ends in the usage text below.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--file")
      file = argv[i + 1];
    else if (k == "--folder")
      folder = argv[i + 1];
    else if (k == "--staging")
      staging = argv[i + 1];
    else if (k == "--cut-at")
      cut_at = std::atof(argv[i + 1]);
    else
      return usage();
  }
  // True when both are given or neither is: exactly one source is needed.
  if (file.empty() == folder.empty()) return usage();
  std::error_code ec;
  std::uint64_t size = 0;
  std::shared_ptr<Source> source;
  std::string folder_fields;
  if (!folder.empty()) {
    std::string error;
    auto w0 = std::chrono::steady_clock::now();
    auto listing = list_folder(folder, error);
    if (!listing) {
      std::cerr << "cannot list " << folder << ": " << error << "\n";
      return 1;
    }
    // The leading comma lets these fields follow the digest in the final JSON; for a single file
    // the string stays empty.
    folder_fields = ",\"files\":" + std::to_string(listing->files) + ",\"walk_seconds\":" +
                    std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count());
    size = listing->stream_size;
    source = folder_source(listing);
    // From here on the folder's path serves as the file to send, and its last component as the
    // name.
    file = folder;
  } else {
    // Only this call sets ec, so the check below concerns single files; a folder that cannot be
    // listed has already returned.
    size = fs::file_size(file, ec);
  }
  if (ec) {
    std::cerr << "cannot read " << file << ": " << ec.message() << "\n";
    return 1;
  }

  Outcome outcome;
  auto fail_link = [&](LinkEvent e, const std::string& detail) {
    std::fprintf(stderr, "link: %s %s\n", to_string(e), detail.c_str());
    // Other link events are just printed. These two end the wait in main, which would otherwise go
    // on without an Ending.
    if (e != LinkEvent::failed && e != LinkEvent::lost) return;
    std::lock_guard lock(outcome.m);
    outcome.link_failure = std::string(to_string(e)) + ": " + detail;
    outcome.done = true;
    outcome.cv.notify_all();
  };

  // Declared ahead of a and of the hook that refers to it, though created later. Locals are
  // destroyed in reverse, so a, whose hook uses b and cut, goes first, and outcome outlives both
  // engines.
  std::unique_ptr<Engine> b;
  std::atomic<bool> cut{false};
  Options oa;
  oa.staging_dir = staging;
  if (cut_at >= 0) {
    // With --cut-at 0.9 and 1,000,000 bytes the cut comes at the first offset of 900,000 or more.
    auto cut_offset = static_cast<std::uint64_t>(cut_at * static_cast<double>(size));
    oa.tamper_outgoing = [&b, &cut, cut_offset](std::uint32_t, std::uint64_t offset, std::span<char>) {
      // exchange runs only once the offset is reached and returns the earlier value, so the
      // connection is cut a single time even if later offsets pass the mark again. The data itself
      // is left unchanged.
      if (offset < cut_offset || cut.exchange(true)) return;
      std::fprintf(stderr, "cutting at %llu\n", static_cast<unsigned long long>(offset));
      b->break_connection_for_test();
    };
  }
  Options ob;
  ob.staging_dir = staging;
  std::string error;
  auto a = Engine::create(oa, Callbacks{fail_link, nullptr, nullptr, nullptr}, error);
  // Only B gets an ending callback, so the run is over when the receiver says so, not when A has
  // sent everything.
  if (a)
    b = Engine::create(ob,
                       Callbacks{fail_link, nullptr, nullptr,
                                 [&](const Ending& e) {
                                   std::lock_guard lock(outcome.m);
                                   outcome.ending = e;
                                   outcome.done = true;
                                   outcome.cv.notify_all();
                                 }},
                       error);
  if (!a || !b) {
    std::cerr << "engine: " << error << "\n";
    return 1;
  }
  // Each side needs the other's fingerprint, token and port, so both engines must exist before
  // either starts.
  auto la = a->local_info(), lb = b->local_info();
  if (!a->start(PeerInfo{lb.fingerprint, lb.token, lb.port, {"127.0.0.1"}, "127.0.0.1"}, error) ||
      !b->start(PeerInfo{la.fingerprint, la.token, la.port, {"127.0.0.1"}, "127.0.0.1"}, error)) {
    std::cerr << "start: " << error << "\n";
    return 1;
  }
  // Listing the folder and creating the engines stay outside the measured time.
  auto t0 = std::chrono::steady_clock::now();
  if (!a->send_file(OutgoingFile{file, file.filename().string(), "", "bench", source}, error)) {
    std::cerr << "send: " << error << "\n";
    return 1;
  }
  {
    std::unique_lock lock(outcome.m);
    // The condition also covers an ending that came before this wait, and wakeups without cause.
    outcome.cv.wait(lock, [&] { return outcome.done; });
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto sa = a->stats();
  if (!outcome.link_failure.empty() || outcome.ending.code != EndCode::completed) {
    std::cerr << "transfer failed: "
              << (outcome.link_failure.empty() ? to_string(outcome.ending.code) : outcome.link_failure) << " "
              << outcome.ending.detail << "\n";
    return 1;
  }
  // Removes the received copy so that repeated runs do not fill the staging directory; an error
  // here does not change the result.
  fs::remove(outcome.ending.staged_path, ec);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto cpu = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  // resent is what A sent beyond the size: 1,050,000 sent for 1,000,000 bytes gives 50,000. Rates
  // use 10^6 bytes, so 500,000,000 bytes in 0.5 s print as 1000.0.
  std::printf(
      "{\"bytes\":%llu,\"seconds\":%.3f,\"mb_per_s\":%.1f,\"payload_sent\":%llu,\"resent\":%llu,"
      "\"connections\":%u,\"cpu_seconds\":%.2f,\"digest\":\"%s\"%s}\n",
      static_cast<unsigned long long>(size), seconds, static_cast<double>(size) / seconds / 1e6,
      static_cast<unsigned long long>(sa.payload_sent), static_cast<unsigned long long>(sa.payload_sent - size),
      sa.connections, cpu(ru.ru_utime) + cpu(ru.ru_stime), outcome.ending.digest.c_str(), folder_fields.c_str());
  a->close();
  b->close();
  return 0;
}
