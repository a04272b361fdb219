#pragma once
// What an unfocused window does to be noticed: the page's notifications go to the desktop's
// notification service, and the window title follows the page's (which counts unread events).
#include <QObject>

#include <map>
#include <memory>

class QWebEngineNotification;
class QWebEnginePage;
class QWidget;

namespace dropwave::host {

class Attention : public QObject {
  Q_OBJECT

 public:
  Attention(QWidget* window, QWebEnginePage* page);
  ~Attention() override;

 private slots:
  void on_action_invoked(uint id, const QString& action);
  void on_closed(uint id, uint reason);

 private:
  void present(std::unique_ptr<QWebEngineNotification> notification);

  QWidget* window_;
  std::map<uint, std::unique_ptr<QWebEngineNotification>> shown_;
};

}  // namespace dropwave::host
