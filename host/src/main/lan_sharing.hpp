#pragma once
// LAN mode on the host side: announcing this device, the embedded signaling server,
// and browsing for other devices. Everything here runs on the main thread; the mDNS
// workers' callbacks are posted back to it.
#include "main/host_events.hpp"

#include <boost/json/value.hpp>

#include <QDeadlineTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <map>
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
  // The answer to "start-lan-broadcast": {success, name, error}.
  using ShareDone = std::function<void(boost::json::value result)>;

  // The port every sharer serves and announces.
  static std::uint16_t port();

  // `seat_secret`: what our page presents to take the sharer's seat on the local server;
  // `page_origin`: the only Origin a seat claim may carry.
  LanSharing(std::string seat_secret, std::string page_origin, QObject* parent = nullptr);
  ~LanSharing() override;

  void set_event_sink(EventSink sink) { sink_ = std::move(sink); }

  // "start_lan_broadcast": a new responder per call; returns once the registration is queued.
  // A responder that cannot start, or a registration refused at once or within
  // kShareVerdictMs, ends the process with status 1 through the event loop, so that what
  // was announced still says goodbye.
  void announce(const std::string& name);
  // "start-lan-broadcast": server on 0.0.0.0 at port() plus announcement under the host name.
  // Returns at once; `done` runs on this thread once the name is announced or refused (still
  // probing after kShareVerdictMs counts as announced). Failures are answered, never fatal,
  // and stop the server this call started. A call while one is under way gets the same
  // answer. A registration dropped later (too many name conflicts) is reported by the event
  // "lan-broadcast-dropped" {name, error}.
  void share_device(ShareDone done);
  // "start-lan-discovery": one browser, started once.
  boost::json::value start_discovery();
  // "stop_lan_services": goodbyes for every registration; the server stops sharing but keeps
  // its port, answering a link to the page with a notice that nothing is shared (until the
  // window closes or shares again). True when anything was running.
  bool stop();
  // "lan-page-links": while sharing, the page's link at each address the device is reachable
  // at ("http://ADDRESS:PORT/", the announced address first); otherwise none.
  boost::json::value page_links() const;

  static std::string device_name();
  static constexpr int kShareVerdictMs = 5000;

 private:
  // Goodbyes for every registration; the server stops sharing, and with `close_server` stops.
  void withdraw(bool close_server);
  // A responder's status callback: `generation` the share responder's, or 0 for a responder
  // of "start_lan_broadcast" numbered `announce`.
  std::function<void(const lan::RegistrationEvent&)> on_status(std::uint64_t generation, std::uint64_t announce);
  void end_process(const std::string& reason);
  // The share under way ends: answered to every caller waiting for it.
  void settle_share(bool success, const std::string& error);

  struct PendingShare {
    std::string name;
    bool server_was_running = false;
    std::vector<ShareDone> waiting;
  };
  std::unique_ptr<PendingShare> pending_share_;
  std::vector<std::pair<HostEvent, boost::json::value>> held_events_;  // discovery's, during a share
  QTimer share_verdict_wait_;

  std::vector<std::unique_ptr<lan::Responder>> responders_;  // from "start_lan_broadcast"
  std::uint64_t announce_serial_ = 0;
  std::map<std::uint64_t, QDeadlineTimer> announces_awaiting_verdict_;
  std::unique_ptr<lan::Responder> share_responder_;  // from "start-lan-broadcast"
  std::uint64_t share_generation_ = 0;               // bumped when it is replaced
  std::unique_ptr<signal::Server> server_;
  bool sharing_ = false;  // server_ shares: since a share's success, until it is stopped
  std::unique_ptr<lan::Browser> browser_;
  EventSink sink_;
  std::string seat_secret_;
  std::string page_origin_;
};

}  // namespace dropwave::host
