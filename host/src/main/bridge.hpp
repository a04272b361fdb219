#pragma once
// Host side of the command bridge: the object the page reaches through QWebChannel.
#include "main/command_registry.hpp"
#include "main/run_settings.hpp"

#include <QObject>
#include <QString>

#include <boost/json/value.hpp>

class QWebEnginePage;

namespace dropwave::host {

// 256 random bits from the system's CSPRNG, as hex.
QString random_key();

class Bridge : public QObject {
  Q_OBJECT

 public:
  // `lan_seat` goes to the page in its frozen settings as `lanSeat`, and nowhere else;
  // `lan_port`, the port every LAN sharer serves, as `lanPort`. `addresses` go there too, as
  // `signalingUrl`, `stunUrl` and, for a fixed relay, `turnUrl`, `turnUsername`,
  // `turnCredential`. docs/host-bridge.md lists them all.
  // `commands` outlives the bridge.
  Bridge(QWebEnginePage* page, const CommandRegistry& commands, PageAddresses addresses, QString lan_seat, int lan_port,
         QObject* parent = nullptr);

  // The per-run key the bridge script carries; calls without it are dropped unanswered.
  const QString& key() const { return key_; }

  // The page-side script, with Qt's channel script, the key and the settings in place.
  QString script() const;

  // Host-to-page event, delivered to every subscription of that name.
  void emit_event(HostEvent event, const boost::json::value& payload);

  // Called by the page through the channel: one answer per admitted call, in order.
  Q_INVOKABLE void invoke(const QString& key, double id, const QString& command, const QString& args_json);

 private:
  void answer(double id, CommandResult r);

 signals:
  void answered(const QString& answer_json);
  void hostEvent(const QString& event_json);

 private:
  QWebEnginePage* page_;
  const CommandRegistry& commands_;
  QString key_;
  PageAddresses addresses_;
  QString lan_seat_;
  int lan_port_;
  unsigned loads_ = 0;  // page loads so far
};

}  // namespace dropwave::host
