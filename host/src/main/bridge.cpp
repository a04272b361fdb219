/*
 * Carries commands from the page to the registry, and answers and events back as JSON text in
 * signals. script() builds the page's side with a random key and the connection settings filled
 * in; invoke accepts only calls that carry this key. An answer goes out at once or through a
 * stored reply, which a load counter ties to the page that asked.
 */
#include "main/bridge.hpp"

#include "main/app_config.hpp"
#include "main/log.hpp"
#include "main/main_window.hpp"

#include <QFile>
#include <QPointer>
#include <QRandomGenerator>
#include <QSysInfo>
#include <QUrl>
#include <QWebEnginePage>

#include <boost/json/serialize.hpp>

namespace dropwave::host {

namespace {

QString read_resource(const QString& path) {
  QFile f(path);
  // The program cannot run without its resources, so a missing one ends it.
  if (!f.open(QIODevice::ReadOnly)) qFatal("missing resource %s", qPrintable(path));
  return QString::fromUtf8(f.readAll());
}

}  // namespace

QString random_key() {
  // Eight 32-bit words from the system's generator give 256 bits, written as 64 hex digits.
  quint32 words[8];
  QRandomGenerator::system()->fillRange(words);
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex());
}

Bridge::Bridge(QWebEnginePage* page, const CommandRegistry& commands, PageAddresses addresses, QString lan_seat,
               int lan_port, QObject* parent)
    : QObject(parent),
      page_(page),
      commands_(commands),
      key_(random_key()),
      addresses_(std::move(addresses)),
      lan_seat_(std::move(lan_seat)),
      lan_port_(lan_port) {
  // Counts every load, reloads included, so that late replies can be matched to their page.
  connect(page_, &QWebEnginePage::loadStarted, this, [this] { ++loads_; });
}

QString Bridge::script() const {
  boost::json::object settings{{"signalingUrl", addresses_.signaling_url.toStdString()},
                               {"stunUrl", addresses_.stun_url.toStdString()},
                               {"lanSeat", lan_seat_.toStdString()},
                               {"lanPort", lan_port_},
                               // the host name, which LAN sharing also announces: a joiner gives it to the sharer
                               {"deviceName", QSysInfo::machineHostName().toStdString()}};
  // The three TURN settings go in together or not at all, judged by the address alone.
  if (!addresses_.turn_url.isEmpty()) {
    settings["turnUrl"] = addresses_.turn_url.toStdString();
    settings["turnUsername"] = addresses_.turn_username.toStdString();
    settings["turnCredential"] = addresses_.turn_credential.toStdString();
  }
  QString s = read_resource(QStringLiteral(":/dropwave/bridge.js"));
  s.replace(QStringLiteral("/*@QWEBCHANNEL@*/"), read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js")));
  s.replace(QStringLiteral("@KEY@"), key_);
  // Filled in last, so that no later replacement can touch text inside the settings.
  s.replace(QStringLiteral("/*@SETTINGS@*/"), QString::fromStdString(boost::json::serialize(settings)));
  return s;
}

void Bridge::invoke(const QString& key, double id, const QString& command, const QString& args_json) {
  if (key != key_) return;  // not our bridge script: dropped unanswered
  // A command that answers later may do so after the bridge is gone, or never reach a page
  // loaded since: the page's call ids start again at every load.
  Reply later = [bridge = QPointer<Bridge>(this), id, load = loads_](CommandResult r) {
    if (bridge && bridge->loads_ == load) bridge->answer(id, std::move(r));
  };
  // The origin is checked on each call, since the page may have navigated; a refusal is still
  // answered, as an error.
  CommandResult r = is_page_origin(page_->url())
                        ? commands_.dispatch_json(command.toStdString(), args_json.toStdString(), later)
                        : CommandResult::error("command " + command.toStdString() + " is not allowed from origin " +
                                               page_->url().toString(QUrl::RemovePath).toStdString());
  // A result marked later sends nothing now; the command uses the stored reply instead.
  if (!r.later) answer(id, std::move(r));
}

void Bridge::answer(double id, CommandResult r) {
  boost::json::object answer{{"id", id}, {"ok", r.ok}, {"value", std::move(r.value)}};
  emit answered(QString::fromStdString(boost::json::serialize(answer)));
}

void Bridge::emit_event(HostEvent event, const boost::json::value& payload) {
  // An undeclared event is only logged, and still sent.
  if (!commands_.declares(event))
    qCWarning(lcHost) << "event not declared by any module:" << QString::fromUtf8(event.name.data(), event.name.size());
  boost::json::object ev{{"event", event.name}, {"windowLabel", WindowConfig::label}, {"payload", payload}};
  emit hostEvent(QString::fromStdString(boost::json::serialize(ev)));
}

}  // namespace dropwave::host
