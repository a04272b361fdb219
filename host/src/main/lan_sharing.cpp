#include "main/lan_sharing.hpp"

#include "lan/browser.hpp"
#include "lan/local_ip.hpp"
#include "lan/responder.hpp"
#include "lan/service.hpp"
#include "main/log.hpp"
#include "main/run_settings.hpp"

#include <dropwave/signal/server.hpp>

#include <QCoreApplication>
#include <QMetaObject>
#include <QSysInfo>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdio>
#include <utility>

namespace dropwave::host {

namespace {

boost::json::value share_result(bool success, const std::string& name, const std::string& error) {
  return boost::json::object{{"success", success}, {"name", name}, {"error", error}};
}

// Describes the device under `name` at the current address and queues its registration;
// "" when queued, else the fixed text and the reason.
std::string register_with(lan::Responder& responder, const std::string& name) {
  lan::ServiceDescription description = lan::make_service_description(name, lan::get_local_ip(), LanSharing::port());
  if (std::string error = lan::validate_description(description); !error.empty()) {
    return "valid service info: " + error;
  }
  if (std::string error = responder.register_service(description); !error.empty()) {
    return "Failed to register: " + error;
  }
  return {};
}

}  // namespace

std::uint16_t LanSharing::port() { return lan::kServicePort; }

LanSharing::LanSharing(std::string seat_secret, std::string page_origin, QObject* parent)
    : QObject(parent), seat_secret_(std::move(seat_secret)), page_origin_(std::move(page_origin)) {
  share_verdict_wait_.setSingleShot(true);
  share_verdict_wait_.setInterval(kShareVerdictMs);
  connect(&share_verdict_wait_, &QTimer::timeout, this, [this] { settle_share(true, ""); });
}

// Leaving says goodbye, so that other devices drop this one now rather than when its records
// expire. Nobody is left to hear a share's answer.
LanSharing::~LanSharing() {
  pending_share_.reset();
  withdraw(true);
}

std::string LanSharing::device_name() {
  std::string name = QSysInfo::machineHostName().toStdString();
  return name.empty() ? std::string("Kestrovane Dropwave") : name;
}

lan::Responder::StatusCallback LanSharing::on_status(std::uint64_t generation, std::uint64_t announce) {
  // Runs on the responder's worker; the report goes out on the main thread. Responders are
  // destroyed (their workers joined) before this object, so `this` outlives every post.
  return [this, generation, announce](const lan::RegistrationEvent& e) {
    if (e.kind == lan::RegistrationEvent::Kind::renamed) return;
    QMetaObject::invokeMethod(
        this,
        [this, generation, announce, refused = e.kind == lan::RegistrationEvent::Kind::refused, name = e.instance_name,
         reason = e.detail] {
          // The first verdict on "start_lan_broadcast" within kShareVerdictMs decides the
          // command: a refusal ends the process, as one at once does.
          if (auto waiting = announces_awaiting_verdict_.find(announce); waiting != announces_awaiting_verdict_.end()) {
            const bool in_time = !waiting->second.hasExpired();
            announces_awaiting_verdict_.erase(waiting);
            if (refused && in_time) return end_process("Failed to register: " + reason);
          }
          // News of a responder since replaced is no news.
          if (generation != 0 && generation != share_generation_) return;
          if (generation != 0 && pending_share_) {
            settle_share(!refused, refused ? "Failed to register: " + reason : "");
            return;
          }
          if (!refused) return;
          qCInfo(lcLan) << "registration dropped:" << name.c_str() << reason.c_str();
          if (generation != 0) share_responder_.reset();  // sharing again starts afresh
          if (!sink_) return;
          sink_(events::lan_broadcast_dropped, boost::json::object{{"name", name}, {"error", reason}});
        },
        Qt::QueuedConnection);
  };
}

void LanSharing::announce(const std::string& name) {
  const std::uint64_t serial = ++announce_serial_;
  std::string error;
  auto responder = lan::Responder::create(error, on_status(0, serial));
  if (!responder) return end_process("Failed to create daemon: " + error);
  if (error = register_with(*responder, name); !error.empty()) return end_process(error);
  announces_awaiting_verdict_.emplace(serial, QDeadlineTimer(kShareVerdictMs));
  responders_.push_back(std::move(responder));
}

// A command that cannot complete its work ends the process, with the reason; through the event
// loop, so that whatever else was announced still says goodbye.
void LanSharing::end_process(const std::string& reason) {
  std::fprintf(stderr, "%s\n", reason.c_str());
  std::fflush(stderr);
  QCoreApplication::exit(kCommandFailedStatus);
}

void LanSharing::share_device(ShareDone done) {
  if (pending_share_) {
    pending_share_->waiting.push_back(std::move(done));
    return;
  }
  const std::string name = device_name();
  const bool server_was_running = server_ != nullptr;
  if (!server_) {
    signal::Options options;
    options.mode = signal::Mode::lan;
    options.bind = "0.0.0.0";
    options.port = port();
    options.lan_seat.secret = seat_secret_;
    options.lan_seat.page_origin = page_origin_;
    // The browser page for devices without the app; served only while sharing.
    options.page.enabled = signal::Server::has_page();
    options.page.device_name = name;
    auto server = std::make_unique<signal::Server>(options);
    if (std::string error = server->start(); !error.empty()) {
      qCInfo(lcLan) << "the local server did not start:" << error.c_str();
      done(share_result(false, name,
                        "Could not start the local server on port " + std::to_string(port()) + ": " + error));
      return;
    }
    server_ = std::move(server);
  } else {
    server_->set_sharing(true);
  }
  pending_share_ = std::make_unique<PendingShare>(PendingShare{name, server_was_running, {std::move(done)}});
  if (!share_responder_) {
    std::string error;
    share_responder_ = lan::Responder::create(error, on_status(++share_generation_, 0));
    if (!share_responder_) return settle_share(false, "Could not start the mDNS responder: " + error);
  }
  if (std::string error = register_with(*share_responder_, name); !error.empty()) return settle_share(false, error);
  share_verdict_wait_.start();
}

void LanSharing::settle_share(bool success, const std::string& error) {
  share_verdict_wait_.stop();
  std::unique_ptr<PendingShare> share = std::move(pending_share_);
  if (!share) return;
  // A refusal leaves nothing behind: no server this share started, no responder to reuse; a
  // server that was there before shares no more.
  sharing_ = success;
  if (!success) {
    qCInfo(lcLan) << "sharing refused:" << error.c_str();
    share_responder_.reset();
    ++share_generation_;
    if (!share->server_was_running && server_) {
      server_->stop();
      server_.reset();
    } else if (server_) {
      server_->set_sharing(false);
    }
  }
  const boost::json::value result = share_result(success, share->name, error);
  for (auto& done : share->waiting) done(result);
  for (auto& [event, payload] : std::exchange(held_events_, {}))
    if (sink_) sink_(event, payload);
}

boost::json::value LanSharing::start_discovery() {
  if (browser_) return nullptr;
  // The browser's callbacks run on its worker; events go out on the main thread. The browser
  // is destroyed (and its worker joined) before this object, so `this` outlives every post.
  auto post = [this](HostEvent event, boost::json::value payload) {
    QMetaObject::invokeMethod(
        this,
        [this, event, payload = std::move(payload)] {
          // While a share is under way, what discovery finds (our own name among it)
          // waits for the share's answer, so that the page knows its name first.
          if (pending_share_)
            held_events_.emplace_back(event, payload);
          else if (sink_)
            sink_(event, payload);
        },
        Qt::QueuedConnection);
  };
  std::string error;
  browser_ = lan::Browser::create(
      lan::kServiceType,
      [post](const lan::FoundService& s) {
        post(events::peer_found, boost::json::object{{"name", s.name}, {"host", s.host}, {"port", s.port}});
      },
      [post](const lan::FoundService& s) {
        post(events::peer_lost, boost::json::object{{"name", s.name}});
      },
      error);
  if (!browser_) qCWarning(lcLan) << "LAN discovery could not start:" << error.c_str();
  return nullptr;
}

bool LanSharing::stop() {
  const bool running = pending_share_ || sharing_ || share_responder_ || !responders_.empty();
  if (pending_share_) settle_share(false, "Sharing was stopped.");
  withdraw(false);
  return running;
}

boost::json::value LanSharing::page_links() const {
  boost::json::array links;
  if (!sharing_ || !server_) return links;
  for (const auto& address : lan::reachable_addresses(lan::get_local_ip(), lan::read_link_addresses()))
    links.emplace_back("http://" + address + ":" + std::to_string(port()) + "/");
  return links;
}

void LanSharing::withdraw(bool close_server) {
  for (auto& r : responders_) r->withdraw_all();
  responders_.clear();
  if (share_responder_) {
    share_responder_->withdraw_all();
    share_responder_.reset();  // sharing again starts from a fresh responder
    ++share_generation_;
  }
  sharing_ = false;
  if (server_ && close_server) {
    server_->stop();
    server_.reset();
  } else if (server_) {
    server_->set_sharing(false);
  }
}

}  // namespace dropwave::host
