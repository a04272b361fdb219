#include "lan/mdns_worker.hpp"

namespace dropwave::lan {

MdnsWorker::MdnsWorker()
    : socket_(
          io_,
          [this](const dns::Message& m, const boost::asio::ip::udp::endpoint& from, const Arrival& arrival) {
            on_message(m, from, arrival);
          },
          [this](const InterfaceChange& change) { on_interfaces_changed(change); }),
      guard_(boost::asio::make_work_guard(io_)) {}

MdnsWorker::~MdnsWorker() { stop(); }

bool MdnsWorker::start(std::string& error) {
  if (!socket_.open(error)) return false;
  try {
    thread_ = std::thread([this] {
      // A throwing handler (an owner's callback, say) must not end the
      // thread: go on with the next one.
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {}
      }
    });
  } catch (const std::exception& e) {
    error = std::string("cannot start the worker thread: ") + e.what();
    socket_.close();
    return false;
  }
  return true;
}

void MdnsWorker::stop() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
  socket_.close();
}

}  // namespace dropwave::lan
