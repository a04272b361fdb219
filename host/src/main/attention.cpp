/*
 * Connects a web page's title and notifications to the desktop. The constructor hooks up the
 * title, the permission requests and the presenter; with D-Bus, present sends each notification to
 * the desktop service and files it under the id that comes back. The service's later signals carry
 * that id, which leads back to the page's notification to click or close it.
 */
#include "main/attention.hpp"

#include "main/app_config.hpp"
#include "main/main_window.hpp"

#include <QWebEngineNotification>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWidget>

#ifdef DROPWAVE_HAVE_DBUS
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#endif

namespace dropwave::host {

namespace {
constexpr auto kService = "org.freedesktop.Notifications";
constexpr auto kPath = "/org/freedesktop/Notifications";
constexpr auto kInterface = "org.freedesktop.Notifications";
}  // namespace

Attention::Attention(QWidget* window, QWebEnginePage* page) : QObject(window), window_(window) {
  QObject::connect(page, &QWebEnginePage::titleChanged, window, [window](const QString& title) {
    // An empty title leaves the previous one standing.
    if (!title.isEmpty()) window->setWindowTitle(title);
  });
  // Only the page itself may notify; it asks once when it starts.
  QObject::connect(page, &QWebEnginePage::featurePermissionRequested, page,
                   [page](const QUrl& origin, QWebEnginePage::Feature feature) {
                     // Both must hold: any other feature is denied even to the page itself, and
                     // notifications are denied to other origins.
                     const bool ours = feature == QWebEnginePage::Notifications && is_page_origin(origin);
                     page->setFeaturePermission(
                         origin, feature,
                         ours ? QWebEnginePage::PermissionGrantedByUser : QWebEnginePage::PermissionDeniedByUser);
                   });
  page->profile()->setNotificationPresenter(
      [this](std::unique_ptr<QWebEngineNotification> n) { present(std::move(n)); });
#ifdef DROPWAVE_HAVE_DBUS
  auto bus = QDBusConnection::sessionBus();
  bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
              SLOT(on_action_invoked(uint, QString)));
  bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this, SLOT(on_closed(uint, uint)));
#endif
}

Attention::~Attention() = default;

void Attention::present(std::unique_ptr<QWebEngineNotification> notification) {
#ifdef DROPWAVE_HAVE_DBUS
  auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  // The page's texts are plain; the service may read markup, so none passes through.
  const auto plain = [](QString text) { return text.toHtmlEscaped(); };
  // Id 0 asks for a new notification rather than replacing one, and -1 leaves the display time to
  // the service. Actions come in pairs of key and label, here "default" shown as "Show".
  call << QString::fromUtf8(WindowConfig::title.data(), WindowConfig::title.size()) << uint(0)
       << QStringLiteral("kestrovane-dropwave") << plain(notification->title()) << plain(notification->message())
       << QStringList{QStringLiteral("default"), QStringLiteral("Show")} << QVariantMap{} << int(-1);
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
  // Ownership passes through the raw pointer until the reply arrives; the callback takes it back
  // first, so the error return frees it too.
  auto* raw = notification.release();
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, raw](QDBusPendingCallWatcher* w) {
    std::unique_ptr<QWebEngineNotification> held(raw);
    const QDBusPendingReply<uint> reply = *w;
    w->deleteLater();
    // No notification service: the title's count is what remains.
    if (reply.isError()) return;
    held->show();
    // Kept alive because a click or close may come much later.
    shown_[reply.value()] = std::move(held);
  });
#else
  notification->show();
#endif
}

void Attention::on_action_invoked(uint id, const QString&) {
  const auto it = shown_.find(id);
  // Ids that were not filed here are ignored.
  if (it == shown_.end()) return;
  it->second->click();
  // Brings back a minimised window before it is raised and given the focus.
  window_->showNormal();
  window_->raise();
  window_->activateWindow();
}

void Attention::on_closed(uint id, uint) {
  const auto it = shown_.find(id);
  if (it == shown_.end()) return;
  // The page is told before the erase destroys the object.
  it->second->close();
  shown_.erase(it);
}

}  // namespace dropwave::host
