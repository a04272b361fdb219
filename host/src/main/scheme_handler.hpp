#pragma once
// Serves the asset table on the page origin (app_config.hpp).
#include <QWebEngineUrlSchemeHandler>

namespace dropwave::host {

// Must run before the application object is created.
void register_page_scheme();

class SchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT

 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace dropwave::host
