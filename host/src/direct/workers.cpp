/*
 * Runs queued jobs on a fixed set of threads sharing one mutex. A job executes with the lock
 * released while its owner stands in running_, which is what forget() waits on. Jobs still queued
 * at destruction are dropped without running.
 */
#include "direct/workers.hpp"

#include <pthread.h>

#include <algorithm>

namespace dropwave::direct {

Workers::Workers(std::size_t threads, const char* name) {
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { run(); });
    ::pthread_setname_np(threads_.back().native_handle(), name);
  }
}

Workers::~Workers() {
  std::deque<Item> dropped;
  {
    std::lock_guard lock(m_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  work_.notify_all();
  for (auto& t : threads_) t.join();
  // `dropped` goes here, outside the lock: its jobs' captures may end files.
}

void Workers::post(const void* owner, std::function<void()> job) {
  {
    std::lock_guard lock(m_);
    queue_.push_back(Item{owner, std::move(job)});
  }
  work_.notify_one();
}

void Workers::forget(const void* owner) {
  std::deque<Item> dropped;
  std::unique_lock lock(m_);
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (it->owner == owner) {
      dropped.push_back(std::move(*it));
      it = queue_.erase(it);
    } else {
      ++it;
    }
  }
  finished_.wait(lock, [&] { return std::find(running_.begin(), running_.end(), owner) == running_.end(); });
  // Released before `dropped` is destroyed, so that the captures of the removed jobs are not torn
  // down under the lock.
  lock.unlock();
}

void Workers::run() {
  std::unique_lock lock(m_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    running_.push_back(item.owner);
    lock.unlock();
    item.job();
    item.job = nullptr;  // its captures go before the owner counts as idle
    lock.lock();
    // Removes one entry only: the same owner may have jobs running on several threads.
    running_.erase(std::find(running_.begin(), running_.end(), item.owner));
    finished_.notify_all();
  }
}

}  // namespace dropwave::direct
