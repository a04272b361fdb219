#include "main/lan_sharing.hpp"

#include "lan/browser.hpp"
#include "lan/local_ip.hpp"
#include "lan/responder.hpp"
#include "lan/service.hpp"

#include <dropwave/signal/server.hpp>

#include <QMetaObject>
#include <QSysInfo>

#include <boost/json/object.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace dropwave::host {

namespace {

constexpr std::uint16_t kLocalSignalingPort = 3004;

// A command that cannot complete its work ends the process.
[[noreturn]] void fail(const char* what, const std::string& reason) {
    std::cerr << what << ": " << reason << std::endl;
    std::fflush(stdout);
    std::_Exit(1);
}

boost::json::value share_result(bool success, const std::string& name, const std::string& error) {
    return boost::json::object{{"success", success}, {"name", name}, {"error", error}};
}

}  // namespace

LanSharing::LanSharing(std::string seat_secret, QObject* parent)
    : QObject(parent), seat_secret_(std::move(seat_secret)) {}

// Leaving says goodbye, so that other devices drop this one now rather than when its records expire.
LanSharing::~LanSharing() { withdraw(); }

std::string LanSharing::device_name() {
    std::string name = QSysInfo::machineHostName().toStdString();
    return name.empty() ? std::string("Kestrovane Dropwave") : name;
}

LanSharing::Refusal LanSharing::register_with(lan::Responder& responder, const std::string& name) {
    lan::ServiceDescription description = lan::make_service_description(name, lan::get_local_ip());
    if (std::string error = lan::validate_description(description); !error.empty()) {
        return {"valid service info", error};
    }
    // Answered once the worker has announced the name or refused it.
    if (std::string error = responder.register_and_wait(description); !error.empty()) {
        return {"Failed to register", error};
    }
    return {};
}

lan::Responder::StatusCallback LanSharing::on_dropped(std::uint64_t generation) {
    // Runs on the responder's worker; the report goes out on the main thread. Responders are
    // destroyed (their workers joined) before this object, so `this` outlives every post.
    return [this, generation](const lan::RegistrationEvent& e) {
        if (e.kind != lan::RegistrationEvent::Kind::refused) return;
        QMetaObject::invokeMethod(
            this,
            [this, generation, name = e.instance_name, reason = e.detail] {
                // A refusal that answered "start-lan-broadcast", or one of a responder since
                // replaced, is not news.
                if (generation != 0 && generation != share_generation_) return;
                if (generation != 0) share_responder_.reset();  // sharing again starts afresh
                if (!sink_) return;
                sink_(QStringLiteral("lan-broadcast-dropped"), boost::json::object{{"name", name}, {"error", reason}});
            },
            Qt::QueuedConnection);
    };
}

void LanSharing::announce(const std::string& name) {
    std::string error;
    auto responder = lan::Responder::create(error, on_dropped(0));
    if (!responder) fail("Failed to create daemon", error);
    if (Refusal r = register_with(*responder, name); r.what) fail(r.what, r.reason);
    responders_.push_back(std::move(responder));
}

boost::json::value LanSharing::share_device() {
    const std::string name = device_name();
    const bool server_was_running = server_ != nullptr;
    if (!server_) {
        signal::Options options;
        options.mode = signal::Mode::lan;
        options.bind = "0.0.0.0";
        options.port = kLocalSignalingPort;
        options.lan_seat.secret = seat_secret_;
        auto server = std::make_unique<signal::Server>(options);
        if (std::string error = server->start(); !error.empty()) {
            return share_result(false, name, "Could not start the local server on port 3004: " + error);
        }
        server_ = std::move(server);
    }
    // A refusal leaves nothing behind: no server we started, no responder to reuse.
    auto refuse = [&](const std::string& error) {
        share_responder_.reset();
        ++share_generation_;
        if (!server_was_running && server_) {
            server_->stop();
            server_.reset();
        }
        return share_result(false, name, error);
    };
    if (!share_responder_) {
        std::string error;
        share_responder_ = lan::Responder::create(error, on_dropped(++share_generation_));
        if (!share_responder_) return refuse("Could not start the mDNS responder: " + error);
    }
    if (Refusal r = register_with(*share_responder_, name); r.what) {
        return refuse(std::string(r.what) + ": " + r.reason);
    }
    return share_result(true, name, "");
}

boost::json::value LanSharing::start_discovery() {
    if (browser_) return nullptr;
    // The browser's callbacks run on its worker; events go out on the main thread. The browser
    // is destroyed (and its worker joined) before this object, so `this` outlives every post.
    auto post = [this](const char* event, boost::json::value payload) {
        QMetaObject::invokeMethod(
            this,
            [this, event, payload = std::move(payload)] {
                if (sink_) sink_(QString::fromLatin1(event), payload);
            },
            Qt::QueuedConnection);
    };
    std::string error;
    browser_ = lan::Browser::create(
        lan::kServiceType,
        [post](const lan::FoundService& s) {
            post("peer-found", boost::json::object{{"name", s.name}, {"host", s.host}, {"port", s.port}});
        },
        [post](const lan::FoundService& s) { post("peer-lost", boost::json::object{{"name", s.name}}); }, error);
    if (!browser_) std::cerr << "LAN discovery could not start: " << error << std::endl;
    return nullptr;
}

void LanSharing::stop() {
    std::cout << "Stopping services..." << std::endl;
    withdraw();
}

void LanSharing::withdraw() {
    for (auto& r : responders_) r->withdraw_all();
    if (share_responder_) {
        share_responder_->withdraw_all();
        share_responder_.reset();  // sharing again starts from a fresh responder
        ++share_generation_;
    }
    if (server_) {
        server_->stop();
        server_.reset();
    }
}

}  // namespace dropwave::host
