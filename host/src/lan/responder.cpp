/*
 * Lets callers on other threads use a core that takes no locks: registrations and withdrawals are
 * posted to the worker's io_context and run on its thread. The core calls back through World to
 * send, set timers and read the clock. Results return through the status callback or a promise.
 */
#include "lan/responder.hpp"

#include <boost/asio/post.hpp>

#include <future>
#include <random>

#include "lan/mdns_worker.hpp"
#include "lan/responder_core.hpp"

namespace dropwave::lan {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

// The Asio shell around the responder's rules: the worker thread, the socket
// and its timers stand in for the core's world.
class Responder::Worker : public MdnsWorker, private ResponderCore::World {
 public:
  explicit Worker(StatusCallback on_status) : rng_(std::random_device{}()), core_(*this, std::move(on_status)) {}

  // The thread must end before core_ and rng_ are destroyed; the base destructor would stop it
  // only after that.
  ~Worker() override { stop(); }

  std::string enqueue(const ServiceDescription& description,
                      std::shared_ptr<std::promise<std::string>> verdict = nullptr) {
    ResponderCore::Verdict told;
    if (verdict) told = [verdict](const std::string& why) { verdict->set_value(why); };
    try {
      asio::post(io_, [this, description, told] { core_.add(description, told); });
    } catch (const std::exception& e) {
      return std::string("cannot queue the registration: ") + e.what();
    }
    return "";
  }

  void withdraw_all() {
    // On the worker thread, waiting for a posted handler would block the only thread that can run
    // it.
    if (on_worker_thread()) {
      core_.withdraw_all();
      return;
    }
    // Shared, as the wait below can give up while the handler is still queued and has yet to set
    // the promise.
    auto done = std::make_shared<std::promise<void>>();
    auto sent = done->get_future();
    asio::post(io_, [this, done] {
      core_.withdraw_all();
      done->set_value();
    });
    // Covers the first goodbyes; their repeat 250 ms later goes out only if the worker still runs.
    sent.wait_for(2s);
  }

 private:
  Clock::time_point now() override { return Clock::now(); }
  void after(Clock::duration delay, std::function<void()> fn) override { MdnsWorker::after(delay, std::move(fn)); }
  const std::vector<Interface>& links() override { return socket_.interfaces(); }
  bool send_multicast(const DatagramBuilder& build) override { return socket_.send_multicast(build); }
  void send_to(const DatagramBuilder& build, const Endpoint& to) override {
    socket_.send_to(build, udp::endpoint(asio::ip::address_v4(to.address), to.port));
  }
  int random(int low, int high) override { return std::uniform_int_distribution<int>(low, high)(rng_); }

  void on_message(const dns::Message& m, const udp::endpoint& from, const Arrival& arrival) override {
    // to_v4() throws for an IPv6 address, so such a sender is passed on as address 0.
    const std::uint32_t address = from.address().is_v4() ? from.address().to_v4().to_uint() : 0;
    core_.on_message(m, Endpoint{address, from.port()}, arrival);
  }
  void on_interfaces_changed(const InterfaceChange& change) override { core_.on_interfaces_changed(change); }

  std::mt19937 rng_;
  ResponderCore core_;
};

std::unique_ptr<Responder> Responder::create(std::string& error, StatusCallback on_status) {
  auto worker = start_worker<Worker>(error, std::move(on_status));
  if (!worker) return nullptr;
  return std::unique_ptr<Responder>(new Responder(std::move(worker)));
}

Responder::Responder(std::unique_ptr<Worker> worker) : worker_(std::move(worker)) {}

// Defaulted here, where Worker is complete, as unique_ptr needs to delete it. Destruction sends no
// goodbyes; call withdraw_all() first for those.
Responder::~Responder() = default;

// A reason returned here means nothing was queued; what the worker finds later, such as an empty
// instance name, goes to the status callback.
std::string Responder::register_service(const ServiceDescription& description) {
  if (std::string why = check_registration(description); !why.empty()) return why;
  return worker_->enqueue(description);
}

std::string Responder::register_and_wait(const ServiceDescription& description, std::chrono::milliseconds limit) {
  if (std::string why = check_registration(description); !why.empty()) return why;
  auto verdict = std::make_shared<std::promise<std::string>>();
  auto result = verdict->get_future();
  if (std::string why = worker_->enqueue(description, verdict); !why.empty()) return why;
  if (result.wait_for(limit) != std::future_status::ready) return "";
  try {
    return result.get();
  } catch (const std::future_error&) {  // withdrawn or stopped before a verdict
    return "the registration was withdrawn before it was announced";
  }
}

void Responder::withdraw_all() { worker_->withdraw_all(); }

}  // namespace dropwave::lan
