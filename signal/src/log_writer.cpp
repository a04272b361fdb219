/*
 * Moves lines from the threads that log to one detached thread, which calls the sink with the
 * mutex released so that push waits only for short queue work. Object and thread share the state,
 * and the thread's own pointer keeps queue, sink and mutex alive until it returns.
 */
#include "log_writer.hpp"

#include <chrono>
#include <thread>
#include <utility>

namespace dropwave::signal {

LogWriter::LogWriter(Sink sink, std::size_t capacity, Format format) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
  state_->format = std::move(format);
  state_->capacity = capacity;
  // Started last: the thread reads sink and format without the lock, so they must be set by now.
  std::thread(run, state_).detach();
}

LogWriter::~LogWriter() {
  flush(1000);
  std::lock_guard lock(state_->mutex);
  state_->done = true;
  state_->wake.notify_one();
}

void LogWriter::push(std::string line) {
  std::lock_guard lock(state_->mutex);
  if (state_->lines.size() >= state_->capacity) {
    ++state_->dropped;
    ++state_->unreported;
    return;
  }
  state_->lines.push_back(std::move(line));
  state_->wake.notify_one();
}

std::uint64_t LogWriter::dropped() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

bool LogWriter::flush(int ms) {
  std::unique_lock lock(state_->mutex);
  // The line being written has already left the queue, so an empty queue alone does not mean it is
  // out.
  return state_->drained.wait_for(lock, std::chrono::milliseconds(ms),
                                  [&] { return state_->lines.empty() && !state_->writing; });
}

void LogWriter::run(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mutex);
  while (true) {
    state->wake.wait(lock, [&] { return state->done || !state->lines.empty(); });
    // Reached only with an empty queue, so lines still queued when done is set are written first.
    if (state->lines.empty()) return;  // done
    std::string line = std::move(state->lines.front());
    state->lines.pop_front();
    std::uint64_t missed = std::exchange(state->unreported, 0);
    state->writing = true;
    lock.unlock();
    if (missed) {
      std::string report = std::to_string(missed) + " log lines dropped: the log was not being read";
      state->sink(state->format ? state->format(report) : report + '\n');
    }
    state->sink(line);
    lock.lock();
    state->writing = false;
    if (state->lines.empty()) state->drained.notify_all();
  }
}

}  // namespace dropwave::signal
