// Threads that take jobs from one queue in order. Each job names an owner (a
// file), so that a file that ends takes back what it queued and waits for
// what already runs: no job of it is left afterwards.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace dropwave::direct {

class Workers {
 public:
  // `name` (at most 15 bytes) names the threads, for profiles and top -H.
  Workers(std::size_t threads, const char* name);
  ~Workers();  // drops what is queued, waits for what runs, joins
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void post(const void* owner, std::function<void()> job);
  // Drops the owner's queued jobs and waits until none of its jobs runs.
  // Never from one of these threads.
  void forget(const void* owner);

 private:
  struct Item {
    const void* owner;
    std::function<void()> job;
  };
  void run();
  std::mutex m_;
  std::condition_variable work_, finished_;
  std::deque<Item> queue_;
  std::vector<const void*> running_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace dropwave::direct
