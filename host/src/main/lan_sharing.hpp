#pragma once
// LAN mode on the host side: announcing this device, the embedded signaling server,
// and browsing for other devices. Everything here runs on the main thread; the mDNS
// workers' callbacks are posted back to it.
#include <boost/json/value.hpp>

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dropwave::lan {
class Browser;
class Responder;
struct RegistrationEvent;
}  // namespace dropwave::lan
namespace dropwave::signal {
class Server;
}

namespace dropwave::host {

class LanSharing : public QObject {
    Q_OBJECT

public:
    using EventSink = std::function<void(const QString& name, const boost::json::value& payload)>;

    // `seat_secret`: what our page presents to take the sharer's seat on the local server.
    explicit LanSharing(std::string seat_secret, QObject* parent = nullptr);
    ~LanSharing() override;

    void set_event_sink(EventSink sink) { sink_ = std::move(sink); }

    // "start_lan_broadcast": a new responder per call; returns once the name is announced;
    // failures (a refused registration included) end the process.
    void announce(const std::string& name);
    // "start-lan-broadcast": server on 0.0.0.0:3004 plus announcement under the host name;
    // answers once the name is announced or refused; failures are answered, never fatal,
    // and stop the server this call started. A registration dropped later (too many name
    // conflicts) is reported by the event "lan-broadcast-dropped" {name, error}.
    boost::json::value share_device();
    // "start-lan-discovery": one browser, started once.
    boost::json::value start_discovery();
    // "stop_lan_services": goodbyes for every registration, server stopped.
    void stop();

    static std::string device_name();

private:
    struct Refusal {
        const char* what = nullptr;  // null: registered
        std::string reason;
    };
    // Goodbyes for every registration, server stopped.
    void withdraw();
    // Describes the device under `name` at the current address and registers it.
    Refusal register_with(lan::Responder& responder, const std::string& name);
    // A responder's status callback that reports a dropped registration; `generation` 0 for
    // the responders of "start_lan_broadcast", else the share responder's.
    std::function<void(const lan::RegistrationEvent&)> on_dropped(std::uint64_t generation);

    std::vector<std::unique_ptr<lan::Responder>> responders_;  // from "start_lan_broadcast"
    std::unique_ptr<lan::Responder> share_responder_;          // from "start-lan-broadcast"
    std::uint64_t share_generation_ = 0;                        // bumped when it is replaced
    std::unique_ptr<signal::Server> server_;
    std::unique_ptr<lan::Browser> browser_;
    EventSink sink_;
    std::string seat_secret_;
};

}  // namespace dropwave::host
