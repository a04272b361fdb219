#include "main/scheme_handler.hpp"

#include "build_config.hpp"
#include "main/app_config.hpp"
#include "main/assets.hpp"

#include <QBuffer>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace dropwave::host {

void register_page_scheme() {
  QWebEngineUrlScheme scheme(QByteArray(kPageScheme.data(), kPageScheme.size()));
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Secure for a secure context, CORS for the page's own XHRs and fonts. Not local: the page
  // has no business reading file: URLs.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

namespace {

// With the libraries left out of the build, their paths lead to the CDNs instead.
const char* cdn_for(const QString& path) {
  if (build::kEmbedPageLibs) return nullptr;
  if (path == QLatin1String("/vendor/socket.io/socket.io.min.js")) return build::kSocketIoCdnUrl;
  if (path == QLatin1String("/vendor/fontawesome/css/all.min.css")) return build::kFontAwesomeCdnUrl;
  if (path == QLatin1String("/vendor/montserrat/montserrat.css")) return build::kWebFontCdnUrl;
  return nullptr;
}

}  // namespace

void SchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (url.host() != QLatin1String(kPageHost.data(), kPageHost.size())) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  const QString path = url.path(QUrl::FullyDecoded);
  if (const char* cdn = cdn_for(path)) {
    job->redirect(QUrl(QString::fromUtf8(cdn)));
    return;
  }
  ServedAsset asset = serve_path(path.toStdString());
  auto* buffer = new QBuffer(job);
  buffer->setData(QByteArray(asset.body.data(), static_cast<qsizetype>(asset.body.size())));
  job->reply(QByteArray::fromStdString(asset.content_type), buffer);
}

}  // namespace dropwave::host
