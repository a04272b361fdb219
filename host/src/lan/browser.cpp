#include "lan/browser.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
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
// Capped low, so that a device dropped from the cache by mistake (or by a
// forged goodbye) is asked for again, and found, within a minute.
constexpr auto kMaxQueryInterval = std::chrono::seconds(50);
constexpr std::size_t kMaxKnownAnswers = 40;
// Questions are packed into datagrams of one Ethernet frame; the first, with
// the known answers, stays inside the 9000 bytes any receiver takes.
constexpr std::size_t kQueryBytes = 1460;

// Splits the questions into messages: PTR questions first, with as many of
// the known answers as fit, then the rest, each message within kQueryBytes
// (a single over-long question on its own) and the parser's entry limit.
std::vector<dns::Message> pack_queries(std::vector<dns::Question> questions, const std::vector<dns::Record>& known) {
  std::stable_partition(questions.begin(), questions.end(),
                        [](const dns::Question& q) { return q.type == dns::kTypePtr; });
  std::vector<dns::Message> out(1);
  for (auto& q : questions) {
    dns::Message& m = out.back();
    m.questions.push_back(std::move(q));
    if (m.questions.size() > 1 &&
        (m.questions.size() > dns::kMaxEntries / 2 || dns::serialize(m).size() > kQueryBytes)) {
      dns::Question moved = std::move(m.questions.back());
      m.questions.pop_back();
      out.emplace_back().questions.push_back(std::move(moved));
    }
  }
  dns::Message& first = out.front();
  if (!first.questions.empty() && first.questions.front().type == dns::kTypePtr) {
    for (const auto& k : known) {
      if (first.answers.size() == kMaxKnownAnswers) break;
      first.answers.push_back(k);
      if (dns::serialize(first).size() > dns::kMaxMessageSize) {
        first.answers.pop_back();
        break;
      }
    }
  }
  if (out.back().questions.empty()) out.pop_back();
  return out;
}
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
      schedule_tick();
    });
  }

  void send_query(std::vector<dns::Question> questions) {
    for (const auto& m : pack_queries(std::move(questions), cache_.known_answers(Clock::now())))
      socket_.send_multicast(dns::serialize(m));
  }

  void on_message(const dns::Message& m, const udp::endpoint& from, const Arrival& arrival) override {
    if (!m.is_response()) return;
    const std::uint32_t source = from.address().is_v4() ? from.address().to_v4().to_uint() : 0;
    if (arrival.unicast) {
      // We never ask for unicast replies: a goodbye sent to us alone would
      // drop a device that everyone else still sees.
      dns::Message kept = m;
      for (auto* section : {&kept.answers, &kept.additionals})
        std::erase_if(*section, [](const dns::Record& r) { return r.ttl == 0; });
      cache_.add_response(kept, Clock::now(), source);
    } else {
      cache_.add_response(m, Clock::now(), source);
    }
    report();
  }

  // A new or changed network: start querying afresh.
  void on_interfaces_changed(const InterfaceChange& change) override {
    if (!change.appeared) return;
    interval_ = 1s;
    schedule_query(20ms);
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
