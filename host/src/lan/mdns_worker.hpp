// What the responder and the browser share: an io_context on a thread of
// its own, the mDNS socket, and one-shot timers.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "lan/mdns_socket.hpp"

namespace dropwave::lan {

class MdnsWorker {
 public:
  using Clock = std::chrono::steady_clock;

  MdnsWorker();
  virtual ~MdnsWorker();
  MdnsWorker(const MdnsWorker&) = delete;
  MdnsWorker& operator=(const MdnsWorker&) = delete;

  // Opens the socket and starts the thread; `error` says why not.
  bool start(std::string& error);
  // Stops the thread; derived classes call it first in their destructor,
  // before the members that handlers use go away.
  void stop();

 protected:
  virtual void on_message(const dns::Message& message, const boost::asio::ip::udp::endpoint& from,
                          const Arrival& arrival) = 0;
  // An interface came up, came back or changed its addresses, or addresses went away.
  virtual void on_interfaces_changed(const InterfaceChange&) {}

  bool on_worker_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

  template <typename Fn>
  void after(Clock::duration delay, Fn fn) {
    auto timer = std::make_shared<boost::asio::steady_timer>(io_, delay);
    timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
      if (!ec) fn();
    });
  }

  boost::asio::io_context io_;
  MdnsSocket socket_;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Constructs and starts a worker; nullptr with `error` set when it cannot run.
template <typename Worker, typename... Args>
std::unique_ptr<Worker> start_worker(std::string& error, Args&&... args) {
  try {
    auto worker = std::make_unique<Worker>(std::forward<Args>(args)...);
    if (!worker->start(error)) return nullptr;
    return worker;
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
}

}  // namespace dropwave::lan
