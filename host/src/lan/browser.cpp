#include "lan/browser.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <random>

#include "lan/mdns_worker.hpp"
#include "lan/service_cache.hpp"

namespace dropwave::lan {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {
constexpr auto kTick = 250ms;
constexpr auto kMaxQueryInterval = std::chrono::minutes(60);
constexpr std::size_t kMaxKnownAnswers = 40;  // keeps a query well inside one datagram
}  // namespace

class Browser::Worker : public MdnsWorker {
 public:
  Worker(dns::Name type, Callback on_found, Callback on_lost)
      : type_(type),
        cache_(std::move(type), std::random_device{}()),
        on_found_(std::move(on_found)),
        on_lost_(std::move(on_lost)),
        rng_(std::random_device{}()),
        query_timer_(io_),
        tick_timer_(io_) {
    asio::post(io_, [this] {
      // The first query waits 20-120 ms so that hosts starting together spread out.
      schedule_query(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 120)(rng_)));
      schedule_tick();
    });
  }

  ~Worker() override { stop(); }

 private:
  void schedule_query(Clock::duration delay) {
    query_timer_.expires_after(delay);
    query_timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      send_query({dns::Question{type_, dns::kTypePtr, dns::kClassIn, false}});
      interval_ = std::min<Clock::duration>(interval_ * 2, kMaxQueryInterval);
      schedule_query(interval_);
    });
  }

  void schedule_tick() {
    tick_timer_.expires_after(kTick);
    tick_timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      const auto now = Clock::now();
      cache_.expire(now);
      report();
      if (auto questions = cache_.due_questions(now); !questions.empty()) send_query(std::move(questions));
      if (now - last_interface_check_ > 10s) {
        last_interface_check_ = now;
        if (socket_.refresh_interfaces()) {
          // A new network: start querying afresh.
          interval_ = 1s;
          schedule_query(20ms);
        }
      }
      schedule_tick();
    });
  }

  void send_query(std::vector<dns::Question> questions) {
    dns::Message m;
    m.questions = std::move(questions);
    bool asks_ptr = false;
    for (const auto& q : m.questions) asks_ptr = asks_ptr || q.type == dns::kTypePtr;
    if (asks_ptr) {
      auto known = cache_.known_answers(Clock::now());
      if (known.size() > kMaxKnownAnswers) known.resize(kMaxKnownAnswers);
      m.answers = std::move(known);
    }
    socket_.send_multicast(dns::serialize(m));
  }

  void on_message(const dns::Message& m, const udp::endpoint&) override {
    if (!m.is_response()) return;
    cache_.add_response(m, Clock::now());
    report();
  }

  void report() {
    auto changes = cache_.changes();
    for (const auto& s : changes.lost)
      if (on_lost_) on_lost_(s);
    for (const auto& s : changes.found)
      if (on_found_) on_found_(s);
  }

  dns::Name type_;
  ServiceCache cache_;
  Callback on_found_, on_lost_;
  std::mt19937 rng_;
  asio::steady_timer query_timer_;
  asio::steady_timer tick_timer_;
  Clock::duration interval_ = 1s;
  Clock::time_point last_interface_check_ = Clock::now();
};

std::unique_ptr<Browser> Browser::create(std::string service_type, Callback on_found, Callback on_lost,
                                         std::string& error) {
  dns::Name type = dns::name_from_text(service_type);
  if (type.empty() || !dns::name_encodable(type)) {
    error = "service type is not a DNS name";
    return nullptr;
  }
  auto worker = start_worker<Worker>(error, std::move(type), std::move(on_found), std::move(on_lost));
  if (!worker) return nullptr;
  return std::unique_ptr<Browser>(new Browser(std::move(worker)));
}

Browser::Browser(std::unique_ptr<Worker> worker) : worker_(std::move(worker)) {}

Browser::~Browser() = default;

}  // namespace dropwave::lan
