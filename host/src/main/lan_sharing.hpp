#pragma once
// LAN mode on the host side: announcing this device, the embedded signaling server,
// and browsing for other devices. Everything here runs on the main thread; the mDNS
// workers' callbacks are posted back to it.
#include <boost/json/value.hpp>

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dropwave::lan {
class Browser;
class Responder;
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

    // "start_lan_broadcast": a new responder per call; failures end the process.
    void announce(const std::string& name);
    // "start-lan-broadcast": server on 0.0.0.0:3004 plus announcement under the host name;
    // failures are answered, never fatal.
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

    std::vector<std::unique_ptr<lan::Responder>> responders_;  // from "start_lan_broadcast"
    std::unique_ptr<lan::Responder> share_responder_;          // from "start-lan-broadcast"
    std::unique_ptr<signal::Server> server_;
    std::unique_ptr<lan::Browser> browser_;
    EventSink sink_;
    std::string seat_secret_;
};

}  // namespace dropwave::host
