// A bounded queue of log lines and the thread that writes them, so that a slow or blocked sink
// (a pipe nobody reads) never holds up the thread that logs: lines that do not fit are dropped
// and counted, and the count is written once the sink moves again.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace dropwave::signal {

class LogWriter {
 public:
  using Sink = std::function<void(std::string_view)>;  // writes one line; may block

  using Format = std::function<std::string(std::string_view)>;  // a message into a whole line

  // `format` makes the writer's own report of dropped lines a line like the others.
  LogWriter(Sink sink, std::size_t capacity, Format format = {});
  ~LogWriter();  // waits briefly for the queue to drain; a blocked sink is left behind, never joined
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  void push(std::string line);  // never blocks
  std::uint64_t dropped() const;
  // Waits up to `ms` for every queued line to be written; false if the sink did not keep up.
  bool flush(int ms);

 private:
  struct State {
    Sink sink;
    Format format;
    std::size_t capacity;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable drained;
    std::deque<std::string> lines;
    std::uint64_t dropped = 0;     // in all
    std::uint64_t unreported = 0;  // dropped since the last report
    bool writing = false;
    bool done = false;
  };
  static void run(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;  // shared with the thread, which may outlive us while its sink blocks
};

}  // namespace dropwave::signal
